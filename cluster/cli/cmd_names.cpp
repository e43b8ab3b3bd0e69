// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster _names resources|groups|types|properties [TYPE-OR-RESOURCE]
// tqcluster _names commands
//
// A hidden command for shell completion: the names in the registry, one a
// line. "properties X" lists the properties of type X, or of the type of
// resource X. Without a registry it prints nothing and exits 0, so that
// completion stays quiet on a node that has none yet.
//
// "commands" lists the command line this program parses, from its own
// definitions, so that completion offers exactly what is accepted: one line
// per subcommand, option name and positional argument, each
// "PATH<tab>KIND<tab>NAME" with PATH the subcommand words ("" for the
// program itself, "resource online") and KIND "command", "flag" (an option
// without a value), "option" (one with a value) or "argument". Hidden
// commands and options are left out.
#include <iostream>

#include "commands.h"
#include "error.h"

namespace tqcli {
namespace {

struct NamesArgs {
    std::string what, of;
};

void print_commands(const CLI::App &cmd, const std::string &path)
{
    for (const CLI::Option *o : cmd.get_options()) {
        if (o->get_group().empty())
            continue;
        if (o->get_positional()) {
            std::cout << path << "\targument\t" << o->get_name(true) << "\n";
            continue;
        }
        const char *kind = o->get_expected_max() == 0 ? "flag" : "option";
        for (const std::string &n : o->get_snames())
            std::cout << path << "\t" << kind << "\t-" << n << "\n";
        for (const std::string &n : o->get_lnames())
            std::cout << path << "\t" << kind << "\t--" << n << "\n";
    }
    auto shown = [](const CLI::App *s) { return !s->get_group().empty(); };
    for (const CLI::App *sub : cmd.get_subcommands(shown)) {
        std::cout << path << "\tcommand\t" << sub->get_name() << "\n";
        print_commands(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name());
    }
}

void print_names(const Options &opts, const NamesArgs &a)
{
    std::vector<std::string> names;
    try {
        tqc::Registry reg(root_of(opts), tqc::Registry::Mode::read_only);
        if (a.what == "resources") {
            for (const tqc::Resource &r : reg.resources())
                names.push_back(r.name);
        } else if (a.what == "groups") {
            names = reg.group_names();
        } else if (a.what == "types") {
            names = reg.type_names();
        } else {
            std::optional<tqc::TypeDecl> type = reg.find_type(a.of);
            if (!type) {
                if (std::optional<tqc::Resource> r = reg.find_resource(a.of))
                    type = reg.find_type(r->type);
            }
            if (type) {
                for (const tqc::PropDecl &p : type->props)
                    names.push_back(p.name);
            }
        }
    } catch (const tqc::Error &) {
        return;
    }
    for (const std::string &n : names)
        std::cout << n << "\n";
}

}  // namespace

void register_names(CLI::App &app, Options &opts)
{
    auto a = std::make_shared<NamesArgs>();
    auto *cmd = app.add_subcommand("_names", "names in the registry, for shell completion");
    cmd->group("");  // not shown in --help
    cmd->add_option("WHAT", a->what)
        ->required()
        ->check(CLI::IsMember({"resources", "groups", "types", "properties", "commands"}));
    cmd->add_option("OF", a->of, "for properties: a type or a resource");
    cmd->callback([&app, &opts, a] {
        if (a->what == "commands")
            print_commands(app, "");
        else
            print_names(opts, *a);
    });
}

}  // namespace tqcli

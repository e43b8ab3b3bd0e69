// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster _names resources|groups|types|properties [TYPE-OR-RESOURCE]
//
// A hidden command for shell completion: the names in the registry, one a
// line. "properties X" lists the properties of type X, or of the type of
// resource X. Without a registry it prints nothing and exits 0, so that
// completion stays quiet on a node that has none yet.
#include <iostream>

#include "commands.h"
#include "error.h"

namespace tqcli {
namespace {

struct NamesArgs {
    std::string what, of;
};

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
        ->check(CLI::IsMember({"resources", "groups", "types", "properties"}));
    cmd->add_option("OF", a->of, "for properties: a type or a resource");
    cmd->callback([&opts, a] { print_names(opts, *a); });
}

}  // namespace tqcli

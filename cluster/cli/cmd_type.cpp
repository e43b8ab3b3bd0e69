// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster type add FILE [--method-dir DIR]; tqcluster type debug TYPE LEVEL
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "error.h"
#include "trust.h"

namespace tqcli {
namespace {

// Builds the `type` command group: one subcommand registers a resource type from a file, the other
// sets a type's debug level. Parsing fills one TypeArgs that both subcommands share, then the
// callback of the subcommand given opens the registry read-write and makes the change. Adding
// checks the file's path, parses the text and applies the directory override before it touches the
// registry. Failures leave as tqc::Error.
struct TypeArgs {
    std::string file, method_dir, type;
    int level = 0;
};

// Compares field by field, so a field not listed here never counts as a difference. Properties are
// matched by position: the same ones in another order are different declarations.
bool same_declarations(const tqc::TypeDecl &a, const tqc::TypeDecl &b)
{
    if (a.name != b.name || a.method_dir != b.method_dir || a.methods != b.methods ||
        a.props.size() != b.props.size())
        return false;
    for (size_t i = 0; i < a.props.size(); ++i) {
        const tqc::PropDecl &x = a.props[i], &y = b.props[i];
        if (x.name != y.name || x.kind != y.kind || x.standard != y.standard ||
            x.default_value != y.default_value || x.min != y.min || x.max != y.max ||
            x.enum_values != y.enum_values || x.tunable != y.tunable || x.format != y.format)
            return false;
    }
    return true;
}

void add_type(const Options &opts, const TypeArgs &a)
{
    // The type names the programs the daemon runs: a file that someone
    // else could have changed is not taken.
    std::string why = tqc::untrusted_path(std::filesystem::absolute(a.file).lexically_normal(), geteuid());
    // A missing file passes this test and is reported as unreadable below, with EINVAL instead of
    // EPERM.
    if (!why.empty() && std::filesystem::exists(a.file))
        throw tqc::Error(TQDS_EPERM, "refusing the type file " + a.file + ": " + why);
    std::ifstream in(a.file);
    if (!in)
        throw tqc::Error(TQDS_EINVAL, "cannot read " + a.file);
    std::ostringstream text;
    text << in.rdbuf();
    tqc::TypeDecl type;
    try {
        type = tqc::parse_type_file(text.str());
    } catch (const tqc::Error &e) {
        throw tqc::Error(e.code(), a.file + ": " + e.what());
    }
    // Replaces the file's own directory before the comparison below, so the override counts as
    // part of the declarations. Run in /opt/x, "../m" is stored as /opt/m.
    if (!a.method_dir.empty())
        type.method_dir = std::filesystem::absolute(a.method_dir).lexically_normal();
    tqc::Registry reg(root_of(opts), tqc::Registry::Mode::read_write);
    // The same declarations registered again (a second node agent starting
    // at the same moment) are no change; different ones are refused.
    bool added = false;
    // Lookup and insertion share one transaction, so the answer of find_type still holds when
    // add_type runs.
    reg.transaction([&] {
        if (auto stored = reg.find_type(type.name)) {
            if (!same_declarations(*stored, type))
                throw tqc::Error(TQDS_EEXIST, "resource type " + type.name +
                                                  " already exists with other declarations");
            return;
        }
        reg.add_type(type);
        added = true;
    });
    std::cout << (added ? "added type " : "type is registered already: ") << type.name
              << " (methods in " << type.method_dir << ")\n";
}

}  // namespace

void register_type(CLI::App &app, Options &opts)
{
    // The callbacks run during app.parse, after this function has returned, so they hold shared
    // ownership of args. opts is held by reference and must outlive the parse.
    auto args = std::make_shared<TypeArgs>();
    auto *type = app.add_subcommand("type", "resource types");
    type->require_subcommand(1);

    auto *add = type->add_subcommand("add", "register a resource type file");
    add->add_option("FILE", args->file, "the type file")->required();
    add->add_option("--method-dir", args->method_dir,
                    "directory of the method programs (overrides the file's)");
    add->callback([&opts, args] { add_type(opts, *args); });

    auto *debug = type->add_subcommand("debug", "set the debug level of a type");
    debug->add_option("TYPE", args->type)->required();
    // Checked on the text before conversion: "10", "-1" and "3x" are all refused and the callback
    // does not run.
    debug->add_option("LEVEL", args->level)->required()->check(whole_number("LEVEL takes a debug level from 0 to 9", 0, 9));
    debug->callback([&opts, args] {
        tqc::Registry reg(root_of(opts), tqc::Registry::Mode::read_write);
        reg.set_debug_level(args->type, args->level);
        std::cout << "debug level of " << args->type << " is " << args->level << "\n";
    });
}

}  // namespace tqcli

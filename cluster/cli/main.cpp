// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster: the administrator's command of the single-node framework.
#include <sys/stat.h>

#include <charconv>
#include <iostream>

#include "commands.h"
#include "error.h"
#include "ovmq_version.h"

namespace tqcli {

// Runs one tqcluster command and turns its outcome into an exit status. main declares the command
// groups on a CLI11 application; app.parse then both reads the command line and runs the chosen
// callback, so failures of the command itself also arrive in the handlers around it. A parse error
// gives exit_usage, another exception 1, and a normal end opts.exit_code. The usage line is built
// from the declared options and subcommands, so it follows what the register functions set up.
std::string root_of(const Options &opts)
{
    return opts.root.empty() ? tqc::root_dir() : opts.root;
}

CLI::Validator whole_number(const std::string &says, int min, int max)
{
    return CLI::Validator(
        [says, min, max](std::string &value) -> std::string {
            int n = 0;
            const char *end = value.data() + value.size();
            auto [at, ec] = std::from_chars(value.data(), end, n);
            if (value.empty() || ec != std::errc() || at != end || n < min || n > max)
                return says + ", not '" + value + "'";
            return {};
        },
        "N");
}

namespace {

// The command line that was being parsed: the last subcommand given.
const CLI::App *given_command(const CLI::App &app)
{
    // Without a filter, get_subcommands returns the subcommands that were parsed. For `tqcluster
    // type add` the walk goes from the application to `type` and ends at `add`.
    const CLI::App *at = &app;
    for (;;) {
        auto subs = at->get_subcommands();
        if (subs.empty())
            return at;
        at = subs.back();
    }
}

}  // namespace

std::string usage_line(const CLI::App &cmd)
{
    std::string path;
    // Goes from the command up to the application, putting each name in front: "add", "type add",
    // "tqcluster type add".
    for (const CLI::App *a = &cmd; a; a = a->get_parent())
        path = a->get_name() + (path.empty() ? "" : " " + path);
    std::string line = "usage: " + path;
    std::string commands;
    // With a filter, the declared subcommands are listed, parsed or not. An empty group is how
    // CLI11 hides a command or an option, so those stay out of the line.
    for (const CLI::App *sub : cmd.get_subcommands([](const CLI::App *s) { return !s->get_group().empty(); }))
        commands += (commands.empty() ? "" : "|") + sub->get_name();
    bool optional = false;
    for (const CLI::Option *o : cmd.get_options()) {
        if (o->get_group().empty())
            continue;
        if (o->get_positional()) {
            std::string p = o->get_name(true);
            line += " " + (o->get_required() ? p : "[" + p + "]");
        } else if (o->get_required() && !o->get_lnames().empty()) {
            std::string value = o->get_lnames().front();
            // The placeholder comes from the long name: a required --method-dir would read
            // "--method-dir METHOD_DIR".
            for (char &c : value)
                c = c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
            line += " --" + o->get_lnames().front() + " " + value;
        } else {
            optional = true;
        }
    }
    if (optional)
        line += " [options]";
    if (!commands.empty())
        line += " {" + commands + "} ...";
    return line;
}

}  // namespace tqcli

int main(int argc, char **argv)
{
    // Everything the command creates under the root is private.
    umask(077);
    CLI::App app{"tqcluster - administer the single-node cluster framework", "tqcluster"};
    app.require_subcommand(1);
    // The options of tqcluster itself (--root) are taken after the command
    // too: `tqcluster init --root DIR`.
    app.fallthrough();
    app.set_version_flag("--version", "tqcluster " OVMQ_VERSION);
    tqcli::Options opts;
    app.add_option("--root", opts.root,
                   "cluster root (default: $TQCLUSTER_ROOT or /var/lib/tqcluster)");
    tqcli::register_init(app, opts);
    tqcli::register_type(app, opts);
    tqcli::register_resource(app, opts);
    tqcli::register_status(app, opts);
    tqcli::register_daemon(app, opts);
    tqcli::register_log(app, opts);
    tqcli::register_names(app, opts);
    tqcli::register_agent(app, opts);
    tqcli::register_history(app, opts);
    tqcli::register_explain(app, opts);
    tqcli::register_maintenance(app, opts);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version are "errors" of exit status 0.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        const CLI::App &cmd = *tqcli::given_command(app);
        // A word where a command was due is an unknown command, not a
        // missing one.
        std::string what = e.what();
        // A check that names its option itself ("-n takes a number of
        // lines") needs no "--lines: " before it.
        if (dynamic_cast<const CLI::ValidationError *>(&e)) {
            size_t p = what.find(": ");
            if (p != std::string::npos &&
                (what.compare(p + 2, 1, "-") == 0 || what.compare(p + 2, p, what, 0, p) == 0))
                what.erase(0, p + 2);
        }
        // (A word the command did not take falls through to its parents.)
        std::vector<std::string> left;
        for (const CLI::App *at = &cmd; at && left.empty(); at = at->get_parent())
            left = at->remaining();
        if (!cmd.get_subcommands({}).empty() && !left.empty() && left.front().rfind("-", 0) != 0)
            what = "unknown command '" + left.front() + "'";
        std::cerr << "tqcluster: " << what << "\n" << tqcli::usage_line(cmd) << "\n";
        return tqcli::exit_usage;
    } catch (const tqc::Error &e) {
        std::cerr << "tqcluster: " << e.what() << "\n";
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "tqcluster: " << e.what() << "\n";
        return 1;
    }
    return opts.exit_code;
}

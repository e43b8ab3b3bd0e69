// tqcluster: the administrator's command of the single-node framework.
#include <sys/stat.h>

#include <iostream>

#include "commands.h"
#include "error.h"
#include "ovmq_version.h"

namespace tqcli {

std::string root_of(const Options &opts)
{
    return opts.root.empty() ? tqc::root_dir() : opts.root;
}

}  // namespace tqcli

int main(int argc, char **argv)
{
    // Everything the command creates under the root is private.
    umask(077);
    CLI::App app{"tqcluster - administer the single-node cluster framework"};
    app.require_subcommand(1);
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
    tqcli::register_history(app, opts);
    tqcli::register_explain(app, opts);
    tqcli::register_maintenance(app, opts);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    } catch (const tqc::Error &e) {
        std::cerr << "tqcluster: " << e.what() << "\n";
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "tqcluster: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

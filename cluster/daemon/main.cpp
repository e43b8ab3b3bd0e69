// tqclusterd - the node daemon of the single-node cluster framework.
//
// tqclusterd [--root DIR] [--ready-fd N] | --version
// The root is DIR, else $TQCLUSTER_ROOT, else /var/lib/tqcluster. With
// --ready-fd the daemon writes one byte to N once its socket accepts
// connections, and closes it; under a service manager that set
// $NOTIFY_SOCKET it then also reports READY=1. It runs in the foreground;
// SIGTERM ends it.
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "daemon.h"
#include "ovmq_version.h"
#include "error.h"
#include "registry.h"

int main(int argc, char **argv) {
    tqc::daemon::Config cfg;
    const char *env = getenv("TQCLUSTER_ROOT");
    cfg.root = env && *env ? env : "/var/lib/tqcluster";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") {
            printf("tqclusterd %s\n", OVMQ_VERSION);
            return 0;
        }
        if (a == "--root" && i + 1 < argc) {
            cfg.root = argv[++i];
        } else if (a == "--ready-fd" && i + 1 < argc) {
            char *end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > INT_MAX) {
                tqc::daemon::log("invalid --ready-fd");
                return 2;
            }
            cfg.ready_fd = static_cast<int>(v);
        } else {
            tqc::daemon::log("usage: tqclusterd [--root DIR] [--ready-fd N]");
            return 2;
        }
    }
    if (cfg.root.empty() || cfg.root[0] != '/') {
        tqc::daemon::log("the root must be an absolute path");
        return 2;
    }
    while (cfg.root.size() > 1 && cfg.root.back() == '/')
        cfg.root.pop_back();
    // Every supervised tree, fault-monitor connection and method holds
    // descriptors: take all the hard limit allows (the unit sets a high
    // one). The daemon refuses onlines short of it (Daemon::online_refusal).
    if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rlim_t was = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
            tqc::daemon::log("cannot raise the open-file limit from %llu: %s",
                             static_cast<unsigned long long>(was), strerror(errno));
    }
    tqc::daemon::Daemon d(cfg);
    if (int rc = d.init(); rc != 0)
        return rc;
    // One registry connection held for the daemon's life keeps SQLite's
    // write-ahead log and its index in place, so that the short-lived method
    // programs neither rebuild the index when they open the registry nor
    // checkpoint and delete the log (two fsyncs) when they close it.
    std::optional<tqc::Registry> keeper;
    try {
        keeper.emplace(cfg.root, tqc::Registry::Mode::read_only, 16);
    } catch (const tqc::Error &) {
        // No registry yet: every client then pays for its own opening.
    }
    d.notify_ready();
    int rc = d.run();
    d.notify_stopping();
    return rc;
}

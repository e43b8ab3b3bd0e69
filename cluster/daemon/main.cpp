// SPDX-License-Identifier: GPL-2.0-or-later
// tqclusterd - the node daemon of the single-node cluster framework.
//
// tqclusterd [--root DIR] [--metrics-dir DIR] [--metrics-interval S]
//            [--ready-fd N] [--alerts DIR] [--history-count N]
//            [--history-days D] | --version
// The root is DIR, else $TQCLUSTER_ROOT, else /var/lib/tqcluster. The
// metrics file goes to the --metrics-dir, else $TQCLUSTER_METRICS_DIR, else
// <root>/metrics (a collector that is not root cannot read it there: the
// root is private). Figures that every probe changes (its time and
// duration) are written at most every --metrics-interval seconds
// ($TQCLUSTER_METRICS_INTERVAL, default 60, fractions allowed, 0: at once);
// any other change is written at once. Alert programs come from --alerts, else
// $TQCLUSTER_ALERTS_DIR, else <root>/alerts. The history keeps at most
// --history-count events ($TQCLUSTER_HISTORY_COUNT, default 10000) of at most
// --history-days days ($TQCLUSTER_HISTORY_DAYS, default 30). With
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

namespace {

// A whole number in [lo, hi]; false for anything else.
bool number(const char *text, long lo, long hi, long *out) {
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool history_count(const char *text, tqc::daemon::Config &cfg) {
    long v = 0;
    if (!number(text, 1, 10000000, &v))
        return false;
    cfg.history.count = static_cast<size_t>(v);
    return true;
}

bool metrics_interval(const char *text, tqc::daemon::Config &cfg) {
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (*end || errno || !(v >= 0 && v <= 86400))
        return false;
    cfg.metrics_interval_ms = static_cast<int64_t>(v * 1000 + 0.5);
    return true;
}

bool history_days(const char *text, tqc::daemon::Config &cfg) {
    long v = 0;
    if (!number(text, 1, 36500, &v))
        return false;
    cfg.history.age_ms = static_cast<int64_t>(v) * 24 * 3600 * 1000;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    tqc::daemon::Config cfg;
    const char *env = getenv("TQCLUSTER_ROOT");
    cfg.root = env && *env ? env : "/var/lib/tqcluster";
    if (const char *a = getenv("TQCLUSTER_ALERTS_DIR"); a && *a)
        cfg.alerts_dir = a;
    if (const char *c = getenv("TQCLUSTER_HISTORY_COUNT"); c && *c && !history_count(c, cfg)) {
        tqc::daemon::log("invalid TQCLUSTER_HISTORY_COUNT (1 to 10000000)");
        return 2;
    }
    if (const char *d = getenv("TQCLUSTER_HISTORY_DAYS"); d && *d && !history_days(d, cfg)) {
        tqc::daemon::log("invalid TQCLUSTER_HISTORY_DAYS (1 to 36500)");
        return 2;
    }
    if (const char *m = getenv("TQCLUSTER_METRICS_INTERVAL"); m && *m && !metrics_interval(m, cfg)) {
        tqc::daemon::log("invalid TQCLUSTER_METRICS_INTERVAL (0 to 86400 seconds)");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") {
            printf("tqclusterd %s\n", OVMQ_VERSION);
            return 0;
        }
        if (a == "--root" && i + 1 < argc) {
            cfg.root = argv[++i];
        } else if (a == "--metrics-dir" && i + 1 < argc) {
            cfg.metrics_dir = argv[++i];
        } else if (a == "--metrics-interval" && i + 1 < argc) {
            if (!metrics_interval(argv[++i], cfg)) {
                tqc::daemon::log("invalid --metrics-interval (0 to 86400 seconds)");
                return 2;
            }
        } else if (a == "--ready-fd" && i + 1 < argc) {
            char *end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > INT_MAX) {
                tqc::daemon::log("invalid --ready-fd");
                return 2;
            }
            cfg.ready_fd = static_cast<int>(v);
        } else if (a == "--alerts" && i + 1 < argc) {
            cfg.alerts_dir = argv[++i];
        } else if (a == "--history-count" && i + 1 < argc) {
            if (!history_count(argv[++i], cfg)) {
                tqc::daemon::log("invalid --history-count (1 to 10000000)");
                return 2;
            }
        } else if (a == "--history-days" && i + 1 < argc) {
            if (!history_days(argv[++i], cfg)) {
                tqc::daemon::log("invalid --history-days (1 to 36500)");
                return 2;
            }
        } else {
            tqc::daemon::log("usage: tqclusterd [--root DIR] [--metrics-dir DIR] [--metrics-interval S] "
                             "[--ready-fd N] [--alerts DIR] [--history-count N] [--history-days D]");
            return 2;
        }
    }
    if (cfg.root.empty() || cfg.root[0] != '/') {
        tqc::daemon::log("the root must be an absolute path");
        return 2;
    }
    while (cfg.root.size() > 1 && cfg.root.back() == '/')
        cfg.root.pop_back();
    if (cfg.metrics_dir.empty()) {
        const char *m = getenv("TQCLUSTER_METRICS_DIR");
        cfg.metrics_dir = m && *m ? m : cfg.root + "/metrics";
    }
    if (cfg.metrics_dir[0] != '/') {
        tqc::daemon::log("the metrics directory must be an absolute path");
        return 2;
    }
    while (cfg.metrics_dir.size() > 1 && cfg.metrics_dir.back() == '/')
        cfg.metrics_dir.pop_back();
    // Every supervised tree, fault-monitor connection and method holds
    // descriptors: take all the hard limit allows (the unit sets a high
    // one). The daemon refuses onlines short of it (Server::online_refusal).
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

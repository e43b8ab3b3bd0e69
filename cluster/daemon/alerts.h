// SPDX-License-Identifier: GPL-2.0-or-later
// alerts.h - operator programs run on every state change, recovery and
// give-up of a resource.
//
// Every regular, executable file of the alerts directory (names starting
// with '.' or ending in '~' skipped) runs once per event, in name order,
// without a shell, with standard input, output and error on /dev/null and
// only these variables in its environment:
//   PATH                       /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
//   TQCLUSTER_ROOT             the cluster root
//   TQCLUSTER_ALERT_KIND       state, recovery or give_up
//   TQCLUSTER_ALERT_RESOURCE   the resource
//   TQCLUSTER_ALERT_TYPE       its type
//   TQCLUSTER_ALERT_GROUP      its group
//   TQCLUSTER_ALERT_OLD_STATE  the state before (state events; else the state)
//   TQCLUSTER_ALERT_NEW_STATE  the state after
//   TQCLUSTER_ALERT_REASON     one line: why
//   TQCLUSTER_ALERT_TIME       the time, 2024-05-01T12:00:00.123Z
//   TQCLUSTER_ALERT_TIME_MS    the same in ms since the epoch
//   TQCLUSTER_ALERT_NODE       the host name
// An entry that is not an executable regular file (a directory, a
// non-executable file, a symbolic link to nothing) is logged once as
// skipped, and again only when what is wrong with it changes. A program
// someone else could change, as named or through a symbolic link
// (trust.h), is refused and logged on every event. Each
// run is limited in time (killed with its process group past the limit),
// at most kMaxRunning run at once and later ones wait in a bounded queue;
// the daemon never waits for one (but ends those still running when it
// stops). Every run's outcome is logged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tqc::daemon {

class Loop;

struct AlertEvent {
    std::string kind;  // state, recovery, give_up
    std::string resource, type, group, old_state, new_state, reason;
    int64_t at = 0;    // ms since the epoch
};

class Alerts {
public:
    static constexpr size_t kMaxRunning = 8;
    static constexpr size_t kMaxQueued = 256;
    // priority (a syslog severity), resource, text.
    using Logger = std::function<void(int, const std::string &, const std::string &)>;

    // dir empty: alerts are off. timeout_ms bounds each run.
    Alerts(Loop &loop, std::string root, std::string dir, int timeout_ms, Logger log);
    Alerts(const Alerts &) = delete;
    Alerts &operator=(const Alerts &) = delete;

    // Starts (or queues) every alert program for e; returns at once.
    void fire(const AlertEvent &e);
    // A child of the daemon ended; true when it was an alert run.
    bool exited(pid_t pid, int status);
    // The daemon stops: the queue is dropped and every run still going is
    // sent SIGTERM with its process group, SIGKILL past grace_ms, and
    // reaped, so none outlives the daemon. Blocks until all are gone.
    void end_all(int grace_ms = 2000);

    [[nodiscard]] const std::string &dir() const { return dir_; }
    [[nodiscard]] size_t running() const { return runs_.size(); }

    // The programs an event runs now, in order (trusted ones only; the
    // refused ones are logged).
    std::vector<std::string> programs();

private:
    struct Run {
        std::string program, resource, what;
        int64_t started = 0;
        uint64_t timer = 0;
        bool timed_out = false;
    };
    struct Pending {
        std::string program;
        AlertEvent event;
    };
    void launch(const std::string &program, const AlertEvent &e);
    void start_queued();

    Loop &loop_;
    std::string root_, dir_;
    int timeout_ms_;
    Logger log_;
    std::map<pid_t, Run> runs_;
    std::deque<Pending> queue_;
    bool dir_unreadable_logged_ = false;
    std::map<std::string, std::string> skipped_;  // path -> why, as last logged
};

}  // namespace tqc::daemon

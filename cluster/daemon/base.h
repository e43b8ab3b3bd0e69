// SPDX-License-Identifier: GPL-2.0-or-later
// base.h - what the daemon's parts are built on: descriptors, the clock,
// the log, the event loop, cgroups, processes and sessions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto.h"

namespace tqc::daemon {

// Move-only owner of a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
    void reset();
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Monotonic milliseconds; CLOCK_BOOTTIME so that restart times kept in a
// state file stay meaningful for a restarted daemon.
int64_t now_ms();

// Writes one line to standard error: "tqclusterd: <text>". Callers never
// pass a command line.
void log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// An entry of the framework log: <root>/log/messages with the context
// [,,resource,tqclusterd] (no registry is read for type and group: the
// daemon's say() adds them from memory) and the system log (facility
// daemon, tag tqclusterd); standard error as well when either did not take
// it. priority is a syslog severity (LOG_ERR, LOG_NOTICE, ...).
void log_event(const std::string &root, int priority, const std::string &resource,
               const char *fmt, ...) __attribute__((format(printf, 4, 5)));

// log_event with the resource's type and group given (as the daemon holds
// them), so that no registry is read for the entry.
void log_event_in(const std::string &root, int priority, const std::string &resource,
                  const std::string &type, const std::string &group, const std::string &text);

class Loop {
public:
    using Handler = std::function<void(uint32_t events)>;
    Loop();
    // Watches fd; returns a token for modify and remove.
    uint64_t add(int fd, uint32_t events, Handler h);
    void modify(uint64_t token, int fd, uint32_t events);
    void remove(uint64_t token, int fd);
    // Runs f once, ms from now; returns an id for cancel. Cancelling an id
    // that already ran is harmless.
    uint64_t after(int64_t ms, std::function<void()> f);
    void cancel(uint64_t id);
    void run();
    void stop() { running_ = false; }

private:
    void arm();
    void fire();
    Fd epoll_, timerfd_;
    uint64_t next_ = 1;
    bool running_ = false;
    std::unordered_map<uint64_t, std::shared_ptr<Handler>> handlers_;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> timers_;
    std::unordered_map<uint64_t, int64_t> deadline_;
};

// The cgroup v2 subtree that holds one group per tag.
struct Cgroups {
    std::string base;      // <mount>/tqcluster/<root id>; empty: not usable
    bool has_kill = false; // the kernel offers cgroup.kill
};

// Finds the unified hierarchy in /proc/self/mountinfo and creates the
// daemon's subtree. Leaves base empty when there is none or it is not
// writable; the caller then tracks sessions instead.
Cgroups cgroups_open(std::string_view root);
// With TQCLUSTER_CGROUP=delegate: the subtree of the daemon's own group,
// which a service manager delegated (cgroup_delegate.cpp).
Cgroups cgroups_open_delegated(const std::string &mount);
// Pids in <dir>/cgroup.procs; empty when the group is gone.
std::vector<pid_t> cgroup_pids(const std::string &dir);
// The same through a descriptor of cgroup_procs_open, read from its start:
// a group read often is opened once.
Fd cgroup_procs_open(const std::string &dir);
std::vector<pid_t> cgroup_pids(int procs_fd);
// populated value of cgroup.events: 1, 0, or -1 when unreadable.
int cgroup_populated(const std::string &dir);
// cgroup.events of the group opened to be watched by epoll (EPOLLPRI):
// the kernel marks the descriptor when the group empties or fills, and
// cgroup_events_read through it clears the mark. Needs no inotify
// instance, of which the host allows each user only a few.
Fd cgroup_events_open(const std::string &dir);
// populated value read through such a descriptor: 1, 0, or -1.
int cgroup_events_read(int fd);
// Sends sig to every process of the group: SIGKILL through cgroup.kill when
// has_kill, otherwise each member, read again until no new pid shows up,
// each followed by SIGCONT (but SIGKILL). 0, or the first errno other than
// ESRCH (the other members were signalled all the same).
int cgroup_signal(const std::string &dir, bool has_kill, int sig);

// Runs argv. new_session: setsid (the tag's session), else a process group
// of its own. cgroup_dir: the group the child joins before exec, or empty.
// exec_fd: when >= 0 the program executed is that open file (argv[0] only
// names it), else argv[0] by path; a script's descriptor is left open
// across the exec, where its interpreter reads it as /dev/fd/N. An exec or
// set-up failure in the child reaches the parent over a close-on-exec pipe.
// Returns 0 and the pid and its pidfd, or TQDS_EEXEC (the child is reaped).
int spawn(const std::vector<std::string> &argv, bool new_session,
          const std::string &cgroup_dir, int out_fd, pid_t *pid, Fd *pidfd, int exec_fd = -1);

// Start time of a process (field 22 of /proc/<pid>/stat), 0 if gone.
long long proc_start_time(pid_t pid);
// Session id of a process, -1 if gone.
pid_t proc_session(pid_t pid);

// Live processes of the sessions asked for, from one pass over /proc.
class Sessions {
public:
    explicit Sessions(const std::vector<pid_t> &sids);
    // Members of sid; empty when it was not asked for or has none.
    [[nodiscard]] const std::vector<pid_t> &of(pid_t sid) const;
    [[nodiscard]] bool has(pid_t sid) const { return members_.count(sid) != 0; }

private:
    std::unordered_map<pid_t, std::vector<pid_t>> members_;
};
// Live processes whose session is sid (one pass over /proc).
std::vector<pid_t> session_members(pid_t sid);
// SIGKILL to every process of the session, read again until none is new.
void kill_session(pid_t sid);
// The same for many sessions at once, each round one pass over /proc.
void kill_sessions(const std::vector<pid_t> &sids);

// Name of a tag in files and cgroups: the resource with every byte outside
// [A-Za-z0-9_-] as %XX, then .kind.instance.
std::string tag_name(const proto::Tag &t);
// Quotes s for /bin/sh when it holds anything outside a safe set.
std::string sh_quote(std::string_view s);

}  // namespace tqc::daemon

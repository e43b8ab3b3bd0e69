// SPDX-License-Identifier: GPL-2.0-or-later
// method_runner.h - runs of a resource's methods: one step at a time, each
// with the standard arguments, the root's environment and its time limit
// (all of them taken from the registry), in a cgroup of its own (or,
// without cgroups, a session of its own), its output streamed to the
// requester.
//
// Owns the runs: their steps, the running step's process, group, output
// pipe and time limit, the output held back from a requester that does
// not read, and the groups of ended steps still emptying. It reaps
// nothing itself: the owner hands it the wait status of every child.
//
// Tells its owner, through Hooks, everything that is not its own: the
// frames for a requester and how far behind one is, the registry to plan
// from, each outcome (queued to the registry and told to the history), the
// process of the running step, what a failed stop leaves to kill, and the
// end of every run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base.h"
#include "proto.h"
#include "registry.h"

namespace tqc::daemon {

// Called when a run of methods ends, in place of the reply: code, the exit
// status and the method as MethodReply has them.
using RunDone = std::function<void(int code, int exit_status, const std::string &method)>;

// One method of a run, as the registry gave it when the run was asked for.
struct MethodStep {
    std::string method, path;  // path: the program in the type's method directory
    std::vector<std::string> argv;
    int timeout = 0;           // seconds
};

// A run of methods of one resource (RunMethod).
struct MethodRun {
    uint64_t conn = 0;
    std::string resource;
    std::vector<MethodStep> steps;
    size_t next = 0;                 // the step running or to run
    // Set for a run including start (or stop) when the type has no such
    // method: the run itself sets the status it would have set.
    bool implicit_online = false, implicit_offline = false;
    pid_t pid = 0;
    std::string cgroup;  // the running step's group; empty: tracked by its session
    Fd out;
    uint64_t out_token = 0, timer = 0;
    bool timed_out = false, exited = false;
    int status = 0;
    int waits = 0;  // tqds_svc_wait calls of the running step
    int64_t step_started = 0;  // now_ms() when the running step began
    // Output held back while the requester does not read: the latest part
    // only, with a count of what was dropped before it.
    std::string held;
    uint64_t dropped = 0;
    bool open_line = false;  // what the requester got ends inside a line
    RunDone done;  // empty: the reply goes to conn
};

class MethodRunner {
public:
    struct Hooks {
        // A frame for the requester conn (none when 0 or gone); done: the
        // last of its request.
        std::function<void(uint64_t conn, const std::string &frame, bool done)> send;
        // Bytes waiting in conn's output buffer; nullopt when it is gone.
        std::function<std::optional<size_t>(uint64_t conn)> backlog;
        // The registry to plan from; throws when it cannot be opened.
        std::function<Registry &()> registry;
        // A read of it failed: its connection is suspect.
        std::function<void()> registry_failed;
        // An event of the resource, queued to the registry.
        std::function<void(const std::string &resource, const std::string &kind, const std::string &detail)>
            event;
        // A status of the resource, queued to the registry.
        std::function<void(const std::string &resource, int status, const std::string &message)> status;
        // An event of the resource's history.
        std::function<void(const std::string &resource, const std::string &kind, const std::string &text,
                           nlohmann::json data)>
            story;
        // The process of the resource's running step began (pid), or the
        // run ended (0).
        std::function<void(const std::string &resource, pid_t pid)> step_pid;
        // A stop failed or timed out: every tree of the resource is to be
        // killed; the number of trees signalled.
        std::function<int(const std::string &resource)> kill_trees;
        // A run ended, before its done or its reply.
        std::function<void()> run_ended;
    };

    // cg is read at each step: the owner may set it up after this.
    MethodRunner(Loop &loop, const Cgroups &cg, Hooks hooks);
    MethodRunner(const MethodRunner &) = delete;
    MethodRunner &operator=(const MethodRunner &) = delete;

    // Plans the run of q's methods and starts it; 0, or the refusal code
    // (nothing runs, done is not called).
    int begin(uint64_t conn, const proto::RunMethodReq &q, RunDone done);
    // A child of the daemon ended with the wait status; true when it was a
    // running step's process (the step's end follows in the next turn).
    bool reaped(pid_t pid, int status);
    // conn's output buffer emptied: what its runs held back goes now.
    void drained(uint64_t conn);
    // A tqds_svc_wait of resource: counted for its run, if one is going on,
    // and reported to the run's requester.
    void waits(const std::string &resource);
    // An offline pre-empts the resource's runs: the running step is the
    // last of each and it is killed. False when no run of it goes on.
    bool preempt(const std::string &resource);
    // The daemon stops: whatever a step runs is killed, nobody could be
    // told of it.
    void kill_all();
    // Removes a step's group once it is empty: at once, or when its
    // cgroup.events says so.
    void release_group(std::string dir);

    // Whether a run of the resource goes on.
    [[nodiscard]] bool runs(const std::string &resource) const;
    // The method of the running step of the resource's first run: nullopt
    // when none runs, empty when that run is past its last step.
    [[nodiscard]] std::optional<std::string> step(const std::string &resource) const;
    // The method whose process is pid in a run of the resource, empty when
    // none.
    [[nodiscard]] std::string step_of(const std::string &resource, pid_t pid) const;

private:
    void run_step(uint64_t id);
    void read_output(uint64_t id);
    // A chunk of a run's output: to the requester while it keeps up, else
    // into the run's bounded hold.
    void output_chunk(MethodRun &m, std::string_view chunk);
    // Sends what the run holds back, after a line saying how much was
    // dropped.
    void release(MethodRun &m);
    void step_ended(uint64_t id);
    void finish(uint64_t id, int code, int exit_status, std::string method);
    // Kills whatever the running step left in its group (or, without a
    // group, its session); the number of processes found.
    int kill(MethodRun &m);
    void ended_group_changed(int fd);
    // An event of kind (none when empty) and, when status >= 0, the status
    // of the resource, queued in order with the state: a registry that
    // cannot be written now gets them when it can.
    void record(const std::string &resource, const std::string &kind, const std::string &detail,
                int status = -1, const std::string &message = {});

    Loop &loop_;
    const Cgroups &cg_;
    Hooks hooks_;
    std::map<uint64_t, MethodRun> runs_;
    uint64_t next_run_ = 1;
    // Groups of ended steps still emptying, by the descriptor of their
    // cgroup.events.
    struct EndedGroup {
        std::string dir;
        Fd events;
        uint64_t token = 0;
        int refused = 0;  // removals refused while it emptied
    };
    std::unordered_map<int, EndedGroup> ended_groups_;
};

}  // namespace tqc::daemon

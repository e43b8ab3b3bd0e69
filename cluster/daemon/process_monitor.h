// SPDX-License-Identifier: GPL-2.0-or-later
// process_monitor.h - the process monitor: supervised process trees, one
// per tag (resource, kind, instance), each in a cgroup of its own (or,
// without cgroups, its session), restarted when it dies within its restart
// budget, stopped on request, and recorded in a state file so that a
// restarted daemon takes the trees over.
//
// Owns the tags: their trees (the started process, its pidfd, the group
// and its cgroup.events watch, the members as last read), the restart
// times of each service tree (kept between the stop and the start of a
// recovery, so that the budget goes on counting), the state files under
// <root>/run/pmf and those that wait to be written, the requests waiting
// for a tree (stops, fault-monitor restarts, service waits), the waits for
// all trees of a resource to end, and the groups found at start-up that no
// state file explains. It reaps nothing itself: the owner hands it every
// wait status (exited) and says when a batch of them is done.
//
// Tells its owner, through Hooks, everything that is not its own: replies
// to requesters, what the lifecycle knows of a resource (unmanaged, a stop
// already coming, its recoveries within a window), a service tree about to
// be started, a tree given up on or restarted, a failure to record, a
// history line, a service wait and a method group of the previous daemon
// to release.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base.h"
#include "proto.h"

namespace tqc::daemon {

// A request waiting for a tree to end: its connection (0: the daemon's
// own) and its time limit.
struct Waiter {
    uint64_t conn = 0;
    uint64_t timer = 0;
};

// How old the member pids a status shows may be when no event of the tag
// came: a fork or an exit inside a tree that neither ends the started
// process nor empties the group sends the daemon nothing, so status may
// miss a new process or show an ended one for up to this long. Stops,
// kills and the agent's List read the members afresh.
inline constexpr int64_t kMembersShownMs = 10 * 1000;

struct TagState {
    proto::Tag tag;
    std::string name;  // escaped tag: file and cgroup name
    std::string group, type, method_dir, command, program;
    int depth = -1, retry_count = 0, retry_interval = 0;
    std::string cgroup;  // group directory; empty when tracked by session
    Fd events;  // its cgroup.events while watched
    Fd procs;   // its cgroup.procs, opened when first read
    // The members as last read, for status: read again after a spawn, an
    // exit the daemon sees (the started process, a tracked member) or a
    // cgroup.events change, and when older than kMembersShownMs.
    std::vector<pid_t> shown_pids;
    int64_t shown_at = -1;  // now_ms() of that read, -1: to be read
    uint64_t events_token = 0;
    pid_t pid = 0;       // the started process
    long long pid_start = 0;
    Fd pidfd;
    uint64_t pidfd_token = 0;
    pid_t sid = 0;       // the tag's session, for tracking without cgroups
    // Without cgroups: a pidfd for every session member seen, so that any
    // death is an event.
    std::map<pid_t, std::pair<Fd, uint64_t>> member_fds;
    std::vector<int64_t> restarts;  // times of restarts, now_ms()
    int exit_status = -1;           // wait status of the started process, -1 unknown
    bool monitored = true, failed = false, alive = false, supervised = true;
    std::vector<Waiter> stops;
    uint64_t restart_conn = 0;  // a restart_fm waiting for the tree to go
    uint64_t restart_timer = 0;
    bool restart_pending = false;
    // "populated" as the watched cgroup.events last read it (-1: not read
    // since the launch). The kernel marks that descriptor on every change,
    // so while no mark is pending this is still what the group holds.
    int populated = -1;
    // cgroup.events as read in the audit pass numbered audit_pass: one read
    // of each tree per pass.
    uint64_t audit_pass = 0;
    bool audit_populated = false;
};

// One tree as the owner sees it.
struct TreeView {
    int kind = 0, instance = 0;
    pid_t pid = 0;  // the started process
    bool alive = false;  // processes of it run
    bool monitored = false, failed = false;
    bool stopping = false;  // a stop waits for it to end
    bool restart_pending = false;
};

class ProcessMonitor {
public:
    struct Hooks {
        // A reply for the requester conn (none when 0 or gone).
        std::function<void(uint64_t conn, const std::string &frame)> send;
        // Left alone for maintenance: a dead service is not restarted.
        std::function<bool(const std::string &resource)> unmanaged;
        // A recovery or fault of the resource waits or runs and has yet to
        // stop its service: a death of the service now needs no restart.
        std::function<bool(const std::string &resource)> stop_comes;
        // The resource's recovery restarts within the last interval_s.
        std::function<int(const std::string &resource, int interval_s)> recoveries_within;
        // The service tree of the resource is about to be started anew.
        std::function<void(const std::string &resource)> service_starting;
        // A crash or give-up to keep as the resource's last failure (the
        // framework log has it already).
        std::function<void(const std::string &resource, const std::string &what)> failure;
        // A line of the resource's history.
        std::function<void(const std::string &resource, const std::string &kind, const std::string &text)> story;
        // The restart budget of the tag is spent: it failed.
        std::function<void(const TagState &t)> given_up;
        // The tag's tree died and was started again.
        std::function<void(const TagState &t)> restarted;
        // A service wait of resource began (the method runner counts them).
        std::function<void(const std::string &resource)> waited;
        // A method group of the previous daemon was killed: removed once
        // it is empty.
        std::function<void(const std::string &dir)> release_group;
    };

    // cg is read at each use: the owner may set it up after this. root:
    // the state files go to <root>/run/pmf.
    ProcessMonitor(Loop &loop, const Cgroups &cg, const std::string &root, Hooks hooks);
    ProcessMonitor(const ProcessMonitor &) = delete;
    ProcessMonitor &operator=(const ProcessMonitor &) = delete;

    // ---- requests of the framework's clients; the reply goes to conn ----
    void start(uint64_t conn, proto::Reader &r);
    void stop(uint64_t conn, proto::Reader &r);
    void stop_monitoring(uint64_t conn, proto::Reader &r);
    void status(uint64_t conn, proto::Reader &r);
    void restart_fm(uint64_t conn, proto::Reader &r);
    void svc_wait(uint64_t conn, proto::Reader &r);
    // Every tag, or those of one resource when resource is not empty.
    void list(uint64_t conn, const std::string &resource);

    // ---- what the owner asks ----
    // The tags of resource (every tag when empty) and the groups found at
    // start-up that hold processes. shown: pids as the status shows them,
    // read at most every kMembersShownMs unless an event of the tag came
    // (TagState::shown_pids); otherwise read now, as everything that acts
    // on them must.
    std::vector<proto::TagInfo> tag_infos(const std::string &resource, bool shown = false);
    // Whether the monitor has a tag of the resource, from its names alone.
    bool tracks(const std::string &resource);
    // The resource's trees, in the order of their tags: one run of the map,
    // cheap for each of many resources.
    std::vector<TreeView> trees(const std::string &resource);
    bool service_alive(const std::string &resource);
    bool monitor_alive(const std::string &resource);
    // The process monitor's restarts of the resource's service tree within
    // the last interval_s (also while it has no tag).
    int restarts_within(const std::string &resource, int interval_s);
    // The same within the service tag's own retry interval, as now_ms()
    // gives now; 0 without a service tag.
    [[nodiscard]] int service_restarts(const std::string &resource, int64_t now) const;
    // Whether the service tree was restarted at or after since_ms (now_ms()
    // time).
    [[nodiscard]] bool service_restarted_since(const std::string &resource, int64_t since_ms) const;

    // ---- what the owner does ----
    // Trees found at start-up: state files of an earlier boot of the
    // machine name processes of another boot and are removed (before
    // adopt); adopt takes over what the others name.
    void forget_state_files();
    void adopt();
    // A child ended with the wait status; after_exits once a batch of them
    // is handed over: without cgroups, every tag is looked at.
    void exited(pid_t pid, int status);
    void after_exits();
    // An audit pass: begin_audit handles every death no event has told of
    // yet, from one poll of the watched descriptors (a tree with no change
    // mark and no exit is not read again), and each tree's reading serves
    // until end_audit.
    void begin_audit();
    void end_audit();
    // A stop method failed or timed out: SIGKILL to every tree of the
    // resource, none restarted; the number of trees signalled.
    int kill_trees(const std::string &resource);
    // Ends every process of the resource's tags and forgets the tags; then
    // runs once all are gone.
    void end_trees(const std::string &resource, std::function<void()> then);
    // Forgets the service tree's restarts kept while it has no tag.
    void forget_restarts(const std::string &resource);
    // Tags given up on with no process left go, and the service tree's
    // restarts are forgotten: a new start begins afresh.
    void forget_spent(const std::string &resource);
    // Forgets every tag of the resource (the trees must have ended) with
    // its state files and restarts.
    void forget(const std::string &resource);
    // The root was removed: every tree is ended, none restarted.
    void kill_all();
    // At the exit after kill_all: the groups go once their processes have
    // (a bounded wait), and the tags with them.
    void drop_all();
    // At the exit: the groups found at start-up, and the daemon's subtree
    // when no tag is left, are removed if they are empty.
    void remove_empty_groups();

private:
    using TagMap = std::map<std::string, std::unique_ptr<TagState>>;
    // The tags of one resource (every tag when resource is empty): tags are
    // named by their escaped resource, which holds no '.', then
    // .kind.instance, so one resource's tags are one run of the map.
    std::pair<TagMap::iterator, TagMap::iterator> tags_of(const std::string &resource);
    int launch(TagState &t);
    void watch(TagState &t);
    void unwatch(TagState &t);
    void check_tree(const std::string &name);
    void tree_gone(TagState &t);
    void signal_tag(TagState &t, int sig);
    void finish_stops(TagState &t);
    void set_failed(TagState &t);
    void tree_stopped(const std::string &resource);
    void recheck_trees(uint64_t wait_id, int64_t delay_ms);
    // A crash or a give-up: the framework log, the system log and the
    // resource's last failure.
    void report_failure(const TagState &t, int priority, const std::string &what);
    bool tree_alive(TagState &t);
    std::vector<pid_t> members(TagState &t);
    // Writes the tag's state file; one that cannot be written now is
    // written again each second until it lands (save_unsaved).
    void save(const TagState &t);
    void save_unsaved();
    void drop(const std::string &name);
    // tags_[name] = t, the service index beside it.
    TagState &keep_tag(const std::string &name, std::unique_ptr<TagState> t);
    TagState *svc_tag(const std::string &resource) const;
    // A daemon started on demand by a method of its predecessor: out of
    // that method's group before the group is killed; false if it cannot.
    [[nodiscard]] bool leave_method_group();

    Loop &loop_;
    const Cgroups &cg_;
    std::string root_, state_dir_;
    Hooks hooks_;
    TagMap tags_;
    // Each resource's service tree (kind TQDS_PMF_SVC, instance 0) among
    // tags_, found by its resource on every report and for every row of a
    // status snapshot. Kept by keep_tag and drop.
    std::unordered_map<std::string, TagState *> svc_tags_;
    std::set<std::string> unsaved_;  // tags whose state file waits to be written
    uint64_t unsaved_timer_ = 0;
    // Restart times of each resource's service tree while it has no tag
    // (between the stop and the start of a recovery), so that a new tag
    // goes on counting.
    std::map<std::string, std::vector<int64_t>> svc_restarts_;
    std::multimap<std::string, Waiter> svc_waits_;  // by resource
    // Waits for every tree of a resource to end (end_trees).
    std::map<uint64_t, std::pair<std::string, std::function<void()>>> tree_waits_;
    uint64_t next_tree_wait_ = 1;
    // Without cgroups: the sessions as read once for the event being
    // handled, so that each tag's member list needs no pass of its own.
    const Sessions *sessions_ = nullptr;
    std::unique_ptr<Sessions> audit_sessions_;  // the reading of an audit pass
    // Groups and processes found at start-up that no state file explains.
    std::vector<proto::TagInfo> orphans_;
    uint64_t audit_pass_ = 0;  // the audit pass under way, 0: none
    uint64_t audit_passes_ = 0;
};

}  // namespace tqc::daemon

// SPDX-License-Identifier: GPL-2.0-or-later
// daemon.h - tqclusterd, the node daemon: one thread, one epoll loop over the
// control socket, a signalfd, pidfds, the groups' cgroup.events files, an
// inotify watch of the root and one timerfd carrying every deadline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base.h"
#include "lifecycle/core.h"
#include "method_runner.h"
#include "metrics.h"
#include "notify.h"
#include "operation.h"
#include "proto.h"
#include "publishers.h"
#include "registry.h"
#include "resource_table.h"
#include "server.h"
#include "state_writer.h"
#include "resource_flags.h"

namespace tqc::daemon {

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

// A lifecycle operation of one resource, waiting or running.
struct LifecycleOp {
    Op kind = Op::none;
    uint64_t conn = 0;     // the requester; 0 for the daemon's own operations
    proto::RunMethodReq q;
    std::string reason;    // recovery, fault: why
    std::function<void(int code)> then;  // the daemon's own: what follows
    std::vector<std::string> chain;      // resources whose online waits for this one
    std::vector<std::string> deps_brought;  // online: dependencies it brought online
    bool resumed = false;  // recovery: carried on by a restarted daemon
    std::string by;        // the operator who asked ("root (uid 0)"); empty for the daemon's own
    bool preempted = false;  // an offline ends it: its remaining steps do not run
    // An online adopted by a restarted daemon: online once the broker
    // answers by this time (ms since the epoch); 0 otherwise.
    int64_t answer_by = 0;
    bool answered = false;  // a healthy report came while its methods ran
    uint64_t answer_timer = 0;
};

// What the daemon knows of a resource's operations besides the registry.
struct ResourceLife {
    Op running = Op::none;  // the operation running
    LifecycleOp current;  // that operation
    std::deque<LifecycleOp> waiting;
    int64_t recoveries_total = 0;  // since the daemon started
    int64_t failures_total = 0;    // complete failures since the daemon started
    // When the process monitor last restarted the service and no probe
    // begun since has found it healthy; 0 otherwise. Until Start_timeout has
    // passed, failing probes see a broker still starting.
    int64_t svc_unanswered_since = 0;
    bool svc_start_noted = false;  // the first ignored failure was logged
    std::string audit_logged;      // the difference the audit last logged, empty: none
    // When a resource agent's state query (pacemaker.cpp) last found the
    // resource failed, ms since the epoch; 0 once one found it running.
    // Pacemaker's monitor has then seen the failure: no second report.
    int64_t failure_shown_at = 0;
};
struct Config {
    std::string root;
    std::string metrics_dir;  // where tqcluster.prom goes
    // Probe times and durations reach the file at most this often.
    int64_t metrics_interval_ms = 60 * 1000;
    int ready_fd = -1;
    HistoryLimits history;
    std::string alerts_dir;          // empty: <root>/alerts
    int alert_timeout_ms = 30 * 1000;
};

class Daemon {
public:
    explicit Daemon(Config cfg);
    // Sets up the socket and adopts earlier trees; 0 or an exit status.
    int init();
    int run();
    // notify.cpp: READY=1 and STATUS= (resources online of all) to the
    // service manager, when one asked for them; STOPPING=1 on the way out.
    void notify_ready();
    void notify_status(std::string_view prefix = {});
    void notify_stopping();

private:
    // daemon.cpp: a whole request of a connection, to its handler.
    void dispatch(uint64_t id, const std::string &payload);
    void on_signal();

    // pmf.cpp
    void pmf_start(uint64_t conn, proto::Reader &r);
    void pmf_stop(uint64_t conn, proto::Reader &r);
    void pmf_stop_monitoring(uint64_t conn, proto::Reader &r);
    void pmf_status(uint64_t conn, proto::Reader &r);
    void pmf_restart_fm(uint64_t conn, proto::Reader &r);
    void svc_wait(uint64_t conn, proto::Reader &r);
    // Every tag, or those of one resource when resource is not empty.
    void list(uint64_t conn, const std::string &resource);
    // shown: pids as the status shows them, read at most every
    // kMembersShownMs unless an event of the tag came (TagState::shown_pids);
    // otherwise read now, as everything that acts on them must.
    std::vector<proto::TagInfo> tag_infos(const std::string &resource, bool shown = false);
    // The tags of one resource (every tag when resource is empty): tags are
    // named by their escaped resource, which holds no '.', then
    // .kind.instance, so one resource's tags are one run of the map.
    using TagMap = std::map<std::string, std::unique_ptr<TagState>>;
    std::pair<TagMap::iterator, TagMap::iterator> tags_of(const std::string &resource);
    int launch(TagState &t);
    void watch(TagState &t);
    void unwatch(TagState &t);
    void check_tree(const std::string &name);
    void tree_gone(TagState &t);
    void signal_tag(TagState &t, int sig);
    void finish_stops(TagState &t);
    void set_failed(TagState &t);
    // The restart budget of a resource (pmf.cpp): the process monitor's
    // restarts of its service tree and its recovery restarts within
    // Retry_interval together, at most Retry_count.
    int pmf_restarts_within(const std::string &resource, int interval_s);
    // Whether the process monitor restarted the resource's service tree at
    // or after since_ms (now_ms() time).
    bool service_restarted_since(const std::string &resource, int64_t since_ms);
    // Whether a recovery or fault of the resource waits or runs and has yet
    // to stop its service: a death of the service now needs no restart.
    bool stop_comes(const std::string &resource) const;
    int recoveries_within(const std::string &resource, int interval_s);
    // A crash or a give-up of the process monitor: the framework log, the
    // system log and the resource's last failure.
    void report_tree_failure(const TagState &t, int priority, const std::string &what);
    bool tree_alive(TagState &t);
    std::vector<pid_t> members(TagState &t);
    // Writes the tag's state file; one that cannot be written now is
    // written again each second until it lands (save_unsaved).
    void save(const TagState &t);
    void save_unsaved();
    void drop(const std::string &name);
    void adopt();
    // A daemon started on demand by a method of its predecessor: out of
    // that method's group before the group is killed; false if it cannot.
    [[nodiscard]] bool leave_method_group();
    void on_inotify();
    // The root was removed (every tree is ended: nothing is left to adopt
    // them) or moved away; the daemon exits. (daemon.cpp)
    void on_root_removed(bool removed);
    void reap();

    // fm_report.cpp: records a fault-monitor report, then calls
    // on_fm_report.
    void fm_report(uint64_t conn, proto::Reader &r);
    // The one registry connection of the daemon (the state writer's),
    // opened on first use; throws when the registry cannot be opened. After
    // a failed read the caller calls writer_.drop_connection().
    Registry &kept_registry();
    // True when the registry's write-ahead log looks as it did at the last
    // call (size, time, inode): no connection committed in between.
    bool registry_unchanged();

    // After a stop method failed or timed out: SIGKILL to every tree of the
    // resource (service and fault monitor), out of the monitor's control;
    // the number of trees signalled. (method_kill.cpp)
    int kill_resource_trees(const std::string &resource);

    // lifecycle.cpp
    // RunMethod: a lifecycle operation, or the validation of a resource
    // being created.
    void run_method(uint64_t conn, proto::Reader &r);
    void lifecycle_request(uint64_t conn, proto::RunMethodReq q);
    void submit(const std::string &resource, LifecycleOp op);
    void next_op(const std::string &resource);
    void begin_op(const std::string &resource, LifecycleOp &op);
    void end_op(const std::string &resource, const LifecycleOp &op, int code, int exit_status,
                const std::string &method, const std::string &message);
    void begin_online(const std::string &resource, LifecycleOp &op);
    void begin_recovery(const std::string &resource, LifecycleOp &op);
    void begin_fault(const std::string &resource, LifecycleOp &op);
    void begin_clear(const std::string &resource, LifecycleOp &op);
    void adopted_monitored(const std::string &resource);
    void note_method_pid(const std::string &resource, pid_t pid);
    // A report of the resource's fault monitor, at at_ms (ms since the epoch);
    // e is its entry(resource).
    void fm_event(const std::string &resource, ResourceEntry &e, int sum, int elapsed_ms, int64_t at_ms);
    // The resource as the daemon knows it (read from the registry when it
    // is new to the daemon); null when there is no such resource.
    ResourceEntry *entry(const std::string &resource);
    // The one place a resource's state changes: f changes the row (state,
    // operation, history); memory at once, the registry behind it. A state
    // change goes into the event history with reason, into the resource's
    // history and to the alert programs (pub_.state_changed). False when
    // the resource is gone.
    [[nodiscard]] bool change_state(const std::string &resource,
                                    const std::function<void(ResourceState &)> &f,
                                    const std::string &reason = {});
    [[nodiscard]] bool set_state(const std::string &resource, const char *state,
                                 const std::string &reason);
    // change_state for a step that goes on whatever the outcome: a resource
    // deleted meanwhile is logged, never passed over in silence.
    void keep_state(const std::string &resource, const std::function<void(ResourceState &)> &f,
                    const std::string &reason = {});
    void keep_state(const std::string &resource, const char *state, const std::string &reason);
    // A successful operation's end: the state it reached, partial failures
    // of before forgotten.
    void settle_state(const std::string &resource, const char *state, const std::string &reason);
    // A line of the framework log in the resource's context, from memory.
    void say(int priority, const std::string &resource, const std::string &text);
    // The lifecycle core's view of a resource: its row and operation, and
    // what the process monitor tracks of it (lifecycle/core.h).
    lifecycle::Life life_of(const std::string &resource);
    lifecycle::Life life_of(const std::string &resource, const ResourceEntry *e, const ResourceLife *l);
    lifecycle::Procs procs_of(const std::string &resource);
    // An offline asked for while an online, restart or recovery runs: the
    // running method is ended and the operation's other steps dropped.
    // False when nothing runs that an offline pre-empts.
    [[nodiscard]] bool preempt(const std::string &resource);
    // The end of the methods of an online or restart: online when the core
    // says it holds, else the resource is taken back offline (or, for a
    // broker that was online already, to the recovery policy).
    void online_ended(const std::string &resource, int code, int exit_status, const std::string &method);
    // An adopted online whose broker did not answer in time.
    void answer_missed(const std::string &resource);
    void keep_offline_failure(const std::string &resource, const std::string &why);
    // Whether the daemon's own recovery or fault may still begin (op_recovery.cpp).
    [[nodiscard]] bool own_op_allowed(const std::string &resource, LifecycleOp &op);
    // audit.cpp: compares every resource's state with what runs; a
    // difference is logged once and a failure handed to the recovery
    // policy. Runs every few seconds.
    void audit_now();
    void schedule_audit();
    void begin_offline(const std::string &resource, LifecycleOp &op);
    void online_dependency_first(const std::string &resource, LifecycleOp &op, const std::string &dep);
    void start_online(const std::string &resource, LifecycleOp &op);
    void begin_methods(const std::string &resource, LifecycleOp &op);
    // reconciler.cpp: one resource, and whether the stored states come
    // from an earlier boot of the machine (then nothing of them runs).
    void reconcile_one(const ResourceState &st, bool new_boot);
    void reconcile_storage(const ResourceState &st);
    bool earlier_boot();
    // Before the trees are taken over: after a restart of the machine, the
    // process monitor's state files name processes of another boot.
    void forget_earlier_boot();
    // snapshot.cpp: every resource's state and every tag in one answer.
    void status_snapshot(uint64_t conn, proto::Reader &r);
    void on_tag_failed(const TagState &t);
    void on_tag_restarted(const TagState &t);
    // Makes the stored states agree with the trees found at start-up.
    void reconcile();
    // Ends every process of the resource's tags and forgets the tags; then
    // runs once all are gone.
    void end_trees(const std::string &resource, std::function<void()> then);
    void on_tree_stopped(const std::string &resource);
    void recheck_trees(uint64_t wait_id, int64_t delay_ms);
    // pacemaker.cpp: reports a faulted resource to Pacemaker, in the
    // background; the outcome is logged.
    void escalate(const std::string &resource);
    // snapshot.cpp: what a resource agent's state query of one resource
    // answered, for escalate().
    void note_agent_answer(const proto::ResourceSnapshot &s, const std::vector<proto::TagInfo> &infos);
    void child_exited(pid_t pid, int status);
    bool service_alive(const std::string &resource);
    bool monitor_alive(const std::string &resource);
    // The metrics file's rows, one per resource of the table (the
    // publishers' metrics_rows hook).
    void metrics_rows(std::vector<ResourceMetrics> &rs);
    // metrics_watch.cpp: watches the registry for commits of other
    // processes (tqcluster create, set, delete; method programs), which
    // change what the metrics file shows without an event of the daemon's.
    void watch_registry();
    void on_registry_write();
    // Another connection committed since the last look: the table reads
    // the rows it touched, fault monitors are told (the generation), and
    // the metrics file follows. False when nothing moved.
    bool follow_registry(Registry &reg);

    // story.cpp: the operator flags of resources, read at start-up (none
    // when there is no registry yet).
    void load_flags();
    // Why the resource's state changes now: its operation's reason or who asked for it.
    std::string state_reason(const std::string &resource);
    // Left alone for maintenance: no recovery, no process-monitor restart
    // of its service, no stop on a failed probe.
    [[nodiscard]] bool unmanaged(const std::string &resource) const;
    // "root (uid 0)" for the peer of a connection.
    std::string peer_user(uint64_t conn) const;
    // ResourceFlag: unmanage, manage, enable, disable.
    void resource_flag(uint64_t conn, proto::Reader &r);
    // ResourceStatus: a method's status message, queued to the state
    // writer so that a locked or full registry holds up no method.
    void resource_status(uint64_t conn, proto::Reader &r);
    // resource_delete.cpp: ResourceDelete, answered with a MethodReply
    // whose message says why a refusal was made.
    void resource_delete(uint64_t conn, proto::Reader &r);
    // Brings every enabled resource that Pacemaker does not manage online,
    // storage and other dependencies first; called by the reconciler once
    // after a boot, when it has set every resource offline.
    void start_enabled_after_boot();

public:
    void on_fm_report(const std::string &resource, ResourceEntry &e, int sum, int elapsed_ms, int64_t at_ms);

private:
    Config cfg_;
    Loop loop_;
    Notifier notify_;
    std::string notify_line_;
    uint64_t notify_timer_ = 0;
    Cgroups cg_;
    Fd sigfd_, inotify_, lock_;
    Server server_;
    int root_wd_ = -1;
    dev_t root_dev_ = 0;  // the root directory as it was at start
    ino_t root_ino_ = 0;
    bool root_removed_ = false;
    void watch_root();
    std::string sock_path_, state_dir_;
    TagMap tags_;
    std::set<std::string> unsaved_;  // tags whose state file waits to be written
    uint64_t unsaved_timer_ = 0;
    // Restart times of each resource's service tree while it has no tag
    // (between the stop and the start of a recovery), so that a new tag
    // goes on counting.
    std::map<std::string, std::vector<int64_t>> svc_restarts_;
    std::multimap<std::string, Waiter> svc_waits_;  // by resource
    MethodRunner runner_;
    std::unordered_map<std::string, ResourceLife> life_;  // hashed: found on every report
    std::map<uint64_t, std::pair<std::string, std::function<void()>>> tree_waits_;
    uint64_t next_tree_wait_ = 1;
    struct Escalation {
        std::string resource;
        Fd out;
        uint64_t out_token = 0, timer = 0;
        std::string output;
        bool timed_out = false;
    };
    std::map<pid_t, Escalation> escalations_;
    // Without cgroups: the sessions as read once for the event being
    // handled, so that each tag's member list needs no pass of its own.
    const Sessions *sessions_ = nullptr;
    // Groups and processes found at start-up that no state file explains.
    std::vector<proto::TagInfo> orphans_;
    ResourceTable table_;
    StateWriter writer_;
    std::string boot_id_;
    bool new_boot_ = false;
    int64_t fm_seen_version_ = -1;
    uint64_t fm_seen_connection_ = 0;  // the writer's connection that value is of
    uint64_t follow_retry_timer_ = 0;
    struct WalStamp {
        int64_t size = -1, sec = 0, nsec = 0;
        uint64_t ino = 0;
        bool operator==(const WalStamp &) const = default;
    };
    WalStamp wal_seen_;
    int64_t wal_checked_at_ = 0;  // now_ms()
    std::string wal_path_;
    uint32_t fm_generation_ = 0;
    // The metrics file, the history and the alert runs.
    Publishers pub_;
    std::map<std::string, ResourceFlags> flags_;
    // Resources deleted whose registry rows the state writer has yet to
    // remove: unknown to the daemon meanwhile.
    std::set<std::string> deleting_;
    RegistryWatch registry_watch_;
    bool registry_written_ = true;  // the watch saw a commit since the last report asked
    uint64_t audit_pass_ = 0;  // the audit pass under way, 0: none
    uint64_t audit_passes_ = 0;
    uint64_t audit_timer_ = 0;
};

}  // namespace tqc::daemon

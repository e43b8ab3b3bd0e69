// SPDX-License-Identifier: GPL-2.0-or-later
// lifecycle.h - the lifecycle of the node daemon's resources: the one place
// where a resource's state is decided (with the table of lifecycle/core.h)
// and kept.
//
// Owns the resource table, the state writer and with it the daemon's only
// registry connection, the operations of each resource (waiting and
// running, their meaning: which methods an operation runs), the recovery
// policy's inputs, the reconciliation at start-up, the audit of the truth,
// the operator flags, the escalations to Pacemaker and the service
// manager's status line. It acts through the other components, which its
// owner (the Daemon) builds and hands it: the server (replies), the method
// runner (method runs), the process monitor (trees) and the publishers
// (metrics, history, alerts). Those tell it what happens through the hooks
// the Daemon wires to its public functions.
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
#include "process_monitor.h"
#include "proto.h"
#include "publishers.h"
#include "registry.h"
#include "resource_table.h"
#include "server.h"
#include "state_writer.h"
#include "resource_flags.h"

namespace tqc::daemon {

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

class Lifecycle {
public:
    Lifecycle(Config &cfg, Loop &loop, Server &server, MethodRunner &runner, ProcessMonitor &pm,
              Publishers &pub);
    // notify.cpp: READY=1 and STATUS= (resources online of all) to the
    // service manager, when one asked for them; STOPPING=1 on the way out.
    void notify_ready();
    void notify_status(std::string_view prefix = {});
    void notify_stopping();

    // What the daemon's wiring and the other components' hooks call.

    // Whether a recovery or fault of the resource waits or runs and has yet
    // to stop its service: a death of the service now needs no restart.
    bool stop_comes(const std::string &resource) const;
    int recoveries_within(const std::string &resource, int interval_s);
    // fm_report.cpp: records a fault-monitor report, then calls
    // on_fm_report.
    void fm_report(uint64_t conn, proto::Reader &r);
    // The one registry connection of the daemon (the state writer's),
    // opened on first use; throws when the registry cannot be opened. After
    // a failed read the caller calls writer_.drop_connection().
    Registry &kept_registry();
    // The state writer: what the method runner records goes through it.
    StateWriter &writer() { return writer_; }
    // An alert's resource: its type, group and state (the publishers'
    // describe hook).
    void describe(AlertEvent &e);
    // RunMethod: a lifecycle operation, or the validation of a resource
    // being created.
    void run_method(uint64_t conn, proto::Reader &r);
    void note_method_pid(const std::string &resource, pid_t pid);
    // A line of the framework log in the resource's context, from memory.
    void say(int priority, const std::string &resource, const std::string &text);
    // Before the trees are taken over: after a restart of the machine, the
    // process monitor's state files name processes of another boot.
    void forget_earlier_boot();
    // snapshot.cpp: every resource's state and every tag in one answer.
    void status_snapshot(uint64_t conn, proto::Reader &r);
    // What the process monitor tells of a resource's trees (lifecycle.cpp):
    // a service tree about to be started, a failure to keep as the last
    // one, a tag given up on and a tree restarted.
    void service_starting(const std::string &resource);
    void record_tree_failure(const std::string &resource, const std::string &what);
    void on_tag_failed(const TagState &t);
    void on_tag_restarted(const TagState &t);
    // Makes the stored states agree with the trees found at start-up.
    void reconcile();
    void child_exited(pid_t pid, int status);
    // The metrics file's rows, one per resource of the table (the
    // publishers' metrics_rows hook).
    void metrics_rows(std::vector<ResourceMetrics> &rs);
    // metrics_watch.cpp: watches the registry for commits of other
    // processes (tqcluster create, set, delete; method programs), which
    // change what the metrics file shows without an event of the daemon's.
    void watch_registry();
    // story.cpp: the operator flags of resources, read at start-up (none
    // when there is no registry yet).
    void load_flags();
    // Left alone for maintenance: no recovery, no process-monitor restart
    // of its service, no stop on a failed probe.
    [[nodiscard]] bool unmanaged(const std::string &resource) const;
    // ResourceFlag: unmanage, manage, enable, disable.
    void resource_flag(uint64_t conn, proto::Reader &r);
    // ResourceStatus: a method's status message, queued to the state
    // writer so that a locked or full registry holds up no method.
    void resource_status(uint64_t conn, proto::Reader &r);
    // resource_delete.cpp: ResourceDelete, answered with a MethodReply
    // whose message says why a refusal was made.
    void resource_delete(uint64_t conn, proto::Reader &r);

private:
    // True when the registry's write-ahead log looks as it did at the last
    // call (size, time, inode): no connection committed in between.
    bool registry_unchanged();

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
    // pacemaker.cpp: reports a faulted resource to Pacemaker, in the
    // background; the outcome is logged.
    void escalate(const std::string &resource);
    // snapshot.cpp: what a resource agent's state query of one resource
    // answered, for escalate().
    void note_agent_answer(const proto::ResourceSnapshot &s, const std::vector<proto::TagInfo> &infos);
    void on_registry_write();
    // Another connection committed since the last look: the table reads
    // the rows it touched, fault monitors are told (the generation), and
    // the metrics file follows. False when nothing moved.
    bool follow_registry(Registry &reg);

    // Why the resource's state changes now: its operation's reason or who asked for it.
    std::string state_reason(const std::string &resource);
    // "root (uid 0)" for the peer of a connection.
    std::string peer_user(uint64_t conn) const;
    // Brings every enabled resource that Pacemaker does not manage online,
    // storage and other dependencies first; called by the reconciler once
    // after a boot, when it has set every resource offline.
    void start_enabled_after_boot();

    // A report recorded by fm_report: the decision on it (lifecycle.cpp).
    void on_fm_report(const std::string &resource, ResourceEntry &e, int sum, int elapsed_ms, int64_t at_ms);

    Config &cfg_;
    Loop &loop_;
    Server &server_;
    MethodRunner &runner_;
    ProcessMonitor &pm_;
    Publishers &pub_;
    Notifier notify_;
    std::string notify_line_;
    uint64_t notify_timer_ = 0;
    std::unordered_map<std::string, ResourceLife> life_;  // hashed: found on every report
    struct Escalation {
        std::string resource;
        Fd out;
        uint64_t out_token = 0, timer = 0;
        std::string output;
        bool timed_out = false;
    };
    std::map<pid_t, Escalation> escalations_;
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
    std::map<std::string, ResourceFlags> flags_;
    // Resources deleted whose registry rows the state writer has yet to
    // remove: unknown to the daemon meanwhile.
    std::set<std::string> deleting_;
    RegistryWatch registry_watch_;
    bool registry_written_ = true;  // the watch saw a commit since the last report asked
    uint64_t audit_timer_ = 0;
};

}  // namespace tqc::daemon

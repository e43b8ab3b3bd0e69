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

#include "alerts.h"
#include "history.h"
#include "lifecycle/core.h"
#include "metrics.h"
#include "notify.h"
#include "operation.h"
#include "proto.h"
#include "registry.h"
#include "resource_table.h"
#include "state_writer.h"
#include "resource_flags.h"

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
    // cgroup.events as read in the audit pass numbered audit_pass: one read
    // of each tree per pass.
    uint64_t audit_pass = 0;
    bool audit_populated = false;
};

struct Conn {
    Fd fd;
    uint64_t token = 0;
    std::string in, out;
    bool busy = false;     // a request is being served
    bool closing = false;  // close once out is written
    bool watching_out = false;  // EPOLLOUT is in its watch
    uid_t uid = 0;         // the peer's credentials (SO_PEERCRED)
    pid_t pid = 0;
    // now_ms() of the connection, then of its latest whole request; of the
    // first byte of a frame still incomplete (0: none). A client that
    // stalls before a whole request is closed past kIdleRequestMs.
    int64_t last_request = 0, partial_since = 0;
    bool requested = false;  // a whole request came
};

// Called when a run of methods ends, in place of the reply: code, the exit
// status and the method as MethodReply has them.
using RunDone = std::function<void(int code, int exit_status, const std::string &method)>;

// One method of a run, as the registry gave it when the run was asked for.
struct MethodStep {
    std::string method, path;  // path: the program in the type's method directory
    std::vector<std::string> argv;
    int timeout = 0;           // seconds
};

// A run of methods of one resource (RunMethod): one step at a time, each in
// a cgroup of its own (or, without cgroups, a session of its own), its
// output streamed to the requester.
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
    // only, with a count of what was dropped before it (method.cpp).
    std::string held;
    uint64_t dropped = 0;
    bool open_line = false;  // what the requester got ends inside a line
    RunDone done;  // empty: the reply goes to conn
    std::string unrecorded;  // why an outcome of the run could not be recorded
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
    // server.cpp
    void on_accept();
    void on_conn(uint64_t id, uint32_t ev);
    void serve(uint64_t id);
    void dispatch(uint64_t id, const std::string &payload);
    void send(uint64_t id, const std::string &frame, bool done = true);
    void flush(uint64_t id);
    void close_conn(uint64_t id);
    void on_signal();
    void shed_connection();
    // A connection accepted as fd: checked, then served.
    void add_conn(int fd);
    // Descriptors held, as last counted and followed since (close to exact).
    long fds_held();
    // Fewer than the reserve left under the open-file limit.
    bool in_reserve();
    // Closes the idle connection whose loss costs least (one stalled
    // inside a frame, then one that never asked, then the longest idle);
    // false when every connection is at work. except is never chosen.
    bool evict_idle_connection(uint64_t except);
    // Closes connections stalled before a whole request; runs while any
    // connection may be one.
    void sweep_idle();
    // Empty while an online of resource fits under the open-file limit with
    // the reserve that offline and status need kept free; otherwise the
    // refusal, naming the limit.
    [[nodiscard]] std::string online_refusal(const std::string &resource) const;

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
    // them) or moved away; the daemon exits. (server.cpp)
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

    // method.cpp
    void run_method(uint64_t conn, proto::Reader &r);
    // Plans the run of q's methods and starts it; 0, or the refusal code
    // (nothing runs, done is not called).
    int begin_run(uint64_t conn, const proto::RunMethodReq &q, RunDone done);
    void method_step(uint64_t id);
    void method_output(uint64_t id);
    // A chunk of a run's output: to the requester while it keeps up, else
    // into the run's bounded hold.
    void method_chunk(MethodRun &m, std::string_view chunk);
    // Sends what the run holds back, after a line saying how much was
    // dropped.
    void method_release(MethodRun &m);
    void method_done(uint64_t id);
    void method_finish(uint64_t id, int code, int exit_status, std::string method);
    // Kills whatever the running step left in its group (or, without a
    // group, its session); the number of processes found.
    int method_kill(MethodRun &m);
    // Removes a step's group once it is empty: at once, or when its
    // cgroup.events says so.
    void method_group_release(std::string dir);
    void ended_group_changed(int fd);
    // After a stop method failed or timed out: SIGKILL to every tree of the
    // resource (service and fault monitor), out of the monitor's control;
    // the number of trees signalled. (method_kill.cpp)
    int kill_resource_trees(const std::string &resource);
    // A tqds_svc_wait of resource: counted for its run, if one is going on,
    // and reported to the run's requester.
    void method_waits(const std::string &resource);
    // An event of kind (none when empty) and, when status >= 0, the status
    // of the resource, queued to the state writer in order with the state:
    // a registry that cannot be written now gets them when it can.
    void record(const std::string &resource, const std::string &kind, const std::string &detail,
                int status = -1, const std::string &message = {});

    // lifecycle.cpp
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
    // history (story_state) and fires the alerts. False when the resource
    // is gone.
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
    // The metrics file: written once per turn of the loop however many
    // changes came in it. delay_ms > 0: only figures every probe changes
    // (its time and duration) moved; they are written at most once every
    // metrics interval, so that a healthy cycle writes nothing.
    void publish(int64_t delay_ms = 0);
    void write_metrics_now();
    void write_pending_metrics();  // a scheduled write, done at once
    // metrics_watch.cpp: watches the registry for commits of other
    // processes (tqcluster create, set, delete; method programs), which
    // change what the metrics file shows without an event of the daemon's.
    void watch_registry();
    void on_registry_write();
    // Another connection committed since the last look: the table reads
    // the rows it touched, fault monitors are told (the generation), and
    // the metrics file follows. False when nothing moved.
    bool follow_registry(Registry &reg);

    // story.cpp: the history, alerts and operator flags of resources.
    void story_open();
    void retry_history();
    // An event of the resource's history.
    void story(const std::string &resource, const std::string &kind, const std::string &text,
               nlohmann::json data = nlohmann::json::object());
    // A state change from -> to (history and alerts); reason says why.
    void story_state(const std::string &resource, const std::string &from, const std::string &to,
                     const std::string &reason, const std::string &type, const std::string &group);
    // A recovery begun or a give-up (faulted): history and alerts.
    void story_alert(const std::string &kind, const std::string &resource, const std::string &reason);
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
    Fd listen_, sigfd_, inotify_, lock_;
    // Held in reserve to accept a connection at the open-file limit.
    Fd spare_;
    long fd_limit_ = 0;      // the soft open-file limit; 0: none
    long fds_counted_ = 0;   // fds_held()'s count
    int64_t fds_counted_at_ = -1;
    uint64_t idle_timer_ = 0;
    uint64_t evicted_ = 0;         // connections closed to free a descriptor, not yet logged
    int64_t evicted_logged_ms_ = 0;
    uint64_t listen_token_ = 0;
    int root_wd_ = -1;
    dev_t root_dev_ = 0;  // the root directory as it was at start
    ino_t root_ino_ = 0;
    bool root_removed_ = false;
    void watch_root();
    bool shedding_ = false, listen_paused_ = false, shed_announced_ = false;
    int64_t shed_logged_ms_ = 0;  // now_ms() of the last open-file-limit line
    std::string sock_path_, state_dir_;
    uint64_t next_conn_ = 1;
    std::unordered_map<uint64_t, Conn> conns_;
    // Refused clients by uid: the first refusal is logged at once, the
    // rest of its interval as one count when the interval ends.
    struct Refusals {
        uint64_t more = 0;
        uint64_t timer = 0;
    };
    std::unordered_map<unsigned, Refusals> refusals_;
    void log_refusal(unsigned uid, pid_t pid);
    TagMap tags_;
    std::set<std::string> unsaved_;  // tags whose state file waits to be written
    uint64_t unsaved_timer_ = 0;
    // Restart times of each resource's service tree while it has no tag
    // (between the stop and the start of a recovery), so that a new tag
    // goes on counting.
    std::map<std::string, std::vector<int64_t>> svc_restarts_;
    std::multimap<std::string, Waiter> svc_waits_;  // by resource
    std::map<uint64_t, MethodRun> methods_;
    // Groups of ended method steps still emptying, by the descriptor of
    // their cgroup.events.
    struct EndedGroup {
        std::string dir;
        Fd events;
        uint64_t token = 0;
        int refused = 0;  // removals refused while it emptied
    };
    std::unordered_map<int, EndedGroup> ended_groups_;
    std::map<std::string, ResourceLife> life_;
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
    uint64_t next_run_ = 1;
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
    struct WalStamp {
        int64_t size = -1, sec = 0, nsec = 0;
        uint64_t ino = 0;
        bool operator==(const WalStamp &) const = default;
    };
    WalStamp wal_seen_;
    int64_t wal_checked_at_ = 0;  // now_ms()
    std::string wal_path_;
    uint32_t fm_generation_ = 0;
    int64_t publish_at_ = 0;  // now_ms() of the metrics write scheduled, 0: none
    uint64_t publish_timer_ = 0;
    std::unique_ptr<History> history_;
    uint64_t history_timer_ = 0;  // a retry of the history file
    std::unique_ptr<Alerts> alerts_;
    std::map<std::string, ResourceFlags> flags_;
    // Resources deleted whose registry rows the state writer has yet to
    // remove: unknown to the daemon meanwhile.
    std::set<std::string> deleting_;
    RegistryWatch registry_watch_;
    bool registry_written_ = true;  // the watch saw a commit since the last report asked
    uint64_t audit_pass_ = 0;  // the audit pass under way, 0: none
    uint64_t audit_passes_ = 0;
    int64_t metrics_written_at_ = 0;  // now_ms() of the last metrics write
    int64_t metrics_write_us_ = 0;    // how long it took
    std::vector<ResourceMetrics> metrics_rows_;  // the last metrics write's, kept for their memory
    std::string metrics_text_;
    uint64_t audit_timer_ = 0;
};

// Name of a tag in files and cgroups: the resource with every byte outside
// [A-Za-z0-9_-] as %XX, then .kind.instance.
std::string tag_name(const proto::Tag &t);
// Quotes s for /bin/sh when it holds anything outside a safe set.
std::string sh_quote(std::string_view s);

}  // namespace tqc::daemon

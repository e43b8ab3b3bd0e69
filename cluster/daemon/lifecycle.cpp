// SPDX-License-Identifier: GPL-2.0-or-later
// Lifecycle operations of resources: one at a time per resource, each
// moving the resource's state through change_state(). What an event leads
// to is the lifecycle core's decision (lifecycle/core.h), asked with the
// resource's row and what the process monitor tracks of it (life_of,
// procs_of); the operations carry it out in op_*.cpp, the reconciliation
// of a restarted daemon in reconciler.cpp, the audit in audit.cpp.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "boot.h"
#include "daemon.h"
#include "error.h"
#include "lifecycle/core.h"
#include "lifecycle_internal.h"
#include "logfile.h"
#include "mounts.h"
#include "recovery_policy.h"
#include "registry.h"
#include "state.h"
#include "tqds.h"
#include "typefile.h"

namespace tqc::daemon {

std::string code_text(int code) { return "framework error " + std::to_string(code); }

std::string outcome(int code, int exit_status, const std::string &method) {
    if (method.empty())
        return code_text(code);
    if (code == TQDS_ETIMEDOUT)
        return "method " + method + " timed out and was killed";
    if (code == TQDS_EEXEC)
        return "method " + method + " could not be executed";
    if (code != 0)
        return "method " + method + ": " + code_text(code);
    return "method " + method + " exited with status " + std::to_string(exit_status);
}

std::string unmounted_point(Registry &reg, const std::string &resource) {
    auto r = reg.find_resource(resource);
    auto type = r ? reg.find_type(r->type) : std::nullopt;
    const PropDecl *mp = type ? type->find("Mount_points") : nullptr;
    auto points = mp ? effective_value(*mp, *r) : std::nullopt;
    std::set<std::string> mounted;
    bool read = false;
    for (auto point : split_list(points.value_or(""))) {
        if (!read) {
            mounted = tqc::mounted_here();
            read = true;
        }
        while (point.size() > 1 && point.back() == '/')
            point.pop_back();
        if (!mounted.count(point))
            return point;
    }
    return {};
}

namespace {

bool known_method(std::string_view m) {
    return std::find(std::begin(method_names), std::end(method_names), m) != std::end(method_names);
}

// How long the metrics file may lag behind a healthy probe report.
constexpr int64_t kProbeMetricsDelayMs = 1000;

// Who asks for an operation in the operator's terms, when the request
// gives a cause: the unit's stop command says whether the system shuts
// down. Anything else is the requesting user's own request.
std::optional<std::string> cause_text(const std::string &cause) {
    if (cause == "shutdown")
        return "the system shutdown";
    if (cause == "service-stop")
        return "the stop of the service";
    return std::nullopt;
}

}  // namespace

// ---- the resource table and its one state-changing function ----

ResourceEntry *Daemon::entry(const std::string &resource) {
    if (!deleting_.empty()) {
        if (writer_.queued() == 0)
            deleting_.clear();
        else if (deleting_.count(resource))
            return nullptr;
    }
    try {
        // A state row changed behind the daemon's back (an administrator's
        // edit) counts while the daemon has nothing of its own in flight.
        auto l = life_.find(resource);
        bool idle = writer_.queued() == 0 &&
                    (l == life_.end() || (l->second.running == Op::none && l->second.waiting.empty()));
        return table_.get(kept_registry(), resource, idle);
    } catch (const std::exception &e) {
        writer_.drop_connection();
        log("cannot read %s from the registry: %s", resource.c_str(), e.what());
        return table_.find(resource);
    }
}

bool Daemon::change_state(const std::string &resource, const std::function<void(ResourceState &)> &f,
                          const std::string &reason) {
    ResourceEntry *e = entry(resource);
    if (!e)
        return false;
    ResourceState &s = e->st;
    const std::string before = s.state;
    ResourceState was = s;
    f(s);
    s.boot_id = boot_id_;
    if (s.changed_at == 0)
        s.changed_at = tqc::now_ms();
    if (s.state != before) {
        s.changed_at = tqc::now_ms();
        writer_.event(resource, "state", before + " -> " + s.state + (reason.empty() ? "" : ": " + reason));
    }
    if (s != was)
        writer_.put(s);
    if (s.state != before) {
        // The history and the alerts say why in the operator's terms: the
        // failure that came with the change, else the operation and who
        // asked for it.
        const std::string to = s.state;
        const std::string why =
            s.last_failure_reason != was.last_failure_reason && !s.last_failure_reason.empty()
                ? s.last_failure_reason
                : state_reason(resource);
        pub_.state_changed(resource, before, to, why, e->type, e->group);
    }
    return true;
}

bool Daemon::set_state(const std::string &resource, const char *state, const std::string &reason) {
    return change_state(resource, [&](ResourceState &s) { s.state = state; }, reason);
}

void Daemon::keep_state(const std::string &resource, const std::function<void(ResourceState &)> &f,
                        const std::string &reason) {
    if (!change_state(resource, f, reason))
        log("%s is no resource any more: its state change (%s) is not kept", resource.c_str(),
            reason.empty() ? "operation" : reason.c_str());
}

void Daemon::keep_state(const std::string &resource, const char *state, const std::string &reason) {
    keep_state(resource, [&](ResourceState &s) { s.state = state; }, reason);
}

void Daemon::settle_state(const std::string &resource, const char *state, const std::string &reason) {
    keep_state(
        resource,
        [&](ResourceState &s) {
            s.state = state;
            s.partials.clear();
        },
        reason);
}

void Daemon::say(int priority, const std::string &resource, const std::string &text) {
    const ResourceEntry *e = resource.empty() ? nullptr : table_.find(resource);
    if (!resource.empty() && !e)
        return log_event(cfg_.root, priority, resource, "%s", text.c_str());
    log_event_in(cfg_.root, priority, resource, e ? e->type : "", e ? e->group : "", text);
}

// ---- requests and the queue ----

void Daemon::run_method(uint64_t conn, proto::Reader &r) {
    proto::RunMethodReq q;
    if (!decode(r, q))
        return server_.send(conn, proto::reply(TQDS_EPROTO));
    auto refuse = [&](int code) { server_.send(conn, encode(proto::MethodReply{code, -1, {}, {}})); };
    if (q.resource.empty() || (q.methods.empty() && q.operation.empty()) ||
        q.validate < proto::kValidatePlain || q.validate > proto::kValidateUpdate ||
        !std::all_of(q.methods.begin(), q.methods.end(), known_method))
        return refuse(TQDS_EINVAL);
    // The validation of a resource being created is no operation of a
    // resource yet: it runs at once.
    if (!q.type.empty()) {
        if (lifecycle::read_request(q.operation, q.methods).op != Op::methods)
            return refuse(TQDS_EINVAL);
        q.methods = lifecycle::methods_of(Op::methods);
        if (int rc = runner_.begin(conn, q, {}); rc != 0)
            refuse(rc);
        return;
    }
    // One lifecycle operation per resource at a time: it waits its turn.
    lifecycle_request(conn, std::move(q));
}

void Daemon::lifecycle_request(uint64_t conn, proto::RunMethodReq q) {
    auto refuse = [&](int code, std::string method = {}, std::string message = {}) {
        server_.send(conn, encode(proto::MethodReply{code, -1, std::move(method), std::move(message)}));
    };
    LifecycleOp op;
    const lifecycle::Request asked = lifecycle::read_request(q.operation, q.methods);
    if (asked.op == Op::none)
        return refuse(TQDS_EINVAL, {}, asked.refusal);
    op.kind = asked.op;
    // What runs is the daemon's definition of the operation.
    q.methods = lifecycle::methods_of(op.kind);
    q.operation = op_name(op.kind);
    // Properties may have changed since the daemon last read them.
    if (ResourceEntry *known = table_.find(q.resource))
        known->stale = true;
    if (!entry(q.resource))
        return refuse(TQDS_ENORESOURCE);
    std::string resource = q.resource;
    if (op.kind == Op::online)
        if (std::string why = server_.online_refusal(resource); !why.empty()) {
            say(LOG_ERR, resource, why);
            return refuse(TQDS_EFAILED, {}, why);
        }
    ResourceLife &l = life_[resource];
    const std::string user = peer_user(conn);
    // An offline pre-empts what runs, unless asked to be refused instead.
    if (op.kind == Op::offline && !(q.flags & proto::kRunNoWait) && preempt(resource)) {
        op.conn = conn;
        op.by = cause_text(q.cause).value_or(user);
        pub_.story(resource, "operator", "offline by " + op.by + ": ends the running operation",
                   {{"operation", "offline"}, {"user", user}});
        op.q = std::move(q);
        // The offline comes next, before anything queued.
        l.waiting.push_front(std::move(op));
        return;
    }
    if (l.running != Op::none && (q.flags & proto::kRunNoWait)) {
        std::string running(op_name(l.running));
        return refuse(TQDS_EEXIST, running, "operation " + running + " of " + resource + " is running");
    }
    op.conn = conn;
    op.by = cause_text(q.cause).value_or(user);
    const std::string kind(op_name(op.kind));
    pub_.story(resource, "operator", kind + " by " + op.by, {{"operation", kind}, {"user", user}});
    op.q = std::move(q);
    submit(resource, std::move(op));
}

void Daemon::submit(const std::string &resource, LifecycleOp op) {
    ResourceLife &l = life_[resource];
    l.waiting.push_back(std::move(op));
    if (l.running == Op::none)
        next_op(resource);
}

void Daemon::next_op(const std::string &resource) {
    ResourceLife &l = life_[resource];
    if (l.running != Op::none || l.waiting.empty())
        return;
    l.current = std::move(l.waiting.front());
    l.waiting.pop_front();
    l.running = l.current.kind;
    begin_op(resource, l.current);
}

void Daemon::begin_op(const std::string &resource, LifecycleOp &op) {
    const Op kind = op.kind;
    if (!change_state(resource, [&](ResourceState &s) {
            s.operation = op_name(kind);
            s.op_step.clear();
        }))
        return end_op(resource, op, TQDS_ENORESOURCE, -1, {}, {});
    if ((kind == Op::recovery || kind == Op::fault) && !own_op_allowed(resource, op))
        return;
    switch (kind) {
    case Op::online: return begin_online(resource, op);
    case Op::recovery: return begin_recovery(resource, op);
    case Op::fault: return begin_fault(resource, op);
    case Op::clear: return begin_clear(resource, op);
    case Op::offline:
    case Op::restart: return begin_offline(resource, op);
    default: return begin_methods(resource, op);
    }
}

void Daemon::end_op(const std::string &resource, const LifecycleOp &op_ref, int code, int exit_status,
                    const std::string &method, const std::string &message) {
    LifecycleOp op = op_ref;  // op_ref is the slot about to be reused
    keep_state(resource, [](ResourceState &s) {
        s.operation.clear();
        s.op_step.clear();
        s.op_pid = s.op_pid_start = 0;
    });
    ResourceLife &l = life_[resource];
    l.running = Op::none;
    l.current = LifecycleOp{};
    std::string said = message;
    if (op.conn && writer_.failing()) {
        // What happened stands and the daemon holds it; the registry gets
        // it later. The outcome is the operation's, told with that note.
        const std::string pending = "the registry could not be written (" + writer_.last_error() +
                                    "): the state of " + resource +
                                    " is kept and written when the registry takes it";
        said = said.empty() ? pending : said + "; " + pending;
    }
    if (op.conn)
        server_.send(op.conn, encode(proto::MethodReply{code, exit_status, method, said}));
    if (op.then)
        op.then(code != 0 ? code : exit_status != 0 ? TQDS_EFAILED : 0);
    pub_.publish();
    loop_.after(0, [this, resource] { next_op(resource); });
}

bool Daemon::stop_comes(const std::string &resource) const {
    auto it = life_.find(resource);
    if (it == life_.end())
        return false;
    const ResourceLife &l = it->second;
    auto stops = [](Op k) { return k == Op::recovery || k == Op::fault; };
    if (std::any_of(l.waiting.begin(), l.waiting.end(), [&](const LifecycleOp &o) { return stops(o.kind); }))
        return true;
    if (!stops(l.running))
        return false;
    if (std::optional<std::string> step = runner_.step(resource))
        return *step == "monitor_stop" || *step == "stop";
    return true;  // its methods have not begun
}

// The step of an operation: the method whose process runs, 0 when none.
void Daemon::note_method_pid(const std::string &resource, pid_t pid) {
    // A run outside an operation (the validation of a resource being
    // created, not yet in the registry) has no state to note it in.
    if (auto l = life_.find(resource); l == life_.end() || l->second.running == Op::none)
        return;
    long long start = pid > 0 ? proc_start_time(pid) : 0;
    std::string step = pid > 0 ? runner_.step_of(resource, pid) : std::string();
    keep_state(resource, [&](ResourceState &s) {
        s.op_pid = pid;
        s.op_pid_start = start;
        if (pid > 0)
            s.op_step = step;
    });
}

// ---- events ----

void Daemon::fm_event(const std::string &resource, ResourceEntry &row, int sum, int elapsed_ms, int64_t at_ms) {
    pub_.probe(resource, sum, elapsed_ms, at_ms);
    ResourceLife &l = life_[resource];
    ResourceEntry *e = &row;
    const bool new_sum = !e->stored_sum || *e->stored_sum != sum;
    e->report = FmReport{sum, elapsed_ms, at_ms};
    // A healthy probe begun after the process monitor's restart: the
    // restarted broker has answered.
    if (sum == 0 && l.svc_unanswered_since != 0 && now_ms() - elapsed_ms >= l.svc_unanswered_since)
        l.svc_unanswered_since = 0;
    const lifecycle::Life life = life_of(resource);
    if (sum == 0 && l.running == Op::online && l.current.answer_by != 0 && !l.current.preempted) {
        // The broker of an adopted online answered.
        lifecycle::Event rep = lifecycle::event(lifecycle::Ev::report);
        const lifecycle::Transition t = lifecycle::step(life, rep, procs_of(resource), e->limits, at_ms);
        if (t.life.answered) {
            l.current.answered = true;
        } else if (t.life.running == Op::none) {
            loop_.cancel(l.current.answer_timer);
            settle_state(resource, state_online, t.why);
            writer_.status(resource, status_online, kAdopted);
            say(LOG_NOTICE, resource, "state online: " + t.why);
            end_op(resource, l.current, 0, 0, {}, resource + " is online: " + t.why);
        }
    }
    lifecycle::Event ev = lifecycle::event(lifecycle::Ev::report);
    ev.sum = sum;
    ev.elapsed_ms = elapsed_ms;
    // A healthy report's decision needs neither (decide() only prunes the
    // history then).
    bool stale = false, starting = false;
    if (sum > 0 && !life.unmanaged && life.running == Op::none && life.state == lifecycle::State::online) {
        const int64_t now = now_ms();
        ev.pmf_restarts = pmf_restarts_within(resource, e->limits.retry_interval_s);
        // A probe that began before the process monitor's latest restart
        // of the service saw the broker that restart replaced: acting on it
        // would restart the new one too, and spend the budget twice.
        if ((stale = service_restarted_since(resource, now - elapsed_ms)))
            ev.stale = "its service was restarted by the process monitor after the probe began";
        // The process monitor restarted the broker, which has not answered
        // yet: it is starting, as a start method would wait for it to.
        else if (const int64_t since = l.svc_unanswered_since;
                 since != 0 && now - since < static_cast<int64_t>(e->limits.start_timeout_s) * 1000) {
            starting = true;
            ev.stale = "the broker the process monitor restarted " + std::to_string(now - since) +
                       " ms ago has not answered yet (Start_timeout " + std::to_string(e->limits.start_timeout_s) +
                       " s)";
        }
    }
    FailureHistory h{e->st.partials, e->st.recoveries};
    Decision d = lifecycle::report_decision(life, ev, e->limits, at_ms);
    // Only what a restarted daemon would decide differently reaches the
    // registry: another sum, or a history that moved.
    if (new_sum) {
        writer_.report(resource, sum, elapsed_ms);
        e->stored_sum = sum;
    }
    if (d.history != h || d.action != Action::none)
        keep_state(resource, [&](ResourceState &s) {
            if (d.action != Action::none) {
                s.last_failure_at = at_ms;
                s.last_failure_reason = d.reason;
            }
            s.partials = d.history.partials;
            s.recoveries = d.history.recoveries;
        });
    if (d.action == Action::recover || d.action == Action::fault)
        // A report carries one sum for every address: which ones failed is
        // not known here.
        pub_.story(resource, d.action == Action::recover ? "recovery" : "fault", "decided: " + d.reason,
                   {{"sum", sum}, {"elapsed_ms", elapsed_ms}, {"addresses_failed", "not reported"}});
    switch (d.action) {
    case Action::none:
        // Once per crash, so the framework log tells why no recovery came.
        if (stale || (starting && !l.svc_start_noted)) {
            say(LOG_NOTICE, resource, d.reason);
            l.svc_start_noted = l.svc_start_noted || starting;
        } else if (!d.reason.empty())
            log("%s: %s", resource.c_str(), d.reason.c_str());
        break;
    case Action::counted:
        say(LOG_NOTICE, resource, d.reason);
        break;
    case Action::recover:
    case Action::fault: {
        ++l.failures_total;
        LifecycleOp op;
        op.kind = d.action == Action::recover ? Op::recovery : Op::fault;
        op.reason = d.reason;
        submit(resource, std::move(op));
        break;
    }
    }
    // Probe figures alone reach the file within a second.
    pub_.publish(d.action == Action::none ? kProbeMetricsDelayMs : 0);
}

void Daemon::on_fm_report(const std::string &resource, ResourceEntry &e, int sum, int elapsed_ms, int64_t at_ms) {
    fm_event(resource, e, sum, elapsed_ms, at_ms);
}

void Daemon::on_tag_failed(const TagState &t) {
    if (t.tag.instance != 0)
        return;
    std::string resource = t.tag.resource;
    std::string detail = std::string(t.tag.kind == TQDS_PMF_FM ? "fault monitor" : "service") + " tree, " +
                         std::to_string(t.retry_count) + " restarts within " + std::to_string(t.retry_interval) +
                         " s";
    pub_.story(resource, "restart", "process monitor gave up on the " + detail);
    // Carried out from the loop: the process monitor is still at work on
    // the tag here.
    const int kind = t.tag.kind;
    loop_.after(0, [this, resource, kind, detail] {
        ResourceLife &l = life_[resource];
        ResourceEntry *e = entry(resource);
        if (!e)
            return;
        // An operation in flight sees the failure when its methods end;
        // an unmanaged resource is left as it is.
        lifecycle::Event ev = lifecycle::event(lifecycle::Ev::given_up);
        ev.service = kind == TQDS_PMF_SVC;
        ev.detail = detail;
        const lifecycle::Transition t = lifecycle::step(life_of(resource), ev, procs_of(resource), e->limits,
                                                        tqc::now_ms());
        for (const auto &a : t.actions) {
            if (a.kind == lifecycle::Act::record_failure && life_of(resource).unmanaged)
                say(LOG_WARNING, resource, a.why);
            if (a.kind != lifecycle::Act::submit)
                continue;
            ++l.failures_total;
            LifecycleOp op;
            op.kind = a.op;
            op.reason = a.why;
            submit(resource, std::move(op));
        }
    });
}

void Daemon::on_tag_restarted(const TagState &t) {
    if (t.tag.kind == TQDS_PMF_SVC && t.tag.instance == 0) {
        ResourceLife &l = life_[t.tag.resource];
        l.svc_unanswered_since = t.restarts.back();
        l.svc_start_noted = false;
    }
    if (t.tag.instance == 0)
        pub_.story(t.tag.resource, "restart",
                   "process monitor restarted the " +
                       std::string(t.tag.kind == TQDS_PMF_FM ? "fault monitor" : "service") + " (" + t.program +
                       ", pid " + std::to_string(t.pid) + "; " + std::to_string(t.restarts.size()) + " of " +
                       std::to_string(t.retry_count) + " within " + std::to_string(t.retry_interval) + " s)",
                   {{"restarts", t.restarts.size()}, {"pid", t.pid}});
    pub_.publish();
}

// ---- trees ----

bool Daemon::service_alive(const std::string &resource) {
    auto it = tags_.find(tag_name({resource, TQDS_PMF_SVC, 0}));
    return it != tags_.end() && tree_alive(*it->second);
}

bool Daemon::monitor_alive(const std::string &resource) {
    auto it = tags_.find(tag_name({resource, TQDS_PMF_FM, 0}));
    return it != tags_.end() && tree_alive(*it->second);
}

void Daemon::end_trees(const std::string &resource, std::function<void()> then) {
    std::vector<std::string> alive, dead;
    for (auto &[name, t] : tags_) {
        if (t->tag.resource != resource)
            continue;
        if (tree_alive(*t))
            alive.push_back(name);
        else if (t->stops.empty() && !t->restart_pending)
            dead.push_back(name);
    }
    for (const auto &n : dead)
        drop(n);
    if (alive.empty()) {
        loop_.after(0, std::move(then));
        return;
    }
    uint64_t id = next_tree_wait_++;
    tree_waits_[id] = {resource, std::move(then)};
    // The kill is prompt; the limit guards against a process stuck in the
    // kernel, and the operation goes on regardless.
    loop_.after(30 * 1000, [this, id] {
        auto it = tree_waits_.find(id);
        if (it == tree_waits_.end())
            return;
        log("processes of %s outlived their kill", it->second.first.c_str());
        auto f = std::move(it->second.second);
        tree_waits_.erase(it);
        f();
    });
    for (const auto &n : alive) {
        auto it = tags_.find(n);
        if (it == tags_.end())
            continue;
        TagState &t = *it->second;
        log("tag %s: ending its processes", n.c_str());
        t.monitored = false;
        save(t);
        t.stops.push_back(Waiter{0, 0});
        signal_tag(t, SIGKILL);
        check_tree(n);
    }
    recheck_trees(id, 50);
}

// The end of a killed tree normally arrives as an event; a look every
// 100 ms, while the wait lasts, makes sure that an end seen by no event
// (a member that died before the daemon followed it) still finishes it.
void Daemon::recheck_trees(uint64_t id, int64_t delay_ms) {
    loop_.after(delay_ms, [this, id] {
        auto it = tree_waits_.find(id);
        if (it == tree_waits_.end())
            return;
        std::vector<std::string> names;
        for (const auto &[name, t] : tags_)
            if (t->tag.resource == it->second.first && !t->stops.empty())
                names.push_back(name);
        for (const auto &n : names)
            check_tree(n);
        if (tree_waits_.count(id))
            recheck_trees(id, 100);
    });
}

void Daemon::on_tree_stopped(const std::string &resource) {
    for (const auto &[name, t] : tags_)
        if (t->tag.resource == resource && tree_alive(*t))
            return;
    std::vector<std::function<void()>> ready;
    for (auto it = tree_waits_.begin(); it != tree_waits_.end();) {
        if (it->second.first == resource) {
            ready.push_back(std::move(it->second.second));
            it = tree_waits_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &f : ready)
        loop_.after(0, std::move(f));
}

}  // namespace tqc::daemon

namespace tqc::daemon {

// ---- the lifecycle core's inputs ----

lifecycle::Life Daemon::life_of(const std::string &resource) {
    auto it = life_.find(resource);
    return life_of(resource, table_.find(resource), it == life_.end() ? nullptr : &it->second);
}

lifecycle::Life Daemon::life_of(const std::string &resource, const ResourceEntry *e, const ResourceLife *l) {
    lifecycle::Life v;
    if (e) {
        v.state = lifecycle::state_from(e->st.state).value_or(lifecycle::State::offline);
        v.history = {e->st.partials, e->st.recoveries};
        v.pacemaker = e->st.managed_by == "pacemaker";
    }
    if (l) {
        v.running = l->running != Op::none ? l->running : l->waiting.empty() ? Op::none : l->waiting.front().kind;
        if (l->running != Op::none) {
            v.preempted = l->current.preempted;
            v.answer_by = l->current.answer_by;
            v.answered = l->current.answered;
            v.methods_running = runner_.runs(resource);
        }
    }
    if (auto f = flags_.find(resource); f != flags_.end()) {
        v.unmanaged = f->second.unmanaged;
        v.enabled = f->second.enabled;
    }
    v.write_pending = writer_.failing();
    return v;
}

lifecycle::Procs Daemon::procs_of(const std::string &resource) {
    lifecycle::Procs p;
    // The audit asks this of every registered resource: one run of the
    // map, not a scan of every tag.
    const auto [first, last] = tags_of(resource);
    for (auto it = first; it != last; ++it) {
        TagState *t = it->second.get();
        p.tags = true;
        const bool alive = tree_alive(*t);
        p.any = p.any || alive;
        if (t->tag.instance != 0)
            continue;
        if (t->tag.kind == TQDS_PMF_SVC) {
            p.svc = alive && t->monitored && !t->failed && t->stops.empty();
            p.svc_failed = t->failed;
        } else if (t->tag.kind == TQDS_PMF_FM) {
            p.fm = (alive && t->stops.empty()) || t->restart_pending;
        }
    }
    return p;
}

bool Daemon::preempt(const std::string &resource) {
    auto it = life_.find(resource);
    if (it == life_.end() || it->second.running == Op::none)
        return false;
    ResourceLife &l = it->second;
    const ResourceEntry *e = table_.find(resource);
    lifecycle::Event ev = lifecycle::event(lifecycle::Ev::request);
    ev.op = Op::offline;
    lifecycle::Transition t = lifecycle::step(life_of(resource), ev, procs_of(resource),
                                              e ? e->limits : RecoveryLimits{}, tqc::now_ms());
    if (std::none_of(t.actions.begin(), t.actions.end(),
                     [](const lifecycle::Action &a) { return a.kind == lifecycle::Act::preempt; }))
        return false;
    const std::string what(op_name(l.running));
    l.current.preempted = true;
    // A recovery decided before the offline has nothing left to do.
    std::erase_if(l.waiting, [](const LifecycleOp &o) { return o.kind == Op::recovery; });
    say(LOG_NOTICE, resource, "offline pre-empts the running " + what + ": its method is ended");
    bool running = runner_.preempt(resource);
    if (!running && l.current.answer_by != 0) {
        // An adopted online waiting for its broker's answer.
        loop_.cancel(l.current.answer_timer);
        end_op(resource, l.current, TQDS_EFAILED, -1, {}, what + " of " + resource + " pre-empted by offline");
    }
    return true;
}

void Daemon::online_ended(const std::string &resource, int code, int exit_status, const std::string &method) {
    ResourceLife &l = life_[resource];
    ResourceEntry *e = entry(resource);
    if (!e)
        return end_op(resource, l.current, TQDS_ENORESOURCE, -1, {}, {});
    const Op kind = l.current.kind;
    const std::string what(op_name(kind));
    lifecycle::Event ev = lifecycle::event(lifecycle::Ev::method_ended);
    ev.ok = code == 0 && exit_status == 0;
    ev.pmf_restarts = pmf_restarts_within(resource, e->limits.retry_interval_s);
    lifecycle::Life before = life_of(resource);
    lifecycle::Transition t = lifecycle::step(before, ev, procs_of(resource), e->limits, tqc::now_ms());
    auto find = [&](lifecycle::Act k) -> const lifecycle::Action * {
        for (const auto &a : t.actions)
            if (a.kind == k)
                return &a;
        return nullptr;
    };
    if (before.preempted)
        return end_op(resource, l.current, TQDS_EFAILED, -1, method,
                      what + " of " + resource + " pre-empted by offline");
    if (find(lifecycle::Act::await_answer)) {
        const int64_t left = std::max<int64_t>(l.current.answer_by - tqc::now_ms(), 0);
        say(LOG_NOTICE, resource, "adopted broker: online once it answers, within " + std::to_string(left) + " ms");
        l.current.answer_timer = loop_.after(left, [this, resource] { answer_missed(resource); });
        return;
    }
    const lifecycle::Action *reply = find(lifecycle::Act::reply);
    if (t.life.state == lifecycle::State::online && reply && reply->ok) {
        const bool adopted = before.answer_by != 0;
        settle_state(resource, state_online, adopted ? "the adopted broker answered" : what + " succeeded");
        if (adopted)
            writer_.status(resource, status_online, kAdopted);
        adopted_monitored(resource);
        return end_op(resource, l.current, 0, 0, method,
                      before.state == lifecycle::State::online ? resource + " was running; its fault monitor was started"
                                                               : std::string());
    }
    const std::string why = ev.ok ? reply->why : what + " failed: " + outcome(code, exit_status, method);
    if (const lifecycle::Action *sub = find(lifecycle::Act::submit)) {
        // Its broker was online: what failed goes to the recovery policy.
        keep_state(resource, [&](ResourceState &s) {
            s.partials = t.life.history.partials;
            s.recoveries = t.life.history.recoveries;
            s.last_failure_at = tqc::now_ms();
            s.last_failure_reason = sub->why;
        });
        say(LOG_ERR, resource, why + "; " + sub->why);
        ++l.failures_total;
        LifecycleOp op;
        op.kind = sub->op;
        op.reason = sub->why;
        end_op(resource, l.current, ev.ok ? TQDS_EFAILED : code, exit_status, method, ev.ok ? why : "");
        return submit(resource, std::move(op));
    }
    // Nothing of a start that failed stays: offline means nothing runs.
    end_trees(resource, [this, resource, code, exit_status, method, why, ok = ev.ok] {
        keep_offline_failure(resource, why);
        say(LOG_ERR, resource, why);
        end_op(resource, life_[resource].current, ok ? TQDS_EFAILED : code, exit_status, method, ok ? why : "");
    });
}

// Offline, with why as its last failure: what runs was ended first.
void Daemon::keep_offline_failure(const std::string &resource, const std::string &why) {
    keep_state(
        resource,
        [&](ResourceState &s) {
            s.state = state_offline;
            s.last_failure_at = tqc::now_ms();
            s.last_failure_reason = why;
        },
        why);
}

void Daemon::answer_missed(const std::string &resource) {
    ResourceLife &l = life_[resource];
    if (l.running != Op::online || l.current.answer_by == 0)
        return;
    l.current.answer_timer = 0;
    ResourceEntry *e = entry(resource);
    lifecycle::Event ev = lifecycle::event(lifecycle::Ev::timer);
    lifecycle::Transition t = lifecycle::step(life_of(resource), ev, procs_of(resource),
                                              e ? e->limits : RecoveryLimits{}, tqc::now_ms());
    if (t.life.running != Op::none)
        return;
    const std::string why = t.why;
    end_trees(resource, [this, resource, why] {
        keep_offline_failure(resource, why);
        writer_.status(resource, status_offline, "Offline: " + why);
        say(LOG_ERR, resource, why + "; its processes were ended");
        end_op(resource, life_[resource].current, TQDS_EFAILED, -1, {}, why);
    });
}

}  // namespace tqc::daemon

// Lifecycle operations of resources: one at a time per resource, each
// moving the resource's state in the registry; recovery from fault-monitor
// reports and from the process monitor, carried out as the recovery policy
// decides; and the reconciliation of stored states with the trees a
// restarted daemon finds.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "daemon.h"
#include "dependencies.h"
#include "error.h"
#include "logfile.h"
#include "metrics.h"
#include "recovery_policy.h"
#include "registry.h"
#include "state.h"
#include "tqds.h"

namespace tqc::daemon {

namespace {

const std::vector<std::string> kOnline = {"validate", "start", "monitor_start"};
const std::vector<std::string> kOffline = {"monitor_stop", "stop"};
const std::vector<std::string> kRecovery = {"monitor_stop", "stop", "start", "monitor_start"};

bool known_operation(const std::string &k) {
    for (const char *o : {"online", "offline", "restart", "update", "clear", "methods"})
        if (k == o)
            return true;
    return false;
}

// The operation a run of methods is when the request does not say.
std::string kind_of(const proto::RunMethodReq &q) {
    if (!q.operation.empty())
        return q.operation;
    std::vector<std::string> restart = kOffline;
    restart.insert(restart.end(), kOnline.begin(), kOnline.end());
    if (q.methods == kOnline)
        return "online";
    if (q.methods == kOffline)
        return "offline";
    if (q.methods == restart)
        return "restart";
    if (std::find(q.methods.begin(), q.methods.end(), "update") != q.methods.end())
        return "update";
    return "methods";
}

std::string code_text(int code) { return "framework error " + std::to_string(code); }

// How a run ended, as the operator reads it.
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

int int_property(Registry &reg, const Resource &r, const char *name, int fallback) {
    auto type = reg.find_type(r.type);
    const PropDecl *d = type ? type->find(name) : nullptr;
    auto v = d ? effective_value(*d, r) : std::nullopt;
    return v ? parse_int(*v) : fallback;
}

RecoveryLimits limits_of(Registry &reg, const Resource &r) {
    return {int_property(reg, r, "Retry_count", 2), int_property(reg, r, "Retry_interval", 370)};
}

constexpr const char *kAdopted = "Adopted by a restarted daemon";

// How long the metrics file may lag behind a healthy probe report.
constexpr int64_t kProbeMetricsDelayMs = 1000;

int64_t now_ms_wall() { return tqc::now_ms(); }

bool moves_state(const std::string &kind) { return kind == "offline" || kind == "restart"; }

bool is_faulted(Registry &reg, const std::string &name) {
    return StateStore(reg).get(name).state == state_faulted;
}

}  // namespace

// ---- logging of decisions ----

namespace {

// One line through syslog and the framework log, in the resource's context.
void say(const std::string &root, int priority, const std::string &resource, const std::string &text) {
    log_event(root, priority, resource, "%s", text.c_str());
}

}  // namespace

// ---- requests and the queue ----

void Daemon::lifecycle_request(uint64_t conn, proto::RunMethodReq q) {
    auto refuse = [&](int code, std::string method = {}, std::string message = {}) {
        send(conn, encode(proto::MethodReply{code, -1, std::move(method), std::move(message)}));
    };
    LifecycleOp op;
    op.kind = kind_of(q);
    if (!known_operation(op.kind))
        return refuse(TQDS_EINVAL);
    try {
        Registry reg(cfg_.root, Registry::Mode::read_only);
        if (!reg.find_resource(q.resource))
            return refuse(TQDS_ENORESOURCE);
    } catch (const Error &e) {
        return refuse(e.code());
    } catch (const std::exception &) {
        return refuse(TQDS_EREGISTRY);
    }
    std::string resource = q.resource;
    if (op.kind == "online")
        if (std::string why = online_refusal(resource); !why.empty()) {
            log_event(cfg_.root, LOG_ERR, resource, "%s", why.c_str());
            return refuse(TQDS_EFAILED, {}, why);
        }
    ResourceLife &l = life_[resource];
    if (!l.running.empty() && (q.flags & proto::kRunNoWait))
        return refuse(TQDS_EEXIST, l.running,
                      "operation " + l.running + " of " + resource + " is running");
    op.conn = conn;
    op.by = peer_user(conn);
    story(resource, "operator", op.kind + " by " + op.by, {{"operation", op.kind}, {"user", op.by}});
    op.q = std::move(q);
    submit(resource, std::move(op));
}

void Daemon::submit(const std::string &resource, LifecycleOp op) {
    ResourceLife &l = life_[resource];
    l.waiting.push_back(std::move(op));
    if (l.running.empty())
        next_op(resource);
}

void Daemon::next_op(const std::string &resource) {
    ResourceLife &l = life_[resource];
    if (!l.running.empty() || l.waiting.empty())
        return;
    l.current = std::move(l.waiting.front());
    l.waiting.pop_front();
    l.running = l.current.kind;
    begin_op(resource, l.current);
}

template <typename F>
bool Daemon::change_state(const std::string &resource, F f) {
    try {
        Registry reg(cfg_.root, Registry::Mode::read_write);
        bool ok = true;
        std::string before, after, type, group, failure;
        reg.transaction([&] {
            auto r = reg.find_resource(resource);
            if (!r) {
                ok = false;
                return;
            }
            type = r->type;
            group = r->group;
            StateStore store(reg);
            ResourceState s = store.get(resource);
            before = s.state;
            std::string failure_before = s.last_failure_reason;
            f(reg, s);
            after = s.state;
            if (s.last_failure_reason != failure_before)
                failure = s.last_failure_reason;
            if (s.state != before) {
                s.changed_at = now_ms_wall();
                reg.add_event(resource, "state", before + " -> " + s.state);
            }
            store.put(s);
        });
        if (ok && before != after)
            story_state(resource, before, after, failure.empty() ? state_reason(resource) : failure, type, group);
        return ok;
    } catch (const std::exception &e) {
        log("cannot record the state of %s: %s", resource.c_str(), e.what());
        return false;
    }
}

void Daemon::begin_op(const std::string &resource, LifecycleOp &op) {
    const std::string kind = op.kind;
    (void)change_state(resource, [&](Registry &, ResourceState &s) { s.operation = kind; });
    if (kind == "online")
        return begin_online(resource, op);
    if (kind == "recovery")
        return begin_recovery(resource, op);
    if (kind == "fault")
        return begin_fault(resource, op);
    if (kind == "clear")
        return begin_clear(resource, op);

    std::string was;
    try {
        Registry reg(cfg_.root, Registry::Mode::read_only);
        was = StateStore(reg).get(resource).state;
    } catch (const std::exception &) {
    }
    if (kind == "restart" && was == state_faulted)
        return end_op(resource, op, TQDS_EFAILED, -1, {},
                      resource + " is faulted; 'tqcluster resource clear " + resource + "' first");
    if (moves_state(kind) && was != state_faulted)
        (void)change_state(resource,
                           [](Registry &, ResourceState &s) { s.state = state_stopping; });
    int rc = begin_run(op.conn, op.q, [this, resource, kind, was](int code, int exit_status, const std::string &method) {
        ResourceLife &l = life_[resource];
        bool ok = code == 0 && exit_status == 0;
        if (!moves_state(kind))
            return end_op(resource, l.current, code, exit_status, method, {});
        if (ok) {
            std::string goal = kind == "restart" ? state_online : was == state_faulted ? state_faulted : state_offline;
            (void)change_state(resource, [&](Registry &, ResourceState &s) {
                s.state = goal;
                s.partials.clear();
            });
            return end_op(resource, l.current, 0, 0, method, {});
        }
        // Nothing of a resource whose stop or start failed is left running.
        std::string why = kind + " failed: " + outcome(code, exit_status, method);
        end_trees(resource, [this, resource, code, exit_status, method, why, was] {
            (void)change_state(resource, [&](Registry &, ResourceState &s) {
                s.state = was == state_faulted ? state_faulted : state_offline;
                s.last_failure_at = now_ms_wall();
                s.last_failure_reason = why;
            });
            say(cfg_.root, LOG_ERR, resource, why + "; its processes were ended");
            end_op(resource, life_[resource].current, code, exit_status, method, {});
        });
    });
    if (rc != 0)
        end_op(resource, op, rc, -1, {}, {});
}

void Daemon::end_op(const std::string &resource, const LifecycleOp &op_ref, int code, int exit_status,
                    const std::string &method, const std::string &message) {
    LifecycleOp op = op_ref;  // op_ref is the slot about to be reused
    (void)change_state(resource, [](Registry &, ResourceState &s) {
        s.operation.clear();
        s.op_pid = s.op_pid_start = 0;
    });
    ResourceLife &l = life_[resource];
    l.running.clear();
    l.current = LifecycleOp{};
    if (op.conn)
        send(op.conn, encode(proto::MethodReply{code, exit_status, method, message}));
    if (op.then)
        op.then(code != 0 ? code : exit_status != 0 ? TQDS_EFAILED : 0);
    publish();
    loop_.after(0, [this, resource] { next_op(resource); });
}

// ---- online ----

void Daemon::begin_online(const std::string &resource, LifecycleOp &op) {
    ResourceState st;
    DependencyCheck deps;
    bool stopped_since = false;
    try {
        Registry reg(cfg_.root, Registry::Mode::read_only);
        st = StateStore(reg).get(resource);
        Resource r = reg.resource(resource);
        stopped_since = r.status != status_online && r.status_at > st.changed_at;
        if (st.state != state_faulted)
            deps = check_dependencies(reg, r, is_faulted);
    } catch (const Error &e) {
        return end_op(resource, op, e.code(), -1, {}, e.what());
    } catch (const std::exception &e) {
        return end_op(resource, op, TQDS_EREGISTRY, -1, {}, e.what());
    }
    if (st.state == state_faulted)
        return end_op(resource, op, TQDS_EFAILED, -1, {},
                      resource + " is faulted (" + st.last_failure_reason + "); 'tqcluster resource clear " +
                          resource + "' first");
    // Online with its broker running (or, for a type that runs no
    // processes, online at all): nothing is started twice.
    bool any_tag = std::any_of(tags_.begin(), tags_.end(),
                               [&](const auto &t) { return t.second->tag.resource == resource; });
    // A status other than online set after the state went online says that
    // a method run by hand stopped it since.
    if (st.state == state_online && !stopped_since && (service_alive(resource) || !any_tag)) {
        if (!any_tag || monitor_alive(resource))
            return end_op(resource, op, 0, 0, {}, resource + " is already online");
        proto::RunMethodReq q{resource, {"monitor_start"}, 0, {}, 0, {}};
        int rc = begin_run(op.conn, q, [this, resource](int code, int exit_status, const std::string &method) {
            bool ok = code == 0 && exit_status == 0;
            if (ok)
                adopted_monitored(resource);
            end_op(resource, life_[resource].current, code, exit_status, method,
                   ok ? resource + " was running; its fault monitor was started" : "");
        });
        if (rc != 0)
            end_op(resource, op, rc, -1, {}, {});
        return;
    }
    if (!deps.refusal.empty()) {
        say(cfg_.root, LOG_ERR, resource, "online refused: " + deps.refusal);
        return end_op(resource, op, TQDS_EFAILED, -1, {}, deps.refusal);
    }
    if (!deps.to_start.empty()) {
        // The dependency first; then this request is looked at again.
        std::string dep = deps.to_start.front();
        std::vector<std::string> chain = op.chain;
        chain.push_back(resource);
        if (std::find(chain.begin(), chain.end(), dep) != chain.end())
            return end_op(resource, op, TQDS_EFAILED, -1, {},
                          resource + " and " + dep + " depend on each other");
        say(cfg_.root, LOG_NOTICE, resource, "bringing dependency " + dep + " online first");
        LifecycleOp d;
        d.kind = "online";
        d.q = proto::RunMethodReq{dep, kOnline, 0, {}, 0, "online"};
        d.chain = std::move(chain);
        d.then = [this, resource, dep](int code) {
            ResourceLife &l = life_[resource];
            if (l.running != "online")
                return;
            if (code != 0)
                return end_op(resource, l.current, TQDS_EFAILED, -1, {},
                              "dependency " + dep + " of " + resource + " could not be brought online");
            begin_online(resource, l.current);
        };
        return submit(dep, std::move(d));
    }
    (void)change_state(resource, [](Registry &, ResourceState &s) { s.state = state_starting; });
    publish();
    int rc = begin_run(op.conn, op.q, [this, resource](int code, int exit_status, const std::string &method) {
        if (code == 0 && exit_status == 0) {
            (void)change_state(resource, [](Registry &, ResourceState &s) {
                s.state = state_online;
                s.partials.clear();
            });
            return end_op(resource, life_[resource].current, 0, 0, method, {});
        }
        // A start that failed may have left the broker under the process
        // monitor: end it, so that offline means nothing runs.
        std::string why = "online failed: " + outcome(code, exit_status, method);
        end_trees(resource, [this, resource, code, exit_status, method, why] {
            (void)change_state(resource, [&](Registry &, ResourceState &s) {
                s.state = state_offline;
                s.last_failure_at = now_ms_wall();
                s.last_failure_reason = why;
            });
            say(cfg_.root, LOG_ERR, resource, why);
            end_op(resource, life_[resource].current, code, exit_status, method, {});
        });
    });
    if (rc != 0) {
        (void)change_state(resource, [](Registry &, ResourceState &s) { s.state = state_offline; });
        end_op(resource, op, rc, -1, {}, {});
    }
}

// The status a restarted daemon gave an adopted broker said its fault
// monitor was not running; now it is.
void Daemon::adopted_monitored(const std::string &resource) {
    try {
        Registry reg(cfg_.root, Registry::Mode::read_write);
        reg.transaction([&] {
            Resource r = reg.resource(resource);
            if (r.status == status_online && r.status_message.starts_with(kAdopted))
                reg.set_status(resource, status_online, kAdopted);
        });
    } catch (const std::exception &e) {
        log("cannot record the status of %s: %s", resource.c_str(), e.what());
    }
}

// ---- recovery, fault, clear ----

void Daemon::begin_recovery(const std::string &resource, LifecycleOp &op) {
    (void)change_state(resource, [](Registry &, ResourceState &s) { s.state = state_recovering; });
    ++life_[resource].recoveries_total;
    say(cfg_.root, LOG_WARNING, resource, "recovery restart begun: " + op.reason);
    story_alert("recovery", resource, op.reason);
    publish();
    proto::RunMethodReq q{resource, kRecovery, 0, {}, 0, "recovery"};
    int rc = begin_run(0, q, [this, resource](int code, int exit_status, const std::string &method) {
        ResourceLife &l = life_[resource];
        if (code == 0 && exit_status == 0) {
            (void)change_state(resource, [](Registry &, ResourceState &s) {
                s.state = state_online;
                s.partials.clear();
            });
            say(cfg_.root, LOG_NOTICE, resource, "recovery restart succeeded");
            story(resource, "recovery", "recovery restart succeeded");
            return end_op(resource, l.current, 0, 0, method, {});
        }
        // The resource stays in this operation's hands from recovery to
        // fault: no other operation runs in between.
        std::string how = outcome(code, exit_status, method);
        say(cfg_.root, LOG_ERR, resource, "recovery restart failed: " + how);
        story(resource, "recovery", "recovery restart failed: " + how);
        FailureHistory h;
        Decision d = decide(h, {}, {EventKind::recovery_failed, 0, how, {}}, now_ms_wall());
        l.current.kind = l.running = "fault";
        l.current.reason = d.reason;
        begin_fault(resource, l.current);
    });
    if (rc != 0) {
        ResourceLife &l = life_[resource];
        l.current.kind = l.running = "fault";
        l.current.reason = "recovery failed: " + code_text(rc);
        begin_fault(resource, l.current);
    }
}

void Daemon::begin_fault(const std::string &resource, LifecycleOp &op) {
    std::string reason = op.reason;
    std::string managed;
    try {
        Registry reg(cfg_.root, Registry::Mode::read_only);
        managed = StateStore(reg).get(resource).managed_by;
    } catch (const std::exception &) {
    }
    (void)change_state(resource, [](Registry &, ResourceState &s) { s.state = state_stopping; });
    proto::RunMethodReq q{resource, kOffline, 0, {}, 0, "fault"};
    auto finish = [this, resource, reason, managed](int, int, const std::string &) {
        end_trees(resource, [this, resource, reason, managed] {
            std::string message = "Faulted: " + reason;
            if (managed == "pacemaker")
                message += "; reported to Pacemaker";
            int64_t now = now_ms_wall();
            (void)change_state(resource, [&](Registry &reg, ResourceState &s) {
                s.state = state_faulted;
                s.partials.clear();
                s.last_failure_at = now;
                s.last_failure_reason = reason;
                reg.set_status(resource, status_faulted, message);
            });
            say(cfg_.root, LOG_ERR, resource, "faulted, taken offline: " + reason);
            story_alert("give_up", resource, reason);
            if (managed == "pacemaker")
                escalate(resource);
            end_op(resource, life_[resource].current, 0, 0, {}, {});
        });
    };
    if (begin_run(0, q, finish) != 0)
        finish(0, 0, {});
}

void Daemon::begin_clear(const std::string &resource, LifecycleOp &op) {
    (void)op;
    std::string was;
    (void)change_state(resource, [&](Registry &reg, ResourceState &s) {
        was = s.state;
        if (s.state == state_faulted)
            s.state = state_offline;
        // The reports that led here are history too: status shows none
        // until the fault monitor reports again.
        reg.clear_fm_reports(resource);
        s.partials.clear();
        s.recoveries.clear();
        s.last_failure_at = 0;
        s.last_failure_reason.clear();
    });
    ResourceLife &l = life_[resource];
    l.failures_total = 0;
    say(cfg_.root, LOG_NOTICE, resource,
        was == state_faulted ? "cleared: faulted -> offline" : "cleared: failure history reset");
    // Tags the process monitor gave up on go, so a new start begins afresh.
    end_trees(resource, [this, resource, was] {
        svc_restarts_.erase(resource);
        if (was == state_faulted) {
            try {
                Registry reg(cfg_.root, Registry::Mode::read_write);
                reg.set_status(resource, status_offline, "Cleared");
            } catch (const std::exception &e) {
                log("cannot record the status of %s: %s", resource.c_str(), e.what());
            }
        }
        end_op(resource, life_[resource].current, 0, 0, {},
               was == state_faulted ? resource + " cleared: offline" : resource + " cleared: state " + was);
    });
}

// ---- events ----

void Daemon::fm_event(const std::string &resource, int sum, int elapsed_ms, int64_t at_ms) {
    if (history_)
        history_->probe(resource, sum, elapsed_ms, at_ms);
    ResourceLife &l = life_[resource];
    Decision d;
    try {
        // The daemon's own writes on this connection do not count as
        // changes for the fault monitors' property reloads.
        Registry &reg = kept_registry();
        auto r = reg.find_resource(resource);
        if (!r)
            return;
        // Decided on a plain read: the daemon is the only one to write a
        // failure history, and a healthy cycle then writes nothing.
        StateStore store(reg);
        ResourceState s = store.get(resource);
        FailureEvent e{EventKind::report, sum, {}, {}};
        e.pmf_restarts = pmf_restarts_within(resource, limits_of(reg, *r).retry_interval_s);
        if (unmanaged(resource))
            e.busy = "the resource is unmanaged";
        else if (!l.running.empty() || !l.waiting.empty())
            e.busy = "operation " + (l.running.empty() ? l.waiting.front().kind : l.running) + " runs";
        else if (s.state != state_online)
            e.busy = "the resource is " + s.state;
        FailureHistory h{s.partials, s.recoveries};
        d = decide(h, limits_of(reg, *r), e, at_ms);
        if (d.history != h || d.action != Action::none) {
            reg.transaction([&] {
                // Fields others may have changed meanwhile stay as stored.
                ResourceState cur = store.get(resource);
                if (d.action != Action::none) {
                    cur.last_failure_at = at_ms;
                    cur.last_failure_reason = d.reason;
                }
                cur.partials = d.history.partials;
                cur.recoveries = d.history.recoveries;
                store.put(cur);
            });
        }
    } catch (const std::exception &e) {
        fm_registry_.reset();
        log("cannot record the report of %s: %s", resource.c_str(), e.what());
        return;
    }
    if (d.action == Action::recover || d.action == Action::fault)
        // A report carries one sum for every address: which ones failed is
        // not known here.
        story(resource, d.action == Action::recover ? "recovery" : "fault", "decided: " + d.reason,
              {{"sum", sum}, {"elapsed_ms", elapsed_ms}, {"addresses_failed", "not reported"}});
    switch (d.action) {
    case Action::none:
        if (!d.reason.empty())
            log("%s: %s", resource.c_str(), d.reason.c_str());
        break;
    case Action::counted:
        say(cfg_.root, LOG_NOTICE, resource, d.reason);
        break;
    case Action::recover: {
        ++l.failures_total;
        LifecycleOp op;
        op.kind = "recovery";
        op.reason = d.reason;
        submit(resource, std::move(op));
        break;
    }
    case Action::fault: {
        ++l.failures_total;
        LifecycleOp op;
        op.kind = "fault";
        op.reason = d.reason;
        submit(resource, std::move(op));
        break;
    }
    }
    // Probe figures alone reach the file within a second.
    publish(d.action == Action::none ? kProbeMetricsDelayMs : 0);
}

void Daemon::on_fm_report(const std::string &resource, int sum, int elapsed_ms, int64_t at_ms) {
    fm_event(resource, sum, elapsed_ms, at_ms);
}

void Daemon::on_tag_failed(const TagState &t) {
    if (t.tag.instance != 0)
        return;
    std::string resource = t.tag.resource;
    std::string detail = std::string(t.tag.kind == TQDS_PMF_FM ? "fault monitor" : "service") + " tree, " +
                         std::to_string(t.retry_count) + " restarts within " + std::to_string(t.retry_interval) +
                         " s";
    story(resource, "restart", "process monitor gave up on the " + detail);
    // Carried out from the loop: the process monitor is still at work on
    // the tag here.
    loop_.after(0, [this, resource, detail] {
        ResourceLife &l = life_[resource];
        std::string state;
        try {
            Registry reg(cfg_.root, Registry::Mode::read_only);
            state = StateStore(reg).get(resource).state;
        } catch (const std::exception &) {
            return;
        }
        // An operation in flight sees the failure through its methods.
        if (!l.running.empty() || !l.waiting.empty() || state != state_online)
            return;
        Decision d = decide({}, {}, {EventKind::pmf_exhausted, 0, detail, {}}, now_ms_wall());
        ++l.failures_total;
        LifecycleOp op;
        op.kind = "fault";
        op.reason = d.reason;
        submit(resource, std::move(op));
    });
}

void Daemon::on_tag_restarted(const TagState &t) {
    if (t.tag.instance == 0)
        story(t.tag.resource, "restart",
              "process monitor restarted the " + std::string(t.tag.kind == TQDS_PMF_FM ? "fault monitor" : "service") +
                  " (" + t.program + ", pid " + std::to_string(t.pid) + "; " + std::to_string(t.restarts.size()) +
                  " of " + std::to_string(t.retry_count) + " within " + std::to_string(t.retry_interval) + " s)",
              {{"restarts", t.restarts.size()}, {"pid", t.pid}});
    publish();
}

void Daemon::publish(int64_t delay_ms) {
    const int64_t at = now_ms() + delay_ms;
    if (publish_at_ != 0 && publish_at_ <= at)
        return;  // a write comes soon enough
    loop_.cancel(publish_timer_);
    publish_at_ = at;
    publish_timer_ = loop_.after(delay_ms, [this] {
        publish_at_ = 0;
        publish_timer_ = 0;
        write_metrics_now();
    });
}

void Daemon::write_metrics_now() {
    std::vector<ResourceMetrics> rs;
    int64_t now = now_ms_wall(), mono = now_ms();
    try {
        Registry &reg = kept_registry();
        StateStore store(reg);
        for (const auto &r : reg.resources()) {
            ResourceMetrics m;
            m.name = r.name;
            m.group = r.group;
            m.type = r.type;
            ResourceState st = store.get(r.name);
            m.state = st.state;
            if (auto p = reg.last_fm_report(r.name)) {
                m.has_probe = true;
                m.probe_sum = p->sum;
                m.probe_elapsed_ms = p->elapsed_ms;
                m.probe_at_ms = p->at;
            }
            const int64_t window = static_cast<int64_t>(limits_of(reg, r).retry_interval_s) * 1000;
            m.recoveries = std::count_if(st.recoveries.begin(), st.recoveries.end(),
                                         [&](int64_t at) { return at >= now - window && at <= now; });
            if (auto it = life_.find(r.name); it != life_.end()) {
                m.recoveries_total = it->second.recoveries_total;
                m.failures_total = it->second.failures_total;
            }
            // Restart times of the process monitor are monotonic.
            if (auto t = tags_.find(tag_name({r.name, TQDS_PMF_SVC, 0})); t != tags_.end())
                m.pmf_restarts = std::count_if(t->second->restarts.begin(), t->second->restarts.end(),
                                               [&](int64_t at) {
                                                   return mono - at <= static_cast<int64_t>(t->second->retry_interval) * 1000;
                                               });
            rs.push_back(std::move(m));
        }
    } catch (const std::exception &e) {
        fm_registry_.reset();
        log("cannot read the registry for the metrics file: %s", e.what());
        return;
    }
    if (int rc = write_metrics(cfg_.metrics_dir, rs); rc != 0)
        log("cannot write the metrics file: %s", strerror(rc));
}

void Daemon::note_method_pid(const std::string &resource, pid_t pid) {
    long long start = pid > 0 ? proc_start_time(pid) : 0;
    (void)change_state(resource, [&](Registry &, ResourceState &s) {
        s.op_pid = pid;
        s.op_pid_start = start;
    });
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

// ---- a restarted daemon ----

void Daemon::reconcile() {
    std::vector<ResourceState> states;
    try {
        Registry reg(cfg_.root, Registry::Mode::read_only);
        states = StateStore(reg).all();
    } catch (const std::exception &e) {
        log("cannot read the resource states: %s", e.what());
        return;
    }
    for (const auto &st : states) {
        const std::string &resource = st.resource;
        // A method of an operation the last daemon ran has nobody to report
        // to: end its session.
        if (st.op_pid > 0 && st.op_pid_start != 0 &&
            proc_start_time(static_cast<pid_t>(st.op_pid)) == st.op_pid_start) {
            kill_session(static_cast<pid_t>(st.op_pid));
            log("ended method pid %lld of %s, left by the previous daemon", static_cast<long long>(st.op_pid),
                resource.c_str());
        }
        bool svc = service_alive(resource), fm = monitor_alive(resource);
        bool transient = !st.operation.empty() || st.state == state_starting ||
                         st.state == state_stopping || st.state == state_recovering;
        std::string goal = st.state, note;
        int status = -1;
        std::string message;
        if (transient) {
            std::string during = st.operation.empty() ? st.state : st.operation;
            if (svc) {
                goal = state_online;
                note = "the daemon stopped during " + during + "; the broker runs and was adopted";
                status = status_online;
                message = fm ? std::string(kAdopted)
                             : std::string(kAdopted) + "; fault monitor not running "
                               "('tqcluster resource online " + resource + "' starts it)";
            } else {
                goal = st.state == state_faulted ? state_faulted : state_offline;
                note = "the daemon stopped during " + during + "; nothing of it runs";
                status = goal == state_faulted ? -1 : status_offline;
                message = "Offline: the daemon stopped during " + during;
            }
        } else if (st.state == state_online && !svc) {
            goal = state_offline;
            note = "was online, but nothing of it runs after a daemon restart";
            status = status_offline;
            message = "Offline: found not running after a daemon restart";
        } else if (st.state != state_online && svc) {
            say(cfg_.root, LOG_WARNING, resource,
                "processes of the resource run while its state is " + st.state + "; left as they are");
        }
        if (goal == st.state && !transient)
            continue;
        (void)change_state(resource, [&](Registry &reg, ResourceState &s) {
            s.state = goal;
            s.operation.clear();
            s.op_pid = s.op_pid_start = 0;
            if (status >= 0)
                reg.set_status(resource, status, message);
        });
        say(cfg_.root, LOG_NOTICE, resource, "state " + goal + ": " + note);
    }
    publish();
}

}  // namespace tqc::daemon

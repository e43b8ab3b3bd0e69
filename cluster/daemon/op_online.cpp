// SPDX-License-Identifier: GPL-2.0-or-later
// The online operation: dependencies first, then validate, start and
// monitor start; a broker already running is adopted and only its fault
// monitor started.
#include <syslog.h>

#include <algorithm>
#include <exception>

#include "daemon.h"
#include "dependencies.h"
#include "error.h"
#include "lifecycle/core.h"
#include "lifecycle_internal.h"
#include "state.h"
#include "tqds.h"

namespace tqc::daemon {

namespace {

bool is_faulted(Registry &reg, const std::string &name) {
    return StateStore(reg).get(name).state == state_faulted;
}

}  // namespace

void Daemon::begin_online(const std::string &resource, LifecycleOp &op) {
    ResourceEntry *e = entry(resource);
    if (!e)
        return end_op(resource, op, TQDS_ENORESOURCE, -1, {}, {});
    if (op.preempted)
        return end_op(resource, op, TQDS_EFAILED, -1, {}, "online of " + resource + " pre-empted by offline");
    if (op.answer_by != 0) {
        // Adopted by a restarted daemon: its fault monitor, then the
        // broker's first answer.
        if (monitor_alive(resource))
            return online_ended(resource, 0, 0, {});
        proto::RunMethodReq q{resource, {"monitor_start"}, 0, {}, 0, "online"};
        int rc = runner_.begin(0, q, [this, resource](int code, int exit_status, const std::string &method) {
            online_ended(resource, code, exit_status, method);
        });
        if (rc != 0)
            online_ended(resource, rc, -1, {});
        return;
    }
    const ResourceState st = e->st;
    DependencyCheck deps;
    bool stopped_since = false;
    std::string unmounted, dep_status;
    try {
        Registry &reg = kept_registry();
        Resource r = reg.resource(resource);
        stopped_since = r.status != status_online && r.status_at > st.changed_at;
        if (st.state != state_faulted)
            deps = check_dependencies(reg, r, is_faulted);
        if (!deps.to_start.empty())
            if (auto d = reg.find_resource(deps.to_start.front()))
                dep_status = std::to_string(d->status) + (d->status_message.empty() ? "" : " " + d->status_message);
        if (r.type == kStorageType)
            unmounted = unmounted_point(reg, resource);
    } catch (const Error &ex) {
        writer_.drop_connection();
        return end_op(resource, op, ex.code(), -1, {}, ex.what());
    } catch (const std::exception &ex) {
        writer_.drop_connection();
        return end_op(resource, op, TQDS_EREGISTRY, -1, {}, ex.what());
    }
    if (st.state == state_faulted)
        return end_op(resource, op, TQDS_EFAILED, -1, {},
                      resource + " is faulted (" + st.last_failure_reason + "); 'tqcluster resource clear " +
                          resource + "' first");
    // Storage is online only where its file systems are.
    if (!unmounted.empty()) {
        std::string why = "online refused: " + unmounted + " is not mounted";
        say(LOG_ERR, resource, why);
        return end_op(resource, op, TQDS_EFAILED, -1, {}, resource + ": " + why);
    }
    // Online with its broker running (or, for a type that runs no
    // processes, online at all): nothing is started twice. A status other
    // than online set after the state went online says that a method run
    // by hand stopped it since.
    if (st.state == state_online && !stopped_since) {
        lifecycle::Life idle = life_of(resource);
        idle.running = Op::none;
        lifecycle::Event ev = lifecycle::event(lifecycle::Ev::request);
        ev.op = Op::online;
        const lifecycle::Transition t = lifecycle::step(idle, ev, procs_of(resource), e->limits, tqc::now_ms());
        const lifecycle::Action &a = t.actions.front();
        if (a.kind == lifecycle::Act::reply && a.ok)
            return end_op(resource, op, 0, 0, {}, resource + " is already online");
        if (a.kind == lifecycle::Act::run && a.methods.size() == 1) {
            proto::RunMethodReq q{resource, a.methods, 0, {}, 0, "online"};
            int rc = runner_.begin(op.conn, q, [this, resource](int code, int exit_status, const std::string &method) {
                online_ended(resource, code, exit_status, method);
            });
            if (rc != 0)
                end_op(resource, op, rc, -1, {}, {});
            return;
        }
    }
    if (!deps.refusal.empty()) {
        say(LOG_ERR, resource, "online refused: " + deps.refusal);
        return end_op(resource, op, TQDS_EFAILED, -1, {}, deps.refusal);
    }
    if (!deps.to_start.empty()) {
        const std::string &dep = deps.to_start.front();
        // A dependency is brought online once per request: one whose online
        // succeeded without its status turning online (a type whose start
        // runs nothing to say so) would otherwise be started without end.
        if (std::find(op.deps_brought.begin(), op.deps_brought.end(), dep) != op.deps_brought.end()) {
            std::string why = "online refused: dependency " + dep + " was brought online, but its status is " +
                              dep_status + ", not online";
            say(LOG_ERR, resource, why);
            return end_op(resource, op, TQDS_EFAILED, -1, {}, resource + ": " + why);
        }
        return online_dependency_first(resource, op, dep);
    }
    start_online(resource, op);
}

void Daemon::online_dependency_first(const std::string &resource, LifecycleOp &op, const std::string &dep) {
    std::vector<std::string> chain = op.chain;
    chain.push_back(resource);
    if (std::find(chain.begin(), chain.end(), dep) != chain.end())
        return end_op(resource, op, TQDS_EFAILED, -1, {}, resource + " and " + dep + " depend on each other");
    say(LOG_NOTICE, resource, "bringing dependency " + dep + " online first");
    LifecycleOp d;
    d.kind = Op::online;
    d.q = proto::RunMethodReq{dep, lifecycle::methods_of(Op::online), 0, {}, 0, "online"};
    d.chain = std::move(chain);
    // Then this request is looked at again.
    d.then = [this, resource, dep](int code) {
        ResourceLife &l = life_[resource];
        if (l.running != Op::online)
            return;
        if (code != 0)
            return end_op(resource, l.current, TQDS_EFAILED, -1, {},
                          "dependency " + dep + " of " + resource + " could not be brought online");
        l.current.deps_brought.push_back(dep);
        begin_online(resource, l.current);
    };
    submit(dep, std::move(d));
}

void Daemon::start_online(const std::string &resource, LifecycleOp &op) {
    if (op.preempted)
        return end_op(resource, op, TQDS_EFAILED, -1, {}, "online of " + resource + " pre-empted by offline");
    if (!set_state(resource, state_starting, std::string(op_name(op.kind))))
        return end_op(resource, op, TQDS_ENORESOURCE, -1, {}, {});
    pub_.publish();
    proto::RunMethodReq q = op.q;
    q.methods = lifecycle::methods_of(Op::online);
    int rc = runner_.begin(op.conn, q, [this, resource](int code, int exit_status, const std::string &method) {
        online_ended(resource, code, exit_status, method);
    });
    if (rc != 0) {
        keep_state(resource, state_offline, "online refused: " + code_text(rc));
        end_op(resource, op, rc, -1, {}, {});
    }
}

// The status a restarted daemon gave an adopted broker said its fault
// monitor was not running; now it is.
void Daemon::adopted_monitored(const std::string &resource) {
    try {
        Resource r = kept_registry().resource(resource);
        if (r.status == status_online && r.status_message.starts_with(kAdopted))
            writer_.status(resource, status_online, kAdopted);
    } catch (const std::exception &e) {
        writer_.drop_connection();
        log("cannot read the status of %s: %s", resource.c_str(), e.what());
    }
}

}  // namespace tqc::daemon

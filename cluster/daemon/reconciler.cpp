// SPDX-License-Identifier: GPL-2.0-or-later
// What a restarted daemon makes of the states its predecessor stored:
// from each row (state, operation and its step, the boot it was written
// in) and what runs (the trees taken over, mount points), every
// interrupted operation is finished or rolled back. Each decision is
// logged once with its reason.
#include <dirent.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "boot.h"
#include "daemon.h"
#include "error.h"
#include "lifecycle/core.h"
#include "lifecycle_internal.h"
#include "recovery_policy.h"
#include "state.h"
#include "tqds.h"

namespace tqc::daemon {

namespace {

// The operation a row was in: its operation, or the one its transient
// state says.
Op interrupted_op(const ResourceState &st) {
    if (auto op = op_from_name(st.operation); op && *op != Op::none)
        return *op;
    if (st.state == state_starting)
        return Op::online;
    if (st.state == state_stopping)
        return Op::offline;
    if (st.state == state_recovering)
        return Op::recovery;
    return Op::none;
}

}  // namespace

bool Daemon::earlier_boot() {
    boot_id_ = tqc::current_boot_id();
    if (boot_id_.empty())
        return false;
    try {
        for (const auto &st : StateStore(kept_registry()).all())
            if (!st.boot_id.empty() && st.boot_id != boot_id_)
                return true;
    } catch (const std::exception &e) {
        writer_.drop_connection();
        log("cannot read the resource states: %s", e.what());
    }
    return false;
}

void Daemon::forget_earlier_boot() {
    new_boot_ = earlier_boot();
    if (!new_boot_)
        return;
    // Pids in these files belong to another boot: none is ours, and a
    // signal would reach whatever process now has the number.
    say(LOG_NOTICE, "", "the machine was restarted since the states were stored: every resource is offline");
    if (DIR *d = opendir(state_dir_.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string f = e->d_name;
            if (f != "." && f != "..")
                (void)::unlink((state_dir_ + "/" + f).c_str());
        }
        closedir(d);
    }
}

void Daemon::reconcile() {
    // From now on the states are held against what runs, every few seconds.
    schedule_audit();
    std::vector<ResourceState> states;
    try {
        Registry &reg = kept_registry();
        table_.load(reg);
        states = StateStore(reg).all();
    } catch (const std::exception &e) {
        writer_.drop_connection();
        log("cannot read the resource states: %s", e.what());
        return;
    }
    for (const auto &st : states)
        reconcile_one(st, new_boot_);
    pub_.publish();
    // Everything is offline now: what the operator enabled comes back.
    if (new_boot_)
        start_enabled_after_boot();
}

void Daemon::reconcile_one(const ResourceState &st, bool new_boot) {
    const std::string &resource = st.resource;
    ResourceEntry *e = table_.find(resource);
    if (!e)
        return;
    auto decided = [&](const char *state, const std::string &why, int status, const std::string &message) {
        keep_state(
            resource,
            [&](ResourceState &s) {
                s.state = state;
                s.operation.clear();
                s.op_step.clear();
                s.op_pid = s.op_pid_start = 0;
            },
            why);
        if (status >= 0)
            writer_.status(resource, status, message);
        say(LOG_NOTICE, resource, std::string("state ") + state + ": " + why);
    };
    if (new_boot) {
        if (st.state != state_offline || !st.operation.empty())
            decided(state_offline, "the machine was restarted since " + st.state + " was stored", status_offline,
                    "Offline: the machine was restarted");
        else
            // Stamped with this boot, so that the next daemon of the same
            // boot does not take the row for another restart of the machine
            // (and drop the state files of trees that run).
            keep_state(resource, [](ResourceState &) {});
        return;
    }
    // A method the last daemon ran has nobody to report to: end its session.
    if (st.op_pid > 0 && st.op_pid_start != 0 &&
        proc_start_time(static_cast<pid_t>(st.op_pid)) == st.op_pid_start) {
        kill_session(static_cast<pid_t>(st.op_pid));
        log("ended method pid %lld of %s, left by the previous daemon", static_cast<long long>(st.op_pid),
            resource.c_str());
    }
    if (e->type == kStorageType)
        return reconcile_storage(st);
    const Op op = interrupted_op(st);
    const std::string during = "the daemon stopped during " + std::string(op_name(op));
    lifecycle::Event ev = lifecycle::event(lifecycle::Ev::daemon_start);
    ev.stored = {lifecycle::state_from(st.state).value_or(lifecycle::State::offline), op, st.op_step,
                 st.changed_at, false};
    ev.pmf_restarts = pmf_restarts_within(resource, e->limits.retry_interval_s);
    const lifecycle::Procs procs = procs_of(resource);
    const lifecycle::Transition t = lifecycle::step(life_of(resource), ev, procs, e->limits, tqc::now_ms());
    auto find = [&](lifecycle::Act k) -> const lifecycle::Action * {
        for (const auto &a : t.actions)
            if (a.kind == k)
                return &a;
        return nullptr;
    };
    const char *goal = lifecycle::state_name(t.life.state);
    if (const lifecycle::Action *sub = find(lifecycle::Act::submit)) {
        // Its broker died while no daemon watched: a complete failure.
        keep_state(resource, [&](ResourceState &s) {
            s.partials = t.life.history.partials;
            s.recoveries = t.life.history.recoveries;
            s.last_failure_at = tqc::now_ms();
            s.last_failure_reason = "the broker stopped while no daemon ran";
        });
        say(LOG_WARNING, resource, "was online, but its broker does not run after a daemon restart: " + sub->why);
        ++life_[resource].failures_total;
        LifecycleOp o;
        o.kind = sub->op;
        o.reason = sub->why;
        return submit(resource, std::move(o));
    }
    if (t.life.unmanaged) {
        if (!st.operation.empty() || goal != st.state)
            decided(goal, t.why, -1, {});
        else if (t.life.state == lifecycle::State::online && !lifecycle::online_refused_by(procs).empty())
            say(LOG_WARNING, resource,
                "unmanaged: online, but " + lifecycle::online_refused_by(procs) + "; nothing is started or stopped");
        return;
    }
    if (const lifecycle::Action *run = find(lifecycle::Act::run); run || find(lifecycle::Act::await_answer)) {
        LifecycleOp o;
        o.kind = t.life.running;
        o.reason = o.kind == Op::recovery || o.kind == Op::fault ? st.last_failure_reason : std::string();
        o.resumed = o.kind == Op::recovery || o.kind == Op::fault;
        o.answer_by = t.life.answer_by;
        o.q = proto::RunMethodReq{resource, run ? run->methods : std::vector<std::string>{}, 0, {}, 0,
                                  std::string(op_name(o.kind))};
        if (o.kind == Op::recovery) {
            const bool started = run && run->methods.size() == 1;
            say(LOG_NOTICE, resource,
                during + (started ? "; the broker runs again: its fault monitor is started to finish the recovery"
                                  : "; the recovery is carried on"));
            if (started) {
                // The start that was cut short may have said it failed.
                writer_.status(resource, status_online, kAdopted);
                // Nobody saw the broker answer: until it does, within
                // Start_timeout from here, its failing probes are a start
                // in progress, as after a restart by the process monitor,
                // and cost no second recovery.
                ResourceLife &l = life_[resource];
                l.svc_unanswered_since = now_ms();
                l.svc_start_noted = false;
            }
        } else if (o.answer_by != 0) {
            decided(goal, t.why, -1, {});
        } else if (op == Op::offline || op == Op::fault) {
            say(LOG_NOTICE, resource, during + "; it is taken offline as asked");
        } else {
            say(LOG_NOTICE, resource, "online and its broker runs: adopted; its fault monitor is started");
        }
        return submit(resource, std::move(o));
    }
    if (find(lifecycle::Act::end_trees)) {
        // Rolled back: a start that never got to run its broker (or that
        // did not answer in time) leaves nothing behind.
        const std::string why = t.why;
        return end_trees(resource, [this, resource, why, during] {
            keep_state(
                resource,
                [](ResourceState &s) {
                    s.state = state_offline;
                    s.operation.clear();
                    s.op_step.clear();
                    s.op_pid = s.op_pid_start = 0;
                },
                why);
            writer_.status(resource, status_offline, "Offline: " + during);
            say(LOG_NOTICE, resource, std::string("state offline: ") + why);
        });
    }
    if (op == Op::offline || op == Op::fault)
        return decided(goal, t.why, op == Op::fault ? status_faulted : status_offline,
                       op == Op::fault ? "Faulted: " + st.last_failure_reason : "Offline: " + during);
    if (!st.operation.empty())
        decided(st.state.c_str(), during + "; nothing else to finish", -1, {});
    if (const lifecycle::Action *said = find(lifecycle::Act::log))
        say(LOG_WARNING, resource, said->why);
}

// Storage is what its mount points say.
void Daemon::reconcile_storage(const ResourceState &st) {
    const std::string &resource = st.resource;
    std::string unmounted;
    try {
        unmounted = unmounted_point(kept_registry(), resource);
    } catch (const std::exception &e) {
        writer_.drop_connection();
        log("cannot read the mount points of %s: %s", resource.c_str(), e.what());
        return;
    }
    const bool was_up = st.state == state_online || st.state == state_starting || st.state == state_recovering;
    const char *goal = st.state == state_faulted ? state_faulted
                       : was_up && unmounted.empty() ? state_online
                                                     : state_offline;
    if (goal == st.state && st.operation.empty())
        return;
    std::string why = unmounted.empty() ? "its mount points are mounted" : unmounted + " is not mounted";
    keep_state(
        resource,
        [&](ResourceState &s) {
            s.state = goal;
            s.operation.clear();
            s.op_step.clear();
            s.op_pid = s.op_pid_start = 0;
        },
        why);
    if (goal == std::string(state_online))
        writer_.status(resource, status_online, "Online");
    else if (goal == std::string(state_offline))
        writer_.status(resource, status_offline, "Offline: " + why);
    say(LOG_NOTICE, resource, std::string("state ") + goal + ": " + why);
}

}  // namespace tqc::daemon

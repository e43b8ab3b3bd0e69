// SPDX-License-Identifier: GPL-2.0-or-later
// A seeded random walk against the lifecycle core: operations, broker
// crashes and hangs, the process monitor's give-ups, kill -9 of the daemon
// at any step (its memory lost, the registry as last written), a full disk
// or a locked registry, flags and deletes. A small simulated world carries
// the core's actions out (method steps, trees, the queue, the clock); the
// audit runs after every step and its failures go to the recovery policy
// as the daemon hands them. A broken rule fails with its seed and the last
// steps; TQ_LIFECYCLE_WALK_SEED=<n> replays one seed,
// TQ_LIFECYCLE_WALK_SEEDS=<n> runs more of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>

#include "lifecycle/core.h"

namespace {

using namespace tqc::daemon;
using namespace tqc::daemon::lifecycle;

constexpr int kStepsPerSeed = 250;
const RecoveryLimits kLimits{2, 370, 300};

// What really runs, as the process monitor would track it.
struct World {
    bool svc_tag = false, svc_alive = false, svc_failed = false;
    bool fm_tag = false, fm_alive = false;
    bool hung = false;               // the broker runs but does not answer
    std::vector<int64_t> pmf_times;  // the process monitor's restarts of the service

    Procs procs() const {
        return {svc_tag || fm_tag, svc_alive && !svc_failed, fm_alive, svc_alive || fm_alive, svc_failed};
    }
    void end_all() { *this = World{{}, {}, {}, {}, {}, hung, pmf_times}; }
};

// The registry's row: what a restarted daemon finds.
struct Row {
    State state = State::offline;
    Op op = Op::none;
    std::string step;
    int64_t since = 0;
};

// How often the walk went through the rows that matter, so that a walk
// that stopped reaching them fails instead of passing idly.
struct Reached {
    int steps = 0, left = 0, online = 0, faulted = 0, preempted = 0, adopted = 0, kills = 0, given_up = 0, audit = 0, deleted = 0;
};

class Walk {
public:
    Walk(uint64_t seed, Reached &seen) : rng_(seed), seed_(seed), seen_(seen) {}

    // Runs n steps; empty when every rule held, else what broke.
    std::string run(int n) {
        for (step_ = 0; step_ < n && broken_.empty(); ++step_) {
            ++seen_.steps;
            now_ += pick(0, 4000);
            tick();
            audit_and_hand_over();
        }
        return broken_;
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    void note(const std::string &s) {
        trace_.push_back("[" + std::to_string(step_) + "] " + s + " -> " + state_name(life_.state) +
                         (life_.running != Op::none ? "/" + std::string(op_name(life_.running)) : ""));
        if (trace_.size() > 40)
            trace_.pop_front();
    }
    void fail(const std::string &what) {
        if (!broken_.empty())
            return;
        std::ostringstream o;
        o << "seed " << seed_ << ", step " << step_ << ": " << what << "\nlast steps:\n";
        for (const auto &t : trace_)
            o << "  " << t << "\n";
        broken_ = o.str();
    }

    bool busy() const { return life_.running != Op::none || !queue_.empty(); }

    // ---- the core, and its actions carried out ----

    void feed(const Event &ev, const std::string &what) {
        const Life before = life_;
        const Procs p = world_.procs();
        Transition t = step(life_, ev, p, kLimits, now_);
        check(before, ev, p, t);
        if (!broken_.empty() && broken_.find("while: ") == std::string::npos)
            broken_.insert(broken_.find("\nlast steps"), " (while: " + what + ")");
        if (t.life.state != life_.state) {
            since_ = now_;
            seen_.online += t.life.state == State::online;
            seen_.faulted += t.life.state == State::faulted;
        }
        for (const lifecycle::Action &a : t.actions) {
            seen_.preempted += a.kind == Act::preempt;
            seen_.adopted += a.kind == Act::await_answer;
        }
        seen_.kills += ev.kind == Ev::daemon_start;
        seen_.given_up += ev.kind == Ev::given_up;
        life_ = t.life;
        note(what);
        for (const lifecycle::Action &a : t.actions)
            act(a, ev);
        write();
        next_queued();
    }

    // The rules a transition keeps, whatever came before.
    void check(const Life &before, const Event &ev, const Procs &p, const Transition &t) {
        auto has = [&](Act k) {
            return std::any_of(t.actions.begin(), t.actions.end(), [&](const lifecycle::Action &a) { return a.kind == k; });
        };
        // (An unmanaged resource found by a restarted daemon is recorded
        // as what runs; the audit tells what is missing.)
        if (t.life.state == State::online && before.state != State::online && !online_refused_by(p).empty() &&
            !(before.unmanaged && ev.kind == Ev::daemon_start))
            fail("online reached while " + online_refused_by(p));
        const bool automatic = ev.kind == Ev::report || ev.kind == Ev::tree_ended || ev.kind == Ev::given_up ||
                               ev.kind == Ev::daemon_start || (ev.kind == Ev::request && ev.own);
        if (before.unmanaged && automatic &&
            (has(Act::run) || has(Act::end_trees) || has(Act::preempt) || has(Act::submit)))
            fail("the daemon acted on an unmanaged resource");
        if (ev.kind == Ev::request && ev.op == Op::clear && before.state != State::faulted && has(Act::end_trees))
            fail("clear of a resource that is not faulted ended its processes");
        if (ev.kind == Ev::request && ev.op == Op::restart && before.running == Op::none &&
            before.state == State::offline && !p.any)
            for (const lifecycle::Action &a : t.actions)
                if (a.kind == Act::run && std::find(a.methods.begin(), a.methods.end(), "stop") != a.methods.end())
                    fail("restart of an offline resource ran stop");
        if (ev.kind == Ev::request && ev.op == Op::offline && !ev.own &&
            (before.running == Op::online || before.running == Op::restart || before.running == Op::recovery) &&
            !before.preempted && !has(Act::preempt))
            fail("offline did not pre-empt " + std::string(op_name(before.running)));
    }

    void act(const lifecycle::Action &a, const Event &ev) {
        switch (a.kind) {
        case Act::run:
            steps_.assign(a.methods.begin(), a.methods.end());
            running_ = true;
            break;
        case Act::end_trees:
            world_.end_all();
            break;
        case Act::preempt:
            // The running step is killed: the run ends at once, failed.
            steps_.clear();
            preempted_ = true;
            break;
        case Act::queue:
            if (ev.op == Op::offline && life_.preempted)
                queue_.push_front(ev);
            else
                queue_.push_back(ev);
            if (ev.op == Op::offline && life_.preempted)
                std::erase_if(queue_, [](const Event &q) { return q.own && q.op == Op::recovery; });
            break;
        case Act::submit: {
            Event own = event(Ev::request);
            own.op = a.op;
            own.own = true;
            queue_.push_back(own);
            break;
        }
        case Act::reset_history:
            world_.pmf_times.clear();
            if (world_.svc_failed && !world_.svc_alive) {
                world_.svc_failed = false;
                world_.svc_tag = false;
            }
            break;
        case Act::await_answer:
            answer_at_ = life_.answer_by;
            break;
        case Act::reply:
        case Act::record_failure:
        case Act::log:
            break;
        }
    }

    void next_queued() {
        if (life_.running != Op::none || queue_.empty() || running_)
            return;
        Event ev = queue_.front();
        queue_.pop_front();
        feed(ev, "begin " + std::string(op_name(ev.op)));
    }

    // The registry takes the row unless it is locked or the disk is full;
    // the daemon keeps the state in memory meanwhile.
    void write() {
        if (unwritable_) {
            if (!life_.write_pending)
                life_.write_pending = true;
            return;
        }
        life_.write_pending = false;
        stored_ = {life_.state, life_.running, step_name_, since_};
    }

    int pmf_within() const {
        return static_cast<int>(std::count_if(world_.pmf_times.begin(), world_.pmf_times.end(), [&](int64_t at) {
            return now_ - at <= static_cast<int64_t>(kLimits.retry_interval_s) * 1000;
        }));
    }
    int recoveries_within() const {
        return static_cast<int>(std::count_if(
            life_.history.recoveries.begin(), life_.history.recoveries.end(),
            [&](int64_t at) { return now_ - at <= static_cast<int64_t>(kLimits.retry_interval_s) * 1000; }));
    }

    // ---- the world moves ----

    void method_step() {
        if (preempted_ || steps_.empty()) {
            const bool ok = !preempted_ && run_ok_;
            running_ = preempted_ = false;
            run_ok_ = true;
            step_name_.clear();
            Event e = event(Ev::method_ended);
            e.ok = ok;
            e.pmf_restarts = pmf_within();
            return feed(e, std::string("methods ended ") + (ok ? "ok" : "failed"));
        }
        const std::string m = steps_.front();
        steps_.pop_front();
        step_name_ = m;
        bool ok = true;
        if (m == "start") {
            if (!world_.svc_alive) {
                world_.svc_tag = world_.svc_alive = true;
                world_.svc_failed = false;
                world_.hung = false;
            }
            if (chance(10)) {
                ok = false;  // the broker did not come up in time; it may be left running
                if (chance(50))
                    world_.svc_alive = false;
            }
        } else if (m == "monitor_start") {
            world_.fm_tag = world_.fm_alive = true;
        } else if (m == "monitor_stop") {
            world_.fm_tag = world_.fm_alive = false;
        } else if (m == "stop") {
            if (world_.hung && chance(30)) {
                ok = false;  // past its limit: the daemon kills the trees
                world_.end_all();
            } else {
                world_.svc_alive = world_.svc_tag = world_.svc_failed = false;
            }
        }
        note("method " + m + (ok ? "" : " failed"));
        if (!ok)
            steps_.clear(), run_ok_ = false;
    }

    void crash() {
        world_.svc_alive = false;
        if (life_.unmanaged) {
            Event e = event(Ev::tree_ended);
            return feed(e, "broker crashed, not restarted (unmanaged)");
        }
        if (pmf_within() + recoveries_within() < kLimits.retry_count) {
            world_.svc_alive = true;
            world_.hung = false;
            world_.pmf_times.push_back(now_);
            return feed(event(Ev::tree_started), "broker crashed, restarted by the process monitor");
        }
        world_.svc_failed = true;
        Event e = event(Ev::given_up);
        e.pmf_restarts = pmf_within();
        feed(e, "broker crashed, the process monitor gave up");
    }

    void kill_daemon() {
        // A step cut short may or may not have done its part.
        if (running_ && chance(50) && !steps_.empty())
            method_step();
        running_ = preempted_ = false;
        run_ok_ = true;
        steps_.clear();
        queue_.clear();
        answer_at_ = 0;
        unwritable_ = unwritable_ && chance(50);
        Life fresh;
        fresh.state = stored_.state;
        fresh.history = life_.history;
        fresh.unmanaged = life_.unmanaged;
        fresh.enabled = life_.enabled;
        life_ = fresh;
        Event e = event(Ev::daemon_start);
        e.stored = {stored_.state, stored_.op, stored_.step, stored_.since, boot_ = chance(10)};
        e.pmf_restarts = pmf_within();
        if (e.stored.new_boot)
            world_ = World{};
        step_name_.clear();
        feed(e, std::string("kill -9 of the daemon") + (e.stored.new_boot ? " and a boot" : ""));
    }

    void tick() {
        const int r = pick(1, 100);
        if (r <= 30 && running_)
            return method_step();
        if (r <= 38) {
            static const Op ops[] = {Op::online, Op::online, Op::offline, Op::restart, Op::clear, Op::update};
            Event e = event(Ev::request);
            e.op = ops[pick(0, 5)];
            return feed(e, "operator " + std::string(op_name(e.op)));
        }
        if (r <= 50 && world_.fm_alive) {
            Event e = event(Ev::report);
            e.sum = world_.svc_alive && !world_.svc_failed && !world_.hung ? 0 : chance(20) ? 40 : 100;
            e.pmf_restarts = pmf_within();
            return feed(e, "report " + std::to_string(e.sum));
        }
        if (r <= 54 && world_.svc_alive)
            return crash();
        if (r <= 57 && world_.svc_alive) {
            world_.hung = true;
            return note("broker hangs");
        }
        if (r <= 60) {
            world_.hung = false;
            return note("broker answers again");
        }
        if (r <= 63 && world_.fm_alive) {
            world_.fm_alive = false;
            Event e = event(Ev::tree_ended);
            e.service = false;
            return feed(e, "fault monitor died");
        }
        if (r <= 67)
            return kill_daemon();
        if (r <= 70) {
            unwritable_ = !unwritable_;
            if (!unwritable_) {
                feed(event(Ev::write_succeeded), "registry writable again");
                return;
            }
            return feed(event(Ev::write_failed), chance(50) ? "disk full" : "registry locked");
        }
        if (r <= 74) {
            Event e = event(Ev::flag_changed);
            e.unmanaged = !life_.unmanaged;
            return feed(e, e.unmanaged ? "unmanage" : "manage");
        }
        if (r <= 75) {
            life_.enabled = !life_.enabled;
            return note(life_.enabled ? "enable" : "disable");
        }
        if (r <= 77) {
            // Delete goes through only for an offline or faulted resource
            // with nothing in flight; a new one of the same name starts clean.
            Life asked = life_;
            if (asked.running == Op::none && !queue_.empty())
                asked.running = queue_.front().op;
            const std::string why = delete_refused_by("mq1", asked, world_.procs(), running_);
            if (why.empty()) {
                if ((life_.state != State::offline && life_.state != State::faulted) || busy() || running_ ||
                    world_.procs().any)
                    return fail("delete let through while the resource is " + std::string(state_name(life_.state)) +
                                (busy() ? ", in an operation" : "") + (world_.procs().any ? ", processes run" : ""));
                life_ = Life{};
                world_ = World{};
                stored_ = Row{};
                ++seen_.deleted;
                return note("delete and create again");
            }
            return note("delete refused: " + why);
        }
        if (answer_at_ != 0 && now_ >= answer_at_) {
            answer_at_ = 0;
            return feed(event(Ev::timer), "answer deadline");
        }
        if (running_)
            return method_step();
        now_ += pick(0, 60'000);
    }

    // The audit as production runs it: each failure to the recovery policy.
    void audit_and_hand_over() {
        if (!broken_.empty())
            return;
        const AuditRow row{"mq1", life_, world_.procs(), busy() || running_};
        for (const Difference &d : audit({row})) {
        ++seen_.audit;
            if (d.failure) {
                Event ev = event(Ev::report);
                ev.sum = kCompleteFailure;
                ev.pmf_restarts = pmf_within();
                Decision dec = report_decision(life_, ev, kLimits, now_);
                life_.history = dec.history;
                if (dec.action == tqc::daemon::Action::recover || dec.action == tqc::daemon::Action::fault) {
                    Event own = event(Ev::request);
                    own.op = dec.action == tqc::daemon::Action::recover ? Op::recovery : Op::fault;
                    own.own = true;
                    queue_.push_back(own);
                    note("audit: " + d.found + ": " + std::string(op_name(own.op)));
                    next_queued();
                } else if (!life_.unmanaged) {
                    fail("audit: " + d.recorded + " with " + d.found + ", and the policy did nothing: " + dec.reason);
                }
                continue;
            }
            // Processes of an offline resource are told of, not stopped:
            // here they are left by an unmanaged period, or by an online
            // whose record a full disk held back when the daemon died.
            if (d.found == "processes of it run") {
                ++seen_.left;
                continue;
            }
            // Anything else is a state nobody will correct.
            if (!life_.unmanaged)
                fail("audit: recorded " + d.recorded + ", found: " + d.found);
        }
    }

    std::mt19937_64 rng_;
    uint64_t seed_;
    int step_ = 0;
    int64_t now_ = 1'700'000'000'000;
    int64_t since_ = 0, answer_at_ = 0;
    Life life_;
    World world_;
    Row stored_;
    bool unwritable_ = false, boot_ = false;
    std::deque<Event> queue_;
    std::deque<std::string> steps_;
    bool running_ = false, preempted_ = false, run_ok_ = true;
    std::string step_name_;
    std::deque<std::string> trace_;
    std::string broken_;
    Reached &seen_;
};

int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

TEST(LifecycleWalk, RandomSequencesKeepTheRules) {
    const int one = env_int("TQ_LIFECYCLE_WALK_SEED", -1);
    const int seeds = env_int("TQ_LIFECYCLE_WALK_SEEDS", 20);
    int from = one >= 0 ? one : 1, to = one >= 0 ? one : seeds;
    Reached seen;
    for (int s = from; s <= to; ++s) {
        std::string broken = Walk(static_cast<uint64_t>(s), seen).run(kStepsPerSeed);
        ASSERT_TRUE(broken.empty()) << broken;
    }
    if (one >= 0)
        return;
    EXPECT_EQ(seen.steps, (to - from + 1) * kStepsPerSeed);
    for (auto [what, n] : {std::pair{"online", seen.online}, {"faulted", seen.faulted}, {"pre-empted", seen.preempted},
                           {"adopted", seen.adopted}, {"daemon restarts", seen.kills}, {"give-ups", seen.given_up},
                           {"audit differences", seen.audit}, {"deletes", seen.deleted}})
        EXPECT_GT(n, 0) << "the walk never reached " << what;
    std::printf("%d steps: %d onlines, %d faults, %d pre-empted, %d adoptions, %d daemon restarts, %d give-ups, "
                "%d audit differences, %d deletes\n",
                seen.steps, seen.online, seen.faulted, seen.preempted, seen.adopted, seen.kills, seen.given_up,
                seen.audit, seen.deleted);
}

}  // namespace

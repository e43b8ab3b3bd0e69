// SPDX-License-Identifier: GPL-2.0-or-later
// What the daemon tells of its resources: the status snapshot (every
// resource's state and every tag in one answer, from memory, so that it
// is consistent and costs no registry read) and the rows of the metrics
// file.
#include <algorithm>
#include <exception>
#include <optional>

#include "broker_state.h"
#include "lifecycle.h"
#include "metrics.h"
#include "recovery_policy.h"
#include "tqds.h"

namespace tqc::daemon {

namespace {

// Largest run of records in one Output frame: stuffed, it may grow to
// twice its size and stays within a string field.
constexpr size_t kChunk = proto::kMaxString / 2 - 64;
// A reason longer than this is cut in a snapshot, so a record always fits.
constexpr size_t kMaxReason = 4096;
// Pids shown of one tag, so its record fits too.
constexpr size_t kMaxPids = 1000;

int32_t recent_recoveries(const ResourceEntry &e, int64_t now) {
    const int64_t window = static_cast<int64_t>(e.limits.retry_interval_s) * 1000;
    return static_cast<int32_t>(std::count_if(e.st.recoveries.begin(), e.st.recoveries.end(),
                                              [&](int64_t at) { return at >= now - window && at <= now; }));
}

}  // namespace

void Lifecycle::status_snapshot(uint64_t conn, proto::Reader &r) {
    std::string only, asker;
    if (!r.done()) {
        only = r.str();
        if (!r.done())
            asker = r.str();
        if (!r.done() || only.empty()) {
            log("malformed status request");
            return server_.send(conn, proto::reply(TQDS_EPROTO));
        }
    }
    const bool agent = asker == "agent";
    std::optional<proto::ResourceSnapshot> asked;
    const int64_t now = tqc::now_ms();
    // Records go out in Output frames of at most kChunk raw bytes each, and
    // the frames in writes of about kWrite: a snapshot of thousands costs a
    // few writes, and the requester a few wake-ups, not one per frame.
    constexpr size_t kWrite = 64 * 1024;
    std::string chunk, out;
    auto add = [&](const std::string &record) {
        if (chunk.size() + record.size() > kChunk) {
            out += proto::Writer(proto::Msg::Output).str(proto::stuff(chunk)).frame();
            chunk.clear();
            if (out.size() >= kWrite) {
                server_.send(conn, out, false);
                out.clear();
            }
        }
        chunk += record;
    };
    int32_t resources = 0, tags = 0;
    // All the rows come in the order of their names, as the flags are kept:
    // then the flags are walked beside them rather than looked up for each.
    auto next_flags = flags_.begin();
    auto flags_of = [&](const std::string &name) -> const ResourceFlags * {
        if (!only.empty()) {
            const auto f = flags_.find(name);
            return f == flags_.end() ? nullptr : &f->second;
        }
        while (next_flags != flags_.end() && next_flags->first < name)
            ++next_flags;
        return next_flags != flags_.end() && next_flags->first == name ? &next_flags->second : nullptr;
    };
    auto record = [&](const std::string &name, const ResourceEntry &e) {
        proto::ResourceSnapshot s;
        s.name = name;
        s.state = e.st.state;
        s.operation = e.st.operation;
        s.step = e.st.op_step;
        s.changed_at = e.st.changed_at;
        s.last_failure_at = e.st.last_failure_at;
        s.last_failure_reason = e.st.last_failure_reason.substr(0, kMaxReason);
        s.recoveries = recent_recoveries(e, now);
        s.retry_count = e.limits.retry_count;
        if (e.report) {
            s.has_report = 1;
            s.sum = static_cast<int32_t>(e.report->sum);
            s.elapsed_ms = static_cast<int32_t>(e.report->elapsed_ms);
            s.report_at = e.report->at;
        }
        if (auto l = life_.find(name); l != life_.end()) {
            s.recoveries_total = l->second.recoveries_total;
            s.failures_total = l->second.failures_total;
            // What the broker state decision reads: the restarted broker's
            // grace, a recovery under way and the restarts left.
            const ResourceLife &life = l->second;
            if (life.svc_unanswered_since != 0)
                s.grace_left_ms = std::max<int64_t>(
                    0, static_cast<int64_t>(e.limits.start_timeout_s) * 1000 - (now_ms() - life.svc_unanswered_since));
            s.recovery_pending = life.running == Op::recovery ||
                                 std::any_of(life.waiting.begin(), life.waiting.end(),
                                             [](const LifecycleOp &op) { return op.kind == Op::recovery; });
        }
        s.pmf_restarts = pm_.restarts_within(name, e.limits.retry_interval_s);
        s.budget_left = std::max(0, e.limits.retry_count - s.recoveries - s.pmf_restarts);
        const ResourceFlags *f = flags_of(name);
        s.unmanaged = f && f->unmanaged;
        s.enabled = f && f->enabled;
        add(encode(s));
        ++resources;
        if (agent)
            asked = s;
    };
    if (only.empty()) {
        for (const auto &[name, e] : table_.rows())
            record(name, e);
    } else if (const ResourceEntry *e = table_.find(only)) {
        record(only, *e);
    }
    // The agent decides from what runs now; the table may show pids kept
    // from the last change of the tree.
    std::vector<proto::TagInfo> infos = pm_.tag_infos(only, !agent);
    if (asked)
        note_agent_answer(*asked, infos);
    for (auto &i : infos) {
        if (i.pids.size() > kMaxPids)
            i.pids.resize(kMaxPids);
        proto::Writer w(proto::Msg::List);
        put_info(w, i);
        add(w.frame());
        ++tags;
    }
    if (!chunk.empty())
        out += proto::Writer(proto::Msg::Output).str(proto::stuff(chunk)).frame();
    out += proto::Writer(proto::Msg::Reply).i32(0).i32(resources).i32(tags).frame();
    server_.send(conn, out);
}

// What a resource agent's state query answers, from the same facts and
// with the same decision: a failure it shows is one Pacemaker's monitor
// has seen, and escalate() does not report it again.
void Lifecycle::note_agent_answer(const proto::ResourceSnapshot &s, const std::vector<proto::TagInfo> &infos) {
    BrokerFacts f;
    f.name = s.name;
    f.daemon = BrokerFacts::Daemon::answered;
    f.known = true;
    f.state = s.state;
    f.operation = s.operation;
    f.unmanaged = unmanaged(s.name);
    for (const auto &i : infos) {
        f.processes.insert(f.processes.end(), i.pids.begin(), i.pids.end());
        if (i.supervised && i.tag.kind == TQDS_PMF_SVC) {
            f.broker.insert(f.broker.end(), i.pids.begin(), i.pids.end());
            f.broker_failed |= i.failed != 0;
        }
    }
    f.report_failed = s.has_report && s.report_at >= s.changed_at && s.sum >= kCompleteFailure;
    f.report_sum = s.sum;
    f.grace_left_ms = s.grace_left_ms;
    f.recovery_pending = s.recovery_pending != 0;
    f.budget_left = s.budget_left;
    const BrokerVerdict v = decide_broker_state(f);
    ResourceLife &l = life_[s.name];
    if (v.code == 0)
        l.failure_shown_at = 0;
    else if ((v.code == 1 || v.code == 8) && l.failure_shown_at == 0)
        l.failure_shown_at = tqc::now_ms();
}

void Lifecycle::metrics_rows(std::vector<ResourceMetrics> &rs) {
    rs.resize(table_.size());
    size_t i = 0;
    const int64_t now = tqc::now_ms(), mono = now_ms();
    for (auto &[name, e] : table_.rows()) {
        ResourceMetrics &m = rs[i++];
        m = ResourceMetrics{};
        m.name = name;
        m.group = e.group;
        m.type = e.type;
        m.state = e.st.state;
        if (e.report) {
            m.has_probe = true;
            m.probe_sum = e.report->sum;
            m.probe_elapsed_ms = e.report->elapsed_ms;
            m.probe_at_ms = e.report->at;
        }
        m.recoveries = recent_recoveries(e, now);
        if (auto it = life_.find(name); it != life_.end()) {
            m.recoveries_total = it->second.recoveries_total;
            m.failures_total = it->second.failures_total;
        }
        // Restart times of the process monitor are monotonic.
        m.pmf_restarts = pm_.service_restarts(name, mono);
    }
}

}  // namespace tqc::daemon

// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's status snapshot, for tqcluster status.
#include "status_source.h"

#include "daemon_conn.h"
#include "registry.h"
#include "tqds.h"

namespace tqcli {

namespace {

// The records of the Output frames: whole frames, one after the other.
bool decode_records(const std::string &records, DaemonSnapshot &snap) {
    std::string_view payload;
    size_t pos = 0;
    std::vector<tqc::proto::TagInfo> tags;
    for (;;) {
        // A positive result is one whole frame, 0 means no further whole frame, and a negative one
        // is a malformed frame. payload is a view, so records must stay unchanged while it is
        // being read.
        int t = tqc::proto::next_frame(records, pos, payload);
        if (t == 0)
            break;
        if (t < 0)
            return false;
        tqc::proto::Reader r(payload);
        if (r.type() == tqc::proto::Msg::StatusSnapshot) {
            tqc::proto::ResourceSnapshot s;
            if (!decode(r, s))
                return false;
            // The key is copied out first because s, which holds the name, is moved from in the
            // same call. emplace keeps the first entry if a name comes twice.
            std::string name = s.name;
            snap.resources.emplace(std::move(name), std::move(s));
        } else if (r.type() == tqc::proto::Msg::List) {
            tqc::proto::TagInfo i;
            if (!get_info(r, i) || !r.done())
                return false;
            tags.push_back(std::move(i));
        } else {
            return false;
        }
    }
    snap.tags = std::move(tags);
    // Bytes left behind the last whole frame mean a cut-off stream, which counts as a failure.
    return pos == records.size();
}

// A daemon from before the snapshot: its tags alone.
void list_tags(const std::string &root, const std::string &name, DaemonSnapshot &snap) {
    tqc::proto::Writer w(tqc::proto::Msg::List);
    if (!name.empty())
        w.str(name);
    std::string reply;
    if ((snap.code = tqc::daemon_request(root, w.frame(), reply, {}, false)) != 0)
        return;
    tqc::proto::Reader r(reply);
    snap.code = r.i32();
    int32_t n = r.i32();
    if (snap.code != 0 || !r.ok() || n < 0) {
        // The daemon's own error code is kept; a malformed reply with code 0 becomes TQDS_EPROTO.
        snap.code = snap.code ? snap.code : TQDS_EPROTO;
        return;
    }
    std::vector<tqc::proto::TagInfo> tags(static_cast<size_t>(n));
    for (auto &t : tags)
        if (!get_info(r, t)) {
            snap.code = TQDS_EPROTO;
            return;
        }
    snap.tags = std::move(tags);
}

}  // namespace

DaemonSnapshot daemon_snapshot(const std::string &root, const std::string &name, const std::string &asker) {
    DaemonSnapshot snap;
    tqc::proto::Writer w(tqc::proto::Msg::StatusSnapshot);
    if (!name.empty())
        w.str(name);
    // asker goes out only behind a name, so it can never be the first string of the request.
    if (!name.empty() && !asker.empty())
        w.str(asker);
    std::string records, reply;
    bool garbled = false;
    snap.code = tqc::daemon_request(
        root, w.frame(), reply,
        [&](std::string_view out) {
            // The callback cannot stop the request, so a bad chunk is remembered and judged after
            // the reply.
            if (!tqc::proto::unstuff_append(out, records))
                garbled = true;
        },
        false);
    if (snap.code != 0)
        return snap;
    tqc::proto::Reader r(reply);
    snap.code = r.i32();
    // This code comes from inside the reply; a transport failure has already returned above.
    // list_tags then sets code afresh, and has_states stays false.
    if (snap.code == TQDS_EPROTO) {
        list_tags(root, name, snap);
        return snap;
    }
    (void)r.i32();
    (void)r.i32();
    if (snap.code != 0 || !r.done() || garbled || !decode_records(records, snap)) {
        snap.code = snap.code ? snap.code : TQDS_EPROTO;
        // decode_records may have stored some resources before it failed, so a partial snapshot is
        // dropped whole.
        snap.tags.reset();
        snap.resources.clear();
        return snap;
    }
    snap.has_states = true;
    return snap;
}

void apply_snapshot(const tqc::proto::ResourceSnapshot &s, StatusRow &row) {
    row.state = s.state;
    row.operation = s.operation;
    row.step = s.step;
    row.recoveries = s.recoveries;
    row.retry_count = s.retry_count;
    // Cleared first, so a row without a failure in s does not keep an older one.
    row.last_failure.reset();
    if (s.last_failure_at > 0)
        row.last_failure = StatusRow::Failure{tqc::format_time_ms(s.last_failure_at), s.last_failure_reason};
    row.last_probe.reset();
    if (s.has_report)
        row.last_probe = StatusRow::Probe{s.sum, s.elapsed_ms, s.report_at};
    // Negative means not known here: -1 leaves the row's value alone, while 0 overwrites it. The
    // same holds for unmanaged and enabled, where 0 gives false and 1 true.
    if (s.pmf_restarts >= 0)
        row.pmf_restarts = s.pmf_restarts;
    if (s.unmanaged >= 0)
        row.held_unmanaged = s.unmanaged != 0;
    if (s.enabled >= 0)
        row.held_enabled = s.enabled != 0;
}

}  // namespace tqcli

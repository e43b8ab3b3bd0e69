// SPDX-License-Identifier: GPL-2.0-or-later
// The resource state table of the registry.
#include "state.h"

#include <algorithm>
#include <cstdlib>

#include "error.h"
#include "registry.h"
#include "stmt.h"

namespace tqc {

namespace {

// The history as text: "at:sum,at:sum" and "at,at". Built by appending
// piece by piece, which GCC 12 at -O3 does not misreport as overlapping.
std::string partials_text(const std::vector<std::pair<int64_t, int>> &v) {
    // Two entries (1000, 2) and (2000, 1) become "1000:2,2000:1"; an empty history becomes "".
    // Numbers need no escaping, so items() can split at each comma.
    std::string out;
    for (const auto &[at, sum] : v) {
        if (!out.empty())
            out += ',';
        out += std::to_string(at);
        out += ':';
        out += std::to_string(sum);
    }
    return out;
}

std::string times_text(const std::vector<int64_t> &v) {
    std::string out;
    for (int64_t at : v) {
        if (!out.empty())
            out += ',';
        out += std::to_string(at);
    }
    return out;
}

// Empty pieces are skipped: "5,,7," gives "5" and "7", and "" gives nothing. After the last piece
// b lies past the end, which stops the loop.
std::vector<std::string> items(const std::string &s) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < s.size()) {
        size_t e = s.find(',', b);
        if (e == std::string::npos)
            e = s.size();
        if (e > b)
            out.push_back(s.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// row() reads these by position, 0 to 12, so a change of order here needs the same change there.
// The trailing space lets callers append WHERE or ORDER BY.
constexpr const char *columns =
    "SELECT resource, state, operation, op_pid, op_pid_start, managed_by, partials, "
    "recoveries, last_failure_at, last_failure_reason, changed_at, op_step, boot_id "
    "FROM resource_state ";

ResourceState row(Stmt &q) {
    ResourceState s;
    s.resource = q.text(0);
    s.state = q.text(1);
    s.operation = q.text(2);
    s.op_pid = q.i64(3);
    s.op_pid_start = q.i64(4);
    s.managed_by = q.text(5);
    // atoll stops at the colon and atoi starts just after it: "1000:2" has its colon at 4 and
    // gives (1000, 2). An item without a colon is dropped.
    for (const auto &p : items(q.text(6))) {
        size_t c = p.find(':');
        if (c != std::string::npos)
            s.partials.emplace_back(std::atoll(p.c_str()), std::atoi(p.c_str() + c + 1));
    }
    for (const auto &t : items(q.text(7)))
        s.recoveries.push_back(std::atoll(t.c_str()));
    s.last_failure_at = q.i64(8);
    s.last_failure_reason = q.text(9);
    s.changed_at = q.i64(10);
    s.op_step = q.text(11);
    s.boot_id = q.text(12);
    // An unknown state in the table reads as offline, so callers see only the six known states.
    // The stored row stays as it is until the next write.
    if (!valid_state(s.state))
        s.state = state_offline;
    return s;
}

}  // namespace

bool valid_state(std::string_view s) {
    for (const char *v : {state_offline, state_starting, state_online, state_stopping,
                          state_recovering, state_faulted})
        if (s == v)
            return true;
    return false;
}

// The word "none" fails this check; it is only how set_managed_by() shows the empty value in its
// event and message.
bool valid_managed_by(std::string_view s) { return s.empty() || s == "pacemaker"; }

// A resource without a row and a name that is not registered give the same answer: offline, with
// an empty history.
ResourceState StateStore::get(std::string_view resource) {
    Stmt q(reg_.stmts(), std::string(columns) + "WHERE resource=?");
    q.bind(resource);
    if (q.step())
        return row(q);
    ResourceState s;
    s.resource = resource;
    return s;
}

// Reads state rows only, so a resource without one is absent here although get() answers for it.
std::vector<ResourceState> StateStore::all() {
    std::vector<ResourceState> out;
    Stmt q(reg_.stmts(), std::string(columns) + "ORDER BY resource");
    while (q.step())
        out.push_back(row(q));
    return out;
}

namespace {

void check(const ResourceState &s) {
    if (!valid_state(s.state) || !valid_managed_by(s.managed_by))
        throw Error(TQDS_EINVAL, "invalid state " + s.state + " of " + s.resource);
}

}  // namespace

// put_decided() leaves managed_by out, so a second statement sets it, in the same transaction so
// that both parts appear together. That statement relies on the row which put_decided() has just
// made sure of.
void StateStore::put(const ResourceState &s) {
    check(s);
    reg_.transaction([&] {
        if (!put_decided(s))
            throw Error(TQDS_ENORESOURCE, "no resource " + s.resource);
        Stmt(reg_.stmts(), "UPDATE resource_state SET managed_by=? WHERE resource=?")
            .bind(s.managed_by, s.resource)
            .run();
    });
}

// Leaving managed_by out keeps a caller with an older copy of the row from undoing an operator's
// change. A row inserted here gets the column's default, the empty string.
bool StateStore::put_decided(const ResourceState &s) {
    check(s);
    bool found = false;
    reg_.transaction([&] {
        // Looked up first because a state row for a missing resource would break the foreign key
        // and throw; this way the caller gets false.
        Stmt exists(reg_.stmts(), "SELECT 1 FROM resources WHERE name=?");
        found = exists.bind(s.resource).step();
        if (!found)
            return;
        // The numbered parameters serve both the insert and the update, so each value is bound
        // once, in the order ?1 to ?12. A changed_at of 0 is replaced by the current time.
        Stmt(reg_.stmts(),
             "INSERT INTO resource_state(resource, state, operation, op_pid, op_pid_start, partials, "
             "recoveries, last_failure_at, last_failure_reason, changed_at, op_step, boot_id) "
             "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(resource) DO UPDATE SET "
             "state=?2, operation=?3, op_pid=?4, op_pid_start=?5, partials=?6, recoveries=?7, "
             "last_failure_at=?8, last_failure_reason=?9, changed_at=?10, op_step=?11, boot_id=?12")
            .bind(s.resource, s.state, s.operation, s.op_pid, s.op_pid_start, partials_text(s.partials),
                  times_text(s.recoveries), s.last_failure_at, s.last_failure_reason,
                  s.changed_at ? s.changed_at : now_ms(), s.op_step, s.boot_id)
            .run();
    });
    return found;
}

// Empty both when the resource is managed here and when it has no row.
std::string StateStore::managed_by(std::string_view resource) {
    Stmt q(reg_.stmts(), "SELECT managed_by FROM resource_state WHERE resource=?");
    return q.bind(resource).step() ? q.text(0) : std::string();
}

std::map<std::string, std::string> StateStore::managed_by_all() {
    std::map<std::string, std::string> out;
    Stmt q(reg_.stmts(), "SELECT resource, managed_by FROM resource_state WHERE managed_by != ''");
    while (q.step())
        out.emplace(q.text(0), q.text(1));
    return out;
}

void StateStore::set_managed_by(std::string_view resource, std::string_view managed_by) {
    if (!valid_managed_by(managed_by))
        throw Error(TQDS_EINVAL, "--managed-by takes pacemaker or none, not '" +
                                     std::string(managed_by) + "'");
    reg_.transaction([&] {
        // put() writes the whole row back, so the row is read inside the same transaction; a copy
        // from before it could overwrite a newer state or history. changed_at comes back as read,
        // so an existing row with a time set keeps it.
        ResourceState s = get(resource);
        // Setting the value it already has writes nothing and adds no event.
        if (s.managed_by == managed_by)
            return;
        s.managed_by = managed_by;
        // Throws when the resource does not exist, before the event is added.
        put(s);
        reg_.add_event(resource, "managed_by", managed_by.empty() ? "none" : managed_by);
    });
}

}  // namespace tqc

// SPDX-License-Identifier: GPL-2.0-or-later
// status_layout.h - the text of `tqcluster status`, from typed rows that
// hold what the table shows of the objects `status --json` prints; those
// keys of the objects, from the same rows; and the exit status.
//
// Kept apart from where the rows come from, so that the layout can be
// tested as a function of its input and the source can change alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqcli {

struct StatusLayout {
    bool wide = false;   // every column, nothing cut
    size_t width = 80;   // columns a narrow table fits in
    int64_t now_ms = 0;  // for the age of the last probe
};

// One process-monitor tag, as in a resource's "processes" (or, with its
// resource, in "other_processes").
struct StatusTag {
    std::string resource;  // for a tree of no resource
    int64_t kind = 0, instance = 0;
    std::string program;
    std::vector<int64_t> pids;
    int64_t restarts = 0;
    bool failed = false, monitored = false, supervised = false;
    bool operator==(const StatusTag &) const = default;
};

// A resource's last probe and last failure, as a StatusRow holds them.
struct StatusProbe {
    int64_t sum = 0, elapsed_ms = 0;
    std::optional<int64_t> at_ms;  // for its age; "at" in JSON
    bool operator==(const StatusProbe &) const = default;
};
struct StatusFailure {
    std::string at, reason;  // at as JSON shows it
    bool operator==(const StatusFailure &) const = default;
};

// One resource: the keys of its `status --json` object the table shows.
struct StatusRow {
    using Probe = StatusProbe;
    using Failure = StatusFailure;
    std::string name, group, state;
    std::string operation, step;  // "" for none (null in JSON)
    int64_t status = 0;
    std::string status_message;
    std::vector<int64_t> broker_pids;
    std::optional<int64_t> fm_pid;
    std::optional<Probe> last_probe;
    int64_t recoveries = 0, retry_count = 0, pmf_restarts = 0;
    std::optional<Failure> last_failure;
    std::optional<std::vector<StatusTag>> processes;  // while the daemon runs
    std::string state_source;
    bool unmanaged = false;  // left alone for maintenance: STATE says so
    // The flags as the daemon holds them, when it answered: they stand
    // over the registry's, which may not have taken them yet.
    std::optional<bool> held_unmanaged, held_enabled;
    bool operator==(const StatusRow &) const = default;
};

// Those keys of a row as `status --json` prints them (last_probe.at from
// at_ms, which itself is not printed), and a row read back from such an
// object, taking last_probe.at_ms when there is one; a key missing or of
// another type reads as empty, 0 or none. A tag's JSON has no "resource"
// (other_processes adds it).
nlohmann::json status_json(const StatusRow &row);
StatusRow status_row(const nlohmann::json &obj);
nlohmann::json status_json(const StatusTag &tag);
StatusTag status_tag(const nlohmann::json &obj);

// What status shows: the resources, the process trees of no resource,
// whether the node daemon answered and, when it did not, why.
struct StatusView {
    std::vector<StatusRow> resources;
    std::vector<std::string> extra;  // per resource: a line after its tags, or ""
    std::vector<StatusTag> others;
    bool daemon_running = false;
    std::string no_daemon;
};

// The table, then each resource's processes, then the trees of no
// resource. Narrow (the default): NAME GROUP STATE STATUS PROBE RECOVERIES
// in width columns: the status message is cut first (down to
// min_status_width), then RECOVERIES, GROUP and PROBE SUM are left out in
// that order until the table fits; the lines below the table are wrapped
// between their fields. Wide: every column, whole, nothing wrapped. STATE
// names the running operation and its step, and "unmanaged"; without a
// daemon, states the registry recorded (state_source "registry") are said
// to be that.
std::string status_text(const StatusView &view, const StatusLayout &layout);

// mq2 before mq10: runs of digits compare by their value.
bool natural_less(std::string_view a, std::string_view b);

// The exit status of `status NAME`, from the resource's state, in the
// manner of `systemctl is-active`; exit_unknown for a state only the
// registry recorded (no daemon runs).
inline constexpr int exit_online = 0;
inline constexpr int exit_offline = 3;
inline constexpr int exit_unknown = 4;  // the state cannot be told
inline constexpr int exit_faulted = 5;
inline constexpr int exit_changing = 6;  // starting, stopping, recovering
int status_exit_code(const StatusRow &resource);

}  // namespace tqcli

// SPDX-License-Identifier: GPL-2.0-or-later
// state.h - the lifecycle state of each resource, kept in the registry next
// to its status: the state itself, the operation running on it, the failure
// history that recovery decisions read, and who manages it.
//
// A resource without a row is offline with an empty history. Rows go with
// their resource (ON DELETE CASCADE). Every failure throws tqc::Error as
// the Registry does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tqc {

class Registry;

// The states, as stored and shown.
inline constexpr const char *state_offline = "offline";
inline constexpr const char *state_starting = "starting";
inline constexpr const char *state_online = "online";
inline constexpr const char *state_stopping = "stopping";
inline constexpr const char *state_recovering = "recovering";
inline constexpr const char *state_faulted = "faulted";

bool valid_state(std::string_view s);
// "" (managed here) or "pacemaker".
bool valid_managed_by(std::string_view s);

struct ResourceState {
    std::string resource;
    std::string state = state_offline;
    std::string operation;   // the lifecycle operation running, "" for none
    std::string op_step;     // the method of that operation running, "" for none
    int64_t op_pid = 0;      // the method process of that operation, 0 for none
    int64_t op_pid_start = 0;  // its start time (/proc/<pid>/stat field 22)
    std::string managed_by;
    std::vector<std::pair<int64_t, int>> partials;  // (at ms, sum) since the last recovery
    std::vector<int64_t> recoveries;                // ms since the epoch
    int64_t last_failure_at = 0;                    // 0: none
    std::string last_failure_reason;
    int64_t changed_at = 0;  // of the state, ms since the epoch
    std::string boot_id;     // the machine's boot in which the row was written
    bool operator==(const ResourceState &) const = default;
};

class StateStore {
public:
    explicit StateStore(Registry &reg) : reg_(reg) {}

    // The row of a resource, or the defaults when it has none.
    ResourceState get(std::string_view resource);
    std::vector<ResourceState> all();
    // Writes the whole row (state, operation, history, managed_by).
    void put(const ResourceState &s);
    // Writes every column but managed_by, which tqcluster sets: the node
    // daemon's write of what it decided. False when the resource is gone.
    bool put_decided(const ResourceState &s);
    std::string managed_by(std::string_view resource);
    // Every resource's managed_by that is not empty, by resource.
    std::map<std::string, std::string> managed_by_all();
    void set_managed_by(std::string_view resource, std::string_view managed_by);

private:
    Registry &reg_;
};

}  // namespace tqc

// SPDX-License-Identifier: GPL-2.0-or-later
// status_layout.h - the text of `tqcluster status`, from the JSON objects
// that `status --json` prints, and its exit status.
//
// Kept apart from where the objects come from, so that the layout can be
// tested as a function of its input and the source can change alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tqcli {

struct StatusLayout {
    bool wide = false;   // every column, nothing cut
    size_t width = 80;   // columns a narrow table fits in
    int64_t now_ms = 0;  // for the age of the last probe
};

// What status shows: the resources (objects of `status --json`, with
// last_probe.at_ms when known), the process trees of no resource, whether
// the node daemon answered and, when it did not, why.
struct StatusView {
    std::vector<nlohmann::json> resources;
    std::vector<std::string> extra;  // per resource: lines after its tags
    nlohmann::json others = nlohmann::json::array();
    bool daemon_running = false;
    std::string no_daemon;
};

// The table, then each resource's processes, then the trees of no
// resource. Narrow (the default): NAME GROUP STATE STATUS PROBE RECOVERIES,
// the status message cut to fit width. Wide: every column, whole. STATE
// names the running operation and its step; without a daemon, states the
// registry recorded (state_source "registry") are said to be that.
std::string status_text(const StatusView &view, const StatusLayout &layout);

// mq2 before mq10: runs of digits compare by their value.
bool natural_less(std::string_view a, std::string_view b);

// The exit status of `status NAME`, from the resource's state, in the
// manner of `systemctl is-active`.
inline constexpr int exit_online = 0;
inline constexpr int exit_offline = 3;
inline constexpr int exit_unknown = 4;  // the state cannot be told
inline constexpr int exit_faulted = 5;
inline constexpr int exit_changing = 6;  // starting, stopping, recovering
int status_exit_code(const nlohmann::json &resource);

}  // namespace tqcli

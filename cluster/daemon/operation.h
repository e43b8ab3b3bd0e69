// SPDX-License-Identifier: GPL-2.0-or-later
// operation.h - the lifecycle operations the daemon runs on a resource, one
// at a time per resource. What each runs is the lifecycle core's
// (lifecycle/core.h: methods_of).
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tqc::daemon {

enum class Op {
    none,
    online,    // validate, start, monitor start
    offline,   // monitor stop, stop
    restart,   // offline, then online
    update,    // validate with the new values, update
    clear,     // a faulted resource back to offline, its failure history reset
    recovery,  // the daemon's own restart after a complete failure
    fault,     // the daemon takes the resource offline and marks it faulted
    methods,   // validate alone, with proposed values: touches no process
};

inline constexpr std::array<std::pair<Op, std::string_view>, 9> kOpNames{{
    {Op::none, ""},
    {Op::online, "online"},
    {Op::offline, "offline"},
    {Op::restart, "restart"},
    {Op::update, "update"},
    {Op::clear, "clear"},
    {Op::recovery, "recovery"},
    {Op::fault, "fault"},
    {Op::methods, "methods"},
}};

constexpr std::string_view op_name(Op op) {
    for (const auto &[o, n] : kOpNames)
        if (o == op)
            return n;
    return "";
}

constexpr std::optional<Op> op_from_name(std::string_view name) {
    for (const auto &[o, n] : kOpNames)
        if (n == name)
            return o;
    return std::nullopt;
}

// Operations a client may ask for (recovery and fault are the daemon's own).
constexpr bool requestable(Op op) {
    return op == Op::online || op == Op::offline || op == Op::restart || op == Op::update ||
           op == Op::clear || op == Op::methods;
}

}  // namespace tqc::daemon

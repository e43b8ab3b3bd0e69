// SPDX-License-Identifier: GPL-2.0-or-later
// explain.h - "why is this resource in its state and what happens next",
// as one screen of text: a pure function of a snapshot of what the registry
// and the daemon know, so that every line can be checked from a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recovery_policy.h"

namespace tqc {

struct ExplainSnapshot {
    std::string resource, group, type;
    std::string state;            // offline, starting, online, ...
    int64_t state_since = 0;      // ms since the epoch, 0: unknown
    std::string operation;        // the operation running, empty for none
    std::string status_message;
    std::string managed_by;       // "" or "pacemaker"
    bool unmanaged = false, enabled = false;
    int64_t last_failure_at = 0;  // 0: none
    std::string last_failure_reason;
    daemon::FailureHistory history;
    daemon::RecoveryLimits limits;
    // The fault monitor's latest report: it carries one sum for all the
    // addresses it probed.
    bool has_report = false;
    int64_t report_sum = 0, report_elapsed_ms = 0, report_at = 0;
    std::vector<std::string> addresses;  // host:port pairs it probes
    int pmf_restarts = -1;               // -1: no daemon asked
    int64_t now = 0;                     // ms since the epoch
};

// The screen, lines ending in '\n'. Times are shown as UTC and as seconds
// before now.
std::string explain_text(const ExplainSnapshot &s);

// Only the last line: the next step the framework will take.
std::string explain_next_step(const ExplainSnapshot &s);

}  // namespace tqc

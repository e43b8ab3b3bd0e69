// SPDX-License-Identifier: GPL-2.0-or-later
// history_log.h - the story of each resource as the node daemon tells it:
// state changes with their reasons, recoveries with the report behind them,
// process-monitor restarts, method runs, operator commands and summaries of
// healthy probe cycles.
//
// The daemon appends one JSON object per line to <root>/log/history (0600)
// and rewrites the file from its memory when it holds too many lines, so
// the file is always a complete list, oldest first. Readers (tqcluster
// history) read it without asking the daemon and follow it the way
// `tail -F` does; a line that does not parse is skipped.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tqc {

struct HistoryEvent {
    int64_t id = 0;        // increasing within one file, across daemon restarts
    int64_t at = 0;        // ms since the epoch
    std::string resource;  // empty for the daemon's own events
    std::string kind;      // state, recovery, fault, restart, method, operator, probe, alert, daemon
    std::string text;      // one line for the operator
    nlohmann::json data = nlohmann::json::object();  // the figures behind text (sum, exit, user, ...)
};

std::string history_file(const std::string &root);

// The event as one line of the file, without the newline.
std::string history_line(const HistoryEvent &e);
// Parses one line; false (e untouched) when it is not an event.
bool parse_history_line(std::string_view line, HistoryEvent &e);
// "2024-05-01T12:00:00.123Z  mq1  state  online -> recovering: ..."
std::string format_history(const HistoryEvent &e);
// The event as tqcluster history --json shows it: id, at (ms), time (text),
// resource, kind, text and the data fields.
nlohmann::json history_json(const HistoryEvent &e);

}  // namespace tqc

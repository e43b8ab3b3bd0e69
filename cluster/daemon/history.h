// SPDX-License-Identifier: GPL-2.0-or-later
// history.h - the daemon's keeper of the resources' history
// (history_log.h): events in memory, each appended to the file as one
// write, the file rewritten when it holds half as many lines again as are
// kept. Healthy probe reports are counted per resource and written as one
// summary event: before the resource's next other event, at least once an
// hour, and when the daemon stops.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "history_log.h"

namespace tqc::daemon {

struct HistoryLimits {
    size_t count = 10000;                    // events kept, all resources together
    int64_t age_ms = 30LL * 24 * 3600 * 1000;  // older ones go
};

class History {
public:
    // Reads what the file holds (dropping what the limits no longer keep);
    // a missing file is an empty history. A file that cannot be written
    // is reported once through warn and the history is kept in memory.
    History(std::string file, HistoryLimits limits);
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // Adds an event at now_ms (ms since the epoch) after any pending
    // summary of the resource's healthy reports.
    void add(const std::string &resource, const std::string &kind, const std::string &text,
             nlohmann::json data = nlohmann::json::object(), int64_t now_ms = 0);
    // A fault-monitor report: a healthy one (sum 0) is only counted; a
    // failed one is an event of its own.
    void probe(const std::string &resource, int sum, int elapsed_ms, int64_t at_ms);
    // Writes every pending summary.
    void flush();
    // After a failed write: writes the whole file again. True when the
    // file is in order (then the events dropped meanwhile are logged).
    bool retry();

    [[nodiscard]] const std::deque<HistoryEvent> &events() const { return events_; }
    [[nodiscard]] const std::string &file() const { return file_; }
    // The last write problem, empty when the file is in order.
    [[nodiscard]] const std::string &problem() const { return problem_; }

private:
    struct Healthy {
        int64_t count = 0, first = 0, last = 0, elapsed_total = 0, elapsed_max = 0;
    };
    void push(HistoryEvent e);
    void summarize(const std::string &resource, Healthy &h, int64_t now);
    void prune(int64_t now_ms);
    std::string rewrite();
    void append(const HistoryEvent &e);

    std::string file_;
    HistoryLimits limits_;
    std::deque<HistoryEvent> events_;
    // Hashed: every healthy report of every resource finds its count here.
    std::unordered_map<std::string, Healthy> healthy_;
    int64_t next_id_ = 1;
    size_t lines_in_file_ = 0;
    int fd_ = -1;
    std::string problem_;
    // A write failed: the file may end in part of a line or lack events,
    // and is written whole when it can be.
    bool torn_ = false;
    int64_t written_id_ = 0;  // the latest event the file holds
    uint64_t dropped_ = 0;    // events pruned before they reached the file
};

}  // namespace tqc::daemon

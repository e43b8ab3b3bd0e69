// SPDX-License-Identifier: GPL-2.0-or-later
// publishers.h - what the daemon tells the outside world of its resources,
// besides its answers and the log: the metrics file, the history and the
// alert programs.
//
// Owns the metrics file and its write schedule (the rows and text of the
// last write, kept for their memory, and how long it took), the history
// (history.h) and the retry of a history file that could not be written,
// and the alert runs (alerts.h).
//
// Needs from its owner, through Hooks: the rows the metrics file shows, the
// type, group and state of a resource an alert names, and the framework
// log for the alert runs' outcomes; and the loop, for its timers and the
// alert runs' own. It reaps nothing itself: the owner hands it the wait
// status of every child. No exception leaves it: a write that fails is
// logged here and tried again (history) or at the next change (metrics).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts.h"
#include "history.h"
#include "metrics.h"

namespace tqc::daemon {

class Loop;

class Publishers {
public:
    struct Settings {
        std::string root;
        std::string metrics_dir;  // where tqcluster.prom goes
        // Probe times and durations reach the file at most this often.
        int64_t metrics_interval_ms = 60 * 1000;
        HistoryLimits history;
        std::string alerts_dir;  // empty: <root>/alerts
        int alert_timeout_ms = 30 * 1000;
    };
    struct Hooks {
        // Fills rows with one entry per resource, in the file's order; rows
        // holds what the previous write left, so that its memory is reused.
        std::function<void(std::vector<ResourceMetrics> &rows)> metrics_rows;
        // Sets e's type, group and (old and new) state from the resource
        // e.resource names; leaves them empty when it is unknown.
        std::function<void(AlertEvent &e)> describe;
        // A line of the framework log in the resource's context.
        std::function<void(int priority, const std::string &resource, const std::string &text)> say;
    };

    Publishers(Loop &loop, Settings settings, Hooks hooks);
    Publishers(const Publishers &) = delete;
    Publishers &operator=(const Publishers &) = delete;

    // Reads the history file and sets up the alerts directory. Events told
    // before are dropped.
    void open();

    // The metrics file: written once per turn of the loop however many
    // changes came in it. delay_ms > 0: only figures every probe changes
    // (its time and duration) moved; they are written at most once every
    // metrics interval, so that a healthy cycle writes nothing.
    void publish(int64_t delay_ms = 0);
    // A write scheduled is done at once (the daemon exits).
    void write_pending_metrics();

    // An event of the resource's history.
    void story(const std::string &resource, const std::string &kind, const std::string &text,
               nlohmann::json data = nlohmann::json::object());
    // A fault-monitor report, at at_ms (ms since the epoch): healthy ones
    // are counted, failed ones are events of their own.
    void probe(const std::string &resource, int sum, int elapsed_ms, int64_t at_ms);
    // A state change from -> to (history and alerts); reason says why.
    void state_changed(const std::string &resource, const std::string &from, const std::string &to,
                       const std::string &reason, const std::string &type, const std::string &group);
    // A recovery begun ("recovery") or a give-up ("give_up", faulted):
    // history and alerts.
    void alert(const std::string &kind, const std::string &resource, const std::string &reason);

    // A child of the daemon ended; true when it was an alert run.
    bool exited(pid_t pid, int status);
    // The daemon stops: no alert run outlives it (Alerts::end_all).
    void end_alerts();

private:
    void write_metrics_now();
    void retry_history();

    Loop &loop_;
    Settings settings_;
    Hooks hooks_;
    int64_t publish_at_ = 0;  // now_ms() of the metrics write scheduled, 0: none
    uint64_t publish_timer_ = 0;
    int64_t metrics_written_at_ = 0;  // now_ms() of the last metrics write
    int64_t metrics_write_us_ = 0;    // how long it took
    std::vector<ResourceMetrics> metrics_rows_;  // the last metrics write's, kept for their memory
    std::string metrics_text_;
    std::unique_ptr<History> history_;
    uint64_t history_timer_ = 0;  // a retry of the history file
    std::unique_ptr<Alerts> alerts_;
};

}  // namespace tqc::daemon

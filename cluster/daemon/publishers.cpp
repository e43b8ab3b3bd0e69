// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics file's write schedule, the history with its retry, and the
// alert runs.
#include "publishers.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "base.h"
#include "history_log.h"
#include "registry.h"

namespace tqc::daemon {

namespace {

// Time between metrics writes, against one write's duration, while changes
// keep coming.
constexpr int64_t kMetricsSpacing = 10;

}  // namespace

Publishers::Publishers(Loop &loop, Settings settings, Hooks hooks)
    : loop_(loop), settings_(std::move(settings)), hooks_(std::move(hooks)) {}

void Publishers::open() {
    history_ = std::make_unique<History>(history_file(settings_.root), settings_.history);
    std::string dir = settings_.alerts_dir.empty() ? settings_.root + "/alerts" : settings_.alerts_dir;
    alerts_ = std::make_unique<Alerts>(loop_, settings_.root, dir, settings_.alert_timeout_ms,
                                       [this](int priority, const std::string &resource, const std::string &text) {
                                           hooks_.say(priority, resource, text);
                                       });
}

void Publishers::publish(int64_t delay_ms) {
    const int64_t now = now_ms();
    // Probe figures alone wait until an interval has passed since the last
    // write. Anything else goes with this turn of the loop unless the last
    // write was recent against its own cost: a stream of changes then
    // leaves the loop at least kMetricsSpacing times a write's duration for
    // requests between writes (a large table's write takes milliseconds,
    // which the next request would wait out), and a figure is late by that
    // much at most.
    const int64_t spacing_ms = metrics_write_us_ * kMetricsSpacing / 1000;
    const int64_t at = delay_ms > 0 ? std::max(now, metrics_written_at_ + settings_.metrics_interval_ms)
                                    : std::max(now, metrics_written_at_ + spacing_ms);
    if (publish_at_ != 0 && publish_at_ <= at)
        return;  // a write comes soon enough
    loop_.cancel(publish_timer_);
    publish_at_ = at;
    publish_timer_ = loop_.after(at - now, [this] {
        publish_at_ = 0;
        publish_timer_ = 0;
        write_metrics_now();
    });
}

void Publishers::write_metrics_now() {
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (publish_timer_ != 0) {
        // A write at once (the exit) takes the place of the one scheduled.
        loop_.cancel(publish_timer_);
        publish_timer_ = 0;
        publish_at_ = 0;
    }
    // Rows and text are built in what the previous write left, so a write
    // allocates nothing once the table stops growing.
    hooks_.metrics_rows(metrics_rows_);
    if (int rc = write_metrics(settings_.metrics_dir, metrics_rows_, metrics_text_); rc != 0)
        log("cannot write the metrics file: %s", strerror(rc));
    timespec t1{};
    clock_gettime(CLOCK_MONOTONIC, &t1);
    metrics_write_us_ = (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000;
    metrics_written_at_ = now_ms();
}

void Publishers::write_pending_metrics() {
    if (publish_at_ != 0)
        write_metrics_now();
}

void Publishers::story(const std::string &resource, const std::string &kind, const std::string &text,
                       nlohmann::json data) {
    if (!history_)
        return;
    history_->add(resource, kind, text, std::move(data));
    // A file that could not be written is tried again each second until
    // it is, not only at the next event.
    if (!history_->problem().empty() && history_timer_ == 0)
        retry_history();
}

void Publishers::probe(const std::string &resource, int sum, int elapsed_ms, int64_t at_ms) {
    if (history_)
        history_->probe(resource, sum, elapsed_ms, at_ms);
}

void Publishers::retry_history() {
    history_timer_ = loop_.after(1000, [this] {
        history_timer_ = 0;
        if (history_ && !history_->retry())
            retry_history();
    });
}

void Publishers::state_changed(const std::string &resource, const std::string &from, const std::string &to,
                               const std::string &reason, const std::string &type, const std::string &group) {
    story(resource, "state", from + " -> " + to + (reason.empty() ? "" : ": " + reason),
          {{"from", from}, {"to", to}, {"reason", reason}});
    if (alerts_)
        alerts_->fire({"state", resource, type, group, from, to, reason, tqc::now_ms()});
}

void Publishers::alert(const std::string &kind, const std::string &resource, const std::string &reason) {
    story(resource, kind == "give_up" ? "fault" : kind,
          kind == "give_up" ? "gave up: " + reason : "recovery restart begun: " + reason);
    if (!alerts_)
        return;
    AlertEvent e{kind, resource, {}, {}, {}, {}, reason, tqc::now_ms()};
    hooks_.describe(e);
    alerts_->fire(e);
}

bool Publishers::exited(pid_t pid, int status) {
    return alerts_ && alerts_->exited(pid, status);
}

void Publishers::end_alerts() {
    if (alerts_)
        alerts_->end_all();
}

}  // namespace tqc::daemon

// SPDX-License-Identifier: GPL-2.0-or-later
// run_display.h - what tqcluster shows while methods of a resource run.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log_follow.h"

namespace tqcli {

// Streams the resource's framework log lines written while the run goes on
// and the methods' own output; on a terminal it also keeps one progress
// line under them, redrawn in place: the running method, the time since the
// run began and the probes the start made so far (a start waits through
// the daemon between two probes of the service).
class RunDisplay {
public:
    RunDisplay(const std::string &root, std::string resource, std::string what, bool tty);
    ~RunDisplay();
    RunDisplay(const RunDisplay &) = delete;
    RunDisplay &operator=(const RunDisplay &) = delete;

    void output(std::string_view text);
    void progress(const std::string &method, int waits);
    // Shows the last log lines and removes the progress line; idempotent.
    void finish();

private:
    void loop();
    void show_log_lines();  // with mu_ held
    void draw();            // with mu_ held
    void clear_line();      // with mu_ held

    std::string resource_, what_;
    bool tty_;
    LogFollower log_;
    std::chrono::steady_clock::time_point t0_;
    std::mutex mu_;
    std::string method_ = "validate";
    int waits_ = 0;
    bool drawn_ = false;
    std::string pending_;  // method output after its last line end
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tqcli

// SPDX-License-Identifier: GPL-2.0-or-later
// The run display: a thread follows the framework log and redraws the
// progress line; the requesting thread passes output and progress frames.
#include "run_display.h"

#include <cstdio>
#include <iostream>

#include "registry.h"

namespace tqcli {

RunDisplay::RunDisplay(const std::string &root, std::string resource, std::string what, bool tty)
    : resource_(std::move(resource)), what_(std::move(what)), tty_(tty),
      log_(tqc::log_file(root)), t0_(std::chrono::steady_clock::now())
{
    log_.skip_existing();
    thread_ = std::thread([this] { loop(); });
}

RunDisplay::~RunDisplay() { finish(); }

void RunDisplay::loop()
{
    while (!stop_) {
        log_.wait(250);
        std::lock_guard<std::mutex> g(mu_);
        if (stop_)
            break;
        show_log_lines();
        draw();
    }
}

void RunDisplay::show_log_lines()
{
    log_.read_lines([&](std::string &&line) {
        if (log_line_resource(line) != resource_)
            return;
        clear_line();
        std::cout << line << "\n";
    });
    std::cout << std::flush;
}

void RunDisplay::clear_line()
{
    if (drawn_)
        std::cout << "\r\033[K";
    drawn_ = false;
}

void RunDisplay::draw()
{
    if (!tty_)
        return;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    // The first wait of a start comes before its first probe.
    int probes = waits_ > 0 ? waits_ - 1 : 0;
    char line[256];
    std::snprintf(line, sizeof line, "%s %s: %s, %.1f s, %d probe%s", what_.c_str(),
                  resource_.c_str(), method_.c_str(), s, probes, probes == 1 ? "" : "s");
    clear_line();
    std::cout << line << std::flush;
    drawn_ = true;
}

void RunDisplay::output(std::string_view text)
{
    // Whole lines only, so the progress line never lands inside one.
    std::lock_guard<std::mutex> g(mu_);
    pending_ += text;
    size_t end = pending_.rfind('\n');
    if (end == std::string::npos)
        return;
    clear_line();
    std::cout << std::string_view(pending_).substr(0, end + 1);
    pending_.erase(0, end + 1);
    draw();
}

void RunDisplay::progress(const std::string &method, int waits)
{
    std::lock_guard<std::mutex> g(mu_);
    method_ = method;
    waits_ = waits;
    draw();
}

void RunDisplay::finish()
{
    if (stop_.exchange(true))
        return;
    thread_.join();
    std::lock_guard<std::mutex> g(mu_);
    show_log_lines();
    clear_line();
    if (!pending_.empty())
        std::cout << pending_ << "\n";
    pending_.clear();
    std::cout << std::flush;
}

}  // namespace tqcli

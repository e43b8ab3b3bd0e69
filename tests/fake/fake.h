// SPDX-License-Identifier: GPL-2.0-or-later
// The recording fake framework: an implementation of tqds.h for unit tests.
//
// It answers every call from the scripted State, records every call with its
// arguments and every log line with its priority or debug level, and keeps a
// virtual monotonic clock: clock_gettime(CLOCK_MONOTONIC) of the code under
// test is wrapped at link time and reads it, and scripted calls advance it.
// Allocations of the code under test are observed, and can be made to fail,
// through the linker's --wrap of malloc, realloc, free and strdup.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tqds.h"

namespace fake {

// One scripted answer of a call, consumed in order; when a call's queue is
// empty it answers with a default Step (result 0, nothing received).
struct Step {
    int result = 0;
    int out = 0;            // status / exit code / bytes received by a read
    int64_t advance_ms = 0; // virtual time the call takes
    int64_t advance_ns = 0; // and a sub-millisecond part of it
};

struct Call {
    std::string name;
    std::vector<std::string> args;
    std::string str() const; // "name(a, b, c)"
};

struct Log {
    bool debug;  // tqds_syslog_debug rather than tqds_syslog
    int level;   // priority or debug level
    std::string text;
};

struct Prop {
    int status = 0;        // result of tqds_get_ext_property
    bool record = true;    // false: success without a value record
    bool null_text = false;
    std::string text;
    int boolean = 0;
};

using NetAddrs = std::vector<std::pair<std::string, int>>;

struct State {
    // Answers.
    int init_result = 0;
    std::string resource = "mq-rs";
    std::string group = "mq-rg";
    std::map<std::string, Prop> props;  // missing name: TQDS_EPROPERTY
    std::optional<std::vector<std::string>> confdir;
    int port_status = 0;
    std::optional<std::vector<int>> ports;
    int hosts_status = 0;
    std::optional<std::vector<std::string>> hosts;
    int netaddr_status = 0;
    std::optional<NetAddrs> netaddrs;
    int start_timeout = 300;
    int stop_timeout = 300;
    int probe_timeout = 30;
    std::deque<int> probe_intervals; // consumed per read, then probe_interval
    int probe_interval = 60;
    int volw_result = 0;
    int volw_status = 0;
    std::map<std::string, std::deque<Step>> script; // by call name
    int stop_after_sleeps = -1; // tqds_fm_sleep throws Stop after this many

    // Virtual monotonic clock.
    int64_t now_ns = 1000LL * 1000000000LL;

    // Records.
    std::vector<Call> calls;
    std::vector<Log> logs;
    int netaddr_lists_out = 0; // handed out and not yet freed
    int handles_open = 0;
};

// Thrown by tqds_fm_sleep to end an endless loop under test.
struct Stop {};

State &state();
void reset();
// The handle that tqds_initialize hands out, for calling the agent directly.
tqds_handle_t handle();
void script(const std::string &call, Step step);
void advance_ms(int64_t ms);
void advance_ns(int64_t ns);

// Records, filtered.
std::vector<std::string> calls_named(const std::string &name);
std::vector<std::string> call_names();
std::vector<std::string> log_lines(); // "P3 text" / "D9 text"
bool logged(const std::string &text);
bool any_log_contains(const std::string &needle);

// Captures what is written to file descriptor 2 while alive.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text();

private:
    int saved_ = -1;
    int file_ = -1;
};

// Allocation observer of the code under test (malloc, realloc, strdup).
struct Alloc {
    bool watch = false;
    int fail_at = 0; // fail the n-th watched allocation (1-based); 0 never
    int count = 0;   // watched allocations so far
    std::vector<std::pair<std::string, size_t>> events; // ("malloc", size)
    std::map<void *, size_t> live;                      // watched, not freed
};
Alloc &alloc();
void watch_alloc(int fail_at = 0);
void unwatch_alloc();

}  // namespace fake

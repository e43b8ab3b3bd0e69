// SPDX-License-Identifier: GPL-2.0-or-later
// log_follow.h - reading the framework log as it grows.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tqcli {

// The resource a framework log line is about (third field of its
// "[type,group,resource,method]" context), empty when the line has none.
std::string_view log_line_resource(std::string_view line);
// Its method field, likewise.
std::string_view log_line_method(std::string_view line);

// Follows one file by name, the way `tail -F` does: complete lines as they
// are appended; a file replaced under the name (rotation) is read to its
// end and the new one from its start; a file cut shorter (truncation) is
// read again from its start. Memory stays bounded: a line longer than
// kMaxLine comes out in pieces of that size.
class LogFollower {
public:
    static constexpr size_t kMaxLine = 64 * 1024;

    explicit LogFollower(std::string path);
    ~LogFollower();
    LogFollower(const LogFollower &) = delete;
    LogFollower &operator=(const LogFollower &) = delete;

    // Skips what the file holds now: later calls return only what is
    // appended from here on.
    void skip_existing();
    // Calls each with every complete line that arrived since the last call,
    // newline removed; a line at a time, so a large file costs no memory.
    void read_lines(const std::function<void(std::string &&)> &each);
    // Blocks until the file or its directory changes, or timeout_ms passes.
    void wait(int timeout_ms);

private:
    void reopen_if_replaced();
    std::string path_;
    int fd_ = -1;
    int inotify_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t offset_ = 0;
    std::string partial_;
    bool after_newline_ = false;  // the byte before offset_ was read as a line end
};

}  // namespace tqcli

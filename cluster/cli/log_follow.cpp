// SPDX-License-Identifier: GPL-2.0-or-later
// Following the framework log: inotify on its directory wakes the reader,
// which then compares the name's inode and size with its open descriptor.
#include "log_follow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tqcli {

namespace {

// The fields of the context: text between the first " [" and the next "]",
// split at commas (names hold no commas; the writer escapes nothing else
// that could stand there).
std::string_view context_field(std::string_view line, int index)
{
    size_t open = line.find(" [");
    if (open == std::string_view::npos)
        return {};
    size_t close = line.find(']', open);
    if (close == std::string_view::npos)
        return {};
    std::string_view ctx = line.substr(open + 2, close - open - 2);
    for (int i = 0; i < index; ++i) {
        size_t comma = ctx.find(',');
        if (comma == std::string_view::npos)
            return {};
        ctx.remove_prefix(comma + 1);
    }
    return ctx.substr(0, ctx.find(','));
}

}  // namespace

std::string_view log_line_resource(std::string_view line) { return context_field(line, 2); }
std::string_view log_line_method(std::string_view line) { return context_field(line, 3); }

LogFollower::LogFollower(std::string path) : path_(std::move(path))
{
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0) {
        std::string dir = path_.substr(0, path_.rfind('/') + 1);
        (void)inotify_add_watch(inotify_, dir.empty() ? "." : dir.c_str(),
                                IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                    IN_ATTRIB);
    }
    reopen_if_replaced();
}

LogFollower::~LogFollower()
{
    if (fd_ >= 0)
        close(fd_);
    if (inotify_ >= 0)
        close(inotify_);
}

void LogFollower::reopen_if_replaced()
{
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0)
        return;  // gone for now: keep reading what is open
    if (fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_)
        return;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    partial_.clear();
    after_newline_ = false;
}

void LogFollower::skip_existing()
{
    reopen_if_replaced();
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0)
        offset_ = st.st_size;
    partial_.clear();
    after_newline_ = false;
}

void LogFollower::read_lines(const std::function<void(std::string &&)> &each)
{
    auto drain = [&] {
        if (fd_ < 0)
            return;
        // Truncated: what is there now is new. A file cut and written again
        // past the old length before this read shows no shorter size, but
        // most likely no line end just before the offset either.
        struct stat st {};
        char last = '\n';
        bool cut = fstat(fd_, &st) == 0 && st.st_size < offset_;
        if (!cut && offset_ > 0 && after_newline_)
            cut = pread(fd_, &last, 1, offset_ - 1) == 1 && last != '\n';
        if (cut) {
            offset_ = 0;
            partial_.clear();
            after_newline_ = false;
        }
        char buf[16 * 1024];
        for (;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, offset_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            offset_ += n;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    each(std::move(partial_));
                    partial_.clear();
                    after_newline_ = true;
                } else {
                    after_newline_ = false;
                    partial_ += buf[i];
                    if (partial_.size() == kMaxLine) {
                        each(std::move(partial_));
                        partial_.clear();
                    }
                }
            }
        }
    };
    // The old file is read to its end before a new one under the name.
    drain();
    dev_t dev = dev_;
    ino_t ino = ino_;
    reopen_if_replaced();
    if (dev != dev_ || ino != ino_)
        drain();
}

void LogFollower::wait(int timeout_ms)
{
    if (inotify_ < 0) {
        (void)poll(nullptr, 0, timeout_ms);
        return;
    }
    pollfd p{inotify_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) {
        char buf[4096];
        while (read(inotify_, buf, sizeof buf) > 0) {
        }
    }
}

}  // namespace tqcli

// SPDX-License-Identifier: GPL-2.0-or-later
#include "history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include "base.h"
#include "registry.h"

namespace tqc::daemon {

namespace {

// A summary of healthy reports is written at least this often.
constexpr int64_t kSummaryEveryMs = 3600 * 1000;

bool write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

History::History(std::string file, HistoryLimits limits) : file_(std::move(file)), limits_(limits)
{
    if (limits_.count == 0)
        limits_.count = 1;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        ++lines_in_file_;
        HistoryEvent e;
        if (!parse_history_line(line, e))
            continue;
        next_id_ = std::max(next_id_, e.id + 1);
        events_.push_back(std::move(e));
    }
    prune(tqc::now_ms());
    if (lines_in_file_ != events_.size())
        if (std::string why = rewrite(); !why.empty())
            log("cannot rewrite the history %s: %s", file_.c_str(), why.c_str());
}

History::~History()
{
    flush();
    if (fd_ >= 0)
        (void)::close(fd_);
}

void History::add(const std::string &resource, const std::string &kind, const std::string &text,
                  nlohmann::json data, int64_t now)
{
    if (now == 0)
        now = tqc::now_ms();
    if (auto it = healthy_.find(resource); it != healthy_.end()) {
        summarize(resource, it->second, now);
        healthy_.erase(it);
    }
    HistoryEvent e;
    e.at = now;
    e.resource = resource;
    e.kind = kind;
    e.text = text;
    e.data = std::move(data);
    push(std::move(e));
}

void History::probe(const std::string &resource, int sum, int elapsed_ms, int64_t at)
{
    if (sum > 0) {
        add(resource, "probe", "probe failed: sum " + std::to_string(sum) + " after " +
                                   std::to_string(elapsed_ms) + " ms",
            {{"sum", sum}, {"elapsed_ms", elapsed_ms}}, at);
        return;
    }
    Healthy &h = healthy_[resource];
    if (h.count == 0)
        h.first = at;
    ++h.count;
    h.last = at;
    h.elapsed_total += elapsed_ms;
    h.elapsed_max = std::max<int64_t>(h.elapsed_max, elapsed_ms);
    if (h.last - h.first >= kSummaryEveryMs) {
        summarize(resource, h, at);
        healthy_.erase(resource);
    }
}

void History::flush()
{
    int64_t now = tqc::now_ms();
    // By name, so that the file's order does not follow the hash.
    std::vector<std::pair<const std::string *, Healthy *>> pending;
    pending.reserve(healthy_.size());
    for (auto &[resource, h] : healthy_)
        pending.emplace_back(&resource, &h);
    std::sort(pending.begin(), pending.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });
    for (auto &[resource, h] : pending)
        summarize(*resource, *h, now);
    healthy_.clear();
}

void History::summarize(const std::string &resource, Healthy &h, int64_t now)
{
    if (h.count == 0)
        return;
    int64_t avg = h.elapsed_total / h.count;
    HistoryEvent e;
    // Dated when written, so that the file stays in time order.
    e.at = std::max(h.last, now);
    if (!events_.empty())
        e.at = std::max(e.at, events_.back().at);
    e.resource = resource;
    e.kind = "probe";
    e.text = std::to_string(h.count) + " healthy probe" + (h.count == 1 ? "" : "s") + " since " +
             format_time_ms(h.first) + " (mean " + std::to_string(avg) + " ms, max " +
             std::to_string(h.elapsed_max) + " ms)";
    e.data = {{"healthy", h.count}, {"first", h.first}, {"mean_ms", avg}, {"max_ms", h.elapsed_max}};
    push(std::move(e));
    h = Healthy{};
}

void History::push(HistoryEvent e)
{
    e.id = next_id_++;
    events_.push_back(std::move(e));
    append(events_.back());
    prune(events_.back().at);
    // Rewritten once it holds half as many lines again as are kept: each
    // event is then written at most three times, whatever the limits.
    if (lines_in_file_ > limits_.count + limits_.count / 2 && !torn_)
        if (std::string why = rewrite(); !why.empty())
            log("cannot rewrite the history %s: %s", file_.c_str(), why.c_str());
}

void History::prune(int64_t now)
{
    // An event that goes before it reached the file is lost: counted, and
    // the count logged once the file is written again.
    auto drop = [&] {
        dropped_ += torn_ && events_.front().id > written_id_;
        events_.pop_front();
    };
    while (events_.size() > limits_.count)
        drop();
    while (!events_.empty() && events_.front().at < now - limits_.age_ms)
        drop();
}

bool History::retry()
{
    if (!torn_)
        return true;
    std::string why = rewrite();
    if (!why.empty()) {
        problem_ = why;
        return false;
    }
    torn_ = false;
    problem_.clear();
    if (dropped_ > 0)
        log("the history %s is written again; %llu events of the time it could not be were dropped "
            "(at most %zu are kept in memory)",
            file_.c_str(), static_cast<unsigned long long>(dropped_), limits_.count);
    else
        log("the history %s is written again", file_.c_str());
    dropped_ = 0;
    return true;
}

void History::append(const HistoryEvent &e)
{
    // A failed write may have left part of a line at the end of the file,
    // which the next line would be glued to: the file is written whole
    // instead, until that succeeds.
    // Until then the events are kept in memory (within the limits) and
    // the whole file is written by the next event or retry().
    if (torn_) {
        (void)retry();
        return;
    }
    if (fd_ < 0) {
        fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            problem_ = strerror(errno);
            log("cannot write the history %s: %s; it is kept in memory and written when it can be",
                file_.c_str(), problem_.c_str());
            torn_ = true;
            return;
        }
    }
    errno = 0;
    if (!write_all(fd_, history_line(e) + "\n")) {
        // A short write of a full disk sets no errno.
        problem_ = errno != 0 ? strerror(errno) : strerror(ENOSPC);
        log("cannot write the history %s: %s; it is kept in memory and written when it can be", file_.c_str(),
            problem_.c_str());
        torn_ = true;
        (void)::close(fd_);
        fd_ = -1;
        return;
    }
    written_id_ = e.id;
    ++lines_in_file_;
}

// The kept events to a new file renamed over the old one, so that a reader
// sees either file whole. Empty when done, else why not (the old file is
// left as it was).
std::string History::rewrite()
{
    std::string tmp = file_ + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Tried again after as many new lines as there are events.
    lines_in_file_ = events_.size();
    if (fd < 0)
        return strerror(errno);
    std::string buf;
    bool ok = true;
    for (auto it = events_.begin(); ok && it != events_.end(); ++it) {
        buf += history_line(*it);
        buf += '\n';
        if (buf.size() > 64 * 1024) {
            ok = write_all(fd, buf);
            buf.clear();
        }
    }
    ok = ok && write_all(fd, buf);
    std::string why = ok ? "" : strerror(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = strerror(errno);
    }
    if (ok && ::rename(tmp.c_str(), file_.c_str()) != 0) {
        ok = false;
        why = strerror(errno);
    }
    if (!ok) {
        (void)::unlink(tmp.c_str());
        return why;
    }
    if (fd_ >= 0)
        (void)::close(fd_);
    fd_ = -1;
    if (!events_.empty())
        written_id_ = events_.back().id;
    return {};
}

}  // namespace tqc::daemon

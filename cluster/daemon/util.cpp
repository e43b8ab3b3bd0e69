// SPDX-License-Identifier: GPL-2.0-or-later
// Descriptor holder, clock, log, the event loop and process helpers.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base.h"
#include "tqds.h"

namespace tqc::daemon {

void Fd::reset() {
    if (fd_ >= 0)
        (void)::close(fd_);
    fd_ = -1;
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void log(const char *fmt, ...) {
    char line[1024];
    int n = snprintf(line, sizeof line, "tqclusterd: ");
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) +
                 (m < 0 ? 0 : std::min(static_cast<size_t>(m), sizeof line - static_cast<size_t>(n) - 2));
    line[len++] = '\n';
    (void)!::write(STDERR_FILENO, line, len);
}

// ---- event loop ----

Loop::Loop()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)),
      timerfd_(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {
    add(timerfd_.get(), EPOLLIN, [this](uint32_t) { fire(); });
}

uint64_t Loop::add(int fd, uint32_t events, Handler h) {
    uint64_t token = next_++;
    handlers_[token] = std::make_shared<Handler>(std::move(h));
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) < 0)
        log("epoll_ctl add: %s", strerror(errno));
    return token;
}

void Loop::modify(uint64_t token, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Loop::remove(uint64_t token, int fd) {
    if (fd >= 0)
        (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(token);
}

uint64_t Loop::after(int64_t ms, std::function<void()> f) {
    uint64_t id = next_++;
    int64_t at = now_ms() + (ms < 0 ? 0 : ms);
    timers_.emplace(std::make_pair(at, id), std::move(f));
    deadline_[id] = at;
    arm();
    return id;
}

void Loop::cancel(uint64_t id) {
    auto it = deadline_.find(id);
    if (it == deadline_.end())
        return;
    timers_.erase({it->second, id});
    deadline_.erase(it);
    arm();
}

void Loop::arm() {
    itimerspec its{};
    if (!timers_.empty()) {
        int64_t at = timers_.begin()->first.first;
        its.it_value.tv_sec = at / 1000;
        its.it_value.tv_nsec = (at % 1000) * 1000000;
        if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0)
            its.it_value.tv_nsec = 1;
    }
    (void)timerfd_settime(timerfd_.get(), TFD_TIMER_ABSTIME, &its, nullptr);
}

void Loop::fire() {
    uint64_t n = 0;
    (void)!::read(timerfd_.get(), &n, sizeof n);
    int64_t now = now_ms();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        deadline_.erase(node.key().second);
        node.mapped()();
    }
    arm();
}

void Loop::run() {
    running_ = true;
    epoll_event evs[32];
    while (running_) {
        int n = epoll_wait(epoll_.get(), evs, 32, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log("epoll_wait: %s", strerror(errno));
            return;
        }
        for (int i = 0; i < n && running_; ++i) {
            // epoll_event is packed on x86-64: copy, do not bind references.
            uint64_t token = evs[i].data.u64;
            uint32_t events = evs[i].events;
            auto it = handlers_.find(token);
            if (it == handlers_.end())
                continue;  // removed by an earlier handler of this round
            std::shared_ptr<Handler> h = it->second;
            (*h)(events);
        }
    }
}

// ---- processes ----

namespace {

int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

// vfork: the child borrows the daemon's memory until it execs, so a start
// costs no copy of the page tables and the daemon waits only until the
// exec has replaced the child's memory, as posix_spawn does; it never waits
// for a program to get going. (clone3 with CLONE_INTO_CGROUP, which
// started the child in its group, cost milliseconds per start under the
// kernel's cgroup locks: a burst of restarts queued behind them.) The
// child joins its group by cgroup.procs before it execs, so every
// descendant is born in it. Until then it makes system calls only and
// reports a failure through memory it shares with the daemon.
int spawn(const std::vector<std::string> &argv, bool new_session,
          const std::string &cgroup_dir, int out_fd, pid_t *pid, Fd *pidfd, int exec_fd) {
    Fd procs;
    if (!cgroup_dir.empty()) {
        procs = Fd(::open((cgroup_dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        if (!procs)
            return TQDS_EEXEC;
    }
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // The kernel runs a script given by descriptor through /dev/fd/N, which
    // must stay open for the interpreter; a binary needs no such leak.
    bool keep_exec_fd = false;
    if (exec_fd >= 0) {
        char magic[2] = {};
        keep_exec_fd = ::pread(exec_fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    }
    struct Child {
        int procs, devnull, out, exec, keep_exec;
        bool new_session;
        char **args;
        volatile int err;
    } c{procs.get(), devnull.get(), out_fd, exec_fd, keep_exec_fd, new_session, args.data(), 0};
    Child *shared = &c;

    pid_t child = vfork();
    if (child < 0)
        return TQDS_EEXEC;
    if (child == 0) {
        if (shared->procs >= 0 && ::write(shared->procs, "0", 1) != 1)
            goto fail;
        if (shared->new_session ? setsid() < 0 : setpgid(0, 0) < 0)
            goto fail;
        {
            // Dispositions first: a signal pending on the daemon's mask is
            // delivered the moment it is unblocked.
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
                (void)sigaction(sig, &dfl, nullptr);
            sigset_t all;
            sigemptyset(&all);
            sigprocmask(SIG_SETMASK, &all, nullptr);
        }
        if (shared->devnull >= 0)
            (void)dup2(shared->devnull, STDIN_FILENO);
        if (shared->out >= 0) {
            (void)dup2(shared->out, STDOUT_FILENO);
            (void)dup2(shared->out, STDERR_FILENO);
        }
        if (shared->exec >= 0) {
            if (shared->keep_exec && fcntl(shared->exec, F_SETFD, 0) < 0)
                goto fail;
            fexecve(shared->exec, shared->args, environ);
        } else {
            execv(shared->args[0], shared->args);
        }
    fail:
        shared->err = errno ? errno : EINVAL;
        _exit(127);
    }
    if (c.err != 0) {
        (void)waitpid(child, nullptr, 0);
        return TQDS_EEXEC;
    }
    *pid = child;
    *pidfd = Fd(pidfd_open(child));
    return 0;
}

long long proc_start_time(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    // After the command come the fields from 3 (state) on; 22 is starttime.
    for (int i = 3; i <= 22 && in >> field; ++i)
        if (i == 22)
            return std::atoll(field.c_str());
    return 0;
}

pid_t proc_session(pid_t pid) {
    pid_t sid = getsid(pid);
    return sid;
}

// ---- names ----

std::string tag_name(const proto::Tag &t) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : t.resource) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    out += '.';
    out += std::to_string(t.kind);
    out += '.';
    out += std::to_string(t.instance);
    return out;
}

std::string sh_quote(std::string_view s) {
    bool safe = !s.empty();
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || (c != 0 && std::strchr("_-./=:,+@%", c))))
            safe = false;
    if (safe)
        return std::string(s);
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

}  // namespace tqc::daemon

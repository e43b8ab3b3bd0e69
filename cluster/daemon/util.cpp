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

#include "daemon.h"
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

// clone3 with CLONE_INTO_CGROUP starts the child inside its group. Moving
// a process by writing cgroup.procs instead takes the kernel's threadgroup
// lock for writing, which waits for an RCU grace period: tens of
// milliseconds per start.
struct CloneArgs {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
};
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;
constexpr uint64_t kClonePidfd = 0x00001000ULL;

pid_t clone_into(int cgroup_fd, int *pidfd) {
    CloneArgs a{};
    a.flags = kClonePidfd | kCloneIntoCgroup;
    a.pidfd = reinterpret_cast<uint64_t>(pidfd);
    a.exit_signal = SIGCHLD;
    a.cgroup = static_cast<uint64_t>(cgroup_fd);
    return static_cast<pid_t>(syscall(SYS_clone3, &a, sizeof a));
}

[[noreturn]] void child_fail(int pipe_fd, int err) {
    (void)!::write(pipe_fd, &err, sizeof err);
    _exit(127);
}

}  // namespace

int spawn(const std::vector<std::string> &argv, bool new_session,
          const std::string &cgroup_dir, int out_fd, pid_t *pid, Fd *pidfd, int exec_fd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return TQDS_EEXEC;
    Fd rd(p[0]), wr(p[1]);
    Fd procs, group;
    if (!cgroup_dir.empty()) {
        group = Fd(::open(cgroup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!group)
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

    int child_pidfd = -1;
    pid_t child = -1;
    if (group) {
        child = clone_into(group.get(), &child_pidfd);
        if (child < 0) {
            // An older kernel: join the group by cgroup.procs in the child.
            procs = Fd(::openat(group.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
            if (!procs)
                return TQDS_EEXEC;
        }
    }
    if (child < 0)
        child = fork();
    if (child < 0)
        return TQDS_EEXEC;
    if (child == 0) {
        // Joining the group before exec means every descendant is born in
        // it: nothing can escape between fork and the write.
        if (procs && ::write(procs.get(), "0", 1) != 1)
            child_fail(wr.get(), errno);
        if (new_session ? setsid() < 0 : setpgid(0, 0) < 0)
            child_fail(wr.get(), errno);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
            signal(s, SIG_DFL);
        if (devnull.get() >= 0)
            dup2(devnull.get(), STDIN_FILENO);
        if (out_fd >= 0) {
            dup2(out_fd, STDOUT_FILENO);
            dup2(out_fd, STDERR_FILENO);
        }
        if (exec_fd >= 0) {
            if (keep_exec_fd && fcntl(exec_fd, F_SETFD, 0) < 0)
                child_fail(wr.get(), errno);
            fexecve(exec_fd, args.data(), environ);
        } else {
            execv(args[0], args.data());
        }
        child_fail(wr.get(), errno);
    }
    wr.reset();
    int err = 0;
    ssize_t n;
    do {
        n = ::read(rd.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    Fd own_pidfd(child_pidfd);
    if (n == static_cast<ssize_t>(sizeof err)) {
        (void)waitpid(child, nullptr, 0);
        return TQDS_EEXEC;
    }
    *pid = child;
    *pidfd = own_pidfd ? std::move(own_pidfd) : Fd(pidfd_open(child));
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

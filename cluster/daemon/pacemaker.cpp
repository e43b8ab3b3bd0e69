// SPDX-License-Identifier: GPL-2.0-or-later
// Reporting a faulted resource to Pacemaker: `crm_resource --fail` for the
// resource on this node, run in the background with a time limit so that
// the event loop never waits for it. It is sent only when Pacemaker's own
// monitor has not already seen the failure: one failure per event.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "daemon.h"
#include "logfile.h"

namespace tqc::daemon {

namespace {

// Reports a faulted resource by running `crm_resource --fail` as a child and turning its end into
// one log line. escalate spawns the child and files its pipe, loop token and timer under the pid
// in escalations_. While it runs, the loop callbacks collect output or, at the time limit, kill
// it; child_exited then takes the entry out, drains the pipe and logs the result. The callbacks
// hold the pid and look the entry up again, so one that runs late finds nothing and returns.
constexpr int kLimitMs = 30 * 1000;
// Tested before a chunk is appended, so the kept text can pass it by up to one buffer: at 4095
// bytes another 1024 still go in. Reading goes on beyond it, so that the child does not block on a
// full pipe.
constexpr size_t kOutputKept = 4096;

// The first executable PATH names for prog, or empty.
std::string find_program(const std::string &prog) {
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t b = 0;
    while (b <= dirs.size()) {
        size_t e = dirs.find(':', b);
        if (e == std::string::npos)
            e = dirs.size();
        std::string dir = dirs.substr(b, e - b);
        // Empty and relative entries are passed over, so the result does not depend on the
        // daemon's working directory.
        if (!dir.empty() && dir[0] == '/') {
            std::string p = dir + "/" + prog;
            struct stat st{};
            if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0)
                return p;
        }
        b = e + 1;
    }
    return {};
}

// The output's first line, for the log.
std::string first_line(const std::string &s) {
    std::string line = s.substr(0, s.find('\n'));
    return line.empty() ? "no output" : line;
}

}  // namespace

void Daemon::escalate(const std::string &resource) {
    // Pacemaker's monitor already failed on this event (the agent's state
    // query answered failed since it last answered running): a report
    // would count the same failure twice.
    if (auto l = life_.find(resource); l != life_.end() && l->second.failure_shown_at != 0) {
        say(LOG_NOTICE, resource,
            "not reported to Pacemaker: its monitor saw the failure " +
                std::to_string(std::max<int64_t>(0, tqc::now_ms() - l->second.failure_shown_at)) + " ms ago");
        return;
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        say(LOG_ERR, resource, "cannot report to Pacemaker: no host name");
        return;
    }
    std::string prog = find_program("crm_resource");
    if (prog.empty()) {
        say(LOG_ERR, resource, "cannot report to Pacemaker: crm_resource not found");
        return;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        say(LOG_ERR, resource, "cannot report to Pacemaker: no pipe");
        return;
    }
    Fd rd(p[0]), wr(p[1]);
    pid_t pid = 0;
    Fd pidfd;
    int rc = spawn({prog, "--fail", "--resource", resource, "--node", host}, false, "", wr.get(), &pid, &pidfd);
    wr.reset();
    if (rc != 0) {
        say(LOG_ERR, resource, "cannot report to Pacemaker: crm_resource could not be executed");
        return;
    }
    log("reporting %s to Pacemaker, pid %d", resource.c_str(), static_cast<int>(pid));
    (void)fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    Escalation &e = escalations_[pid];
    e.resource = resource;
    e.out = std::move(rd);
    e.out_token = loop_.add(e.out.get(), EPOLLIN, [this, pid](uint32_t) {
        auto it = escalations_.find(pid);
        if (it == escalations_.end() || !it->second.out)
            return;
        Escalation &x = it->second;
        char buf[1024];
        ssize_t n;
        while ((n = ::read(x.out.get(), buf, sizeof buf)) > 0)
            if (x.output.size() < kOutputKept)
                x.output.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            loop_.remove(x.out_token, x.out.get());
            x.out_token = 0;
            x.out.reset();
        }
    });
    e.timer = loop_.after(kLimitMs, [this, pid] {
        auto it = escalations_.find(pid);
        if (it == escalations_.end())
            return;
        it->second.timed_out = true;
        it->second.timer = 0;
        (void)kill(-pid, SIGKILL);
    });
}

void Daemon::child_exited(pid_t pid, int status) {
    if (pub_.exited(pid, status))
        return;
    auto it = escalations_.find(pid);
    if (it == escalations_.end())
        return;
    Escalation e = std::move(it->second);
    escalations_.erase(it);
    if (e.out_token) {
        char buf[1024];
        ssize_t n;
        while ((n = ::read(e.out.get(), buf, sizeof buf)) > 0)
            if (e.output.size() < kOutputKept)
                e.output.append(buf, static_cast<size_t>(n));
        loop_.remove(e.out_token, e.out.get());
    }
    loop_.cancel(e.timer);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (e.timed_out)
        say(LOG_ERR, e.resource, "crm_resource --fail timed out after 30 s and was killed");
    else if (code == 0)
        say(LOG_NOTICE, e.resource, "reported to Pacemaker (crm_resource --fail)");
    else
        say(LOG_ERR, e.resource,
               "crm_resource --fail exited with status " + std::to_string(code) + ": " + first_line(e.output));
}

}  // namespace tqc::daemon

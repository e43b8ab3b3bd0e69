// SPDX-License-Identifier: GPL-2.0-or-later
#include "alerts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base.h"
#include "registry.h"
#include "trust.h"

namespace tqc::daemon {

namespace {

// A state event reads "state of web: offline -> online"; any other kind gives just "recovery of
// web". The text goes into log lines and is kept in each run, so that the outcome can name its
// event later.
std::string describe(const AlertEvent &e)
{
    if (e.kind == "state")
        return "state of " + e.resource + ": " + e.old_state + " -> " + e.new_state;
    return e.kind + " of " + e.resource;
}

// Empty when path (followed through symbolic links) is a regular file this
// process may execute, else why it is not run.
std::string not_a_program(const std::string &path)
{
    // stat() follows links, so a link to an executable file counts as a program. When the target
    // is missing, lstat() looks at the link itself to tell a dangling link from other failures.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        struct stat link{};
        if (errno == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return "a symbolic link to nothing";
        return std::string("cannot examine it: ") + strerror(errno);
    }
    if (S_ISDIR(st.st_mode))
        return "a directory, not a program";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (access(path.c_str(), X_OK) != 0) {
        // Masking with 07777 leaves at most four octal digits, such as 0644, so eight bytes hold
        // the text and its end.
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("not executable (mode ") + mode + ")";
    }
    return {};
}

std::string host_name()
{
    // The array starts zeroed and gethostname() is given one byte less, so the name is terminated
    // even when it is cut short. On failure the variable is passed to the program empty.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {};
    return host;
}

}  // namespace

// The loop is kept by reference and the timers set on it capture this object, so the loop must
// outlive it, and it must outlive its pending timers.
Alerts::Alerts(Loop &loop, std::string root, std::string dir, int timeout_ms, Logger log)
    : loop_(loop), root_(std::move(root)), dir_(std::move(dir)), timeout_ms_(timeout_ms), log_(std::move(log))
{
}

// The directory is read afresh on every call, so programs added, removed or repaired count from
// the next event without a restart. The call also updates what was last logged, so it is more than
// a query.
std::vector<std::string> Alerts::programs()
{
    std::vector<std::string> out;
    if (dir_.empty())
        return out;
    DIR *d = opendir(dir_.c_str());
    if (!d) {
        // No directory is one way of having no alerts, and says nothing;
        // one that cannot be read is said once, until it can be again.
        if (errno != ENOENT && !dir_unreadable_logged_)
            log_(LOG_WARNING, "", "alerts directory " + dir_ + ": " + strerror(errno));
        dir_unreadable_logged_ = errno != ENOENT;
        return out;
    }
    dir_unreadable_logged_ = false;
    std::map<std::string, std::string> skipped;
    while (dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        // The leading-dot test also drops the entries "." and "..".
        if (name.empty() || name[0] == '.' || name.back() == '~')
            continue;
        std::string path = dir_ + "/" + name;
        std::string why = not_a_program(path);
        if (why.empty())
            out.push_back(std::move(path));
        else
            skipped[path] = std::move(why);
    }
    closedir(d);
    // What is no program is said once, and again only when it changes: a
    // README beside the programs is no reason to log on every event.
    for (const auto &[path, why] : skipped)
        if (auto it = skipped_.find(path); it == skipped_.end() || it->second != why)
            log_(LOG_WARNING, "", "alert " + path + " skipped: " + why);
    // Replacing the whole map forgets entries that are gone or have become programs; should one go
    // wrong again later, it is logged again.
    skipped_ = std::move(skipped);
    // readdir() gives no useful order. All paths share the directory prefix, so sorting them sorts
    // by name.
    std::sort(out.begin(), out.end());
    // A program someone else could change is refused on every event: each
    // is a run that did not happen.
    std::erase_if(out, [&](const std::string &p) {
        std::string why = untrusted_path(p, geteuid());
        if (!why.empty())
            log_(LOG_ERR, "", "alert " + p + " refused: " + why);
        return !why.empty();
    });
    return out;
}

// With 8 runs going and 256 waiting, a further program is dropped for this event only. The limits
// are tested per program, so one event may have some programs started, some queued and some
// dropped.
void Alerts::fire(const AlertEvent &e)
{
    for (const auto &p : programs()) {
        if (runs_.size() < kMaxRunning) {
            launch(p, e);
        } else if (queue_.size() < kMaxQueued) {
            // The queue holds its own copy of the event, since the caller's may be gone by the
            // time a slot frees up.
            queue_.push_back({p, e});
        } else {
            log_(LOG_WARNING, e.resource, "alert " + p + " (" + describe(e) + ") dropped: " +
                                              std::to_string(kMaxQueued) + " alerts already wait");
        }
    }
}

void Alerts::launch(const std::string &program, const AlertEvent &e)
{
    // This list is the child's whole environment; nothing of the daemon's own is inherited.
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "TQCLUSTER_ROOT=" + root_,
        "TQCLUSTER_ALERT_KIND=" + e.kind,
        "TQCLUSTER_ALERT_RESOURCE=" + e.resource,
        "TQCLUSTER_ALERT_TYPE=" + e.type,
        "TQCLUSTER_ALERT_GROUP=" + e.group,
        "TQCLUSTER_ALERT_OLD_STATE=" + e.old_state,
        "TQCLUSTER_ALERT_NEW_STATE=" + e.new_state,
        "TQCLUSTER_ALERT_REASON=" + e.reason,
        "TQCLUSTER_ALERT_TIME=" + format_time_ms(e.at),
        "TQCLUSTER_ALERT_TIME_MS=" + std::to_string(e.at),
        "TQCLUSTER_ALERT_NODE=" + host_name(),
    };
    // These pointers refer into the strings of env, which must not change or go out of scope
    // before the spawn.
    std::vector<char *> envp;
    for (auto &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char *argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // A spawned program would otherwise inherit the daemon's blocked and ignored signals, and
    // might then not react to the SIGTERM sent when the daemon stops.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Process group 0 means a new group whose id is the child's pid, which is what lets kill(-pid)
    // reach the program and its children.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // glibc's posix_spawn reports a failed exec as its result.
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // A failed start leaves no entry in runs_, so it takes up no slot and no timer.
    if (rc != 0) {
        log_(LOG_ERR, e.resource, "alert " + program + " (" + describe(e) + ") could not be run: " + strerror(rc));
        return;
    }
    Run &r = runs_[pid];
    r.program = program;
    r.resource = e.resource;
    r.what = describe(e);
    r.started = now_ms();
    // The timer captures the pid, not the entry, which may have been erased by the time it fires.
    // It only marks and kills: the entry keeps its slot until exited() is told of the death.
    r.timer = loop_.after(timeout_ms_, [this, pid] {
        auto it = runs_.find(pid);
        if (it == runs_.end())
            return;
        it->second.timed_out = true;
        it->second.timer = 0;
        (void)kill(-pid, SIGKILL);
    });
}

// Only pids recorded by launch() are claimed; for others nothing changes and the caller gets
// false.
bool Alerts::exited(pid_t pid, int status)
{
    auto it = runs_.find(pid);
    if (it == runs_.end())
        return false;
    // The run is moved out and erased first, so that its slot is free when start_queued() counts
    // the runs below.
    Run r = std::move(it->second);
    runs_.erase(it);
    loop_.cancel(r.timer);
    int64_t ms = now_ms() - r.started;
    // A death by signal is shown the way a shell does: SIGKILL, signal 9, becomes 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string text = "alert " + r.program + " (" + r.what + ")";
    if (r.timed_out)
        log_(LOG_ERR, r.resource, text + " killed after " + std::to_string(timeout_ms_ / 1000) + " s");
    else
        log_(code == 0 ? LOG_INFO : LOG_WARNING, r.resource,
             text + ": exit " + std::to_string(code) + " after " + std::to_string(ms) + " ms");
    start_queued();
    return true;
}

void Alerts::end_all(int grace_ms)
{
    if (!queue_.empty())
        log_(LOG_WARNING, "", std::to_string(queue_.size()) + " queued alert" + (queue_.size() == 1 ? "" : "s") +
                                  " not run: the daemon stops");
    // With the queue empty, a freed slot can start nothing new during the stop.
    queue_.clear();
    if (runs_.empty())
        return;
    // Each run is a process group of its own: the program and whatever it
    // started go together.
    for (auto &[pid, r] : runs_)
        (void)kill(-pid, SIGTERM);
    const int64_t deadline = now_ms() + grace_ms;
    bool killed = false;
    while (!runs_.empty()) {
        for (auto it = runs_.begin(); it != runs_.end();) {
            int status = 0;
            // The children are reaped here directly, because this loop blocks and no events are
            // handled meanwhile. WNOHANG lets one pass look at every run without waiting on any.
            pid_t got = waitpid(it->first, &status, WNOHANG);
            // Zero means still running. Any other result, an error included, drops the entry, so a
            // child that can no longer be waited for does not hold up the loop.
            if (got == 0) {
                ++it;
                continue;
            }
            log_(LOG_WARNING, it->second.resource,
                 "alert " + it->second.program + " (" + it->second.what + ") ended with the daemon after " +
                     std::to_string(now_ms() - it->second.started) + " ms");
            loop_.cancel(it->second.timer);
            it = runs_.erase(it);
        }
        if (runs_.empty())
            break;
        // The flag has SIGKILL sent once, to the groups of the runs still listed; later passes
        // only reap.
        if (!killed && now_ms() >= deadline) {
            for (auto &[pid, r] : runs_)
                (void)kill(-pid, SIGKILL);
            killed = true;
        }
        // Bounded: past the deadline every run was sent SIGKILL, which no
        // process outlives.
        usleep(10 * 1000);
    }
}

void Alerts::start_queued()
{
    // A launch that fails adds no run, so the loop goes straight on to the next waiting alert,
    // oldest first, until the slots are full or the queue is empty.
    while (runs_.size() < kMaxRunning && !queue_.empty()) {
        Pending p = std::move(queue_.front());
        queue_.pop_front();
        launch(p.program, p.event);
    }
}

}  // namespace tqc::daemon

// SPDX-License-Identifier: GPL-2.0-or-later
// The process monitor: tags, their trees, restarts, stops and state files.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <sstream>

#include "journal.h"
#include "process_monitor.h"
#include "tag_file.h"
#include "tqds.h"
#include "trust.h"

namespace tqc::daemon {

namespace {

// Supervises process trees by tag: starts, stops and restarts them, and takes them over after a
// daemon restart. Requests create or look up a TagState in tags_; launch spawns the command and
// watch hooks its group or pidfd into the loop. Those events lead to check_tree, which hands a
// dead tree to finish_stops when a stop or requested restart waits for it, else to tree_gone,
// which restarts or fails the tag. save keeps a file per tag from which adopt rebuilds tags_.
// Without cgroups, a tree is followed through its session and pidfds.
bool fd_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a probe that never blocks. A pidfd turns readable when its
    // process terminates, so for pidfds a true result means the process is dead.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

// The command's first word without its directory, for log lines and listings: "/opt/x/bin/broker
// -c f" gives "broker". A shell operator or quote ends the word as a blank does; a blank command
// gives an empty name.
std::string program_of(std::string_view command) {
    size_t b = command.find_first_not_of(" \t\n");
    if (b == std::string_view::npos)
        return {};
    size_t e = command.find_first_of(" \t\n;|&<>()'\"", b);
    std::string_view word = command.substr(b, e == std::string_view::npos ? e : e - b);
    size_t slash = word.rfind('/');
    return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// The fallback stands in for a missing or empty value; text that is no number comes out of atoi as
// 0 instead.
int to_int(const std::map<std::string, std::string> &kv, const char *k, int fallback) {
    auto it = kv.find(k);
    if (it == kv.end() || it->second.empty())
        return fallback;
    return std::atoi(it->second.c_str());
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Members of sid from the current reading, or from a fresh one for a
// session that reading was not asked about (a tree started since).
std::vector<pid_t> members_of(const Sessions *now, pid_t sid) {
    return now && now->has(sid) ? now->of(sid) : session_members(sid);
}

// Reads the sessions once for a scope unless a reading is current already.
class SessionScope {
public:
    // slot_ refers to the caller's pointer, not a copy. The outermost scope fills it; a scope
    // nested inside finds it set and shares that reading.
    SessionScope(const Sessions *&slot, const std::vector<pid_t> &sids) : slot_(slot) {
        if (!slot_) {
            own_ = std::make_unique<Sessions>(sids);
            slot_ = own_.get();
        }
    }
    ~SessionScope() {
        // The scope that took the reading clears the pointer, and does so before own_ is freed, so
        // that no one is left with a dangling reading.
        if (own_)
            slot_ = nullptr;
    }
    SessionScope(const SessionScope &) = delete;
    SessionScope &operator=(const SessionScope &) = delete;

private:
    const Sessions *&slot_;
    std::unique_ptr<Sessions> own_;
};

// <resource>.<method>.<run> (method.cpp), where a tag's group has a kind
// number in the middle.
bool method_group_name(std::string_view f) {
    size_t a = f.find('.'), b = a == std::string_view::npos ? a : f.find('.', a + 1);
    if (b == std::string_view::npos || b == a + 1)
        return false;
    std::string_view mid = f.substr(a + 1, b - a - 1);
    // "web.start.7" has the middle part "start" and is a method's group; "web.0.0" has digits
    // alone there and is a tag's. The test for '-' keeps a negative kind such as "web.-1.0" out,
    // since the minus sign would otherwise count as a letter.
    return std::any_of(mid.begin(), mid.end(), [](char c) { return c < '0' || c > '9'; }) && mid[0] != '-';
}

}  // namespace

ProcessMonitor::ProcessMonitor(Loop &loop, const Cgroups &cg, const std::string &root, Hooks hooks)
    : loop_(loop), cg_(cg), root_(root), state_dir_(root + "/run/pmf"), hooks_(std::move(hooks)) {}

// ---- requests ----

void ProcessMonitor::start(uint64_t conn, proto::Reader &r) {
    proto::PmfStartReq q;
    if (!decode(r, q))
        return hooks_.send(conn, proto::reply(TQDS_EPROTO));
    if ((q.tag.kind != TQDS_PMF_SVC && q.tag.kind != TQDS_PMF_FM) || q.tag.instance < 0 ||
        q.command.empty() || q.depth < -1)
        return hooks_.send(conn, proto::reply(TQDS_EINVAL));
    std::string name = tag_name(q.tag);
    if (auto it = tags_.find(name); it != tags_.end()) {
        TagState &old = *it->second;
        if (tree_alive(old) || !old.stops.empty() || old.restart_pending)
            return hooks_.send(conn, proto::reply(TQDS_EEXIST));
        drop(name);
    }
    auto t = std::make_unique<TagState>();
    t->tag = q.tag;
    t->name = name;
    t->group = q.group;
    t->type = q.type;
    t->method_dir = q.method_dir;
    t->depth = q.depth > 0 ? -1 : q.depth;  // any depth beyond 0 is the whole tree
    t->retry_count = q.retry_count;
    t->retry_interval = q.retry_interval;
    if (q.tag.kind == TQDS_PMF_SVC && q.tag.instance == 0) {
        // A recovery stopped the tree and starts it again: its restarts
        // still count.
        if (auto carried = svc_restarts_.extract(q.tag.resource))
            t->restarts = std::move(carried.mapped());
        hooks_.service_starting(q.tag.resource);
    }
    if (q.tag.kind == TQDS_PMF_FM) {
        // The fault monitor is named by its bare program name; it lives in
        // the type's method directory and gets the standard arguments.
        if (q.command.find_first_of("/ \t\n") != std::string::npos || q.method_dir.empty())
            return hooks_.send(conn, proto::reply(TQDS_EINVAL));
        std::string path = q.method_dir + "/" + q.command;
        struct stat st{};
        if (::stat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) < 0)
            return hooks_.send(conn, proto::reply(TQDS_EEXEC));
        if (std::string why = untrusted_path(path, geteuid()); !why.empty()) {
            log("tag %s: refusing to run %s: %s", name.c_str(), q.command.c_str(), why.c_str());
            return hooks_.send(conn, proto::reply(TQDS_EPERM));
        }
        t->command = "exec " + sh_quote(path) + " -R " + sh_quote(q.tag.resource) + " -G " +
                     sh_quote(q.group) + " -T " + sh_quote(q.type);
        t->program = q.command;
    } else {
        t->command = q.command;
        t->program = program_of(q.command);
    }
    if (!cg_.base.empty()) {
        t->cgroup = cg_.base + "/" + name;
        if (::mkdir(t->cgroup.c_str(), 0755) < 0 && errno != EEXIST) {
            log("cannot create the group of %s: %s", name.c_str(), strerror(errno));
            t->cgroup.clear();
        } else if (cgroup_populated(t->cgroup) == 1) {
            // Processes nobody supervises hold the group: do not mix in.
            return hooks_.send(conn, proto::reply(TQDS_EEXIST));
        }
    }
    int rc = launch(*t);
    if (rc != 0) {
        if (!t->cgroup.empty())
            (void)::rmdir(t->cgroup.c_str());
        log("tag %s: %s could not be executed", name.c_str(), t->program.c_str());
        return hooks_.send(conn, proto::reply(rc));
    }
    log("tag %s: started %s, pid %d", name.c_str(), t->program.c_str(), static_cast<int>(t->pid));
    save(*t);
    keep_tag(name, std::move(t));
    hooks_.send(conn, proto::reply(0));
}

void ProcessMonitor::stop(uint64_t conn, proto::Reader &r) {
    proto::Tag tag;
    bool ok = get_tag(r, tag);
    int sig = r.i32(), timeout = r.i32();
    if (!ok || !r.done())
        return hooks_.send(conn, proto::reply(TQDS_EPROTO));
    if (sig <= 0 || sig >= NSIG || timeout < 0)
        return hooks_.send(conn, proto::reply(TQDS_EINVAL));
    std::string name = tag_name(tag);
    auto it = tags_.find(name);
    if (it == tags_.end())
        return hooks_.send(conn, proto::reply(0));  // nothing of the tag runs
    TagState &t = *it->second;
    t.monitored = false;
    save(t);
    if (!tree_alive(t)) {
        hooks_.send(conn, proto::reply(0));
        if (t.stops.empty() && !t.restart_pending)
            drop(name);
        return;
    }
    Waiter w{conn, 0};
    // The largest int means no practical limit.
    if (timeout != INT_MAX) {
        w.timer = loop_.after(static_cast<int64_t>(timeout) * 1000, [this, name, conn] {
            auto i = tags_.find(name);
            if (i == tags_.end())
                return;
            auto &v = i->second->stops;
            auto wi = std::find_if(v.begin(), v.end(), [conn](const Waiter &x) { return x.conn == conn; });
            if (wi == v.end())
                return;
            v.erase(wi);
            log("tag %s: stop timed out", name.c_str());
            hooks_.send(conn, proto::reply(TQDS_ETIMEDOUT));
        });
    }
    t.stops.push_back(w);
    signal_tag(t, sig);
    check_tree(name);
}

void ProcessMonitor::stop_monitoring(uint64_t conn, proto::Reader &r) {
    proto::Tag tag;
    if (!get_tag(r, tag) || !r.done())
        return hooks_.send(conn, proto::reply(TQDS_EPROTO));
    auto it = tags_.find(tag_name(tag));
    if (it == tags_.end())
        return hooks_.send(conn, proto::reply(0));  // nothing of the tag runs: nothing to release
    it->second->monitored = false;
    save(*it->second);
    hooks_.send(conn, proto::reply(0));
}

void ProcessMonitor::status(uint64_t conn, proto::Reader &r) {
    proto::Tag tag;
    if (!get_tag(r, tag) || !r.done())
        return hooks_.send(conn, proto::reply(TQDS_EPROTO));
    auto it = tags_.find(tag_name(tag));
    if (it == tags_.end())
        return hooks_.send(conn, proto::reply(TQDS_ENOTAG, proto::kStatusUnwatched));
    const TagState &t = *it->second;
    int status = t.failed ? proto::kStatusFailed
                 : (t.monitored && t.alive) || t.restart_pending ? proto::kStatusRunning
                                                                 : proto::kStatusUnwatched;
    hooks_.send(conn, proto::reply(0, status));
}

void ProcessMonitor::restart_fm(uint64_t conn, proto::Reader &r) {
    proto::Tag tag;
    bool ok = get_tag(r, tag);
    int count = r.i32(), interval = r.i32();
    if (!ok || !r.done())
        return hooks_.send(conn, proto::reply(TQDS_EPROTO));
    if (tag.kind != TQDS_PMF_FM)
        return hooks_.send(conn, proto::reply(TQDS_EINVAL));
    std::string name = tag_name(tag);
    auto it = tags_.find(name);
    if (it == tags_.end())
        return hooks_.send(conn, proto::reply(TQDS_ENOTAG));
    TagState &t = *it->second;
    if (t.restart_pending || !t.stops.empty())
        return hooks_.send(conn, proto::reply(TQDS_EEXIST));
    t.retry_count = count;
    t.retry_interval = interval;
    t.monitored = false;
    t.restart_pending = true;
    t.restart_conn = conn;
    // cgroup.kill or SIGKILL ends the tree promptly; the limit only guards
    // against a process stuck in the kernel.
    t.restart_timer = loop_.after(60 * 1000, [this, name] {
        auto i = tags_.find(name);
        if (i == tags_.end() || !i->second->restart_pending)
            return;
        i->second->restart_pending = false;
        i->second->restart_timer = 0;
        hooks_.send(i->second->restart_conn, proto::reply(TQDS_ETIMEDOUT));
    });
    signal_tag(t, SIGKILL);
    check_tree(name);
}

void ProcessMonitor::svc_wait(uint64_t conn, proto::Reader &r) {
    std::string resource = r.str();
    int seconds = r.i32();
    if (!r.done() || resource.empty())
        return hooks_.send(conn, proto::reply(TQDS_EPROTO));
    auto failed = [this, resource] {
        auto it = tags_.find(tag_name({resource, 0, 0}));
        return it != tags_.end() && it->second->failed;
    };
    if (failed())
        return hooks_.send(conn, proto::reply(TQDS_EFAILED));
    hooks_.waited(resource);
    auto w = svc_waits_.emplace(resource, Waiter{conn, 0});
    w->second.timer = loop_.after(static_cast<int64_t>(std::max(seconds, 0)) * 1000,
                                  [this, resource, conn, failed] {
        auto range = svc_waits_.equal_range(resource);
        for (auto i = range.first; i != range.second; ++i) {
            if (i->second.conn == conn) {
                svc_waits_.erase(i);
                break;
            }
        }
        hooks_.send(conn, proto::reply(failed() ? TQDS_EFAILED : 0));
    });
}

void ProcessMonitor::list(uint64_t conn, const std::string &resource) {
    std::vector<proto::TagInfo> infos = tag_infos(resource);
    proto::Writer w(proto::Msg::Reply);
    w.i32(0).i32(static_cast<int32_t>(infos.size()));
    for (auto &i : infos)
        put_info(w, i);
    hooks_.send(conn, w.frame());
}

std::pair<ProcessMonitor::TagMap::iterator, ProcessMonitor::TagMap::iterator> ProcessMonitor::tags_of(const std::string &resource) {
    if (resource.empty())
        return {tags_.begin(), tags_.end()};
    std::string prefix = tag_name({resource, 0, 0});
    prefix.resize(prefix.find('.') + 1);
    auto first = tags_.lower_bound(prefix);
    auto last = first;
    while (last != tags_.end() && last->first.starts_with(prefix))
        ++last;
    return {first, last};
}

std::vector<proto::TagInfo> ProcessMonitor::tag_infos(const std::string &resource, bool shown) {
    std::vector<proto::TagInfo> infos;
    int64_t now = now_ms();
    const auto [first, last] = tags_of(resource);
    std::vector<pid_t> sids;
    for (auto it = first; it != last; ++it)
        if (!shown || it->second->shown_at < 0 || now - it->second->shown_at >= kMembersShownMs)
            sids.push_back(it->second->sid);
    std::unique_ptr<SessionScope> scope;
    if (cg_.base.empty() && !sids.empty())
        scope = std::make_unique<SessionScope>(sessions_, sids);
    for (auto it = first; it != last; ++it) {
        TagState *t = it->second.get();
        proto::TagInfo i;
        i.tag = t->tag;
        i.program = t->program;
        if (!shown) {
            i.pids = members(*t);
        } else {
            if (t->shown_at < 0 || now - t->shown_at >= kMembersShownMs) {
                t->shown_pids = members(*t);
                t->shown_at = now;
            }
            i.pids = t->shown_pids;
        }
        for (int64_t at : t->restarts)
            if (now - at <= static_cast<int64_t>(t->retry_interval) * 1000)
                ++i.restarts;
        i.failed = t->failed;
        i.monitored = t->monitored;
        i.supervised = t->supervised;
        infos.push_back(std::move(i));
    }
    // Orphans are named by their tag's cgroup, the escaped resource first.
    std::string prefix = tag_name({resource, 0, 0});
    prefix.resize(prefix.find('.'));
    for (auto &o : orphans_) {
        if (!resource.empty() && o.tag.resource.substr(0, o.tag.resource.find('.')) != prefix)
            continue;
        proto::TagInfo i = o;
        i.pids.clear();
        if (!cg_.base.empty())
            for (pid_t p : cgroup_pids(cg_.base + "/" + o.tag.resource))
                i.pids.push_back(p);
        if (!i.pids.empty())
            infos.push_back(std::move(i));
    }
    return infos;
}

// ---- trees ----

int ProcessMonitor::launch(TagState &t) {
    pid_t pid = 0;
    Fd pidfd;
    // Under the journal the tree's output is its own (journal.h): e.g.
    // "mq1.service: Killed" from the shell when its broker gets SIGKILL.
    static const bool to_journal = stderr_is_journal();
    Fd out;
    if (to_journal)
        out = journal_stream(kJournalStdout,
                             t.tag.resource + (t.tag.kind == TQDS_PMF_FM ? ".fault-monitor" : ".service") +
                                 (t.tag.instance > 0 ? "." + std::to_string(t.tag.instance) : std::string()));
    int rc = spawn({"/bin/sh", "-c", t.command}, true, t.cgroup, out ? out.get() : -1, &pid, &pidfd);
    if (rc != 0)
        return rc;
    t.pid = pid;
    t.audit_pass = 0;
    t.populated = -1;
    t.exit_status = -1;
    t.sid = pid;
    t.pid_start = proc_start_time(pid);
    t.pidfd = std::move(pidfd);
    t.alive = true;
    t.supervised = true;
    t.shown_at = -1;
    watch(t);
    return 0;
}

void ProcessMonitor::watch(TagState &t) {
    std::string name = t.name;
    if (!t.cgroup.empty() && !t.events) {
        t.events = cgroup_events_open(t.cgroup);
        if (t.events) {
            // A tree that ended before the watch would mark nothing more.
            if ((t.populated = cgroup_events_read(t.events.get())) == 0)
                loop_.after(0, [this, name] { check_tree(name); });
            t.events_token = loop_.add(t.events.get(), EPOLLPRI, [this, name](uint32_t) {
                if (auto it = tags_.find(name); it != tags_.end() && it->second->events)
                    it->second->populated = cgroup_events_read(it->second->events.get());
                check_tree(name);
            });
        } else {
            log("tag %s: cannot watch %s/cgroup.events: %s", name.c_str(), t.cgroup.c_str(), strerror(errno));
        }
    }
    // With a cgroup, a depth -1 tree is watched through cgroup.events alone.
    bool want_pidfd = t.cgroup.empty() || t.depth == 0;
    if (want_pidfd && t.pidfd && t.pidfd_token == 0)
        t.pidfd_token = loop_.add(t.pidfd.get(), EPOLLIN, [this, name](uint32_t) { check_tree(name); });
}

void ProcessMonitor::unwatch(TagState &t) {
    if (t.events_token) {
        loop_.remove(t.events_token, t.events.get());
        t.events_token = 0;
    }
    t.events.reset();
    if (t.pidfd_token) {
        loop_.remove(t.pidfd_token, t.pidfd.get());
        t.pidfd_token = 0;
    }
    t.pidfd.reset();
    t.procs.reset();
    for (auto &[p, m] : t.member_fds)
        loop_.remove(m.second, m.first.get());
    t.member_fds.clear();
}

std::vector<pid_t> ProcessMonitor::members(TagState &t) {
    if (!t.cgroup.empty()) {
        // Each status snapshot reads every tag's group: the file stays open
        // for the tag's life (its group lives as long), not one open a read.
        if (!t.procs)
            t.procs = cgroup_procs_open(t.cgroup);
        return t.procs ? cgroup_pids(t.procs.get()) : std::vector<pid_t>{};
    }
    std::vector<pid_t> pids = members_of(sessions_, t.sid);
    for (auto &[p, m] : t.member_fds)
        if (!fd_readable(m.first.get()) && std::find(pids.begin(), pids.end(), p) == pids.end())
            pids.push_back(p);
    if (t.pidfd && !fd_readable(t.pidfd.get()) && std::find(pids.begin(), pids.end(), t.pid) == pids.end())
        pids.push_back(t.pid);
    return pids;
}

bool ProcessMonitor::tree_alive(TagState &t) {
    if (t.cgroup.empty())
        return !members(t).empty();
    // Within an audit pass, the pass's first read of the tree serves the
    // rest of it; a launch in the pass makes the next ask read again.
    if (audit_pass_ != 0 && t.audit_pass == audit_pass_)
        return t.audit_populated;
    const bool populated = cgroup_populated(t.cgroup) == 1;
    if (audit_pass_ != 0) {
        t.audit_pass = audit_pass_;
        t.audit_populated = populated;
    }
    return populated;
}

void ProcessMonitor::check_tree(const std::string &name) {
    auto it = tags_.find(name);
    if (it == tags_.end())
        return;
    TagState &t = *it->second;
    t.shown_at = -1;  // an exit or a change of the group: status reads the members again
    SessionScope scope(sessions_, t.cgroup.empty() ? std::vector<pid_t>{t.sid} : std::vector<pid_t>{});
    bool main_dead = false;
    if (t.pidfd && fd_readable(t.pidfd.get())) {
        main_dead = true;
        if (t.pidfd_token)
            loop_.remove(t.pidfd_token, t.pidfd.get());
        t.pidfd_token = 0;
        t.pidfd.reset();
    } else if (!t.pidfd) {
        main_dead = true;
    }
    if (t.cgroup.empty()) {
        // Follow every member of the session with a pidfd of its own.
        for (auto i = t.member_fds.begin(); i != t.member_fds.end();) {
            if (fd_readable(i->second.first.get())) {
                loop_.remove(i->second.second, i->second.first.get());
                i = t.member_fds.erase(i);
            } else {
                ++i;
            }
        }
        for (pid_t p : members_of(sessions_, t.sid)) {
            if (p == t.pid || t.member_fds.count(p))
                continue;
            Fd fd(pidfd_open(p));
            if (!fd)
                continue;
            uint64_t tok = loop_.add(fd.get(), EPOLLIN, [this, name](uint32_t) { check_tree(name); });
            t.member_fds.emplace(p, std::make_pair(std::move(fd), tok));
        }
    }
    bool alive = tree_alive(t);
    if (!t.stops.empty() || t.restart_pending) {
        if (!alive)
            finish_stops(t);
        return;
    }
    bool died = t.depth == 0 ? main_dead : !alive;
    if (died && t.alive)
        tree_gone(t);
}

namespace {

std::string signal_text(int sig) {
    const char *name = sigabbrev_np(sig);
    return "was killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

// How the started process of a tree ended, from its wait status. That
// process is the /bin/sh -c of the command: a shell whose last command was
// killed by signal N exits with 128 + N, which is read as that signal.
std::string death_text(const TagState &t) {
    int st = t.exit_status;
    if (st >= 0 && WIFEXITED(st)) {
        const int code = WEXITSTATUS(st);
        if (code > 128 && code - 128 < NSIG && sigabbrev_np(code - 128))
            return signal_text(code - 128) + ", as its shell reports (exit status " + std::to_string(code) + ")";
        return "exited with status " + std::to_string(code);
    }
    if (st >= 0 && WIFSIGNALED(st))
        return signal_text(WTERMSIG(st));
    return "ended";
}

const char *tree_kind(const TagState &t) { return t.tag.kind == TQDS_PMF_FM ? "fault monitor" : "service"; }

}  // namespace

// The restart budget: for the service tree, the process monitor's restarts
// and the resource's recovery restarts within Retry_interval together are
// at most Retry_count; a death that finds them spent fails the tag (and so
// faults the resource). A crash loop therefore ends after Retry_count
// restarts of either kind, Retry_count + 1 starts of the broker.
void ProcessMonitor::tree_gone(TagState &t) {
    t.alive = false;
    if (!t.monitored) {
        save(t);
        return;
    }
    if (t.exit_status < 0 && t.pid > 0) {
        // The death may be seen before SIGCHLD is read: its status is
        // collected here, once.
        int st = 0;
        if (waitpid(t.pid, &st, WNOHANG) == t.pid)
            t.exit_status = st;
    }
    if (t.tag.kind == TQDS_PMF_SVC && hooks_.unmanaged(t.tag.resource)) {
        hooks_.story(t.tag.resource, "restart", "service tree ended; not restarted: the resource is unmanaged");
        save(t);
        return;
    }
    int64_t now = now_ms();
    int64_t window = static_cast<int64_t>(t.retry_interval) * 1000;
    std::erase_if(t.restarts, [&](int64_t at) { return now - at > window; });
    const bool service = t.tag.kind == TQDS_PMF_SVC && t.tag.instance == 0;
    const int recoveries = service ? hooks_.recoveries_within(t.tag.resource, t.retry_interval) : 0;
    const int used = static_cast<int>(t.restarts.size()) + recoveries;
    const std::string within = " within " + std::to_string(t.retry_interval) + " s";
    const std::string death = std::string(tree_kind(t)) + " tree (" + t.program + ", pid " +
                              std::to_string(t.pid) + ") " + death_text(t);
    const std::string spent = std::to_string(t.restarts.size()) + " process-monitor restart" +
                              (t.restarts.size() == 1 ? "" : "s") +
                              (service ? " and " + std::to_string(recoveries) + " recover" +
                                             (recoveries == 1 ? "y" : "ies")
                                       : std::string()) +
                              within + " (Retry_count " + std::to_string(t.retry_count) + ")";
    // A recovery (or fault) decided before this death was seen stops and
    // starts the broker anyway: a restart now would be a second one.
    if (service && hooks_.stop_comes(t.tag.resource)) {
        report_failure(t, LOG_WARNING,
                            death + "; not restarted: a recovery or fault of the resource, already under way, "
                                    "stops it first");
        save(t);
        return;
    }
    if (t.retry_count >= 0 && used >= t.retry_count) {
        report_failure(t, LOG_ERR, death + "; not restarted: " + spent);
        set_failed(t);
        return;
    }
    if (launch(t) != 0) {
        report_failure(t, LOG_ERR, death + "; " + t.program + " could not be executed again");
        set_failed(t);
        return;
    }
    t.restarts.push_back(now);
    report_failure(t, LOG_WARNING,
                        death + "; restarted, pid " + std::to_string(t.pid) + ": restart " +
                            std::to_string(used + 1) + " of " + std::to_string(t.retry_count) + within);
    save(t);
    hooks_.restarted(t);
}

int ProcessMonitor::restarts_within(const std::string &resource, int interval_s) {
    const std::vector<int64_t> *times = nullptr;
    if (const TagState *t = svc_tag(resource))
        times = &t->restarts;
    else if (auto c = svc_restarts_.find(resource); c != svc_restarts_.end())
        times = &c->second;
    if (!times)
        return 0;
    int64_t now = now_ms(), window = static_cast<int64_t>(interval_s) * 1000;
    return static_cast<int>(std::count_if(times->begin(), times->end(),
                                          [&](int64_t at) { return at <= now && now - at <= window; }));
}

bool ProcessMonitor::service_restarted_since(const std::string &resource, int64_t since_ms) const {
    const TagState *t = svc_tag(resource);
    return t && !t->restarts.empty() && t->restarts.back() >= since_ms;
}

void ProcessMonitor::report_failure(const TagState &t, int priority, const std::string &what) {
    log_event_in(root_, priority, t.tag.resource, t.type, t.group, what);
    hooks_.failure(t.tag.resource, what);
}

void ProcessMonitor::set_failed(TagState &t) {
    t.failed = true;
    t.alive = false;
    log("tag %s: failed, restarts exhausted", t.name.c_str());
    save(t);
    hooks_.given_up(t);
    if (t.tag.kind != TQDS_PMF_SVC || t.tag.instance != 0)
        return;
    auto range = svc_waits_.equal_range(t.tag.resource);
    std::vector<Waiter> ws;
    for (auto i = range.first; i != range.second; ++i)
        ws.push_back(i->second);
    svc_waits_.erase(range.first, range.second);
    for (auto &w : ws) {
        loop_.cancel(w.timer);
        hooks_.send(w.conn, proto::reply(TQDS_EFAILED));
    }
}

void ProcessMonitor::signal_tag(TagState &t, int sig) {
    if (!t.cgroup.empty()) {
        if (int err = cgroup_signal(t.cgroup, cg_.has_kill, sig); err != 0)
            log("tag %s: signal %d: %s", t.name.c_str(), sig, strerror(err));
        return;
    }
    // Processes fork while they are signalled: read the members again until
    // no new pid shows up. ESRCH means the process is already gone.
    const Sessions *saved = std::exchange(sessions_, nullptr);
    std::set<pid_t> done;
    bool cont = sig != SIGKILL && sig != SIGCONT && sig != SIGSTOP;
    for (int round = 0; round < 64; ++round) {
        bool fresh = false;
        for (pid_t p : members(t)) {
            if (!done.insert(p).second)
                continue;
            fresh = true;
            if (kill(p, sig) < 0 && errno != ESRCH)
                log("tag %s: signal %d to pid %d: %s", t.name.c_str(), sig, static_cast<int>(p), strerror(errno));
            if (cont)
                (void)kill(p, SIGCONT);
        }
        if (!fresh)
            break;
    }
    sessions_ = saved;
}

void ProcessMonitor::finish_stops(TagState &t) {
    std::string name = t.name;
    t.alive = false;
    std::vector<Waiter> ws;
    ws.swap(t.stops);
    for (auto &w : ws) {
        loop_.cancel(w.timer);
        hooks_.send(w.conn, proto::reply(0));
    }
    if (t.restart_pending) {
        t.restart_pending = false;
        loop_.cancel(t.restart_timer);
        t.restart_timer = 0;
        t.failed = false;
        t.restarts.clear();
        t.monitored = true;
        int rc = launch(t);
        if (rc == 0)
            log("tag %s: restarted %s on request, pid %d", name.c_str(), t.program.c_str(), static_cast<int>(t.pid));
        save(t);
        hooks_.send(t.restart_conn, proto::reply(rc));
        return;
    }
    std::string resource = t.tag.resource;
    drop(name);
    tree_stopped(resource);
}

// ---- state files ----

// The daemon's PID namespace ("pid:[inode]"): a reader trusts the saved
// pids only in the namespace they were recorded in.
static const std::string &own_pid_namespace() {
    static const std::string ns = [] {
        char buf[64] = {};
        ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }();
    return ns;
}

void ProcessMonitor::save(const TagState &t) {
    std::ostringstream o;
    o << "resource=" << tqc::tag_file_escape(t.tag.resource) << "\nkind=" << t.tag.kind
      << "\ninstance=" << t.tag.instance << "\ngroup=" << tqc::tag_file_escape(t.group)
      << "\ntype=" << tqc::tag_file_escape(t.type) << "\nmethod_dir=" << tqc::tag_file_escape(t.method_dir)
      << "\ncommand=" << tqc::tag_file_escape(t.command) << "\nprogram=" << tqc::tag_file_escape(t.program)
      << "\ndepth=" << t.depth << "\nretry_count=" << t.retry_count
      << "\nretry_interval=" << t.retry_interval << "\ncgroup=" << tqc::tag_file_escape(t.cgroup)
      << "\npid=" << t.pid << "\npid_start=" << t.pid_start << "\nsid=" << t.sid
      << "\npidns=" << tqc::tag_file_escape(own_pid_namespace())
      << "\nmonitored=" << t.monitored << "\nfailed=" << t.failed << "\nalive=" << t.alive
      << "\nrestarts=";
    for (size_t i = 0; i < t.restarts.size(); ++i)
        o << (i ? "," : "") << t.restarts[i];
    o << "\n";
    std::string path = state_dir_ + "/" + t.name, tmp = path + ".tmp";
    std::string data = o.str();
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ssize_t n = f ? ::write(f.get(), data.data(), data.size()) : -1;
    if (n != static_cast<ssize_t>(data.size()) || ::rename(tmp.c_str(), path.c_str()) < 0) {
        // A short write of a full disk sets no errno.
        const char *why = n >= 0 && n < static_cast<ssize_t>(data.size()) ? strerror(ENOSPC) : strerror(errno);
        (void)::unlink(tmp.c_str());
        // The tag is kept in memory and its file written again until it
        // lands: a restarted daemon takes over only trees it has files of.
        if (unsaved_.insert(t.name).second && unsaved_.size() == 1) {
            log("cannot write the state of %s: %s; kept and written again when it can be", t.name.c_str(), why);
            // The daemon's own log may be on the same full disk.
            syslog(LOG_DAEMON | LOG_ERR, "cannot write the process-monitor state of %s: %s", t.name.c_str(), why);
        }
        if (unsaved_timer_ == 0)
            unsaved_timer_ = loop_.after(1000, [this] { save_unsaved(); });
        return;
    }
    if (unsaved_.erase(t.name) && unsaved_.empty())
        log("the process-monitor state files are written again");
}

void ProcessMonitor::save_unsaved() {
    unsaved_timer_ = 0;
    std::vector<std::string> names(unsaved_.begin(), unsaved_.end());
    for (const auto &name : names) {
        auto it = tags_.find(name);
        if (it == tags_.end())
            unsaved_.erase(name);
        else
            save(*it->second);
    }
}

void ProcessMonitor::drop(const std::string &name) {
    auto it = tags_.find(name);
    if (it == tags_.end())
        return;
    unwatch(*it->second);
    if (const TagState &t = *it->second; t.tag.kind == TQDS_PMF_SVC && t.tag.instance == 0 && !t.restarts.empty())
        svc_restarts_[t.tag.resource] = t.restarts;
    if (!it->second->cgroup.empty())
        (void)::rmdir(it->second->cgroup.c_str());
    (void)::unlink((state_dir_ + "/" + name).c_str());
    unsaved_.erase(name);
    if (auto s = svc_tags_.find(it->second->tag.resource); s != svc_tags_.end() && s->second == it->second.get())
        svc_tags_.erase(s);
    tags_.erase(it);
}

TagState &ProcessMonitor::keep_tag(const std::string &name, std::unique_ptr<TagState> t) {
    TagState &ref = *t;
    auto &slot = tags_[name];
    if (slot)
        if (auto s = svc_tags_.find(slot->tag.resource); s != svc_tags_.end() && s->second == slot.get())
            svc_tags_.erase(s);
    slot = std::move(t);
    if (ref.tag.kind == TQDS_PMF_SVC && ref.tag.instance == 0)
        svc_tags_[ref.tag.resource] = &ref;
    return ref;
}

TagState *ProcessMonitor::svc_tag(const std::string &resource) const {
    auto it = svc_tags_.find(resource);
    return it == svc_tags_.end() ? nullptr : it->second;
}

// Moves the daemon into its own group: the delegated unit's daemon leaf
// where there is one, else the top of its subtree (which enables no
// controllers, so it may hold a process).
bool ProcessMonitor::leave_method_group() {
    std::string pid = std::to_string(getpid());
    for (const std::string &g : {cg_.base + "/../daemon", cg_.base}) {
        if (access((g + "/cgroup.procs").c_str(), W_OK) != 0)
            continue;
        Fd f(::open((g + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        if (f && ::write(f.get(), pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()))
            return true;
    }
    return false;
}

void ProcessMonitor::adopt() {
    std::set<std::string> known;
    {
        for (const auto &f : tqc::tag_file_names(state_dir_)) {
            std::map<std::string, std::string> kv = tqc::read_tag_file(state_dir_ + "/" + f);
            auto t = std::make_unique<TagState>();
            t->tag = {kv["resource"], to_int(kv, "kind", -1), to_int(kv, "instance", -1)};
            t->name = tag_name(t->tag);
            if (t->tag.resource.empty() || t->name != f || kv["command"].empty()) {
                log("state file %s is unreadable; left in place", f.c_str());
                continue;
            }
            known.insert(f);
            t->group = kv["group"];
            t->type = kv["type"];
            t->method_dir = kv["method_dir"];
            t->command = kv["command"];
            t->program = kv["program"];
            t->depth = to_int(kv, "depth", -1);
            t->retry_count = to_int(kv, "retry_count", 0);
            t->retry_interval = to_int(kv, "retry_interval", 0);
            t->cgroup = kv["cgroup"];
            t->pid = to_int(kv, "pid", 0);
            t->pid_start = std::atoll(kv["pid_start"].c_str());
            t->sid = to_int(kv, "sid", 0);
            t->monitored = to_int(kv, "monitored", 1) != 0;
            t->failed = to_int(kv, "failed", 0) != 0;
            t->alive = to_int(kv, "alive", 0) != 0;
            std::istringstream rs(kv["restarts"]);
            std::string at;
            while (std::getline(rs, at, ','))
                if (!at.empty())
                    t->restarts.push_back(std::atoll(at.c_str()));
            // The started process counts only if it is the same process: a
            // recycled pid has another start time.
            if (t->pid > 0 && proc_start_time(t->pid) == t->pid_start && t->pid_start != 0)
                t->pidfd = Fd(pidfd_open(t->pid));
            if (!t->cgroup.empty() && access(t->cgroup.c_str(), F_OK) != 0) {
                // Only an empty group can be removed (or the machine was
                // restarted): the tree is gone. A new group takes its place.
                t->cgroup.clear();
                if (!cg_.base.empty()) {
                    t->cgroup = cg_.base + "/" + t->name;
                    if (::mkdir(t->cgroup.c_str(), 0755) < 0 && errno != EEXIST)
                        t->cgroup.clear();
                }
            }
            std::string name = t->name;
            log("tag %s: taken over (%s)", name.c_str(), t->alive ? "running" : "not running");
            TagState &ref = keep_tag(name, std::move(t));
            watch(ref);
            check_tree(name);
        }
    }
    // Groups that no state file explains hold processes nobody supervises.
    if (cg_.base.empty())
        return;
    if (DIR *d = opendir(cg_.base.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string f = e->d_name;
            if (e->d_type != DT_DIR || f == "." || f == ".." || known.count(f))
                continue;
            std::string dir = cg_.base + "/" + f;
            if (cgroup_populated(dir) != 1) {
                (void)::rmdir(dir.c_str());
                continue;
            }
            if (method_group_name(f)) {
                // A method step of the last daemon: nobody waits for it. A
                // daemon that such a method started on demand is in that
                // group itself: it moves up into the subtree's own group
                // first, or the kill would end it too.
                std::vector<pid_t> in = cgroup_pids(dir);
                if (std::find(in.begin(), in.end(), getpid()) != in.end() && !leave_method_group()) {
                    log("group %s: a method left by the previous daemon, holding this daemon; left running",
                        f.c_str());
                    continue;
                }
                log("group %s: a method left by the previous daemon; killed", f.c_str());
                (void)cgroup_signal(dir, cg_.has_kill, SIGKILL);
                hooks_.release_group(dir);
                continue;
            }
            proto::TagInfo o;
            o.tag = {f, -1, -1};
            o.supervised = 0;
            log("group %s holds processes without a state file: unsupervised", f.c_str());
            orphans_.push_back(std::move(o));
        }
        closedir(d);
    }
}

// ---- what the owner asks ----

bool ProcessMonitor::tracks(const std::string &resource) {
    const auto [first, last] = tags_of(resource);
    return first != last;
}

std::vector<TreeView> ProcessMonitor::trees(const std::string &resource) {
    std::vector<TreeView> v;
    const auto [first, last] = tags_of(resource);
    for (auto it = first; it != last; ++it) {
        TagState &t = *it->second;
        TreeView w;
        w.kind = t.tag.kind;
        w.instance = t.tag.instance;
        w.pid = t.pid;
        w.alive = tree_alive(t);
        w.monitored = t.monitored;
        w.failed = t.failed;
        w.stopping = !t.stops.empty();
        w.restart_pending = t.restart_pending;
        v.push_back(w);
    }
    return v;
}

bool ProcessMonitor::service_alive(const std::string &resource) {
    TagState *t = svc_tag(resource);
    return t && tree_alive(*t);
}

bool ProcessMonitor::monitor_alive(const std::string &resource) {
    auto it = tags_.find(tag_name({resource, TQDS_PMF_FM, 0}));
    return it != tags_.end() && tree_alive(*it->second);
}

int ProcessMonitor::service_restarts(const std::string &resource, int64_t now) const {
    const TagState *t = svc_tag(resource);
    if (!t)
        return 0;
    return static_cast<int>(std::count_if(t->restarts.begin(), t->restarts.end(), [&](int64_t at) {
        return now - at <= static_cast<int64_t>(t->retry_interval) * 1000;
    }));
}

// ---- what the owner does ----

void ProcessMonitor::forget_state_files() {
    if (DIR *d = opendir(state_dir_.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string f = e->d_name;
            if (f != "." && f != "..")
                (void)::unlink((state_dir_ + "/" + f).c_str());
        }
        closedir(d);
    }
}

void ProcessMonitor::exited(pid_t pid, int status) {
    for (auto &[name, t] : tags_)
        if (t->pid == pid)
            t->exit_status = status;
}

void ProcessMonitor::after_exits() {
    // Without cgroups, a death anywhere in a session is a reason to look:
    // at every tag, from one reading of /proc.
    if (!cg_.base.empty())
        return;
    std::vector<std::string> names;
    std::vector<pid_t> sids;
    for (auto &[name, t] : tags_) {
        names.push_back(name);
        sids.push_back(t->sid);
    }
    Sessions now(sids);
    sessions_ = &now;
    for (auto &n : names)
        check_tree(n);
    sessions_ = nullptr;
}

void ProcessMonitor::begin_audit() {
    audit_pass_ = ++audit_passes_;
    // Without cgroups every tree is looked at, and each look would read
    // /proc whole: one reading of every tag's session serves the pass.
    if (cg_.base.empty() && !sessions_ && !tags_.empty()) {
        std::vector<pid_t> sids;
        for (const auto &[name, t] : tags_)
            sids.push_back(t->sid);
        audit_sessions_ = std::make_unique<Sessions>(sids);
        sessions_ = audit_sessions_.get();
    }
    // One poll of every watched descriptor for the whole pass. A tree whose
    // cgroup.events carries no change mark and whose started process has
    // not exited holds what its watch last read: nothing to read again.
    // Any other is read and checked, as its event would be.
    struct Polled {
        TagState *t;
        int events = -1, pidfd = -1;  // their places in fds
    };
    std::vector<Polled> tags;
    std::vector<pollfd> fds;  // only open descriptors: poll takes no more than the open-file limit
    for (const auto &[name, t] : tags_) {
        if (!t->stops.empty() || t->restart_pending)
            continue;
        Polled p{t.get()};
        if (t->events) {
            p.events = static_cast<int>(fds.size());
            fds.push_back({t->events.get(), POLLPRI, 0});
        }
        if (t->pidfd) {
            p.pidfd = static_cast<int>(fds.size());
            fds.push_back({t->pidfd.get(), POLLIN, 0});
        }
        tags.push_back(p);
    }
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) < 0)
        for (pollfd &p : fds)
            p.revents = POLLPRI | POLLIN;  // cannot tell: read each
    std::vector<std::string> changed;
    for (const Polled &p : tags) {
        TagState &t = *p.t;
        const bool marked = p.events >= 0 && (fds[p.events].revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
        const bool exited = p.pidfd >= 0 && (fds[p.pidfd].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!t.cgroup.empty() && t.events) {
            // A read clears the mark, whose event then never comes: the
            // check below stands in for it.
            const bool read = marked || t.populated < 0;
            if (read)
                t.populated = cgroup_events_read(t.events.get());
            t.audit_pass = audit_pass_;
            t.audit_populated = t.populated == 1;
            if (!read && !exited)
                continue;
        }
        changed.push_back(t.name);
    }
    for (const auto &n : changed)
        check_tree(n);
}

void ProcessMonitor::end_audit() {
    audit_pass_ = 0;
    if (audit_sessions_ && sessions_ == audit_sessions_.get())
        sessions_ = nullptr;
    audit_sessions_.reset();
}

int ProcessMonitor::kill_trees(const std::string &resource) {
    int n = 0;
    for (auto &[name, t] : tags_) {
        if (t->tag.resource != resource)
            continue;
        // No restart may bring it back; the tag goes with a later start.
        t->monitored = false;
        save(*t);
        if (!tree_alive(*t))
            continue;
        signal_tag(*t, SIGKILL);
        log("tag %s: killed by the daemon", name.c_str());
        ++n;
    }
    return n;
}

void ProcessMonitor::end_trees(const std::string &resource, std::function<void()> then) {
    std::vector<std::string> alive, dead;
    for (auto &[name, t] : tags_) {
        if (t->tag.resource != resource)
            continue;
        if (tree_alive(*t))
            alive.push_back(name);
        else if (t->stops.empty() && !t->restart_pending)
            dead.push_back(name);
    }
    for (const auto &n : dead)
        drop(n);
    if (alive.empty()) {
        loop_.after(0, std::move(then));
        return;
    }
    uint64_t id = next_tree_wait_++;
    tree_waits_[id] = {resource, std::move(then)};
    // The kill is prompt; the limit guards against a process stuck in the
    // kernel, and the operation goes on regardless.
    loop_.after(30 * 1000, [this, id] {
        auto it = tree_waits_.find(id);
        if (it == tree_waits_.end())
            return;
        log("processes of %s outlived their kill", it->second.first.c_str());
        auto f = std::move(it->second.second);
        tree_waits_.erase(it);
        f();
    });
    for (const auto &n : alive) {
        auto it = tags_.find(n);
        if (it == tags_.end())
            continue;
        TagState &t = *it->second;
        log("tag %s: ending its processes", n.c_str());
        t.monitored = false;
        save(t);
        t.stops.push_back(Waiter{0, 0});
        signal_tag(t, SIGKILL);
        check_tree(n);
    }
    recheck_trees(id, 50);
}

// The end of a killed tree normally arrives as an event; a look every
// 100 ms, while the wait lasts, makes sure that an end seen by no event
// (a member that died before the daemon followed it) still finishes it.
void ProcessMonitor::recheck_trees(uint64_t id, int64_t delay_ms) {
    loop_.after(delay_ms, [this, id] {
        auto it = tree_waits_.find(id);
        if (it == tree_waits_.end())
            return;
        std::vector<std::string> names;
        for (const auto &[name, t] : tags_)
            if (t->tag.resource == it->second.first && !t->stops.empty())
                names.push_back(name);
        for (const auto &n : names)
            check_tree(n);
        if (tree_waits_.count(id))
            recheck_trees(id, 100);
    });
}

void ProcessMonitor::tree_stopped(const std::string &resource) {
    for (const auto &[name, t] : tags_)
        if (t->tag.resource == resource && tree_alive(*t))
            return;
    std::vector<std::function<void()>> ready;
    for (auto it = tree_waits_.begin(); it != tree_waits_.end();) {
        if (it->second.first == resource) {
            ready.push_back(std::move(it->second.second));
            it = tree_waits_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &f : ready)
        loop_.after(0, std::move(f));
}

void ProcessMonitor::forget_restarts(const std::string &resource) { svc_restarts_.erase(resource); }

void ProcessMonitor::forget_spent(const std::string &resource) {
    std::vector<std::string> spent;
    for (auto &[name, tag] : tags_)
        if (tag->tag.resource == resource && tag->failed && tag->stops.empty() && !tag->restart_pending &&
            !tree_alive(*tag))
            spent.push_back(name);
    for (const auto &n : spent)
        drop(n);
    if (TagState *t = svc_tag(resource))
        t->restarts.clear();
}

void ProcessMonitor::forget(const std::string &resource) {
    std::vector<std::string> names;
    for (const auto &[name, t] : tags_)
        if (t->tag.resource == resource)
            names.push_back(name);
    for (const auto &n : names)
        drop(n);
    svc_restarts_.erase(resource);
}

void ProcessMonitor::kill_all() {
    // Without cgroups one reading of /proc a round serves every tree, not
    // one reading a tree: thousands of trees would otherwise take the
    // daemon many seconds, and the last of them would be ended last.
    std::vector<pid_t> sids;
    for (auto &[name, t] : tags_) {
        t->monitored = false;
        if (!t->cgroup.empty()) {
            signal_tag(*t, SIGKILL);
            continue;
        }
        if (t->sid > 0)
            sids.push_back(t->sid);
        // Processes followed by pidfd, which may have left the session.
        if (t->pidfd)
            (void)pidfd_send_signal(t->pidfd.get(), SIGKILL);
        for (auto &[p, m] : t->member_fds)
            (void)pidfd_send_signal(m.first.get(), SIGKILL);
    }
    kill_sessions(sids);
}

void ProcessMonitor::drop_all() {
    // The groups go once their processes have (cgroup.kill is
    // asynchronous): a bounded wait.
    for (int i = 0; i < 100; ++i) {
        bool busy = false;
        for (auto &[name, t] : tags_)
            if (!t->cgroup.empty() && ::rmdir(t->cgroup.c_str()) < 0 && errno == EBUSY)
                busy = true;
        if (!busy)
            break;
        usleep(20 * 1000);
    }
    svc_tags_.clear();
    tags_.clear();
}

void ProcessMonitor::remove_empty_groups() {
    for (const auto &o : orphans_)
        if (!cg_.base.empty())
            (void)::rmdir((cg_.base + "/" + o.tag.resource).c_str());  // only if empty by now
    if (!cg_.base.empty() && tags_.empty())
        (void)::rmdir(cg_.base.c_str());
}

}  // namespace tqc::daemon

// SPDX-License-Identifier: GPL-2.0-or-later
// The method runner (method_runner.h). Every outcome becomes an event of
// the resource's history.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include "method_runner.h"
#include "error.h"
#include "registry.h"
#include "tqds.h"
#include "trust.h"

namespace tqc::daemon {

namespace {

// The group of a step: <resource>.<method>.<run>, beside the tags' groups
// (<resource>.<kind>.<instance>, a number where a step has its method name)
// so that status shows what it holds under the resource. Empty without
// cgroups, or when it cannot be made (the step then runs by session).
std::string method_group(const std::string &base, const std::string &resource, const std::string &method,
                         uint64_t run) {
    if (base.empty())
        return {};
    std::string name = tag_name({resource, 0, 0});
    name.resize(name.find('.'));
    std::string dir = base + "/" + name + "." + method + "." + std::to_string(run);
    if (::mkdir(dir.c_str(), 0755) == 0)
        return dir;
    // A group of that name left by an earlier daemon: run by session
    // rather than mix with what it holds.
    log("cannot create the group %s: %s", dir.c_str(), strerror(errno));
    return {};
}

// Why the program opened as fd from path may not run, empty when it may:
// the path as named and resolved, then the file actually opened.
std::string program_refusal(const std::string &path, int fd) {
    if (std::string why = untrusted_path(path, geteuid()); !why.empty())
        return why;
    return untrusted_file(fd, path, geteuid());
}

// Limit of a method whose type declares no <Method>_timeout: the default
// of the shipped types.
constexpr int kDefaultTimeout = 300;

// A method's output goes to its requester while less than this waits in
// the connection's buffer; beyond it the method's output is held back.
constexpr size_t kOutputBacklog = 256 * 1024;
// How much of the latest output a held-back run keeps.
constexpr size_t kOutputKept = 64 * 1024;

// "monitor_start" -> "Monitor_start_timeout".
std::string timeout_property(const std::string &method) {
    std::string p = method + "_timeout";
    p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    return p;
}

int method_timeout(const TypeDecl &type, const Resource &r, const std::string &method) {
    const PropDecl *d = type.find(timeout_property(method));
    if (!d || d->kind != Kind::integer)
        return kDefaultTimeout;
    auto v = effective_value(*d, r);
    int t = v ? parse_int(*v) : 0;
    return t > 0 ? t : kDefaultTimeout;
}

// Builds the steps of a request from the registry; 0 or the refusal code.
// A program that someone else could change is refused, refusal saying why.
int plan(Registry &reg, const proto::RunMethodReq &q, MethodRun &run, std::string &refusal) {
    auto r = reg.find_resource(q.resource);
    if (!q.type.empty()) {
        // A resource being created: only its validation runs, and its
        // proposed values count for the time limit.
        if (r)
            return TQDS_EEXIST;
        if (q.validate != proto::kValidateCreate || q.group.empty() ||
            q.methods != std::vector<std::string>{"validate"})
            return TQDS_EINVAL;
        r.emplace();
        r->name = q.resource;
        r->group = q.group;
        r->type = q.type;
        for (const auto &v : q.values)
            if (size_t eq = v.find('='); eq != std::string::npos && eq > 0)
                r->props[v.substr(0, eq)] = v.substr(eq + 1);
    }
    if (!r)
        return TQDS_ENORESOURCE;
    TypeDecl type = reg.type(r->type);
    for (const auto &method : q.methods) {
        auto prog = type.methods.find(method);
        if (prog == type.methods.end()) {
            run.implicit_online |= method == "start";
            run.implicit_offline |= method == "stop";
            continue;
        }
        MethodStep s;
        s.method = method;
        s.path = type.method_dir + "/" + prog->second;
        // A missing program fails at exec; the directory it would be in is
        // checked all the same.
        const std::string &held = access(s.path.c_str(), F_OK) == 0 ? s.path : type.method_dir;
        if (std::string why = access(held.c_str(), F_OK) == 0 ? untrusted_path(held, geteuid()) : "";
            !why.empty()) {
            refusal = "refusing to run method " + method + " of " + r->name + ": " + why;
            return TQDS_EPERM;
        }
        s.timeout = method_timeout(type, *r, method);
        s.argv = {s.path, "-R", r->name, "-G", r->group, "-T", r->type};
        if (method == "validate") {
            if (q.validate == proto::kValidateCreate)
                s.argv.push_back("-c");
            else if (q.validate == proto::kValidateUpdate)
                s.argv.push_back("-u");
            for (const auto &v : q.values) {
                size_t eq = v.find('=');
                if (eq == std::string::npos || eq == 0)
                    return TQDS_EINVAL;
                const PropDecl *d = type.find(std::string_view(v).substr(0, eq));
                if (!d)
                    return TQDS_EPROPERTY;
                s.argv.push_back(d->standard ? "-r" : "-x");
                s.argv.push_back(v);
            }
        }
        run.steps.push_back(std::move(s));
    }
    return 0;
}

}  // namespace

MethodRunner::MethodRunner(Loop &loop, const Cgroups &cg, Hooks hooks)
    : loop_(loop), cg_(cg), hooks_(std::move(hooks)) {}

int MethodRunner::begin(uint64_t conn, const proto::RunMethodReq &q, RunDone done) {
    MethodRun run;
    run.conn = conn;
    run.resource = q.resource;
    run.done = std::move(done);
    try {
        std::string refusal;
        if (int rc = plan(hooks_.registry(), q, run, refusal); rc != 0) {
            if (!refusal.empty()) {
                log("%s", refusal.c_str());
                if (conn)
                    hooks_.send(conn, proto::Writer(proto::Msg::Output).str("tqclusterd: " + refusal + "\n").frame(), false);
            }
            return rc;
        }
    } catch (const Error &e) {
        if (e.code() == TQDS_EREGISTRY)
            hooks_.registry_failed();
        log("cannot read resource %s from the registry: %s", q.resource.c_str(), e.what());
        return e.code();
    } catch (const std::exception &e) {
        hooks_.registry_failed();
        log("cannot read resource %s from the registry: %s", q.resource.c_str(), e.what());
        return TQDS_EREGISTRY;
    }
    uint64_t id = next_run_++;
    runs_.emplace(id, std::move(run));
    run_step(id);
    return 0;
}

void MethodRunner::run_step(uint64_t id) {
    auto it = runs_.find(id);
    if (it == runs_.end())
        return;
    MethodRun &m = it->second;
    if (m.next == m.steps.size()) {
        if (m.implicit_online)
            record(m.resource, {}, {}, status_online, "Online");
        else if (m.implicit_offline)
            record(m.resource, {}, {}, status_offline, "Offline");
        return finish(id, 0, 0, {});
    }
    const MethodStep &s = m.steps[m.next];
    // The program is checked again at its step (an earlier step may have
    // changed it) and what runs is the file checked, by its descriptor.
    Fd prog(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (std::string why = prog ? program_refusal(s.path, prog.get()) : ""; !why.empty()) {
        std::string refusal = "refusing to run method " + s.method + " of " + m.resource + ": " + why;
        log("%s", refusal.c_str());
        if (m.conn)
            hooks_.send(m.conn, proto::Writer(proto::Msg::Output).str("tqclusterd: " + refusal + "\n").frame(), false);
        record(m.resource, "method", s.method + ": refused: " + why);
        return finish(id, TQDS_EPERM, -1, s.method);
    }
    int p[2];
    if (!prog || pipe2(p, O_CLOEXEC) < 0) {
        record(m.resource, "method", s.method + ": could not be executed");
        return finish(id, TQDS_EEXEC, -1, s.method);
    }
    Fd rd(p[0]), wr(p[1]);
    Fd pidfd;
    // A group of its own holds everything the step starts, a child that
    // left its session included, so that the limit and the step's end can
    // end all of it. Without cgroups the step's session does what it can.
    m.cgroup = method_group(cg_.base, m.resource, s.method, id);
    // TQCLUSTER_ROOT is in the daemon's own environment, which the method
    // inherits. A session of its own lets the limit end all of it, process
    // groups the method made (tqds_timerun's) included.
    int rc = spawn(s.argv, true, m.cgroup, wr.get(), &m.pid, &pidfd, prog.get());
    wr.reset();
    if (rc != 0) {
        release_group(std::exchange(m.cgroup, {}));
        log("method %s of %s could not be executed", s.method.c_str(), m.resource.c_str());
        record(m.resource, "method", s.method + ": could not be executed");
        return finish(id, rc, -1, s.method);
    }
    log("method %s of %s started, pid %d, limit %d s", s.method.c_str(), m.resource.c_str(),
        static_cast<int>(m.pid), s.timeout);
    hooks_.step_pid(m.resource, m.pid);
    m.waits = 0;
    m.step_started = now_ms();
    hooks_.send(m.conn, encode(proto::MethodProgress{s.method, 0}), false);
    (void)fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    m.out = std::move(rd);
    m.exited = m.timed_out = false;
    m.out_token = loop_.add(m.out.get(), EPOLLIN, [this, id](uint32_t) { read_output(id); });
    m.timer = loop_.after(static_cast<int64_t>(s.timeout) * 1000, [this, id] {
        auto it = runs_.find(id);
        if (it == runs_.end() || it->second.exited)
            return;
        MethodRun &m = it->second;
        m.timed_out = true;
        m.timer = 0;
        log("method %s of %s passed its time limit; killed", m.steps[m.next].method.c_str(),
            m.resource.c_str());
        (void)kill(m);
    });
}

void MethodRunner::read_output(uint64_t id) {
    auto it = runs_.find(id);
    if (it == runs_.end() || !it->second.out)
        return;
    MethodRun &m = it->second;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(m.out.get(), buf, sizeof buf)) > 0)
        output_chunk(m, std::string_view(buf, static_cast<size_t>(n)));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        loop_.remove(m.out_token, m.out.get());
        m.out_token = 0;
        m.out.reset();
    }
}

// The method is never made to wait for a slow requester (its pipe is
// always read, so its time limit is its own): the daemon keeps what the
// requester has not taken yet, the start of the output, and the last
// kOutputKept bytes of the rest.
void MethodRunner::output_chunk(MethodRun &m, std::string_view chunk) {
    std::optional<size_t> backlog = hooks_.backlog(m.conn);
    if (!backlog)
        return;  // nobody reads it
    if (m.held.empty() && *backlog < kOutputBacklog) {
        hooks_.send(m.conn, proto::Writer(proto::Msg::Output).str(chunk).frame(), false);
        m.open_line = !chunk.empty() && chunk.back() != '\n';
        return;
    }
    m.held.append(chunk);
    if (m.held.size() > kOutputKept) {
        size_t cut = m.held.size() - kOutputKept;
        m.dropped += cut;
        m.held.erase(0, cut);
    }
}

void MethodRunner::release(MethodRun &m) {
    if (m.held.empty())
        return;
    std::string text;
    if (m.dropped > 0) {
        // The kept part begins at a line of its own.
        size_t nl = m.held.find('\n');
        if (nl != std::string::npos && nl + 1 < m.held.size()) {
            m.dropped += nl + 1;
            m.held.erase(0, nl + 1);
        }
        text = std::string(m.open_line ? "\n" : "") + "tqclusterd: ... " + std::to_string(m.dropped) +
               " bytes dropped ...\n";
    }
    text += m.held;
    m.open_line = text.back() != '\n';
    m.held.clear();
    m.dropped = 0;
    // In chunks a reader takes: a string of a frame is at most kMaxString.
    constexpr size_t kChunk = 4096;
    for (size_t at = 0; at < text.size(); at += kChunk)
        hooks_.send(m.conn, proto::Writer(proto::Msg::Output).str(std::string_view(text).substr(at, kChunk)).frame(), false);
}

void MethodRunner::step_ended(uint64_t id) {
    auto it = runs_.find(id);
    if (it == runs_.end() || !it->second.exited)
        return;
    MethodRun &m = it->second;
    const MethodStep &ended = m.steps[m.next];
    // What the step left behind ends with it. Without a group a child that
    // left the session stays: no tracking by session can see it.
    if (!m.cgroup.empty()) {
        if (int left = kill(m); left > 0)
            log("method %s of %s left %d process%s behind; killed", ended.method.c_str(), m.resource.c_str(),
                left, left == 1 ? "" : "es");
        release_group(std::exchange(m.cgroup, {}));
    }
    // Whatever the method wrote before it ended still goes out; a
    // background process holding the pipe does not hold up the answer.
    read_output(id);
    release(m);
    if (m.out_token)
        loop_.remove(m.out_token, m.out.get());
    m.out_token = 0;
    m.out.reset();
    loop_.cancel(m.timer);
    m.timer = 0;
    pid_t sid = m.pid;
    m.pid = 0;
    const MethodStep &s = m.steps[m.next];
    int exit_status = WIFEXITED(m.status) ? WEXITSTATUS(m.status) : 128 + WTERMSIG(m.status);
    log("method %s of %s ended: exit %d%s", s.method.c_str(), m.resource.c_str(), exit_status,
        m.timed_out ? " (time limit)" : "");
    // A stop that failed may have left the broker running outside the
    // monitor's control, and its own helpers with it: the daemon ends both.
    std::string killed;
    if (s.method == "stop" && (m.timed_out || exit_status != 0)) {
        if (m.cgroup.empty())
            kill_session(sid);
        int n = hooks_.kill_trees(m.resource);
        killed = "; the daemon killed the resource's processes";
        log("method stop of %s failed: killed %d process tree%s of the resource", m.resource.c_str(), n,
            n == 1 ? "" : "s");
        record(m.resource, "killed", "stop failed: " + std::to_string(n) + " process trees killed by the daemon");
    }
    if (m.timed_out) {
        // A killed method set no status of its own.
        std::string limit = std::to_string(s.timeout) + " s";
        hooks_.story(m.resource, "method", s.method + ": killed past its limit of " + limit,
              {{"method", s.method}, {"exit", exit_status}, {"elapsed_ms", now_ms() - m.step_started}});
        record(m.resource, "method", s.method + ": timed out after " + limit, status_faulted,
               "Method " + s.method + " timed out after " + limit + killed);
        return finish(id, TQDS_ETIMEDOUT, exit_status, s.method);
    }
    record(m.resource, "method", s.method + ": exit " + std::to_string(exit_status));
    hooks_.story(m.resource, "method",
          s.method + ": exit " + std::to_string(exit_status) + " after " + std::to_string(now_ms() - m.step_started) + " ms",
          {{"method", s.method}, {"exit", exit_status}, {"elapsed_ms", now_ms() - m.step_started}});
    if (exit_status != 0)
        return finish(id, 0, exit_status, s.method);
    ++m.next;
    run_step(id);
}

int MethodRunner::kill(MethodRun &m) {
    if (m.cgroup.empty()) {
        if (m.pid <= 0)
            return 0;
        int n = static_cast<int>(session_members(m.pid).size());
        kill_session(m.pid);
        return n;
    }
    int n = static_cast<int>(cgroup_pids(m.cgroup).size());
    if (n == 0 && cgroup_populated(m.cgroup) != 1)
        return 0;
    if (int err = cgroup_signal(m.cgroup, cg_.has_kill, SIGKILL); err != 0)
        log("cannot kill the group %s: %s", m.cgroup.c_str(), strerror(err));
    return n;
}

void MethodRunner::release_group(std::string dir) {
    if (dir.empty() || ::rmdir(dir.c_str()) == 0 || errno != EBUSY)
        return;
    // A killed process leaves its group when it has finished exiting,
    // after cgroup.kill or SIGKILL returned.
    Fd events = cgroup_events_open(dir);
    if (!events) {
        log("cannot watch the group %s: %s", dir.c_str(), strerror(errno));
        return;
    }
    int fd = events.get();
    uint64_t token = loop_.add(fd, EPOLLPRI, [this, fd](uint32_t) { ended_group_changed(fd); });
    ended_groups_[fd] = EndedGroup{std::move(dir), std::move(events), token, 0};
    ended_group_changed(fd);  // it may have emptied before the watch
}

void MethodRunner::ended_group_changed(int fd) {
    auto it = ended_groups_.find(fd);
    if (it == ended_groups_.end())
        return;
    EndedGroup &g = it->second;
    if (cgroup_events_read(fd) == 1)
        return;
    int err = ::rmdir(g.dir.c_str()) == 0 ? 0 : errno;
    if (err == EBUSY && ++g.refused < 100) {
        // Reported empty while its last processes are still being torn
        // down; cgroup.events says nothing more: try again shortly.
        loop_.after(20, [this, fd] { ended_group_changed(fd); });
        return;
    }
    if (err != 0 && err != ENOENT)
        log("cannot remove the group %s: %s", g.dir.c_str(), strerror(err));
    loop_.remove(g.token, fd);
    ended_groups_.erase(it);
}

void MethodRunner::waits(const std::string &resource) {
    for (auto &[id, m] : runs_)
        if (m.resource == resource && m.pid > 0) {
            ++m.waits;
            hooks_.send(m.conn, encode(proto::MethodProgress{m.steps[m.next].method, m.waits}), false);
        }
}

void MethodRunner::finish(uint64_t id, int code, int exit_status, std::string method) {
    auto it = runs_.find(id);
    if (it == runs_.end())
        return;
    uint64_t conn = it->second.conn;
    RunDone done = std::move(it->second.done);
    std::string resource = it->second.resource;
    runs_.erase(it);
    hooks_.step_pid(resource, 0);
    hooks_.run_ended();
    if (done)
        return done(code, exit_status, method);
    hooks_.send(conn, encode(proto::MethodReply{code, exit_status, std::move(method), {}}), true);
}

void MethodRunner::record(const std::string &resource, const std::string &kind, const std::string &detail,
                          int status, const std::string &message) {
    if (!kind.empty())
        hooks_.event(resource, kind, detail);
    if (status >= 0)
        hooks_.status(resource, status, message);
}

bool MethodRunner::reaped(pid_t pid, int status) {
    for (auto &[id, m] : runs_) {
        if (m.pid == pid && !m.exited) {
            m.exited = true;
            m.status = status;
            uint64_t run = id;
            loop_.after(0, [this, run] { step_ended(run); });
            return true;
        }
    }
    return false;
}

void MethodRunner::drained(uint64_t conn) {
    for (auto &[run, m] : runs_)
        if (m.conn == conn && !m.held.empty())
            release(m);
}

bool MethodRunner::preempt(const std::string &resource) {
    bool running = false;
    for (auto &[id, m] : runs_) {
        if (m.resource != resource)
            continue;
        running = true;
        // The running step is the last: its end ends the operation.
        if (m.next < m.steps.size())
            m.steps.resize(m.next + 1);
        if (m.pid > 0)
            (void)kill(m);
    }
    return running;
}

void MethodRunner::kill_all() {
    std::vector<pid_t> sessions;
    for (auto &[id, m] : runs_) {
        if (m.pid <= 0 || m.exited)
            continue;
        if (m.cgroup.empty())
            sessions.push_back(m.pid);
        else
            (void)kill(m);
    }
    kill_sessions(sessions);
}

bool MethodRunner::runs(const std::string &resource) const {
    return std::any_of(runs_.begin(), runs_.end(), [&](const auto &m) { return m.second.resource == resource; });
}

std::optional<std::string> MethodRunner::step(const std::string &resource) const {
    for (const auto &[id, m] : runs_)
        if (m.resource == resource)
            return m.next < m.steps.size() ? m.steps[m.next].method : std::string();
    return std::nullopt;
}

std::string MethodRunner::step_of(const std::string &resource, pid_t pid) const {
    std::string step;
    for (const auto &[id, m] : runs_)
        if (m.resource == resource && m.pid == pid && m.next < m.steps.size())
            step = m.steps[m.next].method;
    return step;
}

}  // namespace tqc::daemon

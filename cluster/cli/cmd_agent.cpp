// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster agent state NAME [--check-level N]
// tqcluster agent validate NAME -g GROUP -t TYPE [--type-file FILE] [--method-dir DIR] [-p Name=Value]...
//
// The decisions of a cluster manager's resource agent, made here so that the
// agent itself stays a thin script. Both commands change nothing on the node:
// they read the registry (never create it), never start a node daemon and
// print one line.
//
// agent state: is the resource running here? The facts go to the one
// decision the node daemon shares (broker_state.h): the daemon's status
// snapshot when it answers within --daemon-limit seconds (default 5, well
// under a monitor's timeout), else the daemon's saved tag state (cgroup
// members, or the started pid trusted only with its start time, PID
// namespace and session), the method process recorded with the resource's
// state and, where that saved state may be out of date, the sessions that
// run the saved commands. It answers "stopped" only when it can show that
// nothing of the resource runs; a daemon that does not answer leaves it
// "cannot tell" unless the saved state shows the broker alive. Exit status:
//   0  running: online, starting within its grace, or recovering locally
//   1  failed, or cannot tell (the line says why)
//   7  stopped: nothing of the resource runs and nothing says it failed
//   8  stopped after a failure: nothing runs, the node daemon gave up on it
// A deep check (--check-level 10) that fails while the daemon recovers
// locally answers as the shallow one and says what it saw on stderr.
//
// agent validate: runs the type's validate method with the proposed values
// the way the node daemon would (the same ownership and mode checks of the
// program, its time limit, an empty environment), against a scratch copy of
// the type and the stored resource, so that validating creates nothing on
// the node, not even a registry. Exit status:
//   0  valid
//   1  could not be validated (a transient failure; the line says why)
//   5  a program or file this node needs is missing
//   6  the configuration is refused (by the validate method, or a value or
//      name the type does not allow)
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>


#include "boot.h"
#include "broker_state.h"
#include "commands.h"
#include "daemon_conn.h"
#include "error.h"
#include "proto.h"
#include "resource_flags.h"
#include "state.h"
#include "tag_file.h"
#include "status_source.h"
#include "trust.h"

namespace tqcli {
namespace {

constexpr int kRunning = 0;
constexpr int kFailed = 1;
constexpr int kNotInstalled = 5;
constexpr int kNotConfigured = 6;

// The answer of a command: exit status and its one line.
struct Verdict {
    int code;
    std::string line;
};

// Text on one line with no control characters, for a log line of the agent.
std::string one_line(std::string_view s, size_t limit = 400)
{
    std::string out;
    bool space = false;
    for (unsigned char c : s) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space)
            out.push_back(' ');
        space = false;
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
        if (out.size() >= limit) {
            out += "...";
            break;
        }
    }
    return out;
}

[[noreturn]] void finish(const Verdict &v)
{
    std::cout << one_line(v.line) << std::endl;
    std::exit(v.code);
}

// ---- processes ----

// Field 22 of /proc/PID/stat (start time in clock ticks since boot), 0 when
// the process is gone or a zombie.
int64_t start_time(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(f, s))
        return 0;
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    // After the command: state is field 3, start time field 22.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 3 && (field == "Z" || field == "X"))
            return 0;
        if (i == 22)
            return std::atoll(field.c_str());
    }
    return 0;
}

// When the machine booted (btime of /proc/stat, seconds since the epoch),
// 0 when unknown.
int64_t boot_time()
{
    std::ifstream f("/proc/stat");
    std::string key;
    int64_t v = 0;
    while (f >> key) {
        if (key == "btime" && f >> v)
            return v;
        f.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// Live processes by their session, from one reading of /proc.
std::map<pid_t, std::vector<pid_t>> processes_by_session()
{
    std::map<pid_t, std::vector<pid_t>> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string s;
        if (!std::getline(f, s))
            continue;
        size_t close = s.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(s.substr(close + 2));
        std::string state, ppid, pgrp, session;
        if (rest >> state >> ppid >> pgrp >> session && state != "Z" && state != "X")
            out[static_cast<pid_t>(std::atol(session.c_str()))].push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// Live processes whose session is sid.
std::vector<pid_t> session_members(pid_t sid)
{
    if (sid <= 0)
        return {};
    auto all = processes_by_session();
    auto it = all.find(sid);
    return it == all.end() ? std::vector<pid_t>{} : std::move(it->second);
}

// Members of a cgroup and of the groups below it.
void cgroup_members(const std::string &dir, std::set<pid_t> &out, int depth = 0)
{
    std::ifstream f(dir + "/cgroup.procs");
    long p;
    while (f >> p)
        out.insert(static_cast<pid_t>(p));
    if (depth > 8)
        return;
    if (DIR *d = opendir(dir.c_str())) {
        std::vector<std::string> subs;
        while (dirent *e = readdir(d))
            if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                subs.push_back(dir + "/" + e->d_name);
        closedir(d);
        for (const auto &s : subs)
            cgroup_members(s, out, depth + 1);
    }
}

// The namespace a process runs in ("pid:[inode]"), empty when unknown.
std::string pid_namespace(const std::string &pid)
{
    char buf[64] = {};
    ssize_t n = ::readlink(("/proc/" + pid + "/ns/pid").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The NUL-separated command line of a process, empty when it is gone.
std::string cmdline(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

// What the daemon left on disk about a resource's processes, and what of
// them still runs.
struct SavedProcesses {
    std::set<pid_t> live, broker;
    int unreadable = 0;     // files that name no resource: theirs cannot be ruled out
    bool unwritten = false;  // a file of the resource was left half written
    std::vector<std::string> commands;  // the started commands, for a scan
};

// Sessions led by "/bin/sh -c COMMAND" for one of the commands, with their
// members: a tree the process monitor restarted after its state could last
// be written. One reading of /proc.
std::set<pid_t> sessions_running(const std::vector<std::string> &commands)
{
    std::set<pid_t> out;
    if (commands.empty())
        return out;
    std::set<std::string> wanted;
    for (const auto &c : commands)
        wanted.insert(std::string("/bin/sh") + '\0' + "-c" + '\0' + c + '\0');
    const auto by_session = processes_by_session();
    for (const auto &[sid, pids] : by_session)
        if (sid > 0 && wanted.count(cmdline(sid)))
            out.insert(pids.begin(), pids.end());
    return out;
}

// Processes of the resource that still run, found without the daemon: the
// daemon's saved tag state (cgroup members, or the started pid with its
// start time, namespace and session) and the method process recorded with
// the resource's state.
SavedProcesses saved_processes(const std::string &root, const std::string &resource, const tqc::ResourceState &st)
{
    SavedProcesses out;
    int64_t booted = boot_time();
    const std::string own_ns = pid_namespace("self");
    std::string dir = tqc::run_dir(root) + "/pmf";
    for (const auto &name : tqc::tag_file_names(dir)) {
        std::map<std::string, std::string> kv = tqc::read_tag_file(dir + "/" + name);
        if (kv.count("resource") == 0) {
            ++out.unreadable;
            continue;
        }
        if (kv["resource"] != resource)
            continue;
        struct stat fs{};
        if (::stat((dir + "/" + name + ".tmp").c_str(), &fs) == 0)
            out.unwritten = true;
        const bool service = kv["kind"] == std::to_string(TQDS_PMF_SVC) && kv["instance"] == "0";
        if (!kv["command"].empty())
            out.commands.push_back(kv["command"]);
        std::set<pid_t> found;
        const std::string &cg = kv["cgroup"];
        if (!cg.empty() && access(cg.c_str(), F_OK) == 0) {
            cgroup_members(cg, found);
        } else {
            // Written before the machine last booted, or in a PID namespace
            // that is not this one: its pids are of other processes.
            if (::stat((dir + "/" + name).c_str(), &fs) == 0 && booted > 0 && fs.st_mtime < booted)
                continue;
            if (!kv["pidns"].empty() && kv["pidns"] != own_ns)
                continue;
            // Tracked by session: the started process when it is still the
            // same one, and whatever runs in its session.
            pid_t pid = static_cast<pid_t>(std::atol(kv["pid"].c_str()));
            int64_t started = std::atoll(kv["pid_start"].c_str());
            if (pid > 0 && started != 0 && start_time(pid) == started)
                found.insert(pid);
            for (pid_t p : session_members(static_cast<pid_t>(std::atol(kv["sid"].c_str()))))
                found.insert(p);
        }
        out.live.insert(found.begin(), found.end());
        if (service)
            out.broker.insert(found.begin(), found.end());
    }
    // A method the daemon was running (a start) when it went away.
    if (st.op_pid > 0 && st.op_pid_start != 0 && start_time(static_cast<pid_t>(st.op_pid)) == st.op_pid_start)
        out.live.insert(static_cast<pid_t>(st.op_pid));
    return out;
}

// ---- the daemon ----

// The daemon's status snapshot of one resource within limit_s; silent when
// a daemon runs but did not answer in time (the request is left behind in a
// thread of its own; the command exits before it).
struct DaemonAnswer {
    DaemonSnapshot snap;
    bool silent = false;
};

DaemonAnswer ask_daemon(const std::string &root, const std::string &resource, int limit_s)
{
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        DaemonSnapshot snap;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, root, resource] {
        DaemonSnapshot snap = daemon_snapshot(root, resource, "agent");
        std::lock_guard<std::mutex> g(shared->m);
        shared->snap = std::move(snap);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    DaemonAnswer a;
    std::unique_lock<std::mutex> g(shared->m);
    if (!shared->cv.wait_for(g, std::chrono::seconds(limit_s), [&] { return shared->done; })) {
        a.silent = true;
        return a;
    }
    a.snap = std::move(shared->snap);
    return a;
}

// ---- the live probe ----

// Connects to host:port within the time left; empty, or why not.
std::string connect_once(const std::string &host, const std::string &port,
                         std::chrono::steady_clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
        return host + ": " + gai_strerror(rc);
    std::string why = "no address";
    for (addrinfo *a = res; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            int err = ready == 0 ? ETIMEDOUT : errno;
            if (ready == 1) {
                socklen_t len = sizeof err;
                err = 0;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        std::string e = rc == 0 ? "" : strerror(errno ? errno : ETIMEDOUT);
        close(fd);
        if (rc == 0) {
            freeaddrinfo(res);
            return {};
        }
        why = e;
    }
    freeaddrinfo(res);
    return why;
}

// One connection to every TCP port of the resource on every address it
// listens on, all within timeout_s; empty, or the first that failed.
std::string probe_ports(const tqc::TypeDecl &type, const tqc::Resource &r, int timeout_s)
{
    auto value = [&](const char *name) {
        const tqc::PropDecl *d = type.find(name);
        auto v = d ? tqc::effective_value(*d, r) : std::nullopt;
        return v ? tqc::split_list(*v) : std::vector<std::string>{};
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (const auto &host : value("Network_resources_used"))
        for (const auto &entry : value("Port_list")) {
            size_t slash = entry.find('/');
            if (slash != std::string::npos && entry.substr(slash + 1) != "tcp")
                continue;
            std::string port = entry.substr(0, slash);
            if (std::string why = connect_once(host, port, deadline); !why.empty())
                return "no answer on " + host + ":" + port + " (" + why + ")";
        }
    return {};
}

// ---- agent state ----

struct StateArgs {
    std::string name;
    int check_level = 0;
    int probe_limit = 10;   // seconds, at most, for the live probe
    int daemon_limit = 5;   // seconds the node daemon has to answer
};

std::vector<int> as_list(const std::set<pid_t> &pids) { return {pids.begin(), pids.end()}; }

// The facts of the resource on this node, then the one decision on them.
Verdict node_state(const Options &opts, const StateArgs &a, bool &unmanaged)
{
    std::string root = root_of(opts);
    const std::string &name = a.name;
    if (!tqc::valid_name(name))
        return {kNotConfigured, "failed: '" + name + "' is not a resource name"};
    DaemonAnswer daemon = ask_daemon(root, name, a.daemon_limit);
    const bool answered = !daemon.silent && daemon.snap.tags.has_value();
    if (!daemon.silent && !answered && daemon.snap.code != TQDS_EDAEMON)
        return {kFailed, std::string("failed: the node daemon of ") + root +
                             " cannot be asked: " + tqds_error_string(daemon.snap.code)};

    tqc::BrokerFacts f;
    f.name = name;
    f.daemon = answered ? tqc::BrokerFacts::Daemon::answered
                        : daemon.silent ? tqc::BrokerFacts::Daemon::silent : tqc::BrokerFacts::Daemon::absent;
    f.silent_limit_s = a.daemon_limit;
    f.check_level = a.check_level;

    std::optional<tqc::Registry> reg;
    std::optional<tqc::Resource> res;
    std::optional<tqc::TypeDecl> type;
    tqc::ResourceState st;
    std::optional<tqc::FmReport> last_probe;
    struct stat sb{};
    if (::stat(tqc::registry_file(root).c_str(), &sb) == 0) {
        reg.emplace(root, tqc::Registry::Mode::read_only);
        reg->snapshot([&] {
            res = reg->find_resource(name);
            if (res) {
                type = reg->type(res->type);
                st = tqc::StateStore(*reg).get(name);
                last_probe = reg->last_fm_report(name);
                unmanaged = tqc::load_flags(*reg, name).unmanaged;
            }
        });
    } else if (errno != ENOENT) {
        return {kFailed, "failed: cannot look at the registry of " + root + ": " + strerror(errno)};
    } else {
        f.registry = false;
    }
    f.known = res.has_value();
    f.unmanaged = unmanaged;
    f.state = st.state;
    f.operation = st.operation;
    f.last_failure = st.last_failure_reason;
    const std::string now_boot = tqc::current_boot_id();
    f.this_boot = now_boot.substr(0, 8);
    f.row_boot = st.boot_id.substr(0, 8);
    f.earlier_boot = res && !st.boot_id.empty() && !now_boot.empty() && st.boot_id != now_boot;

    if (answered) {
        std::set<pid_t> procs, broker;
        for (const auto &t : *daemon.snap.tags) {
            if (t.tag.resource != name && t.supervised)
                continue;
            procs.insert(t.pids.begin(), t.pids.end());
            if (t.supervised && t.tag.kind == TQDS_PMF_SVC) {
                broker.insert(t.pids.begin(), t.pids.end());
                f.broker_failed |= t.failed != 0;
            }
        }
        f.processes = as_list(procs);
        f.broker = as_list(broker);
        // The daemon's own picture of the resource, where it has one; an
        // older daemon gives tags only, and the registry row stands.
        if (auto it = daemon.snap.resources.find(name); it != daemon.snap.resources.end()) {
            const tqc::proto::ResourceSnapshot &s = it->second;
            f.state = s.state;
            f.operation = s.operation;
            f.last_failure = s.last_failure_reason;
            // A report from before the resource last came online is not
            // about the broker that runs now.
            f.report_failed = s.has_report && s.report_at >= s.changed_at && s.sum >= 100;
            f.report_sum = s.sum;
            f.grace_left_ms = s.grace_left_ms;
            f.recovery_pending = s.recovery_pending != 0;
            f.budget_left = s.budget_left;
        } else if (res) {
            f.report_failed = last_probe && last_probe->at >= res->status_at && last_probe->sum >= 100;
            f.report_sum = last_probe ? static_cast<int>(last_probe->sum) : 0;
        }
    } else {
        SavedProcesses saved = saved_processes(root, name, st);
        f.unreadable = saved.unreadable;
        f.unwritten = saved.unwritten;
        // Where the saved state may be out of date, a tree restarted since
        // runs under a session of its own: look for its command.
        if (res && st.state != tqc::state_offline && (saved.unwritten || saved.live.empty())) {
            std::set<pid_t> more = sessions_running(saved.commands);
            saved.live.insert(more.begin(), more.end());
        }
        f.processes = as_list(saved.live);
        f.broker = as_list(saved.broker);
    }

    tqc::BrokerVerdict v = tqc::decide_broker_state(f);
    if (v.run_deep_check && res && type) {
        const tqc::PropDecl *d = type->find("Probe_timeout");
        auto value = d ? tqc::effective_value(*d, *res) : std::nullopt;
        int limit = std::min(a.probe_limit, value ? std::max(1, tqc::parse_int(*value)) : a.probe_limit);
        f.deep_why = probe_ports(*type, *res, limit);
        f.deep = f.deep_why.empty() ? tqc::BrokerFacts::Deep::passed : tqc::BrokerFacts::Deep::failed;
        v = tqc::decide_broker_state(f);
    }
    // What a deep check saw while it answered as the shallow one: on the
    // standard error, which the agent logs.
    if (!v.deep_skipped.empty())
        std::cerr << one_line(v.deep_skipped) << std::endl;
    return {v.code, v.line};
}

Verdict agent_state(const Options &opts, const StateArgs &a)
{
    bool unmanaged = false;
    Verdict v = node_state(opts, a, unmanaged);
    if (unmanaged)
        v.line = "unmanaged " + v.line;
    return v;
}

// ---- agent validate ----

struct ValidateArgs {
    std::string name, group, type, type_file, method_dir;
    std::vector<std::string> set;
};

// A scratch root removed when it goes out of scope.
struct ScratchRoot {
    std::string path;
    ScratchRoot()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tqcluster-validate.XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            path = tmpl;
    }
    ~ScratchRoot()
    {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;
};

// Runs argv with only env, its output (both streams) in out, within
// timeout_s; the exit status, or -1 with why set.
int run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                int timeout_s, std::string &out, std::string &why)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        why = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    std::vector<char *> av, ev;
    for (const auto &s : argv)
        av.push_back(const_cast<char *>(s.c_str()));
    av.push_back(nullptr);
    for (const auto &s : env)
        ev.push_back(const_cast<char *>(s.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (rc < 0 && errno != EINTR)
            break;
        if (rc <= 0)
            continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        if (out.size() < 65536)
            out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timed_out)
        kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        why = "timed out after " + std::to_string(timeout_s) + " s and was killed";
        return -1;
    }
    if (WIFSIGNALED(status)) {
        why = std::string("killed by signal ") + strsignal(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

Verdict agent_validate(const Options &opts, const ValidateArgs &a)
{
    std::string root = root_of(opts);
    if (!tqc::valid_name(a.name))
        return {kNotConfigured, "refused: '" + a.name + "' is not a resource name"};
    if (!tqc::valid_name(a.group))
        return {kNotConfigured, "refused: '" + a.group + "' is not a group name"};

    // The type as the node daemon would run it: the registered one, else
    // the type file's.
    std::optional<tqc::TypeDecl> type;
    std::optional<tqc::Resource> stored;
    struct stat sb{};
    if (::stat(tqc::registry_file(root).c_str(), &sb) == 0) {
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        reg.snapshot([&] {
            type = reg.find_type(a.type);
            stored = reg.find_resource(a.name);
        });
        if (stored && (stored->type != a.type || stored->group != a.group))
            return {kNotConfigured, "refused: resource " + a.name + " is of type " + stored->type +
                                        " in group " + stored->group + " on this node"};
    }
    if (!type) {
        if (a.type_file.empty())
            return {kNotInstalled, "missing: type " + a.type + " is not registered and no type file is given"};
        std::ifstream in(a.type_file);
        if (!in)
            return {kNotInstalled, "missing: cannot read the type file " + a.type_file};
        std::string why = tqc::untrusted_path(std::filesystem::absolute(a.type_file).lexically_normal(), geteuid());
        if (!why.empty())
            return {kFailed, "failed: refusing the type file " + a.type_file + ": " + why};
        std::ostringstream text;
        text << in.rdbuf();
        try {
            type = tqc::parse_type_file(text.str());
        } catch (const tqc::Error &e) {
            return {kFailed, "failed: " + a.type_file + ": " + e.what()};
        }
        if (type->name != a.type)
            return {kFailed, "failed: " + a.type_file + " declares type " + type->name + ", not " + a.type};
        if (!a.method_dir.empty())
            type->method_dir = std::filesystem::absolute(a.method_dir).lexically_normal();
    }

    std::map<std::string, std::string> values;
    for (const auto &item : a.set) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0)
            return {kFailed, "failed: -p needs Name=Value, not '" + item + "'"};
        const tqc::PropDecl *d = type->find(item.substr(0, eq));
        if (!d)
            return {kNotConfigured, "refused: type " + a.type + " has no property " + item.substr(0, eq)};
        try {
            values[d->name] = tqc::check_value(*d, std::string_view(item).substr(eq + 1));
        } catch (const tqc::Error &e) {
            return {kNotConfigured, std::string("refused: ") + e.what()};
        }
    }

    auto prog = type->methods.find("validate");
    if (prog == type->methods.end())
        return {kRunning, "valid: type " + a.type + " has no validate method"};
    std::string path = type->method_dir + "/" + prog->second;
    if (access(path.c_str(), X_OK) != 0)
        return {kNotInstalled, "missing: no executable " + path};
    if (std::string why = tqc::untrusted_path(path, geteuid()); !why.empty())
        return {kFailed, "failed: refusing to run method validate of " + a.name + ": " + why};

    // A scratch registry with the type and the stored resource: what the
    // method reads, and where it logs.
    ScratchRoot scratch;
    if (scratch.path.empty())
        return {kFailed, std::string("failed: cannot make a scratch directory: ") + strerror(errno)};
    std::string sroot = scratch.path + "/root";
    {
        tqc::Registry::initialize(sroot);
        tqc::Registry reg(sroot, tqc::Registry::Mode::read_write);
        reg.add_type(*type);
        if (stored)
            reg.add_resource(*stored);
    }
    tqc::Resource proposed;
    if (stored)
        proposed = *stored;
    for (const auto &[k, v] : values)
        proposed.props[k] = v;
    int timeout = 300;
    if (const tqc::PropDecl *d = type->find("Validate_timeout"))
        if (auto v = tqc::effective_value(*d, proposed))
            timeout = std::max(1, tqc::parse_int(*v));

    std::vector<std::string> argv = {path, "-R", a.name, "-G", a.group, "-T", a.type, stored ? "-u" : "-c"};
    for (const auto &[k, v] : values) {
        argv.push_back(type->find(k)->standard ? "-r" : "-x");
        argv.push_back(k + "=" + v);
    }
    std::string out, why;
    int rc = run_program(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "TQCLUSTER_ROOT=" + sroot},
                         timeout, out, why);
    if (rc < 0)
        return {kFailed, "failed: method validate of " + a.name + " " + why};
    if (rc == 0)
        return {kRunning, "valid: the validate method accepts " + a.name};
    // Its reasons: what it printed, else what it logged.
    std::string reasons = one_line(out);
    if (reasons.empty()) {
        std::ifstream log(tqc::log_file(sroot));
        std::ostringstream logged;
        logged << log.rdbuf();
        reasons = one_line(logged.str());
    }
    return {kNotConfigured, "refused: validation of " + a.name + " refused the configuration" +
                                (reasons.empty() ? " (exit status " + std::to_string(rc) + ")" : ": " + reasons)};
}

}  // namespace

void register_agent(CLI::App &app, Options &opts)
{
    auto *agent = app.add_subcommand("agent", "decisions of a cluster manager's resource agent (read-only)");
    agent->require_subcommand(1);

    auto s = std::make_shared<StateArgs>();
    auto *state = agent->add_subcommand(
        "state", "is the resource running here: exit 0 running, 1 failed or unknown, 7 stopped, "
                 "8 stopped after a failure");
    state->add_option("NAME", s->name)->required();
    state->add_option("--check-level", s->check_level, "10: also connect to each of its ports once")
        ->check(whole_number("--check-level takes a whole number"));
    state->add_option("--probe-limit", s->probe_limit, "seconds the port check may take at most (default 10)")
        ->check(whole_number("--probe-limit takes seconds from 1 to 3600", 1, 3600));
    state->add_option("--daemon-limit", s->daemon_limit,
                      "seconds the node daemon has to answer before the saved state decides (default 5)")
        ->check(whole_number("--daemon-limit takes seconds from 1 to 3600", 1, 3600));
    state->callback([&opts, s] {
        try {
            finish(agent_state(opts, *s));
        } catch (const tqc::Error &e) {
            finish({kFailed, std::string("failed: ") + e.what()});
        }
    });

    auto v = std::make_shared<ValidateArgs>();
    auto *validate = agent->add_subcommand(
        "validate", "run the validate method on proposed values, changing nothing: exit 0 valid, "
                    "1 cannot tell, 5 missing program or file, 6 refused");
    validate->add_option("NAME", v->name)->required();
    validate->add_option("-g,--group", v->group)->required();
    validate->add_option("-t,--type", v->type)->required();
    validate->add_option("--type-file", v->type_file, "the type's file, for a node that lacks the type");
    validate->add_option("--method-dir", v->method_dir, "its method directory (overrides the file's)");
    validate->add_option("-p,--property", v->set, "Name=Value")->allow_extra_args(false);
    validate->callback([&opts, v] {
        try {
            finish(agent_validate(opts, *v));
        } catch (const tqc::Error &e) {
            finish({kFailed, std::string("failed: ") + e.what()});
        }
    });
}

}  // namespace tqcli

// SPDX-License-Identifier: GPL-2.0-or-later
#include "cluster_fixture.h"

#include "cgroup_name.h"
#include "error.h"
#include "registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace e2e {
namespace {

// Builds a throwaway cluster for a test and takes it apart again. The constructor lays out a root
// and registers the types through tqcluster, while resources go straight into the registry.
// Programs started through run() have both outputs captured under one deadline; progress of the
// daemon and the brokers is seen by polling their log, record and state files. resources_
// remembers the group and type that method() passes on, and kept_ holds the children to kill
// first. Teardown depends on its order: daemon before supervised processes, directory last.
constexpr const char *kType = "ORVT.ovmq";

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
int decode_status(int ws) {
    if (WIFEXITED(ws))
        return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws))
        return 128 + WTERMSIG(ws);
    return -1;
}

std::string source_types_dir() { return OVMQ_TYPES_DIR; }

// The name of a tag's files: the resource with every byte outside
// [A-Za-z0-9_-] as %XX, then .kind.instance (as the daemon names them).
std::string tag_name(const std::string &resource, int kind, int instance) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 0x7F non-negative, which isalnum and the table index
    // below need.
    for (unsigned char c : resource) {
        if (isalnum(c) || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first: '.' is 0x2E, so resource mq.1 with kind 2 and instance 0 becomes
            // mq%2E1.2.0.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out + "." + std::to_string(kind) + "." + std::to_string(instance);
}

// Finds where the first cgroup2 file system is mounted; empty when there is none, which callers
// take as "no cgroups".
std::string cgroup2_mount() {
    std::ifstream f("/proc/self/mountinfo");
    for (std::string line; std::getline(f, line);) {
        // The number of optional fields before the separator varies, so the file system type is
        // located from " - " and not by counting.
        size_t sep = line.find(" - ");
        if (sep == std::string::npos || line.compare(sep + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream head(line.substr(0, sep));
        std::string field;
        // The fifth field is the mount point; the loop has no body because each extraction
        // overwrites field and the last one stays.
        for (int i = 0; i < 5 && head >> field; ++i) {
        }
        return field;  // test roots hold no characters that mountinfo escapes
    }
    return {};
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        // Accepts names that are a number to the end, so "self" or "meminfo" is left out.
        if (*end == '\0' && p > 0)
            out.push_back(static_cast<pid_t>(p));
    }
    closedir(d);
    return out;
}

// Field 3 (state) and 6 (session) of /proc/<pid>/stat.
bool proc_stat(pid_t pid, char *state, pid_t *session) {
    std::string s = standin::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one.
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return false;
    // Skips ") " so that the first value read is the state; the outputs are written only when all
    // four values parse.
    std::istringstream in(s.substr(close + 2));
    char st = 0;
    long ppid = 0, pgrp = 0, sid = 0;
    if (!(in >> st >> ppid >> pgrp >> sid))
        return false;
    *state = st;
    *session = static_cast<pid_t>(sid);
    return true;
}

// Kills a pid with SIGTERM, then SIGKILL after grace_ms; true when gone.
bool end_process(pid_t pid, int grace_ms) {
    // The pidfd stays bound to this one process, so SIGKILL after the grace period cannot hit
    // another that got the same number.
    int fd = standin::pidfd_open(pid);
    if (fd < 0)
        return true;  // already gone
    standin::pidfd_send_signal(fd, SIGTERM);
    bool gone = standin::pidfd_wait(fd, grace_ms);
    if (!gone) {
        standin::pidfd_send_signal(fd, SIGKILL);
        gone = standin::pidfd_wait(fd, 5000);
    }
    close(fd);
    return gone;
}

// Writes 1 to cgroup.kill of every group below and at dir, waits for them
// to empty, removes them deepest first.
void kill_cgroup_tree(const std::string &dir) {
    namespace fs = std::filesystem;
    // The error_code overloads keep the walk from throwing when a group disappears under it.
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return;
    std::vector<std::string> groups{dir};
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_directory(ec))
            groups.push_back(it->path());
    for (const auto &g : groups) {
        int fd = open((g + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "1", 1);
            close(fd);
        } else {
            // No cgroup.kill: each member by its pid.
            std::istringstream procs(standin::read_file(g + "/cgroup.procs"));
            for (long p; procs >> p;)
                kill(static_cast<pid_t>(p), SIGKILL);
        }
    }
    // A group's path is longer than its parent's, so sorting by length puts children first; rmdir
    // refuses a cgroup that still has child groups.
    std::sort(groups.begin(), groups.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    // Killed processes take a moment to leave, and rmdir fails until then, so it is retried for up
    // to 5 s per group. A group already gone counts as removed.
    for (const auto &g : groups)
        wait_for([&] { return rmdir(g.c_str()) == 0 || errno == ENOENT; }, 5000, 10);
}

}  // namespace

std::string build_dir() {
    const char *d = getenv("OVMQ_BUILD_DIR");
    // A variable that is set but empty counts as unset.
    return d && *d ? d : ".";
}

std::string program(const std::string &relative) { return build_dir() + "/" + relative; }

Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           int limit_ms) {
    Result r;
    // These arrays only borrow the buffers of argv and env. They are filled before the fork so
    // that the child has nothing left to allocate.
    std::vector<char *> a, e;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    for (const auto &s : env)
        e.push_back(const_cast<char *>(s.c_str()));
    // execve finds the end of both arrays by a null pointer.
    a.push_back(nullptr);
    e.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec drops the original pipe ends in the new program; the dup2 copies on 1 and 2 do
    // not inherit the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        // Done here and again in the parent, so the group exists whichever runs first; kill(-pid)
        // below relies on it to reach the program's children too.
        setpgid(0, 0);
        // Standard input is at its end at once, so a program that reads it does not hang.
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(a[0], a.data(), e.data());
        // 127 is the shell's status for a command that could not be run. _exit skips the exit
        // handlers and stdio buffers inherited from the test process.
        _exit(127);
    }
    setpgid(pid, pid);
    // While the parent held a write end, the read below would not see end of file.
    close(out[1]);
    close(err[1]);
    // One deadline covers both reading the output and waiting for the exit.
    long long deadline = standin::now_ms() + limit_ms;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        long long left = deadline - standin::now_ms();
        if (left <= 0) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted call goes back to the top, where the time left is computed
        // anew.
        if (poll(fds, 2, static_cast<int>(left)) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            // A finished stream keeps its slot with fd -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    // Finds something to close only after the time limit cut the loop short.
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int ws = 0;
    // Output closed: the program is ending or was killed. A program that
    // closed its output early still gets the rest of the limit.
    int pfd = standin::pidfd_open(pid);
    if (pfd >= 0 && !standin::pidfd_wait(pfd, static_cast<int>(std::max<long long>(
                                                   0, deadline - standin::now_ms())))) {
        r.timed_out = true;
        kill(-pid, SIGKILL);
    }
    if (pfd >= 0)
        close(pfd);
    // The pid stays reserved until it is reaped here, so the group kills above cannot reach a
    // stranger.
    waitpid(pid, &ws, 0);
    r.status = decode_status(ws);
    return r;
}

bool wait_for(const std::function<bool()> &cond, int limit_ms, int step_ms) {
    long long deadline = standin::now_ms() + limit_ms;
    for (int i = 0; i < 1000000; ++i) {
        // Tested before the clock, so a limit of 0 still gives one try and a condition that turns
        // true during the last sleep counts.
        if (cond())
            return true;
        if (standin::now_ms() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return false;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // sin_port stays 0 from the initialisation, which lets the kernel choose a free port;
    // getsockname then tells which. The result is 0 if either call fails.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// ---- Broker ----

std::vector<std::string> Broker::record() const { return standin::read_lines(record_file()); }

void Broker::set_faults(const std::vector<std::string> &words) const {
    std::string text;
    for (const auto &w : words)
        text += w + "\n";
    standin::replace_file(fault_file(), text);
}

bool Broker::switch_faults(const std::vector<std::string> &words, int timeout_ms) const {
    // Counted before the fault file changes: with two "faults " lines present, the wait is for a
    // third, so an old line cannot pass for the answer.
    size_t seen = 0;
    for (const auto &l : record())
        if (l.rfind("faults ", 0) == 0)
            ++seen;
    set_faults(words);
    return standin::wait_line(record_file(), "faults ", timeout_ms, seen + 1).has_value();
}

// ---- Cluster ----

Cluster::Cluster(std::string methods)
    : tmp_(std::make_unique<standin::TempDir>()),
      method_dir_(methods.empty() ? build_dir() + "/methods" : std::move(methods)) {
    root_ = tmp() + "/root";
    std::filesystem::create_directories(home());
    Result r = tqcluster({"init"});
    if (r.status != 0) {
        error_ = "tqcluster init: " + std::to_string(r.status) + " " + r.err;
        // A failed step leaves error_ set and the object alive, so the destructor still cleans up
        // whatever init had started.
        return;
    }
    // Both types share one method directory, so method() can find its programs there whatever the
    // resource's type.
    for (const char *t : {"ORVT.ovmq", "ORVT.Volwarden"}) {
        r = tqcluster({"type", "add", source_types_dir() + "/" + t, "--method-dir", method_dir_});
        if (r.status != 0) {
            error_ = std::string("tqcluster type add ") + t + ": " + r.err;
            return;
        }
    }
}

Cluster::~Cluster() { teardown(); }

std::vector<std::string> Cluster::env(const std::vector<std::string> &extra) const {
    std::vector<std::string> e = standin::base_env();
    e.push_back("TQCLUSTER_ROOT=" + root_);
    // Appended as they are: an entry of extra does not remove an earlier one of the same name.
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

Result Cluster::tqcluster(const std::vector<std::string> &args, int limit_ms) const {
    std::vector<std::string> argv{program("cluster/cli/tqcluster")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env(), limit_ms);
}

std::vector<std::string> Cluster::standard_args(const std::string &resource) const {
    // A name not stored through this object falls back to mq-rg and ORVT.ovmq, so a method can
    // also be run on a resource that is not there.
    auto it = resources_.find(resource);
    std::string group = it == resources_.end() ? "mq-rg" : it->second.first;
    std::string type = it == resources_.end() ? kType : it->second.second;
    return {"-R", resource, "-G", group, "-T", type};
}

Result Cluster::method(const std::string &prog, const std::string &resource,
                       const std::vector<std::string> &extra, int limit_ms) const {
    std::vector<std::string> argv{method_dir() + "/" + prog};
    for (auto &a : standard_args(resource))
        argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, env(), limit_ms);
}

Broker Cluster::make_broker(const std::string &name, const std::string &user,
                            const std::string &password) const {
    Broker b;
    b.name = name;
    b.home = home();
    b.confdir = home() + "/instances/" + name;
    b.user = user;
    b.password = password;
    // Chosen once and kept in the Broker, since the properties file and the resource's Port_list
    // must name the same port.
    b.port = free_port();
    standin::write_file(b.props_file(), "listen.host=127.0.0.1\nlisten.port=" +
                                            std::to_string(b.port) + "\nadmin.user=" + user +
                                            "\nadmin.password=" + password + "\n");
    std::string pw = b.confdir + "/tqovmqconfig";
    standin::write_file(pw, "Password " + password + "\n");
    chmod(pw.c_str(), 0600);
    return b;
}

std::unique_ptr<standin::Child> Cluster::start_broker(const Broker &b, int timeout_ms) const {
    std::vector<std::string> e = standin::base_env();
    e.push_back("ORV_VARHOME=" + b.home);
    // The record may hold "ready" lines from an earlier start of the same instance, so the wait is
    // for one more than are there now.
    size_t seen = 0;
    for (const auto &l : b.record())
        if (l == "ready")
            ++seen;
    auto c = std::make_unique<standin::Child>(
        std::vector<std::string>{program("testbroker/orvbrokerd"), "-silent", "-name", b.name}, e);
    if (!standin::wait_line(b.record_file(), "ready", timeout_ms, seen + 1))
        return nullptr;
    return c;
}

standin::Child *Cluster::keep(std::unique_ptr<standin::Child> child) {
    // Null passes through, so the result of start_broker can be handed over unchecked and tested
    // afterwards.
    if (!child)
        return nullptr;
    kept_.push_back(std::move(child));
    // Points at the child and not at the vector's element, so it survives the growth of kept_.
    return kept_.back().get();
}

// Stores a new resource of kType (create) or changes the properties of one
// in the registry, each value checked against the type as tqcluster checks
// it. The type's validate method does not run: the tests store on purpose
// configurations it refuses, to see what the other methods make of them.
static Result store(const std::string &root, const std::string &name, const std::string &group,
                    const std::map<std::string, std::optional<std::string>> &changes, bool create) {
    Result r;
    try {
        tqc::Registry reg(root, tqc::Registry::Mode::read_write);
        // Lookup, checks and changes run inside one transaction. An unknown property or a refused
        // value throws out of it and ends as status 1 with the message in err.
        reg.transaction([&] {
            tqc::Resource res;
            if (create) {
                res.name = name;
                res.group = group;
                res.type = kType;
            } else {
                // A change takes the type from the stored resource, and the group argument plays
                // no part.
                res = reg.resource(name);
            }
            tqc::TypeDecl type = reg.type(res.type);
            for (const auto &[k, v] : changes) {
                const tqc::PropDecl *d = type.find(k);
                if (!d)
                    throw tqc::Error(TQDS_EPROPERTY, "type " + type.name + " has no property " + k);
                // With create, a property without a value is left out; with a change, it is unset.
                if (create && v)
                    res.props[k] = tqc::check_value(*d, *v);
                else if (!create)
                    reg.set_property(name, k, v ? std::optional<std::string>(tqc::check_value(*d, *v))
                                                : std::nullopt);
            }
            // Added only after every value has passed its check, so a bad one leaves no half-built
            // resource.
            if (create)
                reg.add_resource(res);
        });
        r.status = 0;
    } catch (const std::exception &e) {
        // Reported in the form of a failed command, so tests check these calls the same way as
        // tqcluster runs.
        r.status = 1;
        r.err = e.what();
    }
    return r;
}

Result Cluster::create_resource(const std::string &name, const std::string &group,
                                const Broker &b, const std::vector<std::string> &props) {
    std::vector<std::pair<std::string, std::string>> values = {
        {"Network_resources_used", "127.0.0.1"},
        {"Port_list", std::to_string(b.port) + "/tcp"},
        {"Confdir_list", b.confdir},
        {"Broker_Name", b.name},
        {"Broker_User", b.user},
        {"Smooth_shutdown", "TRUE"},
        {"Probe_timeout", "2"},
        {"Thorough_probe_interval", "1"},
        {"Retry_count", "2"},
        {"Retry_interval", "60"},
        {"Start_timeout", "20"},
        {"Stop_timeout", "20"},
        {"Monitor_start_timeout", "20"},
        {"Monitor_stop_timeout", "20"},
        {"Update_timeout", "20"},
    };
    for (const auto &p : props) {
        // Split at the first '=', so a value may contain more of them. "Probe_timeout=5" replaces
        // the default 2, and a name without '=' gets an empty value.
        std::string key = p.substr(0, p.find('='));
        auto it = std::find_if(values.begin(), values.end(),
                               [&](const auto &kv) { return kv.first == key; });
        std::string value = p.find('=') == std::string::npos ? "" : p.substr(p.find('=') + 1);
        if (it != values.end())
            it->second = value;
        else
            values.emplace_back(key, value);
    }
    std::vector<std::string> props_list;
    for (const auto &[k, v] : values)
        props_list.push_back(k + "=" + v);
    // The pairs are joined again because store_resource takes "Name=Value" and splits at the same
    // first '='.
    return store_resource(name, group, props_list);
}

Result Cluster::store_resource(const std::string &name, const std::string &group,
                               const std::vector<std::string> &props) {
    std::map<std::string, std::optional<std::string>> changes;
    for (const auto &p : props) {
        size_t eq = p.find('=');
        // When a name appears twice the later value wins.
        changes[p.substr(0, eq)] = eq == std::string::npos ? "" : p.substr(eq + 1);
    }
    Result r = store(root_, name, group, changes, true);
    // Recorded only on success, so a refused store does not change what standard_args() returns
    // for the name.
    if (r.status == 0)
        resources_[name] = {group, kType};
    return r;
}

Result Cluster::set_props(const std::string &name, const std::vector<std::string> &props,
                          const std::vector<std::string> &unset) const {
    std::map<std::string, std::optional<std::string>> changes;
    for (const auto &p : props) {
        size_t eq = p.find('=');
        changes[p.substr(0, eq)] = eq == std::string::npos ? "" : p.substr(eq + 1);
    }
    // Applied after props, so a name given in both ends up unset.
    for (const auto &u : unset)
        changes[u] = std::nullopt;
    return store(root_, name, "", changes, false);
}

nlohmann::json Cluster::status(const std::string &name) const {
    Result r = tqcluster({"status", name, "--json"});
    if (r.status != 0)
        return nullptr;
    // Parses without exceptions: malformed output gives a discarded value, which is not an object,
    // so last_probe() turns it into null.
    return nlohmann::json::parse(r.out, nullptr, false);
}

nlohmann::json Cluster::last_probe(const std::string &name) const {
    nlohmann::json s = status(name);
    if (!s.is_object() || !s.contains("last_probe"))
        return nullptr;
    return s["last_probe"];
}

std::string Cluster::log() const { return standin::read_file(log_file()); }

std::vector<std::string> Cluster::log_lines() const { return standin::read_lines(log_file()); }

std::optional<std::string> Cluster::wait_log(const std::vector<std::string> &parts,
                                             int timeout_ms, size_t skip) const {
    std::optional<std::string> found;
    wait_for(
        [&] {
            // The whole log is read again on each poll, so skip counts from its first line. Take
            // log_lines().size() before an action to wait only for lines that follow it.
            auto lines = log_lines();
            for (size_t i = skip; i < lines.size(); ++i) {
                bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string &p) {
                    return lines[i].find(p) != std::string::npos;
                });
                if (all) {
                    found = lines[i];
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

std::map<std::string, std::string> Cluster::tag_state(const std::string &resource, int kind,
                                                      int instance) const {
    std::map<std::string, std::string> out;
    for (const auto &l : standin::read_lines(root_ + "/run/pmf/" + tag_name(resource, kind, instance))) {
        // Lines without '=' are ignored, and a value keeps any further '='.
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return out;
}

pid_t Cluster::tag_pid(const std::string &resource, int kind, int instance) const {
    auto st = tag_state(resource, kind, instance);
    auto it = st.find("pid");
    // Text that is not a number also gives 0, the same as no pid.
    return it == st.end() ? 0 : static_cast<pid_t>(atoi(it->second.c_str()));
}

std::string Cluster::cgroup_base() const {
    std::string mount = cgroup2_mount();
    if (mount.empty())
        return {};
    // The last part is derived from root_, and teardown() builds the same path to kill what is
    // below it.
    std::string base = mount + "/tqcluster/" + tqc::daemon::cgroup_root_id(root_);
    return std::filesystem::is_directory(base) ? base : std::string();
}

std::vector<pid_t> Cluster::daemon_pids() const {
    // A set, because the two searches below usually find the same process.
    std::set<pid_t> pids;
    // The listening socket's owner: SO_PEERCRED of a connection to it.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sock = socket_file();
    // The path and its closing NUL must fit sun_path; a longer one skips this search and leaves
    // the lock file to find the daemon.
    if (sock.size() < sizeof sa.sun_path) {
        memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
                pids.insert(cred.pid);
        }
        close(fd);
    }
    // The holder of the lock file, found through /proc/<pid>/fd: it is the
    // daemon even when its socket file has been replaced.
    struct stat lock{};
    if (stat((root_ + "/run/tqclusterd.lock").c_str(), &lock) == 0) {
        for (pid_t p : all_pids()) {
            // The test process is skipped so that stop_daemon() can never end it through this
            // search.
            if (p == getpid())
                continue;
            std::string dir = "/proc/" + std::to_string(p) + "/fd";
            DIR *d = opendir(dir.c_str());
            if (!d)
                continue;
            while (dirent *e = readdir(d)) {
                struct stat st{};
                // stat follows the descriptor's link to the open file, and device and inode
                // identify that file whatever path it was opened by.
                if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
                    st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) {
                    pids.insert(p);
                    break;
                }
            }
            closedir(d);
        }
    }
    return {pids.begin(), pids.end()};
}

bool Cluster::stop_daemon(int grace_ms) const {
    bool gone = true;
    for (pid_t p : daemon_pids())
        gone = end_process(p, grace_ms) && gone;
    return gone;
}

void Cluster::teardown() {
    if (torn_down_ || !tmp_)
        return;
    // Set before the work starts, so the destructor does nothing after an explicit call.
    torn_down_ = true;
    for (auto &c : kept_) {
        c->signal(SIGKILL);
        c->wait(5000);
    }
    kept_.clear();
    // The daemon first, so that nothing it supervises is restarted while
    // the trees are killed.
    stop_daemon();
    // Sessions of tags without cgroups, as the state files name them.
    std::set<pid_t> sessions;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root_ + "/run/pmf", ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
        for (const auto &l : standin::read_lines(it->path())) {
            // "sid=" is four characters, so "sid=4321" gives 4321. Values of 1 and below are
            // dropped, which leaves out init's session and unreadable numbers.
            if (l.rfind("sid=", 0) == 0 && atoi(l.c_str() + 4) > 1)
                sessions.insert(static_cast<pid_t>(atoi(l.c_str() + 4)));
        }
    }
    pid_t own_sid = getsid(0);
    // A state file may name the session the test runs in; killing that would take the test runner
    // with it.
    sessions.erase(own_sid);
    if (!sessions.empty()) {
        for (pid_t p : all_pids()) {
            char state = 0;
            pid_t sid = 0;
            // Membership is read from each live process, so children that outlived the tag's first
            // process are found too.
            if (p != getpid() && proc_stat(p, &state, &sid) && sessions.count(sid))
                kill(p, SIGKILL);
        }
    }
    std::string mount = cgroup2_mount();
    if (!mount.empty())
        kill_cgroup_tree(mount + "/tqcluster/" + tqc::daemon::cgroup_root_id(root_));
    // Last, because the state files above were read from this directory. tmp() and home() must not
    // be called from here on, as they go through tmp_.
    tmp_.reset();
}

// ---- ClusterTest ----

void ClusterTest::SetUp() {
    cluster_ = std::make_unique<Cluster>();
    // Stops before the test body, while TearDown still runs and cleans up a partly built cluster.
    ASSERT_EQ(cluster_->error(), "");
}

void ClusterTest::TearDown() {
    if (!cluster_)
        return;
    // Collected before the teardown, which removes the socket and the lock file they are found by.
    std::vector<pid_t> daemons = cluster_->daemon_pids();
    cluster_->teardown();
    for (pid_t p : daemons)
        EXPECT_FALSE(proc_alive(p)) << "tqclusterd " << p << " outlived the teardown";
    cluster_.reset();
}

// ---- processes ----

std::vector<std::string> proc_cmdline(pid_t pid) {
    std::string s = standin::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Each argument ends with a NUL, so "a\0b\0" gives two entries and an empty argument is
        // kept as an empty string.
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

bool proc_alive(pid_t pid) {
    char state = 0;
    pid_t sid = 0;
    // A zombie still has a stat file until its parent reaps it, so its existence alone does not
    // prove that it runs; state X, dead, is treated alike.
    return pid > 0 && proc_stat(pid, &state, &sid) && state != 'Z' && state != 'X';
}

}  // namespace e2e

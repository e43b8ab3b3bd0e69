// SPDX-License-Identifier: GPL-2.0-or-later
// The stop of a broker that exits on SIGTERM (Smooth_shutdown false): the
// time from the request (spawning ovmq_svc_stop) to its return, against the
// time the broker itself takes to exit once it has the signal.
//
// The broker's own exit time is measured on the same broker program started
// by the bench itself, with the same instance: the bench sends
// SIGTERM through a pidfd and waits on that pidfd for the exit. Inside the
// stop the moment of the signal is not visible from outside, so the stop's
// figures are paired with that baseline; also shown is how long the stop
// program still runs after the broker has gone (final kill, status, exit).
//
// The start before each stop is timed too: from spawning ovmq_svc_start to
// the broker's first greeting (seen by the bench's own probe every
// millisecond) and to the method's return.
//
// Runs inside the private mount namespace (the start method runs
// /usr/bin/orvbrokerd): in_namespace.sh <build>/testbroker -- stop_bench [N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "samples.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

double ms_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

pid_t spawn(const std::vector<std::string> &args, bool quiet)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet)
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int run(const std::vector<std::string> &args)
{
    pid_t pid = spawn(args, true);
    if (pid < 0)
        return -1;
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The pid of the last "started pid=N" line of the record, or -1.
pid_t started_pid(const std::string &record)
{
    pid_t pid = -1;
    for (const auto &l : lines_of(record))
        if (l.rfind("started pid=", 0) == 0)
            pid = static_cast<pid_t>(std::atoi(l.c_str() + 12));
    return pid;
}

// Waits (bounded) until the record holds a line equal to text.
bool wait_record(const std::string &record, const std::string &text, int max_ms)
{
    for (int waited = 0; waited <= max_ms; waited += 1) {
        for (const auto &l : lines_of(record))
            if (l == text)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The pid serving the root's control socket (the node daemon), or -1.
pid_t daemon_pid(const std::string &root)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/run/tqclusterd.sock", root.c_str());
    ucred cred{};
    socklen_t len = sizeof cred;
    pid_t pid = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        pid = cred.pid;
    close(fd);
    return pid;
}

struct Figures {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double median() const
    {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    void print(const char *what) const
    {
        std::printf("%-44s median %7.3f ms  min %7.3f ms  max %7.3f ms\n", what, median(),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    }
};

// SIGTERM to a broker started by the bench itself: signal to exit.
bool own_exit(const std::string &varhome, const std::string &record, Figures &out)
{
    std::filesystem::remove(record);
    setenv("ORV_VARHOME", varhome.c_str(), 1);
    pid_t pid = spawn({"/usr/bin/orvbrokerd", "-silent", "-name", "b1"}, true);
    unsetenv("ORV_VARHOME");
    if (pid < 0 || !wait_record(record, "ready", 5000)) {
        std::fprintf(stderr, "stop_bench: the bench's own broker did not get ready\n");
        return false;
    }
    int pfd = pidfd_open(pid);
    auto t0 = clock_type::now();
    (void)syscall(SYS_pidfd_send_signal, pfd, SIGTERM, nullptr, 0);
    pollfd p{pfd, POLLIN, 0};
    bool ok = poll(&p, 1, 5000) == 1;
    auto t1 = clock_type::now();
    close(pfd);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    if (!ok || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
        std::fprintf(stderr, "stop_bench: the bench's own broker did not end by SIGTERM\n");
        return false;
    }
    out.add(ms_between(t0, t1));
    return true;
}

// One bare probe: true when the port greets at once.
bool greets(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char c;
        ok = poll(&p, 1, 1000) == 1 && recv(fd, &c, 1, 0) == 1;
    }
    close(fd);
    return ok;
}

struct StartRun {
    double greeting = 0;        // spawn to the broker's first greeting
    double after_greeting = 0;  // that greeting to the method's return
};

// ovmq_svc_start, timed against the first greeting of the broker it starts.
bool framework_start(const std::vector<std::string> &start, int port, StartRun &out)
{
    auto t0 = clock_type::now();
    pid_t child = spawn(start, true);
    int cfd = child > 0 ? pidfd_open(child) : -1;
    if (cfd < 0)
        return false;
    clock_type::time_point greeted{}, returned{};
    bool have_greeting = false;
    for (;;) {
        pollfd p{cfd, POLLIN, 0};
        if (poll(&p, 1, have_greeting ? 60000 : 1) == 1) {
            returned = clock_type::now();
            break;
        }
        if (!have_greeting && greets(port)) {
            greeted = clock_type::now();
            have_greeting = true;
        }
    }
    close(cfd);
    int status = 0;
    (void)waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !have_greeting) {
        std::fprintf(stderr, "stop_bench: ovmq_svc_start failed\n");
        return false;
    }
    out.greeting = ms_between(t0, greeted);
    out.after_greeting = ms_between(greeted, returned);
    return true;
}

struct StopRun {
    double total = 0;       // request to return of ovmq_svc_stop
    double after_exit = 0;  // broker's exit to that return
};

// Start by the start method, then the timed stop.
bool framework_stop(const std::vector<std::string> &method_args, const std::string &methods,
                    const std::string &record, int port, StartRun &started, StopRun &out)
{
    std::filesystem::remove(record);
    std::vector<std::string> start = {methods + "/ovmq_svc_start"};
    start.insert(start.end(), method_args.begin(), method_args.end());
    if (!framework_start(start, port, started))
        return false;
    pid_t broker = started_pid(record);
    if (broker <= 0)
        return false;
    int bfd = pidfd_open(broker);
    if (bfd < 0)
        return false;
    std::vector<std::string> stop = {methods + "/ovmq_svc_stop"};
    stop.insert(stop.end(), method_args.begin(), method_args.end());

    auto t0 = clock_type::now();
    pid_t child = spawn(stop, true);
    int cfd = child > 0 ? pidfd_open(child) : -1;
    clock_type::time_point broker_gone{}, returned{};
    bool have_broker = false, have_return = false;
    while ((!have_broker || !have_return) && cfd >= 0) {
        pollfd p[2] = {{bfd, static_cast<short>(have_broker ? 0 : POLLIN), 0},
                       {cfd, static_cast<short>(have_return ? 0 : POLLIN), 0}};
        if (poll(p, 2, 10000) <= 0)
            break;
        auto now = clock_type::now();
        if (!have_broker && (p[0].revents & POLLIN)) {
            broker_gone = now;
            have_broker = true;
        }
        if (!have_return && (p[1].revents & POLLIN)) {
            returned = now;
            have_return = true;
        }
    }
    close(bfd);
    int status = -1;
    if (cfd >= 0) {
        close(cfd);
        (void)waitpid(child, &status, 0);
    }
    if (!have_broker || !have_return || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "stop_bench: ovmq_svc_stop failed or the broker outlived it\n");
        return false;
    }
    bool termed = false;
    for (const auto &l : lines_of(record))
        termed = termed || l == "signal 15";
    if (!termed) {
        std::fprintf(stderr, "stop_bench: the broker did not record SIGTERM\n");
        return false;
    }
    out.total = ms_between(t0, returned);
    out.after_exit = ms_between(broker_gone, returned);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *inside = std::getenv("OVMQ_IN_NAMESPACE");
    if (inside == nullptr || std::string(inside) != "1") {
        std::fprintf(stderr, "stop_bench: run me through in_namespace.sh\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    char tmpl[] = "/tmp/stop-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string base = tmpl;
    const std::string root = base + "/root";
    const std::string varhome = base + "/var";
    const std::string confdir = varhome + "/instances/b1";
    const std::string record = confdir + "/record";
    std::filesystem::create_directories(confdir + "/props");
    int port_number = 0;
    {
        // A fixed port: the start method probes it. Chosen free by a bind.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        (void)bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        (void)getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port_number = ntohs(a.sin_port);
        close(fd);
        std::ofstream(confdir + "/props/config.properties")
            << "listen.host=127.0.0.1\nlisten.port=" << port_number << "\n";
        std::filesystem::permissions(confdir + "/props/config.properties",
                                     std::filesystem::perms::owner_read);
    }
    setenv("TQCLUSTER_ROOT", root.c_str(), 1);
    const std::string t = OVMQ_TQCLUSTER;
    const std::string port = std::to_string(port_number);
    if (run({t, "init"}) != 0 ||
        run({t, "type", "add", OVMQ_TYPE_FILE, "--method-dir", OVMQ_METHODS_DIR}) != 0 ||
        run({t, "resource", "create", "bench-mq", "-g", "bench-rg", "-t", "ORVT.ovmq", "-p",
             "Network_resources_used=127.0.0.1", "-p", "Port_list=" + port + "/tcp", "-p",
             "Confdir_list=" + confdir, "-p", "Broker_Name=b1", "-p", "Smooth_shutdown=FALSE",
             "-p", "Start_timeout=50", "-p", "Stop_timeout=10"}) != 0) {
        std::fprintf(stderr, "stop_bench: cannot register the resource\n");
        return 1;
    }
    const std::vector<std::string> method_args = {"-R", "bench-mq", "-G", "bench-rg", "-T",
                                                  "ORVT.ovmq"};

    Figures own, total, after, overhead, greeting, after_greeting;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        Figures one;
        StartRun st;
        StopRun s;
        if (!own_exit(varhome, record, one) ||
            !framework_stop(method_args, OVMQ_METHODS_DIR, record, port_number, st, s)) {
            ++failed;
            continue;
        }
        own.add(one.v[0]);
        total.add(s.total);
        after.add(s.after_exit);
        overhead.add(s.total - one.v[0]);
        greeting.add(st.greeting);
        after_greeting.add(st.after_greeting);
        bench_sample("stop.own_exit", one.v[0]);
        bench_sample("stop.svc_stop", s.total);
        bench_sample("stop.svc_stop_after_exit", s.after_exit);
        bench_sample("start.greeting", st.greeting);
        bench_sample("start.after_greeting", st.after_greeting);
        bench_sample("start.svc_start", st.greeting + st.after_greeting);
    }
    if (pid_t d = daemon_pid(root); d > 0)
        (void)kill(d, SIGTERM);
    std::error_code ec;
    if (std::getenv("STOP_BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(base, ec);
    else
        std::printf("kept %s\n", base.c_str());

    if (own.v.empty()) {
        std::fprintf(stderr, "stop_bench: every run failed\n");
        return 1;
    }
    std::printf("stop of a broker that exits on SIGTERM, %zu runs (%d failed)\n", own.v.size(),
                failed);
    own.print("broker's own exit (SIGTERM to exit)");
    total.print("ovmq_svc_stop, request to return");
    after.print("ovmq_svc_stop return after broker exit");
    overhead.print("stop minus own exit (paired runs)");
    greeting.print("ovmq_svc_start, spawn to first greeting");
    after_greeting.print("ovmq_svc_start return after the greeting");
    std::printf("stop median - own exit median: %.3f ms  (target: at most 5 ms)\n",
                total.median() - own.median());
    return failed == 0 ? 0 : 1;
}

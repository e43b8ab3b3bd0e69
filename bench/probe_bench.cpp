// SPDX-License-Identifier: GPL-2.0-or-later
// One broker probe (svc_probe over libtqds) and one whole fault-monitor
// cycle of one address (the interval getter, the probe and the report to the
// node daemon over the connection the handle keeps) against the floor: a
// bare non-blocking connect, poll, read and close of the same loopback
// greeting server, reported side by side with their ratios. Then the node
// daemon's CPU per report, a report without a daemon (the registry written
// directly), and the memory of an idle ovmq_probe, read from
// /proc/PID/smaps_rollup while it sleeps between cycles, before and after
// its first and third cycle, with short sleeps (interval 1 s: the cycle's
// pages stay) and long ones (10 s: memory is given back before each), beside
// a bash loop that does the same probe through /dev/tcp once a second (the
// bash process and its sleep child together).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker_ops.h"
#include "daemon_conn.h"
#include "proto.h"
#include "registry.h"
#include "samples.h"

extern char **environ;

namespace {

// Accepts on an ephemeral loopback port and greets every connection at once.
class GreetingServer {
public:
    GreetingServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 512) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            perror("greeting server");
            exit(1);
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~GreetingServer()
    {
        // shutdown() wakes the blocked accept().
        (void)shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    GreetingServer(const GreetingServer &) = delete;
    GreetingServer &operator=(const GreetingServer &) = delete;

    int port() const { return port_; }
    long accepted() const { return accepted_.load(); }

private:
    void serve()
    {
        static const char greeting[] = "HELLO ORVANT 1\n";
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            accepted_++;
            (void)!write(c, greeting, sizeof greeting - 1);
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<long> accepted_{0};
    std::thread thread_;
};

GreetingServer *server;
tqds_handle_t handle;

// The floor: what any probe of one greeting must do at least.
bool bare_probe(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ||
        errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 5000) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            p = {fd, POLLIN, 0};
            char buf[1024];
            ok = poll(&p, 1, 5000) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
        }
    }
    close(fd);
    return ok;
}

void BM_BareProbe(benchmark::State &state)
{
    for (auto _ : state)
        if (!bare_probe(server->port())) {
            state.SkipWithError("bare probe failed");
            break;
        }
}

void BM_SvcProbe(benchmark::State &state)
{
    for (auto _ : state)
        if (svc_probe(handle, "127.0.0.1", server->port(), 5) != 0) {
            state.SkipWithError("svc_probe reported a failure");
            break;
        }
}

// What ovmq_probe does between two sleeps for a resource of one address.
void BM_OneAddressCycle(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(tqds_get_rs_thorough_probe_interval(handle));
        int sum = svc_probe(handle, "127.0.0.1", server->port(), 5);
        if (sum != 0 || tqds_fm_action(handle, sum, 1) != 0) {
            state.SkipWithError("the cycle failed");
            break;
        }
    }
}

// The same cycle after the memory is given back as before a long sleep: the
// cycle then faults its pages in again.
void BM_OneAddressCycleAfterRelease(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        (void)malloc_trim(0);
        tqc::release_code_pages();
        state.ResumeTiming();
        benchmark::DoNotOptimize(tqds_get_rs_thorough_probe_interval(handle));
        int sum = svc_probe(handle, "127.0.0.1", server->port(), 5);
        if (sum != 0 || tqds_fm_action(handle, sum, 1) != 0) {
            state.SkipWithError("the cycle failed");
            break;
        }
    }
}

BENCHMARK(BM_BareProbe)->MinTime(0.2)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_SvcProbe)->MinTime(0.2)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_OneAddressCycle)->MinTime(0.2)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_OneAddressCycleAfterRelease)->MinTime(0.2)->Repetitions(5)->DisplayAggregatesOnly(true);

// Records the median time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                ns[r.run_name.function_name] = r.GetAdjustedRealTime();
                cpu_ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints a/b of the medians, real and CPU time, with the target.
    void ratio(const char *a, const char *b, const char *label, double target)
    {
        if (!ns.count(a) || !ns.count(b))
            return;
        std::printf("%s (medians): real %.3f, cpu %.3f  (target: at most %.1f)\n", label,
                    ns[a] / ns[b], cpu_ns[a] / cpu_ns[b], target);
    }
    std::map<std::string, double> ns, cpu_ns;
};

int run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the process is blocked in the sleep between cycles.
bool sleeping(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    return f >> nr && nr == SYS_clock_nanosleep;
}

// Waits (bounded) until cond holds; false on timeout.
template <class Cond> bool wait_for(Cond cond, int max_ms)
{
    for (int waited = 0; waited < max_ms; waited += 5) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Rss and Pss of the processes, summed from /proc/PID/smaps_rollup, in kB.
void memory_of(const std::vector<pid_t> &pids, long *rss, long *pss)
{
    *rss = *pss = 0;
    for (pid_t pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string key;
            long kb = 0;
            if (!(in >> key >> kb))
                continue;
            if (key == "Rss:")
                *rss += kb;
            else if (key == "Pss:")
                *pss += kb;
        }
    }
}

void print_memory(const std::vector<pid_t> &pids, const char *who, const char *key)
{
    long rss = 0, pss = 0;
    memory_of(pids, &rss, &pss);
    std::printf("%s: Rss %ld kB Pss %ld kB  (targets for ovmq_probe: Rss at most 3072 kB, "
                "Pss at most 600 kB)\n", who, rss, pss);
    bench_sample((std::string(key) + ".rss_kb").c_str(), static_cast<double>(rss));
    bench_sample((std::string(key) + ".pss_kb").c_str(), static_cast<double>(pss));
}

// The children of pid, from /proc/PID/task/PID/children.
std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t c; f >> c;)
        out.push_back(c);
    return out;
}

// A shell agent's fault monitor: bash probing the same server through
// /dev/tcp, one probe a second, measured while it waits for its sleep.
void measure_shell_loop()
{
    const std::string loop = "while :; do exec 3<>/dev/tcp/127.0.0.1/" +
                             std::to_string(server->port()) +
                             " && read -r -t 5 line <&3; exec 3<&-; sleep 1; done";
    char a0[] = "/bin/bash", a1[] = "-c";
    std::vector<char *> argv = {a0, a1, const_cast<char *>(loop.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::printf("cannot start bash\n");
        return;
    }
    const long before = server->accepted();
    if (wait_for([&] { return server->accepted() > before + 1; }, 5000) &&
        wait_for([&] { return children_of(pid).size() == 1; }, 2000)) {
        std::vector<pid_t> pids = {pid};
        for (pid_t c : children_of(pid))
            pids.push_back(c);
        print_memory(pids, "idle bash probe loop (bash and its sleep)", "memory.shell_loop");
    } else {
        std::printf("the bash probe loop did not probe\n");
    }
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
}

// CPU time of a process in nanoseconds (utime and stime of /proc/PID/stat).
double process_cpu_ns(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream in(text.substr(paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15)
            stime = std::stod(field);
    }
    return (utime + stime) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_ns()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The daemon's CPU per report, over many reports.
void measure_daemon_report(pid_t daemon)
{
    constexpr int n = 20000;
    const double before = process_cpu_ns(daemon);
    for (int i = 0; i < n; ++i)
        (void)tqds_fm_action(handle, 0, 1);
    const double us = (process_cpu_ns(daemon) - before) / n / 1000.0;
    std::printf("tqclusterd CPU per report: %.1f us (clock ticks over %d reports)\n", us, n);
    bench_sample("report.daemon_cpu_us", us);
}

// A report when no daemon serves the root: the registry is written directly.
void measure_report_without_daemon()
{
    constexpr int n = 200;
    const double before = thread_cpu_ns();
    for (int i = 0; i < n; ++i)
        (void)tqds_fm_action(handle, 0, 1);
    const double us = (thread_cpu_ns() - before) / n / 1000.0;
    std::printf("report without a daemon (registry written directly): %.1f us CPU each\n", us);
    bench_sample("report.direct_cpu_us", us);
}

void measure_idle_daemon(const char *resource, int interval)
{
    char a0[] = OVMQ_PROBE_DAEMON, a1[] = "-R", a3[] = "-G", a4[] = "bench-rg", a5[] = "-T",
         a6[] = "ORVT.ovmq";
    std::string a2 = resource;
    char *argv[] = {a0, a1, a2.data(), a3, a4, a5, a6, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        std::printf("cannot start ovmq_probe\n");
        return;
    }
    const std::string key = "memory.probe_" + std::to_string(interval) + "s";
    const std::string who = "idle ovmq_probe, interval " + std::to_string(interval) + " s, ";
    const long before = server->accepted();
    if (wait_for([&] { return sleeping(pid); }, 5000))
        print_memory({pid}, (who + "before its first cycle").c_str(), (key + "_first").c_str());
    else
        std::printf("ovmq_probe did not reach its sleep\n");
    // The first cycle comes one interval after start-up and reads the
    // properties again; the third shows the steady state.
    for (long cycles : {1, 3}) {
        if (wait_for([&] { return server->accepted() >= before + cycles; },
                     static_cast<int>(cycles * interval + 5) * 1000) &&
            wait_for([&] { return sleeping(pid); }, 5000)) {
            print_memory({pid},
                         (who + (cycles == 1 ? "after its first cycle " : "after its third cycle "))
                             .c_str(),
                         (key + (cycles == 1 ? "" : "_steady")).c_str());
        } else {
            std::printf("ovmq_probe did not complete %ld cycles\n", cycles);
            break;
        }
    }
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv)
{
    // Repetitions of the two run in random interleaving by default, so that
    // a load change on the machine does not fall on one of them only.
    std::vector<char *> bench_args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    bench_args.insert(bench_args.begin() + 1, interleave);
    int bench_argc = static_cast<int>(bench_args.size());
    bench_args.push_back(nullptr);
    benchmark::Initialize(&bench_argc, bench_args.data());
    GreetingServer greeter;
    server = &greeter;

    char tmpl[] = "/tmp/probe-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = std::string(tmpl) + "/root";
    setenv("TQCLUSTER_ROOT", root.c_str(), 1);
    const std::string t = OVMQ_TQCLUSTER;
    const std::string port = std::to_string(greeter.port()) + "/tcp";
    // Registered in the registry directly: tqcluster's create would first
    // run the type's validation, which wants a broker installation.
    auto create = [&](const char *name, int interval) {
        try {
            tqc::Resource r;
            r.name = name;
            r.group = "bench-rg";
            r.type = "ORVT.ovmq";
            r.props = {{"Network_resources_used", "127.0.0.1"},
                       {"Port_list", port},
                       {"Thorough_probe_interval", std::to_string(interval)},
                       {"Probe_timeout", "5"}};
            tqc::Registry(root, tqc::Registry::Mode::read_write).add_resource(r);
            return true;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return false;
        }
    };
    if (run({t, "init"}) != 0 || run({t, "type", "add", OVMQ_TYPE_FILE}) != 0 ||
        !create("bench-mq", 1) || !create("bench-mq-long", 10)) {
        std::fprintf(stderr, "cannot register the resources\n");
        return 1;
    }
    setenv("TQCLUSTERD", OVMQ_TQCLUSTERD, 0);
    int daemon = 0;
    if (tqc::daemon_call(root, tqc::proto::Writer(tqc::proto::Msg::Ping).frame(), &daemon) !=
        0) {
        std::fprintf(stderr, "cannot start tqclusterd\n");
        return 1;
    }

    char a0[] = "probe_bench", a1[] = "-R", a2[] = "bench-mq", a3[] = "-G",
         a4[] = "bench-rg", a5[] = "-T", a6[] = "ORVT.ovmq";
    char *args[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    if (tqds_initialize(&handle, 7, args) != 0) {
        std::fprintf(stderr, "tqds_initialize failed\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto floor = reporter.ns.find("BM_BareProbe");
    auto probe = reporter.ns.find("BM_SvcProbe");
    if (floor != reporter.ns.end() && probe != reporter.ns.end())
        std::printf("svc_probe / floor (medians): %.3f  (target: at most 1.1)\n",
                    probe->second / floor->second);
    reporter.ratio("BM_OneAddressCycle", "BM_BareProbe", "one-address cycle / floor", 2.0);
    reporter.ratio("BM_OneAddressCycleAfterRelease", "BM_BareProbe",
                   "one-address cycle after memory was given back / floor", 2.0);
    if (reporter.cpu_ns.count("BM_OneAddressCycle") && reporter.cpu_ns.count("BM_BareProbe"))
        bench_sample("cycle.one_address_cpu_ratio",
                     reporter.cpu_ns["BM_OneAddressCycle"] / reporter.cpu_ns["BM_BareProbe"]);
    measure_daemon_report(daemon);

    measure_idle_daemon("bench-mq", 1);
    measure_idle_daemon("bench-mq-long", 10);

    (void)kill(daemon, SIGTERM);
    for (int i = 0; i < 200 && kill(daemon, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    measure_report_without_daemon();
    tqds_close(&handle);

    measure_shell_loop();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    benchmark::Shutdown();
    return 0;
}

// One broker probe (svc_probe over libtqds) against the floor: a bare
// non-blocking connect, poll, read and close of the same loopback greeting
// server, reported side by side with their ratio. Then the memory of an idle
// ovmq_probe, read from /proc/PID/smaps_rollup while it sleeps between
// cycles, before and after its first cycle, beside a bash loop that does the
// same probe through /dev/tcp once a second (the bash process and its sleep
// child together).
#include <arpa/inet.h>
#include <fcntl.h>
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

BENCHMARK(BM_BareProbe)->MinTime(0.2)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_SvcProbe)->MinTime(0.2)->Repetitions(5)->DisplayAggregatesOnly(true);

// Records the median time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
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

void measure_idle_daemon()
{
    char a0[] = OVMQ_PROBE_DAEMON, a1[] = "-R", a2[] = "bench-mq", a3[] = "-G",
         a4[] = "bench-rg", a5[] = "-T", a6[] = "ORVT.ovmq";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        std::printf("cannot start ovmq_probe\n");
        return;
    }
    const long before = server->accepted();
    if (wait_for([&] { return sleeping(pid); }, 5000))
        print_memory({pid}, "idle ovmq_probe, before its first cycle", "memory.probe_first");
    else
        std::printf("ovmq_probe did not reach its sleep\n");
    // The first cycle comes one interval (1 s) after start-up.
    if (wait_for([&] { return server->accepted() > before; }, 5000) &&
        wait_for([&] { return sleeping(pid); }, 5000))
        print_memory({pid}, "idle ovmq_probe, after its first cycle ", "memory.probe");
    else
        std::printf("ovmq_probe did not complete a cycle\n");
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
    if (run({t, "init"}) != 0 || run({t, "type", "add", OVMQ_TYPE_FILE}) != 0 ||
        run({t, "resource", "create", "bench-mq", "-g", "bench-rg", "-t",
             "ORVT.ovmq", "-p", "Network_resources_used=127.0.0.1", "-p",
             "Port_list=" + port, "-p", "Thorough_probe_interval=1", "-p",
             "Probe_timeout=5"}) != 0) {
        std::fprintf(stderr, "cannot register the resource\n");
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
    tqds_close(&handle);
    auto floor = reporter.ns.find("BM_BareProbe");
    auto probe = reporter.ns.find("BM_SvcProbe");
    if (floor != reporter.ns.end() && probe != reporter.ns.end())
        std::printf("svc_probe / floor (medians): %.3f  (target: at most 1.1)\n",
                    probe->second / floor->second);

    measure_idle_daemon();
    measure_shell_loop();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    benchmark::Shutdown();
    return 0;
}

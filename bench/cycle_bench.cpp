// SPDX-License-Identifier: GPL-2.0-or-later
// The fault monitor's probe cycle over 1, 10, 100, 1000 addresses against
// the same count of bare probes done as the monitor does them (one address
// after the other: non-blocking connect, poll, read, close).
//
// A greeting server listens on loopback aliases 127.0.X.Y, all on one port.
// The monitor is the real ovmq_probe, registered with a probe interval of 0 so
// that its cycles follow one another after its shortest sleep (100 ms, taken
// off its wall time), beside a running tqclusterd as in production; the floor runs the same way in a child process. A window is a
// whole number of cycles, counted at the server (one greeting per address and
// cycle): its wall time and the CPU time of the prober (for the monitor also
// that of the daemon, which receives the cycle's report) are divided by the
// cycles in it.
//
//   cycle_bench [--sizes 1,10,100,1000] [--windows N] [--window-ms MS]
//               [--strace FILE]   then 200 cycles of the smallest size under
//                                 strace -c, its summary in FILE
//   cycle_bench --serve     greet on 127.0.0.1, print the port, run until
//                           a signal ends it
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "register.h"
#include "samples.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The k-th loopback alias, k from 0: 127.0.0.1 .. 127.0.0.250, 127.0.1.1 ...
in_addr_t alias(int k) { return htonl((127u << 24) | (static_cast<unsigned>(k / 250) << 8) | (k % 250 + 1)); }

std::string alias_text(int k)
{
    in_addr a{alias(k)};
    return inet_ntoa(a);
}

// Greets every connection on any of its addresses at once and counts them.
class Greeter {
public:
    explicit Greeter(int addresses)
    {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        for (int k = 0; k < addresses; ++k) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int one = 1;
            (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = alias(k);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            socklen_t len = sizeof a;
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 512) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
                std::fprintf(stderr, "cycle_bench: cannot listen on %s: %s\n", alias_text(k).c_str(),
                             strerror(errno));
                exit(1);
            }
            port_ = ntohs(a.sin_port);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            (void)epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
            fds_.push_back(fd);
        }
        stop_ = eventfd_pair();
        thread_ = std::thread([this] { serve(); });
    }
    ~Greeter()
    {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : fds_)
            close(fd);
        close(stop_[0]);
        close(stop_[1]);
        close(ep_);
    }
    Greeter(const Greeter &) = delete;
    Greeter &operator=(const Greeter &) = delete;

    int port() const { return port_; }
    long accepted() const { return accepted_.load(); }

    // Waits until at least n connections were greeted; false after max_ms.
    bool wait_accepted(long n, int max_ms)
    {
        std::unique_lock<std::mutex> lock(mu_);
        target_.store(n);
        return cv_.wait_for(lock, std::chrono::milliseconds(max_ms), [&] { return accepted_.load() >= n; });
    }

private:
    std::vector<int> eventfd_pair()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            exit(1);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = p[0];
        (void)epoll_ctl(ep_, EPOLL_CTL_ADD, p[0], &ev);
        return {p[0], p[1]};
    }

    void serve()
    {
        static const char greeting[] = "HELLO ORVANT 1\n";
        epoll_event evs[64];
        for (;;) {
            int n = epoll_wait(ep_, evs, 64, -1);
            for (int i = 0; i < n; ++i) {
                if (evs[i].data.fd == stop_[0])
                    return;
                for (;;) {
                    int c = accept4(evs[i].data.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    (void)!write(c, greeting, sizeof greeting - 1);
                    close(c);
                    long now = ++accepted_;
                    if (now >= target_.load()) {
                        std::lock_guard<std::mutex> lock(mu_);
                        cv_.notify_all();
                    }
                }
            }
        }
    }

    int ep_ = -1;
    int port_ = 0;
    std::vector<int> fds_;
    std::vector<int> stop_;
    std::atomic<long> accepted_{0};
    std::atomic<long> target_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
};

// The floor: one probe of one greeting, as bare as it gets.
bool bare_probe(in_addr_t addr, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = addr;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 || errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 5000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            p = {fd, POLLIN, 0};
            char buf[1024];
            ok = poll(&p, 1, 5000) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
        }
    }
    close(fd);
    return ok;
}

// A report-sized request and its short answer on a kept Unix-socket
// connection: what the cycle's report to the daemon cannot go below.
constexpr size_t kReportBytes = 48;
constexpr size_t kAnswerBytes = 8;

bool round_trip(int fd)
{
    char req[kReportBytes] = {'r'};
    char ans[kAnswerBytes];
    if (send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req))
        return false;
    size_t got = 0;
    while (got < sizeof ans) {
        ssize_t n = recv(fd, ans + got, sizeof ans - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The answering end: one answer per request until the peer closes.
[[noreturn]] void answer_loop(int fd)
{
    char req[kReportBytes];
    const char ans[kAnswerBytes] = {'0'};
    for (;;) {
        size_t got = 0;
        while (got < sizeof req) {
            ssize_t n = recv(fd, req + got, sizeof req - got, 0);
            if (n <= 0)
                _exit(0);
            got += static_cast<size_t>(n);
        }
        if (send(fd, ans, sizeof ans, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ans))
            _exit(0);
    }
}

// Nanoseconds the process has run on a CPU (all its threads), or -1.
long long cpu_ns(pid_t pid)
{
    namespace fs = std::filesystem;
    long long total = 0;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "schedstat");
        long long ns = 0;
        if (f >> ns)
            total += ns;
    }
    return ec ? -1 : total;
}

pid_t spawn(const std::vector<std::string> &args, bool quiet)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stop_process(pid_t pid)
{
    if (pid <= 0)
        return;
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
}

struct Window {
    double wall_us, cpu_us;
};

// The fault monitor's shortest sleep between two cycles (tqds_fm_sleep).
constexpr double kSleepFloorUs = 100000.0;

// Times windows of whole cycles of a prober that greets `addresses` times
// per cycle. CPU is read from the given processes.
bool measure(Greeter &g, int addresses, const std::vector<pid_t> &cpu_of, int windows, int window_ms,
             std::vector<Window> &out)
{
    auto cpu = [&] {
        long long t = 0;
        for (pid_t p : cpu_of)
            t += std::max(0LL, cpu_ns(p));
        return t;
    };
    // Align on a cycle boundary, then time one cycle to size the windows.
    long base = g.accepted();
    long next = base + addresses - (base % addresses) + addresses;
    if (!g.wait_accepted(next, 20000))
        return false;
    auto t0 = Clock::now();
    if (!g.wait_accepted(next + addresses, 20000))
        return false;
    double one_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    long cycles = std::clamp(static_cast<long>(window_ms * 1000.0 / std::max(one_us, 1.0)), 2L, 100000L);
    next += addresses;
    for (int w = 0; w < windows; ++w) {
        auto start = Clock::now();
        long long c0 = cpu();
        next += cycles * addresses;
        if (!g.wait_accepted(next, 60000))
            return false;
        auto end = Clock::now();
        long long c1 = cpu();
        out.push_back({std::chrono::duration<double, std::micro>(end - start).count() / cycles,
                       (c1 - c0) / 1000.0 / cycles});
    }
    return true;
}

int serve_mode()
{
    Greeter g(1);
    std::printf("%d\n", g.port());
    std::fflush(stdout);
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<int> sizes = {1, 10, 100, 1000};
    int windows = 7, window_ms = 300;
    std::string strace_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--serve")
            return serve_mode();
        if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::stringstream in(argv[++i]);
            for (std::string s; std::getline(in, s, ',');)
                sizes.push_back(std::max(1, std::min(1000, std::atoi(s.c_str()))));
        } else if (a == "--windows" && i + 1 < argc) {
            windows = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--strace" && i + 1 < argc) {
            strace_file = argv[++i];
        } else if (a == "--window-ms" && i + 1 < argc) {
            window_ms = std::max(10, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: cycle_bench [--sizes LIST] [--windows N] [--window-ms MS] | --serve\n");
            return 64;
        }
    }
    const int most = *std::max_element(sizes.begin(), sizes.end());
    Greeter g(most);

    char tmpl[] = "/tmp/cycle-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string root = std::string(tmpl) + "/root";
    setenv("TQCLUSTER_ROOT", root.c_str(), 1);
    try {
        tqc::Registry::initialize(root);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cycle_bench: %s\n", e.what());
        return 1;
    }
    pid_t daemon = spawn({OVMQ_TQCLUSTERD, "--root", root}, true);
    for (int i = 0; i < 200 && !std::filesystem::exists(root + "/run/tqclusterd.sock"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    int failed = 0;
    std::printf("%6s  %22s  %22s  %22s  %7s\n", "addrs", "ovmq_probe wall/cycle", "CPU (probe+daemon)",
                "bare wall/cycle (CPU)", "ratio");
    for (int n : sizes) {
        std::string hosts;
        std::vector<in_addr_t> addrs;
        for (int k = 0; k < n; ++k) {
            if (k)
                hosts += ',';
            hosts += alias_text(k);
            addrs.push_back(alias(k));
        }
        const std::string name = "cycle" + std::to_string(n);
        if (!bench_register(root, OVMQ_TYPE_FILE, name, name + "-rg",
                            {{"Network_resources_used", hosts},
                             {"Port_list", std::to_string(g.port()) + "/tcp"},
                             {"Thorough_probe_interval", "0"},
                             {"Probe_timeout", "5"}})) {
            ++failed;
            continue;
        }
        std::vector<Window> agent, floor;
        pid_t probe = spawn({OVMQ_PROBE_DAEMON, "-R", name, "-G", name + "-rg", "-T", "ORVT.ovmq"}, true);
        bool ok = probe > 0 && measure(g, n, {probe, daemon}, windows, window_ms, agent);
        stop_process(probe);
        int sp[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
            std::fprintf(stderr, "cycle_bench: socketpair: %s\n", strerror(errno));
            ++failed;
            continue;
        }
        pid_t answerer = fork();
        if (answerer == 0) {
            close(sp[1]);
            answer_loop(sp[0]);
        }
        pid_t bare = fork();
        if (bare == 0) {
            close(sp[0]);
            const timespec nap{0, static_cast<long>(kSleepFloorUs * 1000)};
            for (;;) {
                timespec left = nap;
                while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
                }
                for (in_addr_t a : addrs)
                    if (!bare_probe(a, g.port()))
                        _exit(1);
                if (!round_trip(sp[1]))
                    _exit(1);
            }
        }
        close(sp[0]);
        close(sp[1]);
        ok = ok && answerer > 0 && bare > 0 && measure(g, n, {bare, answerer}, windows, window_ms, floor);
        stop_process(bare);
        stop_process(answerer);
        if (!ok) {
            std::fprintf(stderr, "cycle_bench: %d addresses: no complete cycles\n", n);
            ++failed;
            continue;
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::vector<double> aw, ac, bw, bc;
        const std::string key = "cycle." + std::to_string(n);
        for (const Window &w : agent) {
            // Even at interval 0 the monitor sleeps its floor of 100 ms
            // between cycles; the cycle's own time is what is left (the
            // floor's sleep is taken off alike).
            const double wall_us = std::max(0.0, w.wall_us - kSleepFloorUs);
            aw.push_back(wall_us);
            ac.push_back(w.cpu_us);
            bench_sample((key + ".agent.wall_us").c_str(), wall_us);
            bench_sample((key + ".agent.cpu_us").c_str(), w.cpu_us);
        }
        for (const Window &w : floor) {
            const double wall_us = std::max(0.0, w.wall_us - kSleepFloorUs);
            bw.push_back(wall_us);
            bc.push_back(w.cpu_us);
            bench_sample((key + ".bare.wall_us").c_str(), wall_us);
            bench_sample((key + ".bare.cpu_us").c_str(), w.cpu_us);
        }
        std::printf("%6d  %19.1f us  %19.1f us  %10.1f us (%6.1f)  %7.2f\n", n, median(aw), median(ac), median(bw),
                    median(bc), median(aw) / median(bw));
        std::fflush(stdout);
    }
    if (!strace_file.empty() && failed == 0) {
        const int n = sizes.front();
        const std::string name = "cycle" + std::to_string(n);
        const int cycles = 200;
        long base = g.accepted();
        pid_t st = spawn({"/usr/bin/strace", "-c", "-o", strace_file, OVMQ_PROBE_DAEMON, "-R", name, "-G",
                          name + "-rg", "-T", "ORVT.ovmq"},
                         true);
        bool done = st > 0 && g.wait_accepted(base + static_cast<long>(cycles + 1) * n, 60000);
        // strace writes its summary once its child has ended.
        std::ifstream kids("/proc/" + std::to_string(st) + "/task/" + std::to_string(st) + "/children");
        for (pid_t c; kids >> c;)
            (void)kill(c, SIGKILL);
        (void)waitpid(st, nullptr, 0);
        if (done)
            std::ofstream(strace_file, std::ios::app) << "# cycles " << cycles << "\n";
    }
    stop_process(daemon);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return failed ? 1 : 0;
}

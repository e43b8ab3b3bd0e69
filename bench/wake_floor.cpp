// SPDX-License-Identifier: GPL-2.0-or-later
// wake_floor N INTERVAL_MS SECONDS [processes]: the floor of the daemon's
// CPU per healthy report. A server process does only what any daemon must
// for a report that changes nothing: it is woken by epoll, reads one
// request of a report's size on a kept Unix-socket connection and writes
// one reply. N connections each send one request every INTERVAL_MS, spread
// evenly over the interval as the fault monitors' reports arrive; prints
// the server's CPU microseconds per request over SECONDS (from
// /proc/PID/schedstat). The requests come from one process, or with
// "processes" each connection's from a process of its own that sleeps
// between them, as each fault monitor does: every reply then wakes another
// process, which the server pays for.
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kRequest = 24, kReply = 12;  // a report's frame and its answer

long long cpu_ns(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    FILE *f = std::fopen(path.c_str(), "r");
    long long v = 0;
    if (f) {
        if (std::fscanf(f, "%lld", &v) != 1)
            v = 0;
        std::fclose(f);
    }
    return v;
}

[[noreturn]] void serve(const std::vector<int> &fds) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    char buf[256], reply[kReply] = {};
    epoll_event evs[64];
    for (;;) {
        int n = epoll_wait(ep, evs, 64, -1);
        for (int i = 0; i < n; ++i) {
            ssize_t got = read(evs[i].data.fd, buf, sizeof buf);
            if (got <= 0)
                _exit(0);
            if (write(evs[i].data.fd, reply, sizeof reply) < 0)
                _exit(1);
        }
    }
}

}  // namespace

// Sleeps until at ns after start.
void sleep_until(const timespec &start, long long at) {
    timespec when = start;
    long long ns = start.tv_nsec + at;
    when.tv_sec += ns / 1000000000LL;
    when.tv_nsec = ns % 1000000000LL;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
}

// Every connection's requests from this process, one after the other,
// spread evenly over the interval; the count of requests sent.
long long one_process(const std::vector<int> &ours, long long interval_ns, long long end_ns) {
    char req[kRequest] = {}, reply[kReply];
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long long step = interval_ns / static_cast<long long>(ours.size());
    long long sent = 0;
    for (long long at = 0; at < end_ns; at += step) {
        sleep_until(start, at);
        int fd = ours[static_cast<size_t>(sent) % ours.size()];
        if (write(fd, req, sizeof req) != static_cast<ssize_t>(sizeof req) ||
            read(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
            std::perror("round trip");
            break;
        }
        ++sent;
    }
    return sent;
}

// Each connection's requests from a process of its own: the one at index
// i sends at offset i * step of every interval. The counts of requests
// sent go to sent[i].
long long per_process(const std::vector<int> &ours, long long interval_ns, long long end_ns,
                      volatile long long *sent) {
    const long long step = interval_ns / static_cast<long long>(ours.size());
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<pid_t> kids;
    for (size_t i = 0; i < ours.size(); ++i) {
        pid_t p = fork();
        if (p < 0)
            break;
        if (p == 0) {
            char req[kRequest] = {}, reply[kReply];
            long long n = 0;
            for (long long at = static_cast<long long>(i) * step; at < end_ns; at += interval_ns) {
                sleep_until(start, at);
                if (write(ours[i], req, sizeof req) != static_cast<ssize_t>(sizeof req) ||
                    read(ours[i], reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
                    break;
                sent[i] = ++n;
            }
            _exit(0);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids)
        waitpid(p, nullptr, 0);
    long long total = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        total += sent[i];
    return total;
}

int main(int argc, char **argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "processes")) {
        std::fprintf(stderr, "usage: wake_floor N INTERVAL_MS SECONDS [processes]\n");
        return 64;
    }
    const bool processes = argc == 5;
    const int n = std::atoi(argv[1]);
    const long long interval_ns = std::atoll(argv[2]) * 1000000LL;
    const long long seconds = std::atoll(argv[3]);
    if (n < 1 || interval_ns <= 0 || seconds < 1)
        return 64;
    std::vector<int> ours, theirs;
    for (int i = 0; i < n; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
            std::perror("socketpair");
            return 1;
        }
        ours.push_back(sv[0]);
        theirs.push_back(sv[1]);
    }
    pid_t server = fork();
    if (server == 0) {
        for (int fd : ours)
            close(fd);
        serve(theirs);
    }
    for (int fd : theirs)
        close(fd);
    long long *counts = nullptr;
    if (processes) {
        void *m = mmap(nullptr, sizeof(long long) * static_cast<size_t>(n), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            std::perror("mmap");
            return 1;
        }
        counts = static_cast<long long *>(m);
    }
    const long long end = seconds * 1000000000LL;
    const long long c0 = cpu_ns(server);
    const long long sent =
        processes ? per_process(ours, interval_ns, end, counts) : one_process(ours, interval_ns, end);
    const long long c1 = cpu_ns(server);
    for (int fd : ours)
        close(fd);
    waitpid(server, nullptr, 0);
    if (sent == 0)
        return 1;
    std::printf("%.3f\n", (c1 - c0) / 1e3 / static_cast<double>(sent));
    return 0;
}

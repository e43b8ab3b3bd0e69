// SPDX-License-Identifier: GPL-2.0-or-later
// pmf_bench - tqclusterd, s6-supervise and a bare respawn loop (fork, exec,
// wait, again: the floor of any supervisor) side by side, supervising the
// same program ("echo $$ > fifo; exec sleep 1000"):
//  - crash to restart: SIGKILL to the supervised process until the new
//    instance announces itself on the fifo; once after the process ran
//    1.1 s, once right after it started (s6-supervise waits one second
//    before restarting a service that died within a second of starting);
//  - stop: request to reply of a stop with SIGTERM (tqds_pmf_stop) against
//    the run time of `s6-svc -wd -d`, and for tqclusterd how long after the
//    process's exit (seen through a pidfd) the reply came;
//  - a burst: BURST tags (second argument, default 100) killed by one
//    kill each at once, until every one has announced its new instance,
//    against posix_spawn of BURST such programs, each moved into a cgroup
//    by cgroup.procs, until all have announced themselves (the floor).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_conn.h"
#include "samples.h"
#include "proto.h"
#include "tqds.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tqc::proto::Msg;
using tqc::proto::Writer;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    const char *key;
    std::vector<double> v;
    explicit Stats(const char *k) : key(k) {}
    void add(double x) {
        v.push_back(x);
        bench_sample(key, x);
    }
    std::string str() {
        if (v.empty())
            return "n/a";
        std::sort(v.begin(), v.end());
        char b[128];
        snprintf(b, sizeof b, "median %8.3f ms  min %8.3f  max %8.3f  (n=%zu)", v[v.size() / 2], v.front(),
                 v.back(), v.size());
        return b;
    }
};

// The fifo the supervised program writes its pid to; kept open for reading
// and writing so writers never block and reads never see end of file.
struct Fifo {
    int fd = -1;
    std::string buf;
    explicit Fifo(const std::string &path) {
        mkfifo(path.c_str(), 0600);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    // The next pid announced, or 0 after 10 s.
    pid_t next() {
        auto end = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                pid_t p = static_cast<pid_t>(atoi(buf.substr(0, nl).c_str()));
                buf.erase(0, nl + 1);
                return p;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return 0;
            char c[256];
            ssize_t n = read(fd, c, sizeof c);
            if (n > 0)
                buf.append(c, static_cast<size_t>(n));
        }
    }
};

int run(const std::vector<std::string> &args) {
    pid_t p = fork();
    if (p == 0) {
        std::vector<char *> a;
        for (auto &s : args)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Time at which the process behind pidfd exits, measured on a thread.
struct ExitWatch {
    Clock::time_point at;
    std::thread t;
    explicit ExitWatch(int pidfd) : t([this, pidfd] {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, 10000);
        at = Clock::now();
    }) {}
    void join() { t.join(); }
};

// The cgroup v2 mount, empty when there is none.
std::string cgroup2_mount() {
    std::ifstream f("/proc/self/mountinfo");
    for (std::string line; std::getline(f, line);) {
        size_t sep = line.find(" - ");
        if (sep == std::string::npos || line.compare(sep + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream head(line.substr(0, sep));
        std::string field;
        for (int i = 0; i < 5; ++i)
            head >> field;
        return field;
    }
    return {};
}

// Reads count pids from the fifo; false when one did not come within 10 s.
bool collect(Fifo &f, std::vector<pid_t> &pids, size_t count) {
    pids.clear();
    while (pids.size() < count) {
        pid_t p = f.next();
        if (!p)
            return false;
        pids.push_back(p);
    }
    return true;
}

// The floor of a burst of restarts: posix_spawn of count programs, each
// moved into group by cgroup.procs, until every one has announced itself.
double bare_burst(const std::string &program, const std::string &group, Fifo &fifo, size_t count) {
    std::vector<pid_t> spawned, announced;
    const char *argv[] = {"sh", "-c", program.c_str(), nullptr};
    auto t0 = Clock::now();
    int procs = group.empty() ? -1 : open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    for (size_t i = 0; i < count; ++i) {
        pid_t p = 0;
        if (posix_spawn(&p, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            return -1;
        if (procs >= 0) {
            std::string pid = std::to_string(p);
            (void)!write(procs, pid.data(), pid.size());
        }
        spawned.push_back(p);
    }
    bool ok = collect(fifo, announced, count);
    double took = ms(Clock::now() - t0);
    if (procs >= 0)
        close(procs);
    for (pid_t p : spawned)
        kill(p, SIGKILL);
    for (pid_t p : spawned)
        waitpid(p, nullptr, 0);
    return ok ? took : -1;
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 5;
    if (n <= 0)
        n = 5;
    int burst = argc > 2 ? atoi(argv[2]) : 100;
    if (burst <= 0)
        burst = 100;
    char tmpl[] = "/tmp/pmfbench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string root = tmpl;
    Fifo tq_fifo(root + "/tq.fifo"), s6_fifo(root + "/s6.fifo");
    auto program = [&](const char *who) {
        std::string s = "echo $$ > ";
        s += root;
        s += '/';
        s += who;
        s += ".fifo; exec sleep 1000";
        return s;
    };

    // tqclusterd, started on demand by the first request.
    setenv("TQCLUSTERD", TQCLUSTERD_BUILT, 0);
    int dpid = 0;
    if (tqc::daemon_call(root, Writer(Msg::Ping).frame(), &dpid) != 0) {
        fprintf(stderr, "pmf_bench: no tqclusterd\n");
        return 1;
    }
    auto tq_start = [&] {
        std::string command = program("tq");
        tqc::proto::PmfStartReq q{{"bench", 0, 0}, "g", "t", "", std::move(command), -1, -1, 60};
        return tqc::daemon_call(root, encode(q));
    };

    // s6-supervise on a service directory of the same program.
    std::string svc = root + "/s6svc";
    fs::create_directories(svc);
    std::ofstream(svc + "/run") << "#!/bin/sh\n" << program("s6") << "\n";
    chmod((svc + "/run").c_str(), 0755);
    pid_t s6 = fork();
    if (s6 == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        execlp("s6-supervise", "s6-supervise", svc.c_str(), nullptr);
        _exit(127);
    }

    // The floor: a loop that runs the program again as soon as it is reaped.
    std::string bare_prog = program("bare");
    Fifo bare_fifo(root + "/bare.fifo");
    pid_t bare = fork();
    if (bare == 0) {
        for (;;) {
            pid_t c = fork();
            if (c == 0) {
                execl("/bin/sh", "sh", "-c", bare_prog.c_str(), nullptr);
                _exit(127);
            }
            if (c < 0 || waitpid(c, nullptr, 0) < 0)
                _exit(1);
        }
    }

    Stats tq_restart_old("pmf.restart_old.tqclusterd"), s6_restart_old("pmf.restart_old.s6"),
        bare_restart_old("pmf.restart_old.bare"), tq_restart_new("pmf.restart_new.tqclusterd"),
        s6_restart_new("pmf.restart_new.s6"), bare_restart_new("pmf.restart_new.bare"),
        tq_stop("pmf.stop.tqclusterd"), s6_stop("pmf.stop.s6"), tq_after_exit("pmf.stop_after_exit.tqclusterd");
    if (tq_start() != 0) {
        fprintf(stderr, "pmf_bench: start failed\n");
        return 1;
    }
    pid_t tq_pid = tq_fifo.next(), s6_pid = s6_fifo.next(), bare_pid = bare_fifo.next();
    if (!tq_pid || !s6_pid || !bare_pid) {
        fprintf(stderr, "pmf_bench: supervised program did not start\n");
        return 1;
    }
    auto crash = [](Fifo &f, pid_t &pid, Stats &st) {
        auto t0 = Clock::now();
        kill(pid, SIGKILL);
        pid = f.next();
        st.add(ms(Clock::now() - t0));
    };
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        crash(tq_fifo, tq_pid, tq_restart_old);
        crash(s6_fifo, s6_pid, s6_restart_old);
        crash(bare_fifo, bare_pid, bare_restart_old);
    }
    for (int i = 0; i < n; ++i) {
        crash(tq_fifo, tq_pid, tq_restart_new);
        crash(s6_fifo, s6_pid, s6_restart_new);
        crash(bare_fifo, bare_pid, bare_restart_new);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Stop: the tag is (re)started each round.
    for (int i = 0; i < n; ++i) {
        Writer w(Msg::PmfStop);
        tqc::proto::put_tag(w, {"bench", 0, 0});
        w.i32(SIGTERM).i32(10);
        int fd = pidfd_open(tq_pid);
        ExitWatch ew(fd);
        auto t0 = Clock::now();
        int rc = tqc::daemon_call(root, w.frame());
        auto t1 = Clock::now();
        ew.join();
        close(fd);
        if (rc == 0) {
            tq_stop.add(ms(t1 - t0));
            tq_after_exit.add(ms(t1 - ew.at));
        }
        if (tq_start() != 0 || !(tq_pid = tq_fifo.next()))
            break;

        auto s0 = Clock::now();
        rc = run({"s6-svc", "-wd", "-d", svc});
        if (rc == 0)
            s6_stop.add(ms(Clock::now() - s0));
        run({"s6-svc", "-u", svc});
        s6_pid = s6_fifo.next();
    }

    // The burst: tags burst0..burstN-1 of one program, all killed at once.
    Fifo burst_fifo(root + "/burst.fifo");
    std::string burst_prog = program("burst");
    Stats tq_burst("pmf.burst_kill.tqclusterd"), bare_burst_st("pmf.burst_kill.bare");
    std::vector<pid_t> burst_pids;
    bool burst_ok = true;
    for (int i = 0; i < burst && burst_ok; ++i) {
        // Field by field: GCC 12 at -O3 misreads the aggregate's strings as
        // uninitialized.
        tqc::proto::PmfStartReq q;
        q.tag.resource = "burst" + std::to_string(i);
        q.tag.kind = 0;
        q.tag.instance = 0;
        q.group = "g";
        q.type = "t";
        q.command = burst_prog;
        q.depth = -1;
        q.retry_count = -1;
        q.retry_interval = 60;
        burst_ok = tqc::daemon_call(root, encode(q)) == 0;
    }
    burst_ok = burst_ok && collect(burst_fifo, burst_pids, static_cast<size_t>(burst));
    std::string mount = cgroup2_mount(), group;
    if (!mount.empty()) {
        group = mount + "/pmf-bench-" + std::to_string(getpid());
        if (mkdir(group.c_str(), 0755) != 0)
            group.clear();
    }
    for (int round = 0; round < n && burst_ok; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto t0 = Clock::now();
        for (pid_t p : burst_pids)
            kill(p, SIGKILL);
        burst_ok = collect(burst_fifo, burst_pids, static_cast<size_t>(burst));
        if (burst_ok)
            tq_burst.add(ms(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double bare_ms = bare_burst(burst_prog, group, burst_fifo, static_cast<size_t>(burst));
        if (bare_ms >= 0)
            bare_burst_st.add(bare_ms);
    }
    if (!burst_ok)
        fprintf(stderr, "pmf_bench: the burst of %d restarts did not complete\n", burst);
    for (int i = 0; i < burst; ++i) {
        Writer w(Msg::PmfStop);
        tqc::proto::put_tag(w, {"burst" + std::to_string(i), 0, 0});
        w.i32(SIGKILL).i32(10);
        (void)tqc::daemon_call(root, w.frame());
    }
    if (!group.empty())
        rmdir(group.c_str());

    printf("crash to restart, process ran 1.1 s first:\n  tqclusterd   %s\n  s6-supervise %s\n  bare loop    %s\n",
           tq_restart_old.str().c_str(), s6_restart_old.str().c_str(), bare_restart_old.str().c_str());
    printf("crash to restart, process died right after starting:\n  tqclusterd   %s\n  s6-supervise %s\n"
           "  bare loop    %s\n",
           tq_restart_new.str().c_str(), s6_restart_new.str().c_str(), bare_restart_new.str().c_str());
    printf("stop with SIGTERM, request to reply:\n  tqclusterd   %s\n  s6-svc -wd   %s\n", tq_stop.str().c_str(),
           s6_stop.str().c_str());
    printf("tqclusterd stop reply after the last process exited:\n  %s\n", tq_after_exit.str().c_str());
    printf("%d trees killed at once, until all announced again:\n  tqclusterd   %s\n"
           "  posix_spawn and cgroup move (floor) %s\n",
           burst, tq_burst.str().c_str(), bare_burst_st.str().c_str());

    Writer w(Msg::PmfStop);
    tqc::proto::put_tag(w, {"bench", 0, 0});
    w.i32(SIGKILL).i32(10);
    (void)tqc::daemon_call(root, w.frame());
    run({"s6-svc", "-wd", "-d", svc});
    run({"s6-svc", "-x", svc});
    int st;
    waitpid(s6, &st, 0);
    // The loop first, so that it does not run the program again.
    kill(bare, SIGKILL);
    waitpid(bare, &st, 0);
    if (bare_pid > 0)
        kill(bare_pid, SIGKILL);
    kill(dpid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

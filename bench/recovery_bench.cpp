// SPDX-License-Identifier: GPL-2.0-or-later
// Recovery latency: from the moment the broker turns silent (it keeps its
// socket and accepts, but greets no more) to the moment a broker greets on
// its port again, the node daemon having detected the failure through the
// fault monitor and restarted the resource on its own. Each run is set
// against its floor: the probe interval plus the probe timeout (the longest
// a silent broker takes to be found out) plus the start's own time in that
// run (from the start method's first log line to the greeting), and the
// ratio of the two is printed per run and as the median. The silence
// begins just after a probe report, at the start of an interval, so that
// the detection takes the whole interval and timeout as the floor assumes.
// Also shown: the detection (silence to the daemon's "recovery restart
// begun") and the restart (that to the greeting).
//
// The silence is switched off once the silent broker has exited, so that
// the restarted broker greets again.
//
// With --alerts, the runs alternate between an empty alerts directory and
// one holding a program that sleeps a second on every event (a slow
// webhook): since the daemon never waits for an alert, both halves should
// recover alike. The program's runs are counted, so that a round whose
// alerts did not run is not taken for a fast one.
//
// Runs inside the private mount namespace (the start method runs
// /usr/bin/orvbrokerd):
//   in_namespace.sh <build>/testbroker -- recovery_bench [N] [--alerts]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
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

#include <nlohmann/json.hpp>

#include "daemon_conn.h"
#include "proto.h"
#include "samples.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInterval = 1;      // Thorough_probe_interval, s
constexpr int kProbeTimeout = 2;  // Probe_timeout, s

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Runs args to the end with output to out (or /dev/null); exit status.
int run(const std::vector<std::string> &args, const std::string &out = "/dev/null")
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t lines_in(const std::string &path)
{
    std::string text = slurp(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// True when a greeting arrives on 127.0.0.1:port within limit_ms.
bool greets(int port, int limit_ms)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        pollfd p{s, POLLIN, 0};
        char buf[64];
        ok = poll(&p, 1, limit_ms) == 1 && read(s, buf, sizeof buf) > 0;
    }
    close(s);
    return ok;
}

// The last "started pid=N" of the stand-in's record, 0 when none.
pid_t broker_pid(const std::string &record)
{
    std::istringstream in(slurp(record));
    pid_t pid = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("started pid=", 0) == 0)
            pid = static_cast<pid_t>(std::atoi(line.c_str() + 12));
    return pid;
}

bool wait_exit(pid_t pid, int limit_ms)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    bool gone = poll(&p, 1, limit_ms) == 1;
    close(fd);
    return gone;
}

// Milliseconds since the epoch of a log line's time ("2026-01-01T00:00:00.123Z").
int64_t line_ms(const std::string &line)
{
    tm t{};
    int msec = 0;
    if (sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
               &t.tm_hour, &t.tm_min, &t.tm_sec, &msec) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&t)) * 1000 + msec;
}

// Milliseconds since the epoch of the first line after offset that holds
// part; -1 when there is none.
int64_t first_line_ms(const std::string &log, size_t offset, const std::string &part)
{
    std::istringstream in(log.substr(std::min(offset, log.size())));
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos)
            return line_ms(line);
    return -1;
}

int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The time of the resource's last probe report, as status shows it.
std::string last_probe_at(const std::string &tq, const std::string &out)
{
    if (run({tq, "status", "mq1", "--json"}, out) != 0)
        return {};
    auto j = nlohmann::json::parse(slurp(out), nullptr, false);
    if (j.is_discarded() || !j.contains("last_probe") || !j["last_probe"].is_object())
        return {};
    return j["last_probe"].value("at", "");
}

void set_fault(const std::string &confdir, const std::string &word)
{
    std::string f = confdir + "/fault";
    std::ofstream(f + ".new") << word << "\n";
    std::filesystem::rename(f + ".new", f);
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    bool with_alerts = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--alerts")
            with_alerts = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    if (with_alerts)
        runs *= 2;
    char tmpl[] = "/tmp/recovery-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string tmp = tmpl, root = tmp + "/root", tq = OVMQ_TQCLUSTER;
    setenv("TQCLUSTER_ROOT", root.c_str(), 1);
    setenv("TQCLUSTERD", OVMQ_TQCLUSTERD, 1);
    std::string alerts = tmp + "/alerts", alert_runs = tmp + "/alert-runs";
    setenv("TQCLUSTER_ALERTS_DIR", alerts.c_str(), 1);
    std::filesystem::create_directories(alerts);
    chmod(alerts.c_str(), 0700);
    std::string confdir = tmp + "/var/instances/b1";
    std::filesystem::create_directories(confdir + "/props");
    int port = 0;
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        close(s);
    }
    std::ofstream(confdir + "/props/config.properties")
        << "listen.host=127.0.0.1\nlisten.port=" << port
        << "\nadmin.user=admin\nadmin.password=bench-secret\n";
    std::ofstream(confdir + "/tqovmqconfig") << "Password bench-secret\n";
    chmod((confdir + "/tqovmqconfig").c_str(), 0600);
    std::string out = tmp + "/out";
    auto must = [&](const std::vector<std::string> &args) {
        if (run(args, out) != 0) {
            fprintf(stderr, "recovery_bench: %s failed:\n%s", args[1].c_str(), slurp(out).c_str());
            exit(1);
        }
    };
    must({tq, "init"});
    must({tq, "type", "add", OVMQ_TYPE_FILE, "--method-dir", OVMQ_METHODS_DIR});
    must({tq, "resource", "create", "mq1", "-g", "mq-rg", "-t", "ORVT.ovmq", "-p",
          "Network_resources_used=127.0.0.1", "-p", "Port_list=" + std::to_string(port) + "/tcp",
          "-p", "Confdir_list=" + confdir, "-p", "Broker_Name=b1", "-p", "Broker_User=admin",
          "-p", "Smooth_shutdown=FALSE", "-p", "Probe_timeout=" + std::to_string(kProbeTimeout),
          "-p", "Thorough_probe_interval=" + std::to_string(kInterval), "-p", "Retry_count=100",
          "-p", "Retry_interval=3600", "-p", "Start_timeout=50", "-p", "Stop_timeout=10"});
    must({tq, "resource", "online", "mq1"});

    std::string record = confdir + "/record", log = root + "/log/messages";
    std::vector<double> latency, ratio;
    printf("recovery of a silent broker: interval %d s, probe timeout %d s\n", kInterval,
           kProbeTimeout);
    int failed = 0;
    std::vector<double> alert_lat[2];
    for (int i = 0; i < runs; ++i) {
        // Odd runs of --alerts have the slow program.
        bool alerting = with_alerts && i % 2 == 1;
        std::string program = alerts + "/50-slow", staged = tmp + "/50-slow.new";
        if (alerting) {
            std::ofstream(staged) << "#!/bin/sh\necho \"$TQCLUSTER_ALERT_KIND\" >> '" << alert_runs
                                  << "'\nexec sleep 1\n";
            chmod(staged.c_str(), 0700);
            std::filesystem::rename(staged, program);
        } else {
            std::filesystem::remove(program);
        }
        size_t runs_before = lines_in(alert_runs);
        pid_t old = broker_pid(record);
        // Right after a report: the fault monitor sleeps a whole interval
        // before its next probe.
        std::string last = last_probe_at(tq, out);
        for (int k = 0; k < 2000 && last_probe_at(tq, out) == last; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        size_t offset = slurp(log).size();
        auto t0 = Clock::now();
        int64_t w0 = wall_ms();
        set_fault(confdir, "silent");
        // The silent broker is stopped by the recovery; the next one greets.
        if (!wait_exit(old, 60000)) {
            fprintf(stderr, "run %d: the silent broker %d was not stopped within 60 s\n", i,
                    static_cast<int>(old));
            failed = 1;
            break;
        }
        std::filesystem::remove(confdir + "/fault");
        auto t1 = t0;
        bool back = false;
        while (!back && ms_between(t0, Clock::now()) < 120000) {
            back = greets(port, 50);
            t1 = Clock::now();
            if (!back)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        int64_t w1 = wall_ms();
        if (!back) {
            fprintf(stderr, "run %d: no greeting within 120 s\n", i);
            failed = 1;
            break;
        }
        double lat = ms_between(t0, t1);
        std::string text = slurp(log);
        int64_t begun = first_line_ms(text, offset, "recovery restart begun");
        int64_t started = first_line_ms(text, offset, ",ovmq_svc_start] Starting");
        double start = started > 0 ? static_cast<double>(w1 - started) : 0.0;
        double detect = begun > 0 ? static_cast<double>(begun - w0) : -1.0;
        double floor_ms = (kInterval + kProbeTimeout) * 1000.0 + start;
        latency.push_back(lat);
        ratio.push_back(lat / floor_ms);
        double restart = begun > 0 ? static_cast<double>(w1 - begun) : -1.0;
        bench_sample("recovery_latency_ms", lat);
        bench_sample("recovery_ratio", lat / floor_ms);
        std::string alert_note;
        if (with_alerts) {
            const char *mode = alerting ? "with" : "none";
            bench_sample((std::string("alerts.") + mode + "_ms").c_str(), lat);
            if (restart >= 0)
                bench_sample((std::string("alerts.") + mode + "_restart_ms").c_str(), restart);
            alert_lat[alerting].push_back(lat);
            if (alerting) {
                // The program runs at the recovery's begin: its count is
                // up by the time the broker greets again.
                size_t ran = lines_in(alert_runs) - runs_before;
                bench_sample("alerts.runs", static_cast<double>(ran));
                alert_note = ", " + std::to_string(ran) + " alert runs";
                if (ran == 0) {
                    fprintf(stderr, "run %d: the alert program did not run\n", i + 1);
                    failed = 1;
                }
            } else {
                alert_note = ", no alerts";
            }
        }
        printf("  run %d: silent to greeting %7.1f ms (detection %7.1f, restart %6.1f), "
               "floor %7.1f ms (start %6.1f), ratio %.2f%s\n",
               i + 1, lat, detect, restart, floor_ms, start, lat / floor_ms, alert_note.c_str());
        // The next run begins once the fault monitor runs again.
        std::this_thread::sleep_for(std::chrono::milliseconds(kInterval * 1000 + 500));
    }
    if (!latency.empty()) {
        std::sort(latency.begin(), latency.end());
        std::sort(ratio.begin(), ratio.end());
        printf("median: %.1f ms, ratio %.2f (min %.2f, max %.2f, n=%zu)\n",
               latency[latency.size() / 2], ratio[ratio.size() / 2], ratio.front(), ratio.back(),
               ratio.size());
    }
    for (int a = 0; a < 2; ++a)
        if (!alert_lat[a].empty()) {
            std::sort(alert_lat[a].begin(), alert_lat[a].end());
            printf("median %s alerts: %.1f ms (n=%zu)\n", a ? "with" : "without",
                   alert_lat[a][alert_lat[a].size() / 2], alert_lat[a].size());
        }
    (void)run({tq, "resource", "offline", "mq1"});
    // The daemon of the bench's root ends with it.
    std::string reply;
    if (tqc::daemon_request(root, tqc::proto::Writer(tqc::proto::Msg::Ping).frame(), reply, {},
                            false) == 0) {
        tqc::proto::Reader r(reply);
        int pid = 0;
        if (r.i32() == 0 && (pid = r.i32()) > 1) {
            kill(pid, SIGTERM);
            (void)wait_exit(pid, 10000);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return failed;
}

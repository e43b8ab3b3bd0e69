// SPDX-License-Identifier: GPL-2.0-or-later
// `tqcluster history` of a full history: a registry of 100 resources and
// a history file of 1000 events written by the daemon's own keeper
// (history.h) in the mix a working node produces (operator commands,
// method runs, state changes, healthy-probe summaries, failed probes,
// recoveries). Each run times the whole command, from spawn to exit with
// its output read through a pipe, against the floor of `cat` printing the
// same file the same way; the runs of every variant are interleaved so
// that the machine's load falls on all of them alike.
//
//   history_bench [runs]
//   history_bench --fill DIR    (only writes the root DIR, for profiling)
#include <fcntl.h>
#include <spawn.h>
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
#include <vector>

#include "history.h"
#include "registry.h"
#include "samples.h"
#include "typefile.h"

extern char **environ;

namespace {

constexpr int kResources = 100;
constexpr size_t kEvents = 1000;

using Clock = std::chrono::steady_clock;

// Runs args with standard output into a pipe that is read to its end;
// the wall time from spawn to exit in ms, negative when it failed.
double timed_run(const std::vector<std::string> &args, size_t &bytes)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return -1;
    }
    bytes = 0;
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
        if (n < 0)
            break;
        bytes += static_cast<size_t>(n);
    }
    close(p[0]);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    auto t1 = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

std::string name_of(int i)
{
    char n[16];
    snprintf(n, sizeof n, "mq%03d", i);
    return n;
}

// The registry's resources, as `resource create` leaves them.
void fill_registry(const std::string &root)
{
    tqc::Registry::initialize(root);
    tqc::Registry reg(root, tqc::Registry::Mode::read_write);
    std::ifstream in(OVMQ_TYPE_FILE);
    std::stringstream text;
    text << in.rdbuf();
    tqc::TypeDecl type = tqc::parse_type_file(text.str());
    type.method_dir = "/nonexistent";
    reg.add_type(type);
    reg.transaction([&] {
        for (int i = 0; i < kResources; ++i) {
            tqc::Resource r;
            r.name = name_of(i);
            r.group = "rg" + std::to_string(i / 10);
            r.type = type.name;
            r.props = {{"Network_resources_used", "127.0.0.1"},
                       {"Port_list", std::to_string(20000 + i) + "/tcp"},
                       {"Confdir_list", "/var/instances/b" + std::to_string(i)},
                       {"Broker_Name", "b" + std::to_string(i)}};
            reg.add_resource(r);
        }
    });
}

// kEvents events over the last day, one resource after the other, each
// telling one piece of a working node's story.
void fill_history(const std::string &root)
{
    tqc::daemon::History h(tqc::history_file(root), {});
    int64_t t = tqc::now_ms() - 24LL * 3600 * 1000;
    h.add("", "daemon", "tqclusterd started, pid 4242", {}, t);
    for (int step = 0; h.events().size() < kEvents; ++step) {
        std::string r = name_of(step % kResources);
        t += 80;
        switch ((step / kResources) % 8) {
        case 0:
            h.add(r, "operator", "online by root (uid 0)", {{"user", "root"}, {"uid", 0}, {"command", "online"}}, t);
            break;
        case 1:
            h.add(r, "state", "offline -> starting: online by root (uid 0)",
                  {{"from", "offline"}, {"to", "starting"}, {"reason", "online by root (uid 0)"}}, t);
            break;
        case 2:
            h.add(r, "method", "start: exit 0 after 1012 ms", {{"method", "start"}, {"exit", 0}, {"ms", 1012}}, t);
            break;
        case 3:
            h.add(r, "state", "starting -> online: start succeeded",
                  {{"from", "starting"}, {"to", "online"}, {"reason", "start succeeded"}}, t);
            break;
        case 4:
            // A stretch of healthy probes, written as one summary with the
            // resource's next event.
            for (int k = 0; k < 60; ++k)
                h.probe(r, 0, 3 + k % 4, t + k * 1000);
            h.probe(r, 100, 2001, t + 61000);
            break;
        case 5:
            h.add(r, "recovery", "recovery restart begun: complete failure (sum 100) on 127.0.0.1:" +
                                     std::to_string(20000 + step % kResources),
                  {{"sum", 100}, {"elapsed_ms", 2001},
                   {"failed", {"127.0.0.1:" + std::to_string(20000 + step % kResources)}}},
                  t + 62000);
            break;
        case 6:
            h.add(r, "restart", "process monitor restarted tag " + r + ".svc (exit status 137)",
                  {{"tag", r + ".svc"}, {"status", 137}}, t + 63000);
            break;
        default:
            h.add(r, "state", "recovering -> online: recovery restart succeeded",
                  {{"from", "recovering"}, {"to", "online"}, {"reason", "recovery restart succeeded"}},
                  t + 64000);
            break;
        }
    }
}

size_t count_lines(const std::string &path)
{
    std::ifstream in(path);
    size_t n = 0;
    for (std::string l; std::getline(in, l);)
        ++n;
    return n;
}

}  // namespace

int main(int argc, char **argv)
{
    auto fill = [](const std::string &root) {
        try {
            fill_registry(root);
            fill_history(root);
            return true;
        } catch (const std::exception &e) {
            fprintf(stderr, "history_bench: %s\n", e.what());
            return false;
        }
    };
    if (argc == 3 && std::string(argv[1]) == "--fill")
        return fill(argv[2]) ? 0 : 1;
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    char tmpl[] = "/tmp/history-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string root = std::string(tmpl) + "/root";
    setenv("TQCLUSTER_ROOT", root.c_str(), 1);
    if (!fill(root))
        return 1;
    std::string file = tqc::history_file(root), tq = OVMQ_TQCLUSTER;
    printf("history of %zu events at %d resources (%ju bytes)\n", count_lines(file), kResources,
           static_cast<uintmax_t>(std::filesystem::file_size(file)));

    struct Variant {
        const char *key, *what;
        std::vector<std::string> args;
        std::vector<double> ms;
        size_t bytes = 0;
    };
    std::vector<Variant> variants = {
        {"history.cat_ms", "cat of the file (floor)", {"/bin/cat", file}, {}, 0},
        {"history.all_ms", "tqcluster history", {tq, "history"}, {}, 0},
        {"history.one_ms", "tqcluster history mq042", {tq, "history", "mq042"}, {}, 0},
        {"history.last_ms", "tqcluster history -n 20", {tq, "history", "-n", "20"}, {}, 0},
        {"history.json_ms", "tqcluster history --json", {tq, "history", "--json"}, {}, 0},
    };
    // One untimed round first: the page cache and the dynamic loader warm.
    for (auto &v : variants)
        if (timed_run(v.args, v.bytes) < 0) {
            fprintf(stderr, "history_bench: %s failed\n", v.what);
            return 1;
        }
    for (int i = 0; i < runs; ++i)
        for (auto &v : variants) {
            double ms = timed_run(v.args, v.bytes);
            if (ms < 0) {
                fprintf(stderr, "history_bench: %s failed\n", v.what);
                return 1;
            }
            v.ms.push_back(ms);
            bench_sample(v.key, ms);
        }
    for (auto &v : variants) {
        std::sort(v.ms.begin(), v.ms.end());
        printf("  %-28s median %7.2f ms (min %.2f, max %.2f, n=%zu), %zu bytes out\n", v.what,
               v.ms[v.ms.size() / 2], v.ms.front(), v.ms.back(), v.ms.size(), v.bytes);
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}

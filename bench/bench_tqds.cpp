// SPDX-License-Identifier: GPL-2.0-or-later
// libtqds start-up and idle size.
//
// BM_Initialize: tqds_initialize + tqds_close in process (open the registry
// read-only, load resource, type and properties, close). BM_MethodRun: a
// whole program run (exec, initialise, fetch the addresses, close, exit)
// beside BM_ShellTrue, `/bin/sh -c true`, the floor of any shell agent, and
// BM_ShellAgentFunctions, a shell that only sources ocf-shellfuncs.
// After the runs the idle client's RSS and PSS are printed (targets for an
// idle fault monitor: PSS at most 600 kB, RSS at most 3 MB).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry.h"
#include "tqds.h"

extern char **environ;

namespace {

std::string root;

void setup_root()
{
    char tmpl[] = "/tmp/tqds-bench-XXXXXX";
    root = std::string(mkdtemp(tmpl)) + "/root";
    setenv("TQCLUSTER_ROOT", root.c_str(), 1);
    tqc::Registry::initialize(root);
    tqc::Registry reg(root, tqc::Registry::Mode::read_write);
    std::ifstream in(std::string(TQ_TYPES_DIR) + "/ORVT.ovmq");
    std::stringstream text;
    text << in.rdbuf();
    reg.add_type(tqc::parse_type_file(text.str()));
    reg.add_resource({"mq1", "mq-rg", "ORVT.ovmq", tqc::status_offline, "", 0,
                      {{"Network_resources_used", "127.0.0.1"},
                       {"Port_list", "7676/tcp"},
                       {"Confdir_list", "/srv/mq/instances/b1"},
                       {"Broker_Name", "b1"}}});
}

std::vector<std::string> method_args = {"ovmq_validate", "-R", "mq1", "-G", "mq-rg",
                                        "-T", "ORVT.ovmq"};

pid_t spawn(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

void run(std::vector<std::string> args, benchmark::State &state)
{
    pid_t pid = spawn(std::move(args));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
        state.SkipWithError("the program failed");
}

void BM_Initialize(benchmark::State &state)
{
    std::vector<char *> argv;
    for (auto &a : method_args)
        argv.push_back(a.data());
    for (auto _ : state) {
        tqds_handle_t h = nullptr;
        if (tqds_initialize(&h, static_cast<int>(argv.size()), argv.data()) != 0)
            state.SkipWithError("tqds_initialize failed");
        tqds_close(&h);
    }
}
BENCHMARK(BM_Initialize)->Unit(benchmark::kMicrosecond);

void BM_MethodRun(benchmark::State &state)
{
    auto args = method_args;
    args[0] = TQDS_IDLE_BIN;
    args.push_back("--exit");
    for (auto _ : state)
        run(args, state);
}
BENCHMARK(BM_MethodRun)->Unit(benchmark::kMicrosecond);

void BM_ShellTrue(benchmark::State &state)
{
    for (auto _ : state)
        run({"/bin/sh", "-c", "true"}, state);
}
BENCHMARK(BM_ShellTrue)->Unit(benchmark::kMicrosecond);

// A shell agent's fixed cost: sourcing the resource-agents shell functions.
void BM_ShellAgentFunctions(benchmark::State &state)
{
    const char *funcs = "/usr/lib/ocf/lib/heartbeat/ocf-shellfuncs";
    if (access(funcs, R_OK) != 0) {
        state.SkipWithError("resource-agents is not installed");
        return;
    }
    for (auto _ : state)
        run({"/bin/sh", "-c", std::string("OCF_ROOT=/usr/lib/ocf . ") + funcs}, state);
}
BENCHMARK(BM_ShellAgentFunctions)->Unit(benchmark::kMicrosecond);

// Rss and Pss (kB) of an idle client, from /proc/PID/smaps_rollup.
void report_idle_size()
{
    auto args = method_args;
    args[0] = TQDS_IDLE_BIN;
    pid_t pid = spawn(args);
    if (pid < 0)
        return;
    usleep(300000);  // its start-up is far shorter
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    std::printf("idle libtqds client (ovmq_probe-like):");
    while (std::getline(in, line))
        if (line.rfind("Rss:", 0) == 0 || line.rfind("Pss:", 0) == 0)
            std::printf("  %s", line.c_str());
    std::printf("\n");
    kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv)
{
    setup_root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_idle_size();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
    return 0;
}

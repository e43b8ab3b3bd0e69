// SPDX-License-Identifier: GPL-2.0-or-later
// Soak: ten thousand probe cycles of fault monitors against stand-in brokers
// that switch between healthy and faulty modes at random. The node daemon
// and every probe daemon keep their descriptor count and resident size, and
// once everything is stopped nothing of it is left running.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "cluster_fixture.h"
#include "standin_util.h"

namespace {

// In the sanitizer build every program keeps freed memory in quarantine for
// a while, so resident sizes say nothing there; descriptors still count.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSizesMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSizesMeaningful = false;
#else
constexpr bool kSizesMeaningful = true;
#endif
#else
constexpr bool kSizesMeaningful = true;
#endif

// Twenty fault monitors at the 100 ms floor reach the cycles in about 50 s,
// with room for the sanitizer build on a loaded machine.
constexpr int kResources = 20;
constexpr int kCycles = 10000;

int open_fds(pid_t pid)
{
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

struct Sample {
    pid_t pid = 0;
    int fds = 0;
    long rss = 0;
};

// The largest figures of a process over half a second: a probe daemon's
// descriptors and pages come and go within each cycle (its socket, the
// registry it opens and gives back), so single readings vary; a leak
// raises the peak.
Sample sample(pid_t pid)
{
    Sample s{pid, 0, 0};
    for (int i = 0; i < 50; ++i) {
        s.fds = std::max(s.fds, open_fds(pid));
        s.rss = std::max(s.rss, rss_kib(pid));
        usleep(10 * 1000);
    }
    return s;
}

class SoakE2E : public e2e::ClusterTest {
protected:
    // Probe cycles so far: each cycle writes exactly one of these per
    // address (the probe's read at debug level 9, or the refused connect).
    size_t cycles()
    {
        size_t n = 0;
        std::ifstream in(cluster().log_file());
        for (std::string line; std::getline(in, line);)
            n += line.find(",ovmq_probe] Received ") != std::string::npos ||
                 line.find(",ovmq_probe] Failed to connect") != std::string::npos;
        return n;
    }
};

TEST_F(SoakE2E, TenThousandProbeCyclesLeaveNoGrowthAndNothingBehind)
{
    // The history holds up to its count of events in memory by design, and
    // every failed probe is one: a small count fills during the warm-up, so
    // what grows after it is a leak, not the history filling up.
    ASSERT_TRUE(cluster().stop_daemon());
    cluster().keep(std::make_unique<standin::Child>(
        std::vector<std::string>{e2e::program("cluster/daemon/tqclusterd"), "--history-count", "200"},
        cluster().env()));
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            const nlohmann::json j = nlohmann::json::parse(cluster().tqcluster({"status", "--json"}).out, nullptr, false);
            return j.is_object() && j["state_source"] == "daemon";
        },
        10000, 50))
        << cluster().log();
    std::vector<e2e::Broker> brokers;
    std::vector<std::string> names;
    for (int i = 0; i < kResources; ++i) {
        // Appended piece by piece: GCC 12 at -O3 misreports "x" + to_string
        // here as overlapping copies.
        const std::string n = std::to_string(i);
        std::string name = "mq", broker = "b", group = "rg";
        name += n;
        broker += n;
        group += n;
        brokers.push_back(cluster().make_broker(broker));
        ASSERT_EQ(cluster()
                      .create_resource(name, group, brokers.back(),
                                       {"Thorough_probe_interval=0", "Probe_timeout=2",
                                        "Retry_count=100", "Retry_interval=1"})
                      .status,
                  0);
        names.push_back(name);
    }
    // The debug lines count the cycles.
    ASSERT_EQ(cluster().tqcluster({"type", "debug", "ORVT.ovmq", "9"}).status, 0);
    for (const auto &n : names) {
        e2e::Result r = cluster().method("ovmq_svc_start", n);
        ASSERT_EQ(r.status, 0) << n << ": " << r.err << cluster().log();
        ASSERT_EQ(cluster().method("ovmq_monitor_start", n).status, 0) << n;
    }

    std::vector<pid_t> daemons = cluster().daemon_pids();
    ASSERT_EQ(daemons.size(), 1u);
    std::mt19937 rng(20261222);
    // Faulty modes that fail a probe at once: refused connections and
    // connections closed before the greeting.
    const std::vector<std::vector<std::string>> modes = {{}, {}, {"refuse"}, {"close"}};
    auto switch_some = [&] {
        for (auto &b : brokers)
            if (rng() % 3 == 0)
                b.set_faults(modes[rng() % modes.size()]);
    };

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    auto run_until = [&](size_t target) {
        while (cycles() < target && std::chrono::steady_clock::now() < deadline) {
            switch_some();
            usleep(200 * 1000);
        }
        return cycles() >= target;
    };
    // Warm up first: allocator pools and the registry's cache settle.
    ASSERT_TRUE(run_until(kCycles / 5)) << cycles();
    Sample daemon_before = sample(daemons[0]);
    std::vector<Sample> probes_before;
    for (const auto &n : names)
        probes_before.push_back(sample(cluster().tag_pid(n, 1)));

    ASSERT_TRUE(run_until(kCycles)) << "only " << cycles() << " cycles in time";
    for (auto &b : brokers)
        b.set_faults({});

    Sample daemon_after = sample(daemons[0]);
    std::ostringstream figures;
    figures << "tqclusterd fds " << daemon_before.fds << " -> " << daemon_after.fds << ", RSS "
            << daemon_before.rss << " -> " << daemon_after.rss << " KiB\n";
    EXPECT_LE(daemon_after.fds, daemon_before.fds);
    if (kSizesMeaningful) {
        EXPECT_LE(daemon_after.rss, daemon_before.rss + 1024);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const Sample &before = probes_before[i];
        Sample after = sample(before.pid);
        figures << names[i] << " probe fds " << before.fds << " -> " << after.fds << ", RSS "
                << before.rss << " -> " << after.rss << " KiB\n";
        // The same probe daemon all along: reports of a resource the
        // daemon did not bring online start no recovery.
        EXPECT_EQ(cluster().tag_pid(names[i], 1), before.pid) << names[i];
        // Within one cycle a probe daemon holds up to four descriptors more
        // than between cycles (its socket and the registry's files), and its
        // peak size varies by some hundred KiB from one reading to the next.
        EXPECT_LE(after.fds, before.fds + 3) << names[i];
        if (kSizesMeaningful) {
            EXPECT_LE(after.rss, before.rss + 512) << names[i];
        }
    }
    std::cout << cycles() << " probe cycles\n" << figures.str();

    // Stopped, nothing of any resource runs, and the daemon ends cleanly.
    std::vector<pid_t> broker_pids;
    for (const auto &n : names) {
        broker_pids.push_back(cluster().tag_pid(n, 0));
        ASSERT_EQ(cluster().method("ovmq_monitor_stop", n).status, 0) << n;
        ASSERT_EQ(cluster().method("ovmq_svc_stop", n).status, 0) << n;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_FALSE(e2e::proc_alive(probes_before[i].pid)) << names[i];
        EXPECT_FALSE(e2e::proc_alive(broker_pids[i])) << names[i];
        EXPECT_TRUE(cluster().tag_state(names[i], 0).empty()) << names[i];
        EXPECT_TRUE(cluster().tag_state(names[i], 1).empty()) << names[i];
    }
    std::string base = cluster().cgroup_base();
    if (!base.empty()) {
        std::ifstream procs(base + "/cgroup.procs");
        std::string any;
        // Only the subtree's own members count: none may be left.
        EXPECT_FALSE(procs >> any) << "left in " << base << ": " << any;
    }
    EXPECT_TRUE(cluster().stop_daemon());
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Lifecycle and recovery end to end: the real node daemon, the real
// methods, the probe and the stand-in broker, inside the private mount
// namespace. States come from `tqcluster status --json`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "cluster_fixture.h"
#include "proto.h"
#include "tqds.h"

namespace {

class recovery_e2e : public e2e::ClusterTest {
protected:
    // Broker b1 with the faults, and mq1 over it.
    void make(const std::vector<std::string> &faults, const std::vector<std::string> &props = {}) {
        broker_ = cluster().make_broker("b1");
        broker_.set_faults(faults);
        e2e::Result r = cluster().create_resource("mq1", "mq-rg", broker_, props);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string state() {
        nlohmann::json j = cluster().status("mq1");
        return j.is_object() && j["state"].is_string() ? j["state"].get<std::string>() : "";
    }

    bool wait_state(const std::string &want, int limit_ms) {
        return e2e::wait_for([&] { return state() == want; }, limit_ms, 50);
    }

    // Pids the broker recorded as started, in order.
    std::vector<pid_t> started() {
        std::vector<pid_t> out;
        for (const auto &l : broker_.record())
            if (l.rfind("started pid=", 0) == 0)
                out.push_back(static_cast<pid_t>(std::stol(l.substr(12))));
        return out;
    }

    bool port_listens() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(broker_.port));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        return ok;
    }

    size_t count_log(const std::string &part) {
        size_t n = 0;
        for (const auto &l : cluster().log_lines())
            n += l.find(part) != std::string::npos;
        return n;
    }

    // A fault-monitor report sent to the daemon as the probe sends it; the
    // reply's code.
    int report(int sum, int elapsed_ms = 5) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string path = cluster().socket_file();
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        int code = -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            std::string frame = tqc::proto::Writer(tqc::proto::Msg::FmReport).str("mq1").i32(sum).i32(elapsed_ms).frame();
            std::string in, payload;
            char buf[256];
            ssize_t n;
            if (::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()))
                while (tqc::proto::take_frame(in, payload) == 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
                    in.append(buf, static_cast<size_t>(n));
            tqc::proto::Reader r(payload);
            if (!payload.empty())
                code = r.i32();
        }
        close(fd);
        return code;
    }

    // Brings mq1 online and waits for a healthy report.
    void online() {
        e2e::Result r = cluster().tqcluster({"resource", "online", "mq1"});
        ASSERT_EQ(r.status, 0) << r.err << cluster().log();
        ASSERT_TRUE(e2e::wait_for(
            [&] {
                nlohmann::json p = cluster().last_probe("mq1");
                return p.is_object() && p["sum"] == 0;
            },
            15000))
            << cluster().log();
    }

    // Waits until a probe that began after the log line `after` (its
    // timestamp) found the broker healthy: the second healthy report stored
    // after it, since the first may have begun before.
    bool wait_healthy_after(const std::string &after, int limit_ms) {
        const std::string t0 = after.substr(0, after.find(' '));
        std::string first;
        return e2e::wait_for(
            [&] {
                nlohmann::json p = cluster().last_probe("mq1");
                if (!p.is_object() || p["sum"] != 0 || !p["at"].is_string() || p["at"].get<std::string>() <= t0)
                    return false;
                if (first.empty())
                    first = p["at"].get<std::string>();
                return p["at"].get<std::string>() != first && state() == "online";
            },
            limit_ms);
    }

    size_t live_brokers() {
        size_t n = 0;
        for (pid_t p : started())
            n += e2e::proc_alive(p);
        return n;
    }

    e2e::Broker broker_;
};

constexpr int kInterval = 1, kProbeTimeout = 2;
const std::vector<std::string> kProps = {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=2",
                                         "Retry_interval=300"};

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A broker that turns silent is recovered within the probe interval plus
// the probe timeout plus the restart's own time; hangs past Retry_count
// recoveries fault it, with nothing of it left; clear and online bring it
// back.
TEST_F(recovery_e2e, HangsAreRecoveredThenFaultAfterRetryCount) {
    make({}, kProps);
    online();
    for (size_t i = 1; i <= 2; ++i) {
        SCOPED_TRACE("recovery " + std::to_string(i));
        size_t skip = cluster().log_lines().size();
        auto t0 = Clock::now();
        ASSERT_TRUE(broker_.switch_faults({"silent"}));
        ASSERT_TRUE(cluster().wait_log({"[ORVT.ovmq,mq-rg,mq1,tqclusterd] recovery restart begun: complete failure"},
                                       20000, skip))
            << cluster().log();
        double detected = since(t0);
        broker_.set_faults({});  // the restarted broker greets
        ASSERT_TRUE(cluster().wait_log({"[ORVT.ovmq,mq-rg,mq1,tqclusterd] recovery restart succeeded"}, 60000, skip))
            << cluster().log();
        double recovered = since(t0), restart = recovered - detected;
        // The probe may overrun its budget by 2 s (its disconnect); 1 s for
        // the scheduling of the test itself.
        EXPECT_LE(recovered, kInterval + kProbeTimeout + 2 + restart + 1.0) << "detected after " << detected;
        printf("recovery %zu: detected after %.2f s, restart took %.2f s, floor %d s + restart\n", i, detected,
               restart, kInterval + kProbeTimeout);
        EXPECT_EQ(state(), "online");
        EXPECT_EQ(cluster().status("mq1")["recoveries"], static_cast<int>(i));
        EXPECT_EQ(live_brokers(), 1u);
        ASSERT_TRUE(e2e::wait_for(
            [&] {
                nlohmann::json p = cluster().last_probe("mq1");
                return p.is_object() && p["sum"] == 0;
            },
            15000));
    }

    ASSERT_TRUE(broker_.switch_faults({"silent"}));
    ASSERT_TRUE(wait_state("faulted", 30000)) << cluster().log();
    EXPECT_EQ(count_log("recovery restart begun"), 2u) << cluster().log();
    nlohmann::json j = cluster().status("mq1");
    EXPECT_EQ(j["recoveries"], 2);
    EXPECT_EQ(j["broker_pids"], nlohmann::json::array());
    EXPECT_TRUE(j["fm_pid"].is_null()) << j.dump();
    EXPECT_EQ(j["status"], 2);
    EXPECT_EQ(j["status_message"].get<std::string>().rfind(
                  "Faulted: complete failure (probe sum 100) after 2 recoveries within 300 s", 0),
              0u)
        << j.dump();
    EXPECT_EQ(j["last_failure"]["reason"], "complete failure (probe sum 100) after 2 recoveries within 300 s (Retry_count 2)");
    EXPECT_EQ(live_brokers(), 0u);
    EXPECT_FALSE(port_listens());
    EXPECT_TRUE(cluster().wait_log({" err [ORVT.ovmq,mq-rg,mq1,tqclusterd] faulted, taken offline: complete failure"},
                                   1000));
    // Faulted stays down: online is refused until clear.
    broker_.set_faults({});
    EXPECT_EQ(cluster().tqcluster({"resource", "online", "mq1"}).status, 1);
    EXPECT_EQ(live_brokers(), 0u);
    e2e::Result r = cluster().tqcluster({"resource", "clear", "mq1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state(), "offline");
    online();
    EXPECT_EQ(cluster().status("mq1")["recoveries"], 0);
    EXPECT_EQ(live_brokers(), 1u);
}

// Clear of a resource that is not faulted forgets its failures and leaves
// what runs alone: the broker and its fault monitor go on as they were.
TEST_F(recovery_e2e, ClearOfAnOnlineResourceTouchesNoProcess) {
    make({}, kProps);
    online();
    nlohmann::json before = cluster().status("mq1");
    ASSERT_TRUE(before["fm_pid"].is_number()) << before.dump();
    const pid_t broker = before["broker_pids"][0].get<pid_t>(), fm = before["fm_pid"].get<pid_t>();
    e2e::Result r = cluster().tqcluster({"resource", "clear", "mq1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("mq1 cleared: state online"), std::string::npos) << r.out;
    nlohmann::json after = cluster().status("mq1");
    EXPECT_EQ(after["state"], "online");
    EXPECT_EQ(after["broker_pids"], before["broker_pids"]) << after.dump();
    EXPECT_EQ(after["fm_pid"], fm) << after.dump();
    EXPECT_TRUE(e2e::proc_alive(broker));
    EXPECT_TRUE(e2e::proc_alive(fm));
    // And it is still watched: a hang is recovered.
    size_t skip = cluster().log_lines().size();
    ASSERT_TRUE(broker_.switch_faults({"silent"}));
    EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart begun"}, 20000, skip)) << cluster().log();
    broker_.set_faults({});
}

// An offline during the recovery of a hung broker (Pacemaker's stop, say)
// does not wait for the recovery: its running step is ended, its start
// never runs, and the offline stops the resource at once.
TEST_F(recovery_e2e, OfflineEndsARunningRecoveryAndStopsAtOnce) {
    make({}, kProps);
    online();
    size_t skip = cluster().log_lines().size();
    ASSERT_TRUE(broker_.switch_faults({"silent"}));
    ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart begun"}, 20000, skip)) << cluster().log();
    ASSERT_TRUE(e2e::wait_for([&] { return cluster().status("mq1")["operation"] == "recovery"; }, 5000));
    e2e::Result r = cluster().tqcluster({"resource", "offline", "mq1"});
    EXPECT_EQ(r.status, 0) << r.err << cluster().log();
    EXPECT_EQ(state(), "offline");
    EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] offline pre-empts the running recovery"}, 1000, skip))
        << cluster().log();
    EXPECT_EQ(count_log("recovery restart succeeded"), 0u) << cluster().log();
    EXPECT_EQ(started().size(), 1u) << "the recovery's start ran";
    EXPECT_EQ(live_brokers(), 0u);
    EXPECT_FALSE(port_listens());
    nlohmann::json j = cluster().status("mq1");
    EXPECT_TRUE(j["fm_pid"].is_null()) << j.dump();
    EXPECT_TRUE(j["operation"].is_null()) << j.dump();
    broker_.set_faults({});
}

// Partial failures (here 60) add up within Retry_interval to a recovery;
// the same reports further apart than the window do not.
TEST_F(recovery_e2e, PartialFailuresAddUpOnlyWithinTheWindow) {
    make({}, {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=2", "Retry_interval=3"});
    online();
    ASSERT_EQ(report(60), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    ASSERT_EQ(report(60), 0);
    // The daemon answers a report before it decides on it.
    EXPECT_TRUE(e2e::wait_for([&] { return count_log("partial failure (probe sum 60): 60 of 100 within 3 s") == 2; },
                              2000))
        << cluster().log();
    EXPECT_EQ(count_log("recovery restart begun"), 0u);
    EXPECT_EQ(state(), "online");

    ASSERT_EQ(report(60), 0);  // 120 within the window with the one before
    ASSERT_TRUE(cluster().wait_log({"recovery restart begun: partial failures add up to 120 within 3 s; recovery 1 of 2"},
                                   5000))
        << cluster().log();
    ASSERT_TRUE(cluster().wait_log({"recovery restart succeeded"}, 30000)) << cluster().log();
    EXPECT_EQ(state(), "online");
    EXPECT_EQ(started().size(), 2u);
    EXPECT_EQ(live_brokers(), 1u);
}

// A crash seen by a probe and by the process monitor is one restart: a
// failure report of a probe that began before the process monitor restarted
// the broker is about the broker it replaced. One that began after counts.
TEST_F(recovery_e2e, ProbeFailureFromBeforeAProcessMonitorRestartIsNotRecoveredAgain) {
    make({}, {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=5", "Retry_interval=300"});
    online();
    ASSERT_EQ(kill(started().back(), SIGKILL), 0);
    const std::optional<std::string> restarted =
        cluster().wait_log({"mq1,tqclusterd] service tree (", "; restarted, pid"}, 10000);
    ASSERT_TRUE(restarted) << cluster().log();
    // The real probe may have seen the crash too, either side of the
    // restart; what follows waits for calm: the restarted broker answered.
    ASSERT_TRUE(wait_healthy_after(*restarted, 30000)) << cluster().log();
    ASSERT_EQ(live_brokers(), 1u);
    const size_t starts = started().size();
    struct Row {
        int elapsed_ms;
        bool recovered;
    };
    // The first began 10 minutes ago, before the restart; the second 5 ms ago.
    for (auto [elapsed_ms, recovered] : {Row{600000, false}, Row{5, true}}) {
        SCOPED_TRACE("probe of " + std::to_string(elapsed_ms) + " ms");
        const size_t skip = cluster().log_lines().size();
        ASSERT_EQ(report(100, elapsed_ms), 0);
        if (recovered) {
            ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart begun: complete failure"}, 5000, skip))
                << cluster().log();
            ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart succeeded"}, 30000, skip))
                << cluster().log();
            EXPECT_EQ(started().size(), starts + 1);
        } else {
            EXPECT_TRUE(cluster().wait_log({"report of sum 100 ignored while its service was restarted by the "
                                            "process monitor after the probe began"},
                                           5000, skip))
                << cluster().log();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(started().size(), starts) << cluster().log();
            EXPECT_EQ(state(), "online");
        }
        EXPECT_EQ(live_brokers(), 1u);
    }
    // The other order: the recovery is decided first and the broker dies
    // while it stops the fault monitor. The process monitor leaves the
    // restart to the recovery: one more start in all.
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            nlohmann::json p = cluster().last_probe("mq1");
            return state() == "online" && p.is_object() && p["sum"] == 0;
        },
        30000))
        << cluster().log();
    const size_t before = started().size(), skip = cluster().log_lines().size();
    const pid_t broker = started().back();
    ASSERT_EQ(report(100), 0);
    ASSERT_EQ(kill(broker, SIGKILL), 0);
    ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart succeeded"}, 30000, skip)) << cluster().log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(started().size(), before + 1) << cluster().log();
    EXPECT_EQ(live_brokers(), 1u);
}

// The daemon killed during a recovery and started again: the next online
// leaves one broker, monitored, and a state that says so.
TEST_F(recovery_e2e, DaemonKilledDuringARecoveryLeavesAConsistentState) {
    make({}, kProps);
    online();
    ASSERT_TRUE(broker_.switch_faults({"silent"}));
    ASSERT_TRUE(cluster().wait_log({"recovery restart begun"}, 20000)) << cluster().log();
    broker_.set_faults({});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<pid_t> daemons = cluster().daemon_pids();
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_EQ(kill(daemons[0], SIGKILL), 0);
    ASSERT_TRUE(e2e::wait_for([&] { return !e2e::proc_alive(daemons[0]); }, 5000));

    e2e::Result r = cluster().tqcluster({"resource", "online", "mq1"}, 60000);
    EXPECT_EQ(r.status, 0) << r.err << cluster().log();
    ASSERT_TRUE(e2e::wait_for([&] { return live_brokers() == 1; }, 10000));
    nlohmann::json j = cluster().status("mq1");
    EXPECT_EQ(j["state"], "online") << j.dump();
    EXPECT_EQ(j["status"], 0) << j.dump();
    // The tree: the shell of the start command and the broker.
    auto pids = started();
    ASSERT_FALSE(pids.empty());
    EXPECT_NE(std::find(j["broker_pids"].begin(), j["broker_pids"].end(), pids.back()), j["broker_pids"].end())
        << j.dump();
    EXPECT_TRUE(j["fm_pid"].is_number()) << j.dump();
    EXPECT_TRUE(j["operation"].is_null()) << j.dump();
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            nlohmann::json p = cluster().last_probe("mq1");
            return p.is_object() && p["sum"] == 0;
        },
        15000));
}

// A broker the process monitor restarted is given Start_timeout to answer,
// as a start method would give it: probes failing while it starts up are
// ignored, logged once. One that never answers is recovered once that has
// passed.
TEST_F(recovery_e2e, RestartedBrokerHasStartTimeoutToAnswerBeforeItIsRecovered) {
    make({}, {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=5", "Retry_interval=300",
              "Start_timeout=8"});
    online();
    const std::string ignored = "has not answered yet (Start_timeout 8 s)";
    const std::string begun = "mq1,tqclusterd] recovery restart begun";
    {
        SCOPED_TRACE("answers after 3 s");
        broker_.set_faults({"slow-start 3000"});
        const size_t starts = started().size(), skip = cluster().log_lines().size();
        ASSERT_EQ(kill(started().back(), SIGKILL), 0);
        ASSERT_TRUE(cluster().wait_log({ignored}, 10000, skip)) << cluster().log();
        ASSERT_TRUE(e2e::wait_for(
            [&] {
                nlohmann::json p = cluster().last_probe("mq1");
                return port_listens() && p.is_object() && p["sum"] == 0;
            },
            20000))
            << cluster().log();
        EXPECT_EQ(started().size(), starts + 1) << cluster().log();
        EXPECT_EQ(count_log(begun), 0u) << cluster().log();
        EXPECT_EQ(count_log(ignored), 1u) << cluster().log();
        EXPECT_EQ(state(), "online");
        EXPECT_EQ(live_brokers(), 1u);
    }
    {
        SCOPED_TRACE("never answers");
        broker_.set_faults({"slow-start 60000"});
        const size_t skip = cluster().log_lines().size();
        ASSERT_EQ(kill(started().back(), SIGKILL), 0);
        ASSERT_TRUE(cluster().wait_log({ignored}, 10000, skip)) << cluster().log();
        ASSERT_TRUE(cluster().wait_log({begun}, 30000, skip)) << cluster().log();
        // The grace was spent first: the recovery follows the notice.
        const std::vector<std::string> lines = cluster().log_lines();
        size_t noted = lines.size(), recovered = lines.size();
        for (size_t i = skip; i < lines.size(); ++i) {
            if (noted == lines.size() && lines[i].find(ignored) != std::string::npos)
                noted = i;
            if (recovered == lines.size() && lines[i].find(begun) != std::string::npos)
                recovered = i;
        }
        EXPECT_LT(noted, recovered) << cluster().log();
        broker_.set_faults({});
    }
}

// A start past Start_timeout is killed; the online fails saying so, the
// broker it started is ended, and the failure is recorded and logged.
TEST_F(recovery_e2e, MethodPastItsLimitIsKilledAndCountsAsFailed) {
    make({"slow-start 30000"}, {"Start_timeout=2"});
    e2e::Result r = cluster().tqcluster({"resource", "online", "mq1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("online of mq1 failed: method start timed out and was killed"), std::string::npos)
        << r.err;
    nlohmann::json j = cluster().status("mq1");
    EXPECT_EQ(j["state"], "offline");
    ASSERT_TRUE(j["last_failure"].is_object()) << j.dump();
    EXPECT_EQ(j["last_failure"]["reason"], "online failed: method start timed out and was killed");
    EXPECT_EQ(j["broker_pids"], nlohmann::json::array());
    auto pids = started();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(e2e::wait_for([&] { return !e2e::proc_alive(pids[0]); }, 5000));
    EXPECT_TRUE(cluster().wait_log({" err [ORVT.ovmq,mq-rg,mq1,tqclusterd] online failed: method start timed out"},
                                   2000))
        << cluster().log();
}

// The daemon killed 1.5 s into an online and started again finds the
// broker running: it adopts it (no second broker) and starts only the
// fault monitor, so the next online finds it online; status tells what
// runs.
TEST_F(recovery_e2e, DaemonKilledDuringOnlineAdoptsTheBroker) {
    make({"slow-start 2500"});
    auto online = std::async(std::launch::async, [&] { return cluster().tqcluster({"resource", "online", "mq1"}); });
    ASSERT_TRUE(e2e::wait_for([&] { return !started().empty(); }, 10000)) << cluster().log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<pid_t> daemons = cluster().daemon_pids();
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_EQ(kill(daemons[0], SIGKILL), 0);
    EXPECT_NE(online.get().status, 0);
    ASSERT_TRUE(e2e::wait_for([&] { return !e2e::proc_alive(daemons[0]); }, 5000));
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            auto rec = broker_.record();
            return std::find(rec.begin(), rec.end(), "ready") != rec.end();
        },
        10000));

    e2e::Result r = cluster().tqcluster({"resource", "online", "mq1"});
    EXPECT_EQ(r.status, 0) << r.err << cluster().log();
    EXPECT_NE(r.out.find("mq1 is already online"), std::string::npos) << r.out;
    nlohmann::json j = cluster().status("mq1");
    EXPECT_EQ(j["state"], "online");
    auto pids = started();
    ASSERT_EQ(pids.size(), 1u) << "started twice";
    EXPECT_NE(std::find(j["broker_pids"].begin(), j["broker_pids"].end(), pids[0]), j["broker_pids"].end())
        << j.dump();
    EXPECT_TRUE(j["fm_pid"].is_number()) << j.dump();
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["status_message"], "Adopted by a restarted daemon");
    // Adopted once its broker answered, not before.
    EXPECT_TRUE(cluster().wait_log({"[ORVT.ovmq,mq-rg,mq1,tqclusterd] state starting: the daemon stopped during online; "
                                    "the broker runs and is adopted once it answers"},
                                   1000))
        << cluster().log();
    EXPECT_TRUE(cluster().wait_log({"[ORVT.ovmq,mq-rg,mq1,tqclusterd] state online: the adopted broker answered"}, 1000))
        << cluster().log();
    // And it goes offline as usual.
    EXPECT_EQ(cluster().tqcluster({"resource", "offline", "mq1"}).status, 0);
    EXPECT_FALSE(port_listens());
}

}  // namespace

namespace {

// A broker that crashes at every start. The process monitor's restarts and
// the recoveries share one budget, Retry_count within Retry_interval: the
// broker is started Retry_count + 1 times in all, then the resource is
// faulted; every crash and the give-up are logged with their reason and
// set last_failure. A clear gives the budget back.
TEST_F(recovery_e2e, CrashLoopFaultsAfterRetryCountRestartsOfEitherKind) {
    make({}, {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=2", "Retry_interval=300"});
    struct Case {
        int retry_count;
        bool hang_first;  // one recovery from a hang before the crash loop
    };
    for (auto [retry_count, hang_first] : {Case{2, false}, Case{1, false}, Case{3, true}}) {
        SCOPED_TRACE("Retry_count " + std::to_string(retry_count) + (hang_first ? ", a hang first" : ""));
        ASSERT_EQ(cluster().set_props("mq1", {"Retry_count=" + std::to_string(retry_count)}).status, 0);
        online();
        const size_t before = started().size(), skip = cluster().log_lines().size();
        if (hang_first) {
            ASSERT_TRUE(broker_.switch_faults({"silent"}));
            ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart begun"}, 20000, skip));
            broker_.set_faults({});
            ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart succeeded"}, 60000, skip));
            ASSERT_TRUE(e2e::wait_for([&] { return cluster().last_probe("mq1")["sum"] == 0; }, 15000));
        }
        broker_.set_faults({"crash"});
        ASSERT_TRUE(wait_state("faulted", 60000)) << cluster().log();
        // Nothing starts it again afterwards.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(started().size() - before, static_cast<size_t>(retry_count)) << cluster().log();
        EXPECT_EQ(live_brokers(), 0u);
        nlohmann::json j = cluster().status("mq1");
        EXPECT_EQ(j["state"], "faulted");
        EXPECT_TRUE(j["last_failure"].is_object()) << j.dump();
        // Every crash of the broker is in the framework log with how it ended.
        size_t crashes = 0, restarts = 0;
        std::vector<std::string> lines = cluster().log_lines();
        for (size_t i = skip; i < lines.size(); ++i) {
            const std::string &l = lines[i];
            if (l.find("[ORVT.ovmq,mq-rg,mq1,tqclusterd] service tree (") == std::string::npos)
                continue;
            // The broker aborts; the shell that runs it may pass that on.
            EXPECT_TRUE(l.find("was killed by signal 6 (ABRT)") != std::string::npos ||
                        l.find("exited with status 134") != std::string::npos)
                << l;
            ++crashes;
            restarts += l.find("; restarted, pid") != std::string::npos;
        }
        EXPECT_GE(crashes, 1u) << cluster().log();
        EXPECT_EQ(restarts + static_cast<size_t>(j["recoveries"].get<int>()), static_cast<size_t>(retry_count))
            << cluster().log();
        if (hang_first) {
            EXPECT_EQ(restarts, static_cast<size_t>(retry_count - 1)) << cluster().log();
        }

        broker_.set_faults({});
        e2e::Result r = cluster().tqcluster({"resource", "clear", "mq1"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

}  // namespace

// Lifecycle and recovery end to end: the real node daemon, the real
// methods, the probe and the stand-in broker, inside the private mount
// namespace. States come from `tqcluster status --json`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "cluster_fixture.h"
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

    e2e::Broker broker_;
};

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
// broker running: the next online adopts it (no second broker) and starts
// only the fault monitor; status tells what runs.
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
    EXPECT_NE(r.out.find("mq1 was running; its fault monitor was started"), std::string::npos) << r.out;
    nlohmann::json j = cluster().status("mq1");
    EXPECT_EQ(j["state"], "online");
    auto pids = started();
    ASSERT_EQ(pids.size(), 1u) << "started twice";
    EXPECT_NE(std::find(j["broker_pids"].begin(), j["broker_pids"].end(), pids[0]), j["broker_pids"].end())
        << j.dump();
    EXPECT_TRUE(j["fm_pid"].is_number()) << j.dump();
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["status_message"], "Adopted by a restarted daemon");
    EXPECT_TRUE(cluster().wait_log({"[ORVT.ovmq,mq-rg,mq1,tqclusterd] state online: the daemon stopped during online; "
                                    "the broker runs and was adopted"},
                                   1000))
        << cluster().log();
    // And it goes offline as usual.
    EXPECT_EQ(cluster().tqcluster({"resource", "offline", "mq1"}).status, 0);
    EXPECT_FALSE(port_listens());
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// The probe daemon run by hand against the stand-in broker on loopback, with
// the real libtqds: what each cycle reports to the registry and what it
// writes to the framework log.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "cluster_fixture.h"

namespace {

// The framework log's time stamp of now, for ordering against "at".
std::string now_stamp() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    tm t{};
    gmtime_r(&secs, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

class ProbeE2E : public e2e::ClusterTest {
protected:
    // Starts ovmq_probe with the standard arguments of mq1.
    void start_probe() {
        std::vector<std::string> argv{cluster().method_dir() + "/ovmq_probe"};
        for (auto &a : cluster().standard_args("mq1"))
            argv.push_back(a);
        probe_ = cluster().keep(std::make_unique<standin::Child>(argv, cluster().env()));
    }

    // Waits for `cycles` reports made after the call (each with a new
    // "at"); the last one. Null when they do not come within timeout_ms.
    nlohmann::json wait_reports(int cycles, int timeout_ms) {
        std::string since = now_stamp();
        std::string last;
        int seen = 0;
        nlohmann::json report;
        e2e::wait_for(
            [&] {
                nlohmann::json p = cluster().last_probe("mq1");
                if (!p.is_object() || !p["at"].is_string())
                    return false;
                std::string at = p["at"];
                if (at < since || at == last)
                    return false;
                last = at;
                reports_.push_back(p);
                report = p;
                return ++seen == cycles;
            },
            timeout_ms, 50);
        return seen == cycles ? report : nlohmann::json();
    }

    // The framework log's lines written by the probe, as their messages
    // (the text after "] "), each line checked for the format
    // "<stamp> <priority> [ORVT.ovmq,mq-rg,mq1,<method>] <message>".
    std::vector<std::string> probe_messages(const std::string &priority) {
        std::vector<std::string> out;
        const std::regex line(R"(^(\S+) (\S+) \[ORVT\.ovmq,mq-rg,mq1,([^\]]*)\] (.*)$)");
        for (const auto &l : cluster().log_lines()) {
            if (l.find(" [ORVT.ovmq,") == std::string::npos)
                continue;
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, line)) << l;
            if (m.empty())
                continue;
            EXPECT_TRUE(std::regex_match(m[1].str(), kStamp)) << l;
            if (m[2] == priority)
                out.push_back(m[4]);
        }
        return out;
    }

    standin::Child *probe_ = nullptr;
    std::vector<nlohmann::json> reports_;
};

TEST_F(ProbeE2E, GreetingBrokerReportsZeroEveryCycle) {
    e2e::Broker b = cluster().make_broker("b1");
    auto *broker = cluster().keep(cluster().start_broker(b));
    ASSERT_TRUE(broker);
    ASSERT_EQ(cluster().create_resource("mq1", "mq-rg", b, {"Thorough_probe_interval=0"}).status, 0);
    std::string before = now_stamp();
    start_probe();
    nlohmann::json last = wait_reports(3, 20000);
    ASSERT_TRUE(last.is_object()) << cluster().log();
    for (const auto &r : reports_) {
        EXPECT_EQ(r["sum"], 0) << r;
        EXPECT_GE(r["elapsed_ms"].get<int>(), 0);
        EXPECT_LT(r["elapsed_ms"].get<int>(), 1000);  // a greeting on loopback
        std::string at = r["at"];
        EXPECT_TRUE(std::regex_match(at, kStamp)) << at;
        EXPECT_GE(at, before);
    }
    EXPECT_TRUE(probe_->running());
    EXPECT_EQ(probe_messages("err"), std::vector<std::string>{}) << cluster().log();
    // The broker saw the probe's connections and greeted them.
    EXPECT_GE(b.record().size(), 1u);
}

// Refused connects: one closed port, two closed ports, two hosts on a
// closed port. Each refused address adds 100 and logs its own line, in the
// order of the address list.
struct Refused {
    const char *name;
    std::vector<std::string> hosts;
    int ports;
};

void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }

class ProbeRefused : public ProbeE2E, public ::testing::WithParamInterface<Refused> {};

TEST_P(ProbeRefused, EachClosedAddressAddsOneHundred) {
    const Refused &c = GetParam();
    e2e::Broker b = cluster().make_broker("b1");  // never started: the port is closed
    std::vector<int> ports{b.port};
    for (int i = 1; i < c.ports; ++i)
        ports.push_back(e2e::free_port());
    std::string port_list, host_list;
    for (int p : ports) {
        if (!port_list.empty())
            port_list += ',';
        port_list += std::to_string(p);
        port_list += "/tcp";
    }
    for (const auto &h : c.hosts)
        host_list += (host_list.empty() ? "" : ",") + h;
    ASSERT_EQ(cluster()
                  .create_resource("mq1", "mq-rg", b,
                                   {"Port_list=" + port_list, "Network_resources_used=" + host_list})
                  .status,
              0);
    start_probe();
    ASSERT_TRUE(wait_reports(2, 20000).is_object()) << cluster().log();
    const int addresses = static_cast<int>(c.hosts.size() * ports.size());
    for (const auto &r : reports_) {
        EXPECT_EQ(r["sum"], 100 * addresses) << r;
        EXPECT_LT(r["elapsed_ms"].get<int>(), 1000);
    }
    std::vector<std::string> cycle;
    for (const auto &h : c.hosts)
        for (int p : ports)
            cycle.push_back("Failed to connect to the host <" + h + "> and port <" +
                            std::to_string(p) + ">.");
    std::vector<std::string> got = probe_messages("err");
    ASSERT_GE(got.size(), 2 * cycle.size()) << cluster().log();
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cycle[i % cycle.size()]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ProbeRefused,
    ::testing::Values(Refused{"OnePort", {"127.0.0.1"}, 1}, Refused{"TwoPorts", {"127.0.0.1"}, 2},
                      Refused{"TwoHosts", {"127.0.0.1", "127.0.0.2"}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A silent broker accepts and never greets: the read fails when the budget
// of Probe_timeout seconds is gone, and the cycle reports 100.
TEST_F(ProbeE2E, SilentBrokerReportsOneHundredAfterTheBudget) {
    e2e::Broker b = cluster().make_broker("b1");
    b.set_faults({"silent"});
    auto *broker = cluster().keep(cluster().start_broker(b));
    ASSERT_TRUE(broker);
    ASSERT_EQ(cluster().create_resource("mq1", "mq-rg", b, {"Probe_timeout=2"}).status, 0);
    start_probe();
    ASSERT_TRUE(wait_reports(2, 30000).is_object()) << cluster().log();
    for (const auto &r : reports_) {
        EXPECT_EQ(r["sum"], 100) << r;
        EXPECT_GE(r["elapsed_ms"].get<int>(), 1900) << r;  // the whole budget
        EXPECT_LT(r["elapsed_ms"].get<int>(), 4000) << r;
    }
    // One cycle: the read gets nothing until the budget is gone (no error),
    // the budget is found used up (connect timeout 95 % of 2, truncated: 1)
    // and the probe timed out.
    // Under load the read may end past one more whole second.
    const std::regex cycle[] = {
        std::regex("svc_probe used entire timeout of 1 seconds during read operation and "
                   "exceeded the timeout by [01] seconds\\. Attempting disconnect with timeout 2 "),
        std::regex("Probe timed out\\."),
    };
    std::vector<std::string> got = probe_messages("err");
    ASSERT_GE(got.size(), 4u) << cluster().log();
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], cycle[i % 2])) << got[i];
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// The node daemon at its open-file limit: started under prlimit with low
// limits and crowded by clients that stall inside a frame or keep idle
// connections (as fault monitors do), it still answers status and offline,
// and a resource whose broker and fault monitor run stays online.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "degraded_fixture.h"

namespace {

// How a crowding client behaves once connected.
enum class Crowd { none, half_frame, idle_after_ping };

struct Limit {
    const char *name;
    int nofile;     // soft and hard limit of the daemon
    Crowd crowd;
    int clients;    // connections the test opens
};

void PrintTo(const Limit &l, std::ostream *os) { *os << l.name; }

class LimitsE2E : public e2e::DegradedTest, public ::testing::WithParamInterface<Limit> {
public:
    ~LimitsE2E() override {
        for (int fd : crowd_)
            close(fd);
    }

    // A connection to the daemon that does as c says; -1 when the daemon
    // would not take it (its backlog full, or it closed the connection).
    int crowd_one(Crowd c) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string path = cluster().socket_file();
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
            close(fd);
            return -1;
        }
        // A Ping frame: length 1, message type 1.
        static const char ping[] = {1, 0, 0, 0, 1};
        // The first half of a frame of 64 bytes.
        static const char half[] = {64, 0, 0, 0, 1, 2, 3, 4};
        const char *data = c == Crowd::half_frame ? half : ping;
        size_t size = c == Crowd::half_frame ? sizeof half : sizeof ping;
        if (write(fd, data, size) != static_cast<ssize_t>(size)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::vector<int> crowd_;
};

// Offline and status are answered however the limit was reached; until the
// offline, the resource stays online with a healthy fault monitor.
TEST_P(LimitsE2E, StatusAndOfflineAreServedAndNothingFaults) {
    const Limit &l = GetParam();
    make();
    const std::string nofile = "--nofile=" + std::to_string(l.nofile) + ":" + std::to_string(l.nofile);
    start_daemon({"/usr/bin/prlimit", nofile});
    online();
    pid_t fm = status()["fm_pid"].get<pid_t>();
    for (int i = 0; i < l.clients; ++i)
        if (int fd = crowd_one(l.crowd); fd >= 0)
            crowd_.push_back(fd);
    ASSERT_GT(crowd_.size(), 0u);
    // The probe goes on reporting through the crowd: a report after it.
    const std::string at = status()["last_probe"]["at"].get<std::string>();
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            nlohmann::json j = status();
            return j.is_object() && j["last_probe"].is_object() && j["last_probe"]["at"] != at &&
                   j["last_probe"]["sum"] == 0;
        },
        15000, 100))
        << status().dump() << cluster().log();
    nlohmann::json j = status();
    EXPECT_EQ(j["state"], "online") << j.dump();
    EXPECT_EQ(j["state_source"], "daemon") << j.dump();
    EXPECT_EQ(j["fm_pid"], fm) << j.dump();
    EXPECT_EQ(live_brokers(), 1u);

    e2e::Result off = tq({"resource", "offline", "mq1"});
    EXPECT_EQ(off.status, 0) << off.out << off.err << cluster().log();
    EXPECT_EQ(state(), "offline");
    EXPECT_TRUE(e2e::wait_for([&] { return live_brokers() == 0; }, 5000));
    EXPECT_EQ(count_log("faulted"), 0u) << cluster().log();
    EXPECT_EQ(count_log("cannot open the registry"), 0u) << cluster().log();
}

const Limit kLimits[] = {
    {"LowLimit", 64, Crowd::none, 1},
    {"StalledHalfFrames", 128, Crowd::half_frame, 200},
    {"IdleKeptConnections", 128, Crowd::idle_after_ping, 200},
    {"IdleConnectionsAtALowLimit", 64, Crowd::idle_after_ping, 100},
};

INSTANTIATE_TEST_SUITE_P(Cases, LimitsE2E, ::testing::ValuesIn(kLimits),
                         [](const auto &info) { return std::string(info.param.name); });

using ManyResourcesE2E = e2e::DegradedTest;

// Resources brought online one after another under a low limit: each
// online's trees and its fault monitor's connection count, so an online
// past the reserve is refused with the reason, and everything already
// online stays online with its probe reporting, answers status and goes
// offline. The descriptors freed then serve the refused online.
TEST_F(ManyResourcesE2E, OnlinesPastTheReserveAreRefusedAndWhatRunsStaysServed) {
    constexpr int kResources = 24;
    for (int i = 1; i <= kResources; ++i)
        make("mq" + std::to_string(i), {}, "b" + std::to_string(i));
    start_daemon({"/usr/bin/prlimit", "--nofile=128:128"});
    std::vector<std::string> online_ones;
    std::string refused;
    for (int i = 1; i <= kResources && refused.empty(); ++i) {
        const std::string name = "mq" + std::to_string(i);
        e2e::Result r = tq({"resource", "online", name});
        if (r.status == 0) {
            online_ones.push_back(name);
            continue;
        }
        refused = name;
        EXPECT_NE((r.out + r.err).find("online of " + name + " refused: open-file limit 128 reached"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(state(name), "offline") << status(name).dump();
    }
    ASSERT_FALSE(refused.empty()) << "every online fit in the limit";
    ASSERT_GE(online_ones.size(), 3u);

    for (const std::string &name : online_ones) {
        EXPECT_TRUE(e2e::wait_for(
            [&] {
                nlohmann::json j = status(name);
                return j.is_object() && j["state"] == "online" && j["last_probe"].is_object() &&
                       j["last_probe"]["sum"] == 0;
            },
            15000, 100))
            << name << ": " << status(name).dump() << cluster().log();
    }
    EXPECT_EQ(tq({"status"}).status, 0);
    EXPECT_EQ(count_log("faulted"), 0u) << cluster().log();
    for (const std::string &name : online_ones) {
        e2e::Result off = tq({"resource", "offline", name});
        EXPECT_EQ(off.status, 0) << name << ": " << off.out << off.err << cluster().log();
    }
    e2e::Result on = tq({"resource", "online", refused});
    EXPECT_EQ(on.status, 0) << on.out << on.err << cluster().log();
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster resource delete goes through the node daemon: refused while
// anything of the resource runs, with the reason; accepted, it leaves
// nothing of the resource behind, so that a new one of the same name
// starts from nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>

#include "degraded_fixture.h"

namespace {

namespace fs = std::filesystem;

class DeleteE2E : public e2e::DegradedTest {
public:
    // Files of the process monitor's state that name resource.
    size_t state_files(const std::string &resource) {
        size_t n = 0;
        for (const auto &f : fs::directory_iterator(cluster().root() + "/run/pmf"))
            n += f.path().filename().string().rfind(resource + ".", 0) == 0;
        return n;
    }
};

struct Refused {
    const char *name;
    std::function<void(DeleteE2E &)> reach;  // brings mq1 to the case
    const char *reason;
};

class DeleteRefused : public DeleteE2E, public ::testing::WithParamInterface<Refused> {};

// The broker and its probe run on: nothing of mq1 changes.
TEST_P(DeleteRefused, SaysWhyAndLeavesEverythingRunning) {
    make();
    GetParam().reach(*this);
    ASSERT_EQ(live_brokers(), 1u) << cluster().log();
    e2e::Result r = tq({"resource", "delete", "mq1"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(std::string("delete of mq1 refused: ") + GetParam().reason), std::string::npos) << r.err;
    EXPECT_EQ(stored("SELECT count(*) FROM resources WHERE name='mq1'"), "1");
    EXPECT_EQ(live_brokers(), 1u);
    EXPECT_GT(state_files("mq1"), 0u);
    EXPECT_TRUE(status().is_object()) << cluster().log();
}

const Refused kRefused[] = {
    {"Online", [](DeleteE2E &t) { t.online(); }, "mq1 is online: take it offline first"},
    {"UnmanagedOnline",
     [](DeleteE2E &t) {
         t.online();
         ASSERT_EQ(t.tq({"resource", "unmanage", "mq1"}).status, 0);
     },
     "mq1 is online: take it offline first"},
    // The start method run by hand, out of any operation: the state stays
    // offline, but the process monitor holds a running broker.
    {"StartedByHand",
     [](DeleteE2E &t) {
         e2e::Result r = t.cluster().method("ovmq_svc_start", "mq1");
         ASSERT_EQ(r.status, 0) << r.err << t.cluster().log();
         ASSERT_EQ(t.state(), "offline");
     },
     "processes of mq1 run under the process monitor"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeleteRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

// Offline, unmanaged and enabled, then deleted: a new mq1 is managed, not
// enabled, offline, with no process, report or history of the old one.
TEST_F(DeleteE2E, DeletedResourceLeavesNothingForANewOneOfItsName) {
    make();
    online();
    std::vector<pid_t> old = started();
    ASSERT_EQ(tq({"resource", "offline", "mq1"}).status, 0) << cluster().log();
    for (const char *flag : {"unmanage", "enable"}) {
        e2e::Result f = tq({"resource", flag, "mq1"});
        ASSERT_EQ(f.status, 0) << f.out << f.err;
    }
    e2e::Result r = tq({"resource", "delete", "mq1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << cluster().log();
    EXPECT_NE(r.out.find("deleted resource mq1"), std::string::npos) << r.out;
    EXPECT_EQ(stored("SELECT count(*) FROM resources WHERE name='mq1'"), "0");
    EXPECT_EQ(state_files("mq1"), 0u);
    EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] deleted by root"}, 5000)) << cluster().log();

    make("mq1", {}, "b2");
    nlohmann::json j = status();
    ASSERT_TRUE(j.is_object()) << cluster().log();
    EXPECT_EQ(j["state"], "offline") << j.dump();
    EXPECT_TRUE(j["broker_pids"].empty()) << j.dump();
    EXPECT_TRUE(j["fm_pid"].is_null()) << j.dump();
    EXPECT_TRUE(j["last_probe"].is_null()) << j.dump();
    EXPECT_EQ(stored("SELECT count(*) FROM resource_flags WHERE resource='mq1'"), "0");
    // Managed again: a new online is not refused or left alone.
    online();
    j = status();
    for (pid_t p : old)
        EXPECT_EQ(std::count(j["broker_pids"].begin(), j["broker_pids"].end(), p), 0) << j.dump();
    EXPECT_EQ(j["pmf_restarts"], 0) << j.dump();
}

}  // namespace

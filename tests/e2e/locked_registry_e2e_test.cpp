// SPDX-License-Identifier: GPL-2.0-or-later
// Another process holds the registry's write lock: the daemon's loop never
// waits for it. Onlines and operator flags are taken at once and reach the
// registry once the lock goes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "degraded_fixture.h"

namespace {

class LockedRegistryE2E : public e2e::DegradedTest {
protected:
    void TearDown() override {
        unlock();
        DegradedTest::TearDown();
    }
    // An exclusive write transaction of this process, held until unlock().
    void lock() {
        ASSERT_EQ(sqlite3_open_v2((cluster().root() + "/registry.db").c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE; UPDATE types SET debug_level=debug_level;", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
    }
    void unlock() {
        if (!db_)
            return;
        EXPECT_EQ(sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    sqlite3 *db_ = nullptr;
};

// Each flag is answered while the lock is held (a daemon that waited for
// it would answer only after the library's busy timeout, with a failure),
// status is served meanwhile, and the flags land after the lock goes.
TEST_F(LockedRegistryE2E, FlagsAreTakenAtOnceAndWrittenWhenTheLockGoes) {
    make();
    online();
    lock();
    for (const char *flag : {"unmanage", "enable"}) {
        e2e::Result r = tq({"resource", flag, "mq1"});
        EXPECT_EQ(r.status, 0) << flag << ": " << r.out << r.err << cluster().log();
    }
    nlohmann::json j = status();
    EXPECT_EQ(j["state"], "online") << j.dump();
    EXPECT_EQ(j["state_source"], "daemon") << j.dump();
    EXPECT_NE(stored("SELECT unmanaged, enabled FROM resource_flags WHERE resource='mq1'"), "1|1");
    unlock();
    EXPECT_TRUE(e2e::wait_for(
        [&] { return stored("SELECT unmanaged, enabled FROM resource_flags WHERE resource='mq1'") == "1|1"; }, 10000))
        << cluster().log();
    EXPECT_EQ(live_brokers(), 1u);
}

// An online while the lock is held: the broker and its probe run, the
// command succeeds and says that the state waits; the registry has it once
// the lock goes. Nothing waits for the lock on the way, the start method's
// status message neither: the online takes well under the registry's busy
// timeout of 5 s.
TEST_F(LockedRegistryE2E, OnlineSucceedsAndItsStateLandsWhenTheLockGoes) {
    make();
    start_daemon();
    lock();
    const auto begun = std::chrono::steady_clock::now();
    e2e::Result on = tq({"resource", "online", "mq1"});
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_EQ(on.status, 0) << on.out << on.err << cluster().log();
    EXPECT_LT(took, std::chrono::seconds(4)) << on.out << cluster().log();
    EXPECT_NE(on.out.find("the state of mq1 is kept and written when the registry takes it"), std::string::npos)
        << on.out;
    EXPECT_EQ(live_brokers(), 1u);
    nlohmann::json j = status();
    EXPECT_EQ(j["state"], "online") << j.dump();
    EXPECT_TRUE(j["fm_pid"].is_number()) << j.dump();
    EXPECT_NE(stored("SELECT state FROM resource_state WHERE resource='mq1'"), "online");
    unlock();
    EXPECT_TRUE(e2e::wait_for(
        [&] { return stored("SELECT state FROM resource_state WHERE resource='mq1'") == "online"; }, 10000))
        << cluster().log();
    EXPECT_EQ(count_log("faulted"), 0u) << cluster().log();
}

}  // namespace

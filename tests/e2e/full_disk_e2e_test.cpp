// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster root on a small tmpfs of the test's mount namespace, filled
// while the daemon works and freed again: what could not be written (the
// process monitor's state files, the registry's state, the history) is
// kept in memory and written once there is room, so that a daemon started
// after that takes over what runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "degraded_fixture.h"

namespace {

namespace fs = std::filesystem;

class FullDiskE2E : public e2e::DegradedTest {
protected:
    void SetUp() override {
        DegradedTest::SetUp();
        if (HasFatalFailure())
            return;
        // The root's files so far move onto the tmpfs mounted over it.
        const std::string root = cluster().root(), saved = cluster().tmp() + "/root.saved";
        fs::copy(root, saved, fs::copy_options::recursive);
        ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << strerror(errno);
        mounted_ = true;
        fs::copy(saved, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    void TearDown() override {
        if (mounted_) {
            EXPECT_TRUE(cluster().stop_daemon());
            std::error_code ec;
            fs::remove(fill_, ec);
            EXPECT_EQ(umount2(cluster().root().c_str(), MNT_DETACH), 0);
        }
        DegradedTest::TearDown();
    }

    // Writes to the root's file system until it has no room left; the
    // registry's write-ahead log is emptied first, so that it has no room
    // of its own to write into.
    void fill() {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((cluster().root() + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        fill_ = cluster().root() + "/fill";
        int fd = open(fill_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }
    void free_space() { ASSERT_TRUE(fs::remove(fill_)); }

    bool state_file(int kind) {
        return fs::exists(cluster().root() + "/run/pmf/mq1." + std::to_string(kind) + ".0");
    }
    std::string history() {
        std::ifstream in(cluster().root() + "/log/history");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool mounted_ = false;
    std::string fill_;
};

// An online on a full disk: the broker and its probe run, the command says
// that the state waits to be written; once there is room the state files,
// the registry's state and the history have it, and a daemon killed and
// started again takes the broker over instead of faulting the resource.
TEST_F(FullDiskE2E, WhatCouldNotBeWrittenLandsWhenThereIsRoomAndARestartAdoptsTheBroker) {
    make();
    start_daemon();
    fill();
    e2e::Result on = tq({"resource", "online", "mq1"});
    ASSERT_EQ(on.status, 0) << on.out << on.err << cluster().log();
    EXPECT_NE(on.out.find("the state of mq1 is kept and written when the registry takes it"), std::string::npos)
        << on.out;
    ASSERT_EQ(live_brokers(), 1u);
    const pid_t broker = started().front();
    EXPECT_FALSE(state_file(0));
    EXPECT_EQ(state(), "online");
    EXPECT_NE(stored("SELECT state FROM resource_state WHERE resource='mq1'"), "online");

    free_space();
    ASSERT_TRUE(e2e::wait_for([&] { return state_file(0) && state_file(1); }, 10000)) << cluster().log();
    ASSERT_TRUE(e2e::wait_for([&] { return stored("SELECT state FROM resource_state WHERE resource='mq1'") == "online"; },
                              10000))
        << cluster().log();
    ASSERT_TRUE(e2e::wait_for([&] { return history().find("-> online") != std::string::npos; }, 10000)) << history();
    for (const auto &f : fs::directory_iterator(cluster().root() + "/run/pmf"))
        EXPECT_NE(f.path().extension(), ".tmp") << f.path();

    std::vector<pid_t> daemons = cluster().daemon_pids();
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_EQ(kill(daemons[0], SIGKILL), 0);
    ASSERT_TRUE(e2e::wait_for([&] { return !e2e::proc_alive(daemons[0]); }, 5000));
    start_daemon();
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            nlohmann::json j = status();
            return j.is_object() && j["state"] == "online" && j["fm_pid"].is_number() && j["operation"].is_null();
        },
        15000, 100))
        << status().dump() << cluster().log();
    EXPECT_TRUE(e2e::proc_alive(broker));
    EXPECT_EQ(live_brokers(), 1u);
    EXPECT_EQ(count_log("faulted"), 0u) << cluster().log();
}

}  // namespace

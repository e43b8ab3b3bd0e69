// SPDX-License-Identifier: GPL-2.0-or-later
// The system-log client: what it sends, and that it reports instead of
// blocking or dropping without a word.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "syslog_send.h"

namespace {

class SyslogSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = std::filesystem::temp_directory_path() / "syslog-send.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/log";
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        std::filesystem::remove_all(dir_);
    }
    // A datagram socket at path_, read by nobody unless the test does.
    void listen()
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path_.c_str());
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    std::string dir_, path_;
    int fd_ = -1;
};

TEST_F(SyslogSend, SendsTheLocalFormWithPriorityTagAndPid)
{
    listen();
    ASSERT_EQ(tqc::syslog_send(3 << 3 | 5, "ovmq_probe", "[T,G,R,M] probe: 100%"
                               " failure", path_.c_str()), 0);
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<size_t>(n));
    std::regex form(R"(^<29>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d ovmq_probe\[)" +
                    std::to_string(getpid()) + R"(\]: \[T,G,R,M\] probe: 100% failure$)");
    EXPECT_TRUE(std::regex_match(got, form)) << got;
}

TEST_F(SyslogSend, SaysWhyWhenNobodyTakesTheMessage)
{
    EXPECT_EQ(tqc::syslog_send(30, "t", "m", path_.c_str()), ENOENT);
    listen();
    close(fd_);
    fd_ = -1;
    EXPECT_EQ(tqc::syslog_send(30, "t", "m", path_.c_str()), ECONNREFUSED);
}

// A burst longer than the kernel's queue waits for the daemon instead of
// losing lines.
TEST_F(SyslogSend, ABurstWaitsForTheDaemonAndLosesNothing)
{
    listen();
    constexpr int kLines = 300;
    std::atomic<int> got{0};
    // The reader gives up after 2 s without a line, so a lost line fails
    // the count instead of hanging the test.
    timeval limit{2, 0};
    ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::thread reader([&] {
        char buf[512];
        for (int i = 0; i < kLines; i++) {
            if (recv(fd_, buf, sizeof buf, 0) <= 0)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            got++;
        }
    });
    int failed = 0;
    for (int i = 0; i < kLines; i++)
        failed += tqc::syslog_send(30, "t", "line " + std::to_string(i), path_.c_str()) != 0;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(got, kLines);
}

// A daemon that has stopped reading costs one bounded wait; later lines
// are refused at once until the daemon takes one again.
TEST_F(SyslogSend, AStuckDaemonCostsOneBoundedWait)
{
    listen();
    int rc = 0, sent = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (rc == 0 && sent < 100000) {
        rc = tqc::syslog_send(30, "t", "fill", path_.c_str());
        sent += rc == 0;
    }
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, EAGAIN);
    EXPECT_GE(waited, std::chrono::milliseconds(tqc::kSyslogWaitMs - 50));

    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tqc::syslog_send(30, "t", "refused", path_.c_str()), EAGAIN);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(tqc::kSyslogWaitMs / 2));

    char buf[64];
    ASSERT_GT(recv(fd_, buf, sizeof buf, 0), 0);
    EXPECT_EQ(tqc::syslog_send(30, "t", "taken", path_.c_str()), 0);
}

}  // namespace

// The system-log client: what it sends, and that it reports instead of
// blocking or dropping without a word.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

// A daemon that has stopped reading fills its queue; the sender is told
// and goes on instead of hanging the program that logs.
TEST_F(SyslogSend, AFullQueueIsReportedNotWaitedFor)
{
    listen();
    std::string big(4096, 'x');
    int rc = 0;
    for (int i = 0; i < 100000 && rc == 0; i++)
        rc = tqc::syslog_send(30, "t", big, path_.c_str());
    EXPECT_EQ(rc, EAGAIN);
}

}  // namespace

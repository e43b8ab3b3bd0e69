// SPDX-License-Identifier: GPL-2.0-or-later
// The control socket on its own: real clients on a real socket and loop,
// the connections' ages on a clock the test moves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "proto.h"
#include "server.h"

namespace {

using tqc::daemon::Loop;
using tqc::daemon::Server;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tqcluster-server-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/log");
    }

    void TearDown() override
    {
        for (auto &[name, fd] : clients_)
            ::close(fd);
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A server whose dispatch answers a ping and leaves any other request
    // unanswered (its connection busy).
    void start(int64_t idle_request_ms)
    {
        server_.emplace(loop_, root_,
                        Server::Hooks{
                            .dispatch =
                                [this](uint64_t conn, const std::string &payload) {
                                    if (tqc::proto::Reader(payload).type() == tqc::proto::Msg::Ping)
                                        server_->send(conn, tqc::proto::reply(0));
                                },
                            .drained = [](uint64_t) {},
                        },
                        Server::Options{.idle_request_ms = idle_request_ms, .clock = [this] { return now_; }});
        ASSERT_EQ(server_->listen(root_ + "/s.sock"), 0);
    }

    // Runs the loop for ms of real time.
    void pump(int64_t ms)
    {
        loop_.after(ms, [this] { loop_.stop(); });
        loop_.run();
    }

    // A client named name that connects and sends bytes (none: nothing),
    // served before the call returns.
    void client(const std::string &name, const std::string &bytes)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string path = root_ + "/s.sock";
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
        if (!bytes.empty()) {
            ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        clients_[name] = fd;
        pump(30);
    }

    // Whether the server closed the client's connection; its answers are
    // read on the way.
    bool gone(const std::string &name)
    {
        char buf[256];
        for (;;) {
            ssize_t n = recv(clients_.at(name), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                continue;
            return n == 0 || errno != EAGAIN;
        }
    }

    // The clients whose connections the server closed.
    std::set<std::string> gone_ones()
    {
        std::set<std::string> out;
        for (auto &[name, fd] : clients_)
            if (gone(name))
                out.insert(name);
        return out;
    }

    const std::string ping_ = tqc::proto::Writer(tqc::proto::Msg::Ping).frame();
    const std::string hold_ = tqc::proto::Writer(tqc::proto::Msg::List).frame();
    std::string root_;
    int64_t now_ = 1000;
    Loop loop_;
    std::optional<Server> server_;
    std::map<std::string, int> clients_;
};

// Within the reserve each new client closes one idle connection: one
// stalled inside a frame, then one that never asked, then the longest
// idle after an answer, the oldest first within each; never one whose
// request is being served, never the newcomer.
TEST_F(ServerTest, EvictsTheCheapestIdleConnectionFirst)
{
    start(60 * 1000);
    client("answered", ping_);
    now_ += 1000;
    client("silent", "");
    now_ += 1000;
    client("partial-old", ping_.substr(0, 3));
    now_ += 500;
    client("partial-new", ping_.substr(0, 2));
    now_ += 500;
    client("busy", hold_);
    ASSERT_EQ(gone_ones(), std::set<std::string>{});

    server_->set_fd_limit(1);  // every descriptor from now on is within the reserve
    const struct {
        const char *newcomer, *evicted;
    } steps[] = {
        {"n1", "partial-old"}, {"n2", "partial-new"}, {"n3", "silent"}, {"n4", "answered"}, {"n5", "n1"},
    };
    std::set<std::string> evicted;
    for (const auto &s : steps) {
        now_ += 1000;
        client(s.newcomer, ping_);
        evicted.insert(s.evicted);
        EXPECT_EQ(gone_ones(), evicted) << "after " << s.newcomer;
    }
}

// A client that sent no whole request within the idle limit, from its
// connection or from the first byte of a frame, is closed; one answered
// or one being served is not, however long it stays idle.
TEST_F(ServerTest, ClosesClientsStalledBeforeAWholeRequest)
{
    start(100);
    client("silent", "");
    client("answered", ping_);
    client("busy", hold_);
    client("partial", ping_.substr(0, 3));
    now_ += 60;
    client("partial-late", ping_.substr(0, 2));
    ASSERT_EQ(gone_ones(), std::set<std::string>{});

    now_ += 40;  // 100 since the first four, 40 since the last
    pump(250);
    EXPECT_EQ(gone_ones(), (std::set<std::string>{"partial", "silent"}));
    now_ += 60;
    pump(250);
    EXPECT_EQ(gone_ones(), (std::set<std::string>{"partial", "partial-late", "silent"}));
    now_ += 60 * 1000;
    pump(250);
    EXPECT_EQ(gone_ones(), (std::set<std::string>{"partial", "partial-late", "silent"}));
}

}  // namespace

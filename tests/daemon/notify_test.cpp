// SPDX-License-Identifier: GPL-2.0-or-later
// tqclusterd under a service manager: READY=1 once the control socket serves,
// STATUS= with the resources online and faulted, STOPPING=1 on SIGTERM, over a real
// datagram socket named by NOTIFY_SOCKET (a file or the abstract namespace).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "daemon_conn.h"
#include "proto.h"
#include "registry.h"
#include "state.h"
#include "typefile.h"

namespace fs = std::filesystem;

namespace {

// One kind of address to run the tests on: label becomes the test name's suffix, abstract picks
// the socket's namespace.
struct Address {
    const char *label;
    bool abstract;
};

// Plays the service manager: the receiving socket is bound in SetUp, before a test forks the
// daemon, so a datagram sent early waits in its queue.
class NotifyTest : public ::testing::TestWithParam<Address> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tqnotify.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock_, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // substr(5) cuts "/tmp/", so /tmp/tqnotify.Ab12Cd gives "@tqnotify.Ab12Cd/notify";
        // mkdtemp's suffix keeps the abstract name apart from other runs.
        std::string name = GetParam().abstract ? "@" + root_.substr(5) + "/notify" : root_ + "/notify";
        memcpy(sa.sun_path, name.data(), name.size());
        // Only the bound address gets the leading NUL that marks an abstract name; the environment
        // variable keeps the '@'.
        if (GetParam().abstract)
            sa.sun_path[0] = '\0';
        // The length is exact because every byte within it is part of an abstract name: with
        // sizeof sa the trailing zeros would make it a different address.
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr *>(&sa),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
                  0);
        notify_socket_ = name;
    }

    void TearDown() override {
        // Positive only if a test ended before reaping the daemon. The test also keeps a failed
        // fork's -1 from kill, where it would mean every process that may be signalled.
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
        close(sock_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void start_daemon() {
        daemon_ = fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            int fd = open((root_ + "/daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 2);
            // Set in the child only, so the test process's own environment stays as it was.
            setenv("NOTIFY_SOCKET", notify_socket_.c_str(), 1);
            execl(TQCLUSTERD_BIN, "tqclusterd", "--root", root_.c_str(), nullptr);
            // Reached only if the exec failed; _exit leaves without running the test program's
            // exit handlers in the child.
            _exit(127);
        }
    }

    // The next datagram, or "" after limit_ms.
    std::string next_message(int limit_ms = 15000) {
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, limit_ms) != 1)
            return {};
        char buf[4096];
        ssize_t n = recv(sock_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Waits (bounded) for a message holding text; false if none came.
    bool wait_for(const std::string &text) {
        // Messages without the text are consumed and lost, so waits must follow the order in which
        // the daemon reports. Ten messages of up to 15 s each bound the wait.
        for (int i = 0; i < 10; ++i) {
            std::string m = next_message();
            if (m.empty())
                return false;
            if (m.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Leaves "a" online and "b" without a status set here, hence the "1 of 2" expected first. It
    // runs before the daemon starts so that the first message can count both.
    void registry_with_two_resources() {
        tqc::Registry::initialize(root_);
        tqc::Registry reg(root_, tqc::Registry::Mode::read_write);
        reg.add_type(tqc::parse_type_file("[type]\nname = TEST.t\nmethod_dir = /nonexistent\n"));
        for (const char *n : {"a", "b"}) {
            // Moved-in strings: GCC 12 at -O3 warns falsely (-Wrestrict)
            // about assigning literals here.
            tqc::Resource r;
            r.name = std::string(n);
            r.group = std::string("g");
            r.type = std::string("TEST.t");
            reg.add_resource(r);
        }
        reg.set_status("a", tqc::status_online, "Online");
    }

    std::string root_, notify_socket_;
    int sock_ = -1;
    pid_t daemon_ = 0;
};

TEST_P(NotifyTest, ReadyOnceServingThenStatusFollowsTheRegistryAndStoppingOnExit) {
    registry_with_two_resources();
    start_daemon();
    std::string first = next_message();
    ASSERT_NE(first.find("READY=1\n"), std::string::npos) << first;
    EXPECT_NE(first.find("STATUS=1 of 2 resources online"), std::string::npos) << first;
    // Ready means the control socket already answers.
    int32_t pid = 0;
    ASSERT_EQ(tqc::daemon_call(root_, tqc::proto::Writer(tqc::proto::Msg::Ping).frame(), &pid), 0);
    // exec keeps the pid, so a match with fork's result shows that this very daemon answered.
    EXPECT_EQ(pid, daemon_);

    // A status set by a method through the registry reaches the summary.
    {
        tqc::Registry reg(root_, tqc::Registry::Mode::read_write);
        reg.set_status("b", tqc::status_online, "Online");
    }
    EXPECT_TRUE(wait_for("STATUS=2 of 2 resources online"));
    // A faulted resource is counted apart: it stays down until cleared.
    {
        tqc::Registry reg(root_, tqc::Registry::Mode::read_write);
        reg.set_status("b", tqc::status_offline, "Offline");
        // Read, changed and put back, so the other fields of the state keep their values.
        tqc::ResourceState s = tqc::StateStore(reg).get("b");
        s.state = tqc::state_faulted;
        tqc::StateStore(reg).put(s);
    }
    EXPECT_TRUE(wait_for("STATUS=1 of 2 resources online, 1 faulted"));

    kill(daemon_, SIGTERM);
    EXPECT_TRUE(wait_for("STOPPING=1"));
    int st = 0;
    waitpid(daemon_, &st, 0);
    // Already reaped: TearDown must not signal a pid that the system may have reused.
    daemon_ = 0;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// No registry is created under root_ here; READY=1 and the status are expected in one datagram, in
// that order.
TEST_P(NotifyTest, WithoutARegistryTheStatusSaysSo) {
    start_daemon();
    std::string first = next_message();
    EXPECT_NE(first.find("READY=1\nSTATUS=no registry"), std::string::npos) << first;
}

INSTANTIATE_TEST_SUITE_P(Addresses, NotifyTest,
                         ::testing::Values(Address{"path", false}, Address{"abstract", true}),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

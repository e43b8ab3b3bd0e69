// SPDX-License-Identifier: GPL-2.0-or-later
// The fault monitor ovmq_probe against a loopback greeting server, with and
// without a node daemon: how often it probes, and what its reports leave in
// the registry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "fixture.h"

extern char **environ;

namespace {

// Accepts on an ephemeral loopback port, greets and counts every connection.
class GreetingServer {
public:
    GreetingServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 64) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~GreetingServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    long accepted() const { return accepted_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++accepted_;
            (void)!write(c, "HELLO\n", 6);
            close(c);
        }
    }

    int fd_ = -1, port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long> accepted_{0};
    std::thread thread_;
};

// Waits (bounded) until cond holds.
template <class Cond> bool wait_for(Cond cond, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Mode {
    bool daemon;
};
void PrintTo(const Mode &m, std::ostream *os) { *os << (m.daemon ? "daemon" : "no daemon"); }

class ProbeCycleTest : public tqtest::ClusterTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        ClusterTest::SetUp();
        ASSERT_TRUE(server_.ok());
        if (GetParam().daemon)
            daemon_.emplace(root_);
    }
    void TearDown() override
    {
        if (probe_ > 0) {
            (void)kill(probe_, SIGKILL);
            (void)waitpid(probe_, nullptr, 0);
        }
        daemon_.reset();
        ClusterTest::TearDown();
    }

    // Registers mqp for the greeting server with the interval and starts
    // the fault monitor for it.
    void start_probe(int interval)
    {
        tqc::Resource r;
        r.name = "mqp";
        r.group = "mqp-rg";
        r.type = "ORVT.ovmq";
        r.props = {{"Network_resources_used", "127.0.0.1"},
                   {"Port_list", std::to_string(server_.port()) + "/tcp"},
                   {"Thorough_probe_interval", std::to_string(interval)},
                   {"Probe_timeout", "5"}};
        registry().add_resource(r);
        tqtest::Argv args{TQ_PROBE_BIN, "-R", "mqp", "-G", "mqp-rg", "-T", "ORVT.ovmq"};
        ASSERT_EQ(posix_spawn(&probe_, TQ_PROBE_BIN, nullptr, nullptr, args.argv(), environ), 0);
    }

    GreetingServer server_;
    std::optional<tqtest::NodeDaemon> daemon_;
    pid_t probe_ = 0;
};

// An interval set while the fault monitor runs takes effect at its next
// cycle: set from 1 to 30, at most the cycle already under way follows.
TEST_P(ProbeCycleTest, IntervalChangedWhileRunningIsSeenAtTheNextCycle)
{
    start_probe(1);
    ASSERT_TRUE(wait_for([&] { return server_.accepted() >= 2; }, 10));
    // What `tqcluster resource set` commits once the type's validation agreed.
    registry().set_property("mqp", "Thorough_probe_interval", "30");
    const long at_change = server_.accepted();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_LE(server_.accepted() - at_change, 1);
}

// An interval of 0 is accepted, yet the monitor sleeps at least 100 ms
// between cycles, and healthy reports leave one row in the registry.
TEST_P(ProbeCycleTest, ZeroIntervalNeitherSpinsNorGrowsTheHistory)
{
    start_probe(0);
    ASSERT_TRUE(wait_for([&] { return server_.accepted() >= 3; }, 10));
    const long first = server_.accepted();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long in_a_second = server_.accepted() - first;
    EXPECT_GE(in_a_second, 2);
    EXPECT_LE(in_a_second, 11);
    EXPECT_EQ(registry().fm_reports_since("mqp", 0).size(), 1u);
    EXPECT_EQ(registry().last_fm_report("mqp")->sum, 0);
}

INSTANTIATE_TEST_SUITE_P(Reports, ProbeCycleTest, ::testing::Values(Mode{true}, Mode{false}),
                         [](const auto &info) {
                             return std::string(info.param.daemon ? "ToTheDaemon" : "ToTheRegistry");
                         });

}  // namespace

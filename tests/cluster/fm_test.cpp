// SPDX-License-Identifier: GPL-2.0-or-later
// Fault-monitor services on real loopback sockets, and the reports they
// leave in the registry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "error.h"
#include "fixture.h"

namespace {

using tqtest::ClusterTest;

// A listening socket on a loopback address and an ephemeral port; it never
// accepts by itself, so a connection completes in the backlog and the test
// decides what the server does.
class Server {
public:
    // Does not throw: the outcome is left in ok_, so a test can skip when the address family is
    // not available on the machine. The address is zeroed first, which leaves the port at 0 and
    // lets the kernel choose a free one.
    Server(int family, int backlog = 8)
    {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        // The order matters: getsockname comes after bind because the chosen port is not known
        // earlier, and the chain stops at the first step that fails. It writes the bound address
        // over ss, from which the port is then read.
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
              listen(fd_, backlog) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) == 0;
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    // The two descriptors are closed independently; -1 marks one that was never opened or is
    // already closed.
    ~Server()
    {
        if (peer_ >= 0)
            close(peer_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // Blocks until a connection is waiting, so call it after a connect has succeeded. It holds one
    // peer at a time: call close_peer before accepting another, or the earlier descriptor is lost.
    int accept_one()
    {
        peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_;
    }
    // Needs an accepted peer. The check also fails on a short write, so a read that follows can
    // count on the complete text having been sent.
    void send_text(const std::string &s) { ASSERT_EQ(write(peer_, s.data(), s.size()), ssize_t(s.size())); }
    void close_peer()
    {
        close(peer_);
        // Resetting to -1 keeps the destructor from closing the same number again, which by then
        // could belong to another descriptor.
        peer_ = -1;
    }
    void close_listener()
    {
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1, peer_ = -1, port_ = 0;
    bool ok_ = false;
};

// Uses the steady clock, so an adjustment of the wall clock during a test cannot distort the
// measured time.
double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The family selects the server's socket and the host is what the client is told to connect to;
// the two must denote the same loopback.
struct Loopback {
    int family;
    const char *host;
};

void PrintTo(const Loopback &l, std::ostream *os) { *os << l.host; }

class FmTcpTest : public ::testing::TestWithParam<Loopback> {};

// Connect, receive the greeting, disconnect; with a timeout of 0 the
// connect is one immediate attempt, which loopback completes.
TEST_P(FmTcpTest, ConnectReadsGreetingAndDisconnects)
{
    Server server(GetParam().family);
    if (!server.ok())
        GTEST_SKIP() << GetParam().host << " is not available";
    for (int timeout : {0, 5}) {
        int sock = -1;
        ASSERT_EQ(tqds_fm_tcp_connect(nullptr, &sock, GetParam().host, server.port(), timeout), 0)
            << "timeout " << timeout;
        // The connect above already succeeded before this accept, because the kernel completes the
        // handshake for connections waiting in the backlog.
        ASSERT_GE(server.accept_one(), 0);
        server.send_text("HELLO broker\n");
        char buf[1024];
        // size goes in as the buffer's capacity and comes out as the number of bytes received.
        // With 4, the 13-byte greeting is split: "HELL" now, and the remaining 9 bytes wait for
        // the second read.
        size_t size = 4;  // at most the size asked for
        ASSERT_EQ(tqds_fm_tcp_read(nullptr, sock, buf, &size, 5), 0);
        EXPECT_EQ(std::string(buf, size), "HELL");
        size = sizeof buf;
        ASSERT_EQ(tqds_fm_tcp_read(nullptr, sock, buf, &size, 5), 0);
        EXPECT_EQ(std::string(buf, size), "O broker\n");
        EXPECT_EQ(tqds_fm_tcp_disconnect(nullptr, sock, 2), 0);
        // Frees the peer slot for the second round, which connects to the same listener.
        server.close_peer();
    }
}

TEST_P(FmTcpTest, PeerCloseIsReportedAsClosed)
{
    Server server(GetParam().family);
    if (!server.ok())
        GTEST_SKIP() << GetParam().host << " is not available";
    int sock = -1;
    ASSERT_EQ(tqds_fm_tcp_connect(nullptr, &sock, GetParam().host, server.port(), 5), 0);
    ASSERT_GE(server.accept_one(), 0);
    // The client has sent nothing, so the close leaves no unread data and arrives as an orderly
    // end of stream, not as a reset.
    server.close_peer();
    char buf[64];
    size_t size = sizeof buf;
    // The closed state has its own code because a size of 0 alone is ambiguous: a silent server
    // also gives 0 bytes, but with return code 0.
    EXPECT_EQ(tqds_fm_tcp_read(nullptr, sock, buf, &size, 5), TQDS_ECLOSED);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tqds_fm_tcp_disconnect(nullptr, sock, 2), 0);
}

// A server that accepts and stays silent: the read returns no error and no
// bytes once its timeout has passed.
TEST_P(FmTcpTest, SilentServerReadReturnsNothingAfterTheTimeout)
{
    Server server(GetParam().family);
    if (!server.ok())
        GTEST_SKIP() << GetParam().host << " is not available";
    int sock = -1;
    // No accept follows. The connection stays in the backlog, which is enough for a server that
    // never sends.
    ASSERT_EQ(tqds_fm_tcp_connect(nullptr, &sock, GetParam().host, server.port(), 5), 0);
    char buf[64];
    size_t size = sizeof buf;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tqds_fm_tcp_read(nullptr, sock, buf, &size, 1), 0);
    double took = seconds_since(t0);
    EXPECT_EQ(size, 0u);
    // The lower bound lies a little under the 1 s timeout to tolerate timer granularity; the upper
    // one leaves room for a loaded machine.
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 3.0);
    // The previous read set size to 0, so the capacity has to be restored before the next call.
    size = sizeof buf;
    EXPECT_EQ(tqds_fm_tcp_read(nullptr, sock, buf, &size, 0), 0);  // one look, at once
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tqds_fm_tcp_disconnect(nullptr, sock, 2), 0);
}

TEST_P(FmTcpTest, RefusedPortFailsAtOnce)
{
    int port;
    {
        // Borrows a port the kernel considered free. The listener closes at the end of this scope,
        // so the connects below meet a port on which nobody listens.
        Server gone(GetParam().family);
        if (!gone.ok())
            GTEST_SKIP() << GetParam().host << " is not available";
        port = gone.port();
    }
    for (int timeout : {0, 5}) {
        // Starts at a value other than -1, so the check below proves that the failing call itself
        // reset it.
        int sock = 7;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tqds_fm_tcp_connect(nullptr, &sock, GetParam().host, port, timeout),
                  TQDS_ECONNECT);
        EXPECT_EQ(sock, -1);
        // With the 5 s timeout this shows that a refusal ends the attempt at once instead of being
        // retried until the time is up.
        EXPECT_LT(seconds_since(t0), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, FmTcpTest,
                         ::testing::Values(Loopback{AF_INET, "127.0.0.1"},
                                           Loopback{AF_INET6, "::1"}),
                         [](const auto &info) {
                             // GoogleTest accepts letters, digits and underscores in such names,
                             // so the host text with its dots or colons cannot be used.
                             return std::string(info.param.family == AF_INET ? "IPv4" : "IPv6");
                         });

TEST(FmTcp, BadArgumentsAndUnresolvableHosts)
{
    int sock = 0;
    // The spaces make this an invalid host name. Failure to resolve has its own code, distinct
    // from a refused connection and from a bad argument.
    EXPECT_EQ(tqds_fm_tcp_connect(nullptr, &sock, "no such host.invalid", 80, 1), TQDS_ERESOLVE);
    EXPECT_EQ(tqds_fm_tcp_connect(nullptr, &sock, "127.0.0.1", 70000, 1), TQDS_EINVAL);
    EXPECT_EQ(tqds_fm_tcp_connect(nullptr, nullptr, "127.0.0.1", 80, 1), TQDS_EINVAL);
    size_t size = 10;
    char buf[10];
    EXPECT_EQ(tqds_fm_tcp_read(nullptr, -1, buf, &size, 1), TQDS_EINVAL);
    // size is cleared even when the arguments are refused, so a caller that looks at size alone
    // does not take the old 10 for received data.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tqds_fm_tcp_disconnect(nullptr, -1, 1), TQDS_EINVAL);
}

// An interval of 0 must not spin: no sleep is shorter than 100 ms.
TEST(FmSleep, SleepsTheWholeSecondsWithAFloorOfATenthOfASecond)
{
    // Zero and a negative number both end up at the floor; a negative one is not treated as an
    // error.
    for (int seconds : {0, -5}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tqds_fm_sleep(nullptr, seconds), 0);
        EXPECT_GE(seconds_since(t0), 0.099) << seconds;
        EXPECT_LT(seconds_since(t0), 1.0) << seconds;
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tqds_fm_sleep(nullptr, 1), 0);
    EXPECT_GE(seconds_since(t0), 0.99);
    EXPECT_LT(seconds_since(t0), 2.0);
}

// Each report lands in the registry; tqcluster status shows the last one.
TEST_F(ClusterTest, FmActionIsRecordedAndShownByStatus)
{
    ASSERT_EQ(init_mq1(), 0);
    // Both sums are non-zero, so the history keeps both reports; a healthy report with sum 0 would
    // have been dropped when the next one arrived.
    ASSERT_EQ(tqds_fm_action(handle_, 100, 7), 0);
    ASSERT_EQ(tqds_fm_action(handle_, 50, 1234), 0);
    auto reports = registry().fm_reports_since("mq1", 0);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].sum, 100);
    EXPECT_EQ(reports[1].elapsed_ms, 1234);
    EXPECT_LE(tqc::now_ms() - reports[1].at, 60000);

    std::string out = tmp_ + "/status.json";
    // The command finds the test's registry through TQCLUSTER_ROOT, which SetUp placed in the
    // environment that the child inherits.
    std::string cmd = std::string(TQCLUSTER_BIN) + " status mq1 --json >" + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string json = tqtest::read_file(out);
    EXPECT_NE(json.find("\"sum\": 50"), std::string::npos) << json;
    EXPECT_NE(json.find("\"elapsed_ms\": 1234"), std::string::npos) << json;
    // The expected text is formatted from the stored time, so the match is exact and does not
    // depend on how long the command took.
    EXPECT_NE(json.find("\"at\": \"" + tqc::format_time_ms(reports[1].at) + "\""),
              std::string::npos)
        << json;
}

TEST_F(ClusterTest, FmActionWithoutARegistryFails)
{
    ASSERT_EQ(init_mq1(), 0);
    // The handle was opened while the registry existed, so it is the report that fails here, not
    // the initialisation.
    std::filesystem::remove(tqc::registry_file(root_));
    EXPECT_EQ(tqds_fm_action(handle_, 0, 1), TQDS_EREGISTRY);
}

// Rows of the resource's report history, oldest first.
std::vector<std::pair<int64_t, int64_t>> history(tqc::Registry &reg, const char *resource)
{
    std::vector<std::pair<int64_t, int64_t>> out;  // (sum, age in s)
    // Whole seconds by integer division: a row that is 60,400 ms old gives 60, and a fresh one
    // gives 0. The expected lists stay valid as long as less than a second passes between writing
    // and reading.
    for (const auto &r : reg.fm_reports_since(resource, 0))
        out.emplace_back(r.sum, (tqc::now_ms() - r.at) / 1000);
    return out;
}

// Healthy reports never grow the history; failures stay while younger than
// the resource's Retry_interval (its type's default, 370 s, when unset); the
// latest report always stays.
TEST_F(ClusterTest, ReportHistoryKeepsTheLatestAndRecentFailuresOnly)
{
    tqc::Registry reg = registry();
    for (int i = 0; i < 50; ++i)
        reg.add_fm_report("mq1", 0, 1);
    EXPECT_EQ(reg.fm_reports_since("mq1", 0).size(), 1u);

    // Inserts rows by SQL because add_fm_report takes no time and so cannot produce an old report.
    auto old_report = [&](int64_t sum, int64_t age_s) {
        std::string sql = "INSERT INTO fm_reports(resource, sum, elapsed_ms, at) VALUES('mq1'," +
                          std::to_string(sum) + ",1," +
                          std::to_string(tqc::now_ms() - age_s * 1000) + ")";
        ASSERT_EQ(sqlite3_exec(reg.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    };
    old_report(100, 400);  // older than 370 s
    old_report(50, 60);
    old_report(0, 30);
    // This report triggers the clean-up. The failure at 400 s exceeds 370 and goes, the one at 60
    // s stays, and both earlier healthy rows go because they are no longer the latest. What
    // remains is (50, 60) and this new row.
    reg.add_fm_report("mq1", 0, 2);
    using H = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(history(reg, "mq1"), (H{{50, 60}, {0, 0}}));

    // With the interval at 45 s, the failure that is 60 s old is now too old, and the healthy row
    // loses its place as the latest. One row is left.
    reg.set_property("mq1", "Retry_interval", "45");
    reg.add_fm_report("mq1", 150, 3);
    EXPECT_EQ(history(reg, "mq1"), (H{{150, 0}}));
    EXPECT_THROW(reg.add_fm_report("nosuch", 0, 1), tqc::Error);
}

// The sockets this process holds: their inodes.
std::vector<std::string> sockets()
{
    // Each entry is a link text such as "socket:[inode]". The inode identifies the socket itself,
    // whereas a descriptor number can be reused after a close and would hide a reconnect.
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // An entry may vanish between listing and reading. With an error_code the result is then
        // an empty path, which the prefix check skips.
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            out.push_back(target);
    }
    return out;
}

// With a node daemon, reports go to it over one connection the handle
// keeps; after a restart of the daemon the next report reconnects; with no
// daemon the registry is written directly.
TEST_F(ClusterTest, ReportsGoToTheDaemonOverOneKeptConnection)
{
    // A local of the test body, so the daemon is stopped before TearDown closes the handle and
    // removes the root.
    tqtest::NodeDaemon daemon(root_);
    ASSERT_EQ(init_mq1(), 0);
    // Counted after the daemon has started and the handle is open, so the one extra socket seen
    // below appears with the first report.
    const auto before = sockets();
    std::vector<std::string> seen;
    for (int sum : {0, 50, 0}) {
        ASSERT_EQ(tqds_fm_action(handle_, sum, 5), 0);
        auto now = sockets();
        ASSERT_EQ(now.size(), before.size() + 1);
        seen.push_back(now.back());
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], seen[2]);
    tqc::Registry reg = registry();
    // Of the sums 0, 50, 0 the first healthy report is gone: the daemon applies the same history
    // rule as a direct write.
    EXPECT_EQ(history(reg, "mq1"), (std::vector<std::pair<int64_t, int64_t>>{{50, 0}, {0, 0}}));

    // Waits for the process to end as well as signalling it, so the next report meets a connection
    // whose other side is gone.
    daemon.stop();
    ASSERT_EQ(tqds_fm_action(handle_, 100, 6), 0);  // the registry directly
    EXPECT_EQ(registry().last_fm_report("mq1")->sum, 100);
    // The dead connection has been closed, not kept beside the fallback.
    EXPECT_EQ(sockets().size(), before.size());

    // start() requires that no daemon is held, which stop() ensured by resetting the pid to 0.
    daemon.start();
    ASSERT_EQ(tqds_fm_action(handle_, 150, 7), 0);
    EXPECT_EQ(registry().last_fm_report("mq1")->sum, 150);
    EXPECT_EQ(sockets().size(), before.size() + 1);
}

// The daemon's answers to reports it cannot record.
TEST_F(ClusterTest, DaemonRefusesReportsOfNoResourceAndMalformedOnes)
{
    tqtest::NodeDaemon daemon(root_);
    using tqc::proto::Msg;
    using tqc::proto::Writer;
    struct Case {
        const char *what;
        std::string frame;
        int code;
    };
    // A well-formed report is a name, the sum and the elapsed time, with nothing after them. The
    // first frame is well-formed but names an unknown resource, so it gets TQDS_ENORESOURCE; the
    // others break the form itself and get TQDS_EPROTO.
    const Case cases[] = {
        {"no such resource", Writer(Msg::FmReport).str("nosuch").i32(0).i32(1).frame(),
         TQDS_ENORESOURCE},
        {"no resource name", Writer(Msg::FmReport).str("").i32(0).i32(1).frame(), TQDS_EPROTO},
        {"short", Writer(Msg::FmReport).str("mq1").i32(0).frame(), TQDS_EPROTO},
        {"trailing bytes", Writer(Msg::FmReport).str("mq1").i32(0).i32(1).i32(2).frame(),
         TQDS_EPROTO},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tqc::daemon_call(root_, c.frame), c.code) << c.what;
    // It still records good ones.
    EXPECT_EQ(tqc::daemon_call(root_, Writer(Msg::FmReport).str("mq1").i32(50).i32(1).frame()), 0);
    // The refused frames neither stopped the daemon nor left a row that would count as the latest
    // for mq1.
    EXPECT_EQ(registry().last_fm_report("mq1")->sum, 50);
}

}  // namespace

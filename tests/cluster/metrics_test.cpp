// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics file, checked by the tools operators read it with: promtool
// and a real node_exporter of its own user serving it through its textfile
// collector; and the daemon keeping it up to date in the directory it is
// given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "metrics.h"

extern char **environ;

namespace {

using tqc::daemon::ResourceMetrics;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for(const std::function<bool()> &cond, int limit_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Starts argv (no shell) with output to out_file; the pid or -1.
pid_t start(const std::vector<std::string> &argv, const std::string &out_file)
{
    std::vector<char *> a;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Runs argv to its end (at most limit_ms); exit status, -1 when killed.
int run(const std::vector<std::string> &argv, const std::string &out_file, int limit_ms = 30000)
{
    pid_t pid = start(argv, out_file);
    if (pid < 0)
        return -1;
    int status = 0;
    bool done = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit_ms);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<ResourceMetrics> sample_resources()
{
    ResourceMetrics a;
    a.name = "mq1";
    a.group = "mq-rg";
    a.type = "ORVT.ovmq";
    a.state = "online";
    a.has_probe = true;
    a.probe_sum = 25;
    a.probe_elapsed_ms = 1234;
    a.probe_at_ms = 1766400000123;
    a.recoveries = 2;
    a.recoveries_total = 7;
    a.pmf_restarts = 1;
    a.failures_total = 3;
    // Values the format must escape, and bytes that are not UTF-8.
    ResourceMetrics b;
    b.name = "odd\"name\\with\nbreak";
    b.group = "g\xff\xfe";
    b.type = "T.\xc3\xa9t\xc3";
    b.state = "faulted";
    return {a, b};
}

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tqmetrics-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
    }
    void TearDown() override
    {
        if (exporter_ > 0) {
            kill(exporter_, SIGTERM);
            int st;
            if (!wait_for([&] { return waitpid(exporter_, &st, WNOHANG) == exporter_; }, 5000)) {
                kill(exporter_, SIGKILL);
                waitpid(exporter_, &st, 0);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }
    std::string tmp_;
    pid_t exporter_ = -1;
};

TEST_F(MetricsTest, PromtoolAcceptsTheText)
{
    std::string file = tmp_ + "/in.prom", out = tmp_ + "/promtool.out";
    std::string text = tqc::daemon::metrics_text(sample_resources());
    std::ofstream(file) << text;
    // promtool reads the text on standard input.
    ASSERT_EQ(run({"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", file}, out), 0)
        << slurp(out) << "\n" << text;
    EXPECT_EQ(slurp(out), "");

    EXPECT_NE(text.find("tqcluster_resource_state{resource=\"mq1\",group=\"mq-rg\","
                        "type=\"ORVT.ovmq\",state=\"online\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("tqcluster_resource_probe_duration_seconds{resource=\"mq1\",group=\"mq-rg\","
                        "type=\"ORVT.ovmq\"} 1.234\n"),
              std::string::npos);
    EXPECT_NE(text.find("resource=\"odd\\\"name\\\\with\\nbreak\",group=\"g\xEF\xBF\xBD\xEF\xBF\xBD\","
                        "type=\"T.\xc3\xa9t\xEF\xBF\xBD\""),
              std::string::npos)
        << text;
    // A resource without a probe report has no probe samples.
    EXPECT_EQ(text.find("tqcluster_resource_probe_failure_score{resource=\"odd"), std::string::npos);
    EXPECT_EQ(tqc::daemon::metrics_text({}), "");
}

// The daemon runs with umask 077; the directory and the file must still be
// readable by a collector of another user.
TEST_F(MetricsTest, WriteReplacesTheFileReadableByAllAndLeavesNoTemporary)
{
    const mode_t old_mask = umask(077);
    std::string dir = tmp_ + "/made/by/write";
    auto rs = sample_resources();
    int first = tqc::daemon::write_metrics(dir, rs);
    rs[0].state = "recovering";
    int second = tqc::daemon::write_metrics(dir, rs);
    umask(old_mask);
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 0);
    std::string file = dir + "/tqcluster.prom";
    EXPECT_EQ(slurp(file), tqc::daemon::metrics_text(rs));
    // A text buffer kept from one write to the next (as the daemon keeps
    // it) carries nothing of the longer text before.
    std::string kept;
    ASSERT_EQ(tqc::daemon::write_metrics(dir, rs, kept), 0);
    const std::vector<ResourceMetrics> fewer{rs[1]};
    ASSERT_EQ(tqc::daemon::write_metrics(dir, fewer, kept), 0);
    EXPECT_EQ(slurp(file), tqc::daemon::metrics_text(fewer));
    ASSERT_EQ(tqc::daemon::write_metrics(dir, rs, kept), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    for (const std::string &d : {tmp_ + "/made", tmp_ + "/made/by", dir}) {
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
    }
    int entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1);

    // A directory that exists keeps the mode its owner gave it.
    std::string own = tmp_ + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0750), 0);
    ASSERT_EQ(chmod(own.c_str(), 0750), 0);
    ASSERT_EQ(tqc::daemon::write_metrics(own, rs), 0);
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    // A file where a directory should be: an error, and nothing written.
    std::ofstream(tmp_ + "/plain") << "x";
    EXPECT_EQ(tqc::daemon::write_metrics(tmp_ + "/plain", rs), ENOTDIR);
    EXPECT_EQ(tqc::daemon::write_metrics(tmp_ + "/plain/sub", rs), ENOTDIR);
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The body of GET /metrics from 127.0.0.1:port, empty on any failure.
std::string scrape(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string resp;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[8192];
            ssize_t n;
            while ((n = read(s, buf, sizeof buf)) > 0)
                resp.append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    auto body = resp.find("\r\n\r\n");
    return resp.rfind("HTTP/1.0 200", 0) == 0 || resp.rfind("HTTP/1.1 200", 0) == 0
               ? resp.substr(body + 4)
               : std::string();
}

// The uid and gid the collector runs as: Debian's node exporter user, else
// nobody; the test's own when it cannot change user.
std::pair<uid_t, gid_t> collector_user()
{
    if (geteuid() == 0)
        for (const char *name : {"prometheus", "nobody"})
            if (const passwd *pw = getpwnam(name))
                return {pw->pw_uid, pw->pw_gid};
    return {geteuid(), getegid()};
}

uid_t process_uid(pid_t pid)
{
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Uid:", 0) == 0)
            return static_cast<uid_t>(std::stoul(line.substr(4)));
    return static_cast<uid_t>(-1);
}

// The figures as a collector of its own user serves them, with the
// directory and the file made under the daemon's umask.
TEST_F(MetricsTest, NodeExporterOfItsOwnUserServesTheFigures)
{
    ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);  // mkdtemp makes it 0700
    std::string dir = tmp_ + "/metrics";
    auto rs = sample_resources();
    const mode_t old_mask = umask(077);
    int rc = tqc::daemon::write_metrics(dir, rs);
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string log = tmp_ + "/exporter.log";
    auto [uid, gid] = collector_user();
    std::vector<std::string> argv;
    if (uid != geteuid())
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                "--clear-groups", "--"};
    for (const std::string &a :
         {std::string("/usr/bin/prometheus-node-exporter"), std::string("--collector.disable-defaults"),
          std::string("--collector.textfile"), "--collector.textfile.directory=" + dir,
          "--web.listen-address=127.0.0.1:" + std::to_string(port)})
        argv.push_back(a);
    exporter_ = start(argv, log);
    ASSERT_GT(exporter_, 0);
    std::string body;
    ASSERT_TRUE(wait_for([&] { return !(body = scrape(port)).empty(); }, 15000)) << slurp(log);
    EXPECT_EQ(process_uid(exporter_), uid);

    // The exporter orders labels by name.
    const std::string mq1 = "group=\"mq-rg\",resource=\"mq1\",type=\"ORVT.ovmq\"";
    auto state = [](const std::string &s) {
        return "tqcluster_resource_state{group=\"mq-rg\",resource=\"mq1\",state=\"" + s +
               "\",type=\"ORVT.ovmq\"}";
    };
    for (const std::string &line : {
             state("online") + " 1",
             state("faulted") + " 0",
             "tqcluster_resource_probe_failure_score{" + mq1 + "} 25",
             "tqcluster_resource_probe_duration_seconds{" + mq1 + "} 1.234",
             "tqcluster_resource_recoveries{" + mq1 + "} 2",
             "tqcluster_resource_recoveries_total{" + mq1 + "} 7",
             "tqcluster_resource_process_restarts{" + mq1 + "} 1",
             "tqcluster_resource_failures_total{" + mq1 + "} 3",
             std::string("node_textfile_scrape_error 0"),
         })
        EXPECT_NE(body.find(line + "\n"), std::string::npos) << line << "\n" << body;
    EXPECT_NE(body.find("resource=\"odd\\\"name\\\\with\\nbreak\",state=\"faulted\""
                        ",type=\"T.\xc3\xa9t\xEF\xBF\xBD\"} 1\n"),
              std::string::npos)
        << body;

    // A rewrite is what the next scrape shows.
    rs[0].state = "recovering";
    ASSERT_EQ(tqc::daemon::write_metrics(dir, rs), 0);
    EXPECT_TRUE(wait_for(
        [&] {
            return scrape(port).find(state("recovering") + " 1\n") != std::string::npos;
        },
        5000));
}

}  // namespace

// ---- the daemon's file ----

namespace {

class DaemonMetricsTest : public tqtest::ClusterTest {
protected:
    void SetUp() override
    {
        ClusterTest::SetUp();
        dir_ = tmp_ + "/textfiles";
        setenv("TQCLUSTER_METRICS_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TQCLUSTER_METRICS_DIR");
        unsetenv("TQCLUSTER_METRICS_INTERVAL");
        ClusterTest::TearDown();
    }
    // Waits for the file to hold (or, with present false, to lack) text.
    bool file_shows(const std::string &text, bool present = true)
    {
        return wait_for(
            [&] { return (slurp(dir_ + "/tqcluster.prom").find(text) != std::string::npos) == present; },
            5000);
    }
    std::string offline(const std::string &name, const std::string &group)
    {
        return "tqcluster_resource_state{resource=\"" + name + "\",group=\"" + group +
               "\",type=\"ORVT.ovmq\",state=\"offline\"} 1\n";
    }
    // A fault-monitor report of mq1 as its probe sends it; the daemon's
    // answer has come when it returns.
    void report(int sum, int elapsed_ms)
    {
        std::string reply;
        ASSERT_EQ(tqc::daemon_request(root_,
                                      tqc::proto::Writer(tqc::proto::Msg::FmReport).str("mq1").i32(sum).i32(elapsed_ms).frame(),
                                      reply, {}, false),
                  0);
        ASSERT_EQ(tqc::proto::Reader(reply).i32(), 0);
    }
    std::string probe(const char *family, const std::string &value)
    {
        return std::string(family) + "{resource=\"mq1\",group=\"mq-rg\",type=\"ORVT.ovmq\"} " + value + "\n";
    }
    std::string dir_;
};

// Resources created and deleted by other processes, with nothing else
// happening in the daemon, reach the file in the configured directory.
TEST_F(DaemonMetricsTest, FollowsChangesCommittedByOtherProcesses)
{
    tqtest::NodeDaemon d(root_);
    ASSERT_TRUE(file_shows(offline("mq1", "mq-rg"))) << slurp(dir_ + "/tqcluster.prom");
    {
        tqc::Registry reg = registry();
        for (int i = 2; i <= 50; ++i) {
            tqc::Resource r;
            r.name = "mq" + std::to_string(i);
            r.group = "bulk-rg";
            r.type = "ORVT.ovmq";
            r.props = {{"Network_resources_used", "127.0.0.1"}, {"Port_list", "7676/tcp"},
                       {"Confdir_list", "/srv/mq/instances/b1"}, {"Broker_Name", "b1"}};
            reg.add_resource(r);
        }
    }
    EXPECT_TRUE(file_shows(offline("mq50", "bulk-rg"))) << slurp(dir_ + "/tqcluster.prom");
    registry().remove_resource("mq1");
    EXPECT_TRUE(file_shows("resource=\"mq1\"", false)) << slurp(dir_ + "/tqcluster.prom");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/metrics"));
}

// A report that only moves the probe's time and duration waits for the
// metrics interval (or the daemon's exit); one whose failure score moved is
// written at once, whatever the interval.
TEST_F(DaemonMetricsTest, ProbeFiguresAloneWaitForTheInterval)
{
    struct Case {
        const char *interval;
        bool duration_follows;
    };
    for (const Case c : {Case{"600", false}, Case{"0.2", true}}) {
        SCOPED_TRACE(c.interval);
        setenv("TQCLUSTER_METRICS_INTERVAL", c.interval, 1);
        tqtest::NodeDaemon d(root_);
        report(0, 5);  // the first report: a score appears
        ASSERT_TRUE(file_shows(probe("tqcluster_resource_probe_duration_seconds", "0.005")))
            << slurp(dir_ + "/tqcluster.prom");
        report(0, 7);
        // The ping is answered after any write the report scheduled at once.
        ASSERT_EQ(tqc::daemon_call(root_, tqc::proto::Writer(tqc::proto::Msg::Ping).frame()), 0);
        if (c.duration_follows) {
            EXPECT_TRUE(file_shows(probe("tqcluster_resource_probe_duration_seconds", "0.007")))
                << slurp(dir_ + "/tqcluster.prom");
        } else {
            EXPECT_NE(slurp(dir_ + "/tqcluster.prom").find(probe("tqcluster_resource_probe_duration_seconds", "0.005")),
                      std::string::npos);
            report(30, 9);
            EXPECT_TRUE(file_shows(probe("tqcluster_resource_probe_failure_score", "30")))
                << slurp(dir_ + "/tqcluster.prom");
            EXPECT_NE(slurp(dir_ + "/tqcluster.prom").find(probe("tqcluster_resource_probe_duration_seconds", "0.009")),
                      std::string::npos);
            report(30, 11);
        }
        d.stop();
        // A figure held back for the interval reaches the file at the exit.
        EXPECT_NE(slurp(dir_ + "/tqcluster.prom")
                      .find(probe("tqcluster_resource_probe_duration_seconds", c.duration_follows ? "0.007" : "0.011")),
                  std::string::npos)
            << slurp(dir_ + "/tqcluster.prom");
        std::filesystem::remove(dir_ + "/tqcluster.prom");
    }
}

}  // namespace

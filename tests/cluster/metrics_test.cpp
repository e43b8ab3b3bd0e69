// The metrics file, checked by the tools operators read it with: promtool
// and a real node_exporter serving it through its textfile collector.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <vector>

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

TEST_F(MetricsTest, WriteReplacesTheFileAndLeavesNoTemporary)
{
    std::string root = tmp_ + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    auto rs = sample_resources();
    ASSERT_EQ(tqc::daemon::write_metrics(root, rs), 0);
    rs[0].state = "recovering";
    ASSERT_EQ(tqc::daemon::write_metrics(root, rs), 0);
    std::string file = root + "/metrics/tqcluster.prom";
    EXPECT_EQ(slurp(file), tqc::daemon::metrics_text(rs));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    int entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(root + "/metrics"))
        ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(tqc::daemon::write_metrics(tmp_ + "/no/such/root", rs), ENOENT);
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

TEST_F(MetricsTest, NodeExporterServesTheFigures)
{
    std::string root = tmp_ + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    auto rs = sample_resources();
    ASSERT_EQ(tqc::daemon::write_metrics(root, rs), 0);
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string log = tmp_ + "/exporter.log";
    exporter_ = start({"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                       "--collector.textfile", "--collector.textfile.directory=" + root + "/metrics",
                       "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                      log);
    ASSERT_GT(exporter_, 0);
    std::string body;
    ASSERT_TRUE(wait_for([&] { return !(body = scrape(port)).empty(); }, 15000)) << slurp(log);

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
    ASSERT_EQ(tqc::daemon::write_metrics(root, rs), 0);
    EXPECT_TRUE(wait_for(
        [&] {
            return scrape(port).find(state("recovering") + " 1\n") != std::string::npos;
        },
        5000));
}

}  // namespace

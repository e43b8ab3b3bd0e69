// SPDX-License-Identifier: GPL-2.0-or-later
// The example alert webhook-alert, run as the daemon runs it: its exit
// status says whether the event was posted, and why not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "fixture.h"

namespace {

using tqtest::read_file;

// A null url and an empty one are different cases: null leaves webhook.url absent, while ""
// creates a file holding just a newline.
struct WebhookCase {
    const char *what;
    const char *url;  // first line of webhook.url; null: no file
    int status;
    // Matched as a substring, so a case can leave out parts that vary, such as the temporary path.
    const char *says;  // in standard error
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const WebhookCase &c, std::ostream *os) { *os << c.what; }

class WebhookAlertTest : public ::testing::TestWithParam<WebhookCase> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tqcluster-webhook-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
    }
    void TearDown() override
    {
        // With an error_code the removal reports failure through ec instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }
    // Runs the alert for one state change; its exit status.
    int run(std::string &err)
    {
        // The single quotes carry the inner double quotes through the shell, so the alert sees the
        // reason as probe "failed", which tests its JSON escaping.
        std::string cmd = "TQCLUSTER_WEBHOOK_URL_FILE=" + tmp_ +
                          "/webhook.url TQCLUSTER_ALERT_KIND=state TQCLUSTER_ALERT_RESOURCE=mq1 "
                          "TQCLUSTER_ALERT_OLD_STATE=online TQCLUSTER_ALERT_NEW_STATE=faulted "
                          "TQCLUSTER_ALERT_REASON='probe \"failed\"' sh " TQ_ALERTS_DIR "/webhook-alert 2>" +
                          tmp_ + "/err";
        // system() returns a wait status, not an exit code; a shell ended by a signal gives -1
        // below, which no case expects.
        int rc = std::system(cmd.c_str());
        err = read_file(tmp_ + "/err");
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::string tmp_;
};

// One HTTP request on loopback, answered 200; what was posted.
class OneRequestServer {
public:
    // Port 0 lets the kernel pick a free port, read back with getsockname. If any step fails, no
    // thread starts and port() stays 0, which the test must check. The socket listens before the
    // thread starts, so a client may connect before accept is reached.
    OneRequestServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            // The time limit lets the joins below finish even when the alert never connects.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 15000) != 1)
                return;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[4096];
            // Until the body (after the headers) is complete: it is one JSON object.
            for (int i = 0; i < 100 && request_.find("}") == std::string::npos; ++i) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 10000) != 1)
                    break;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request_.append(buf, static_cast<size_t>(n));
            }
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(c, answer, sizeof answer - 1);
            close(c);
        });
    }
    ~OneRequestServer()
    {
        // The thread uses fd_ and request_, so it must end before either goes away. It is not
        // joinable if setup failed or request() has already joined it.
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Joining first makes the unlocked read of request_ sound. Call it after the alert has run, or
    // it waits for a connection until the poll limit.
    std::string request()
    {
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

private:
    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::string request_;
};

TEST_P(WebhookAlertTest, ExitStatusSaysWhetherTheEventWasPosted)
{
    const WebhookCase &c = GetParam();
    if (c.url)
        std::ofstream(tmp_ + "/webhook.url") << c.url << "\n";
    std::string err;
    EXPECT_EQ(run(err), c.status);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
}

// The number in "curl: (7)" is curl's exit code for a failed connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebhookAlertTest,
    ::testing::Values(WebhookCase{"no_url_file", nullptr, 1, "webhook-alert: nothing posted: no URL file "},
                      WebhookCase{"empty_url", "", 1, "is empty"},
                      // Port 1 on loopback: nothing listens there.
                      WebhookCase{"refused", "http://127.0.0.1:1/hook", 1,
                                  "posting the state event of mq1 failed: curl: (7)"}),
    [](const auto &info) { return std::string(info.param.what); });

// Shares the fixture but runs without a parameter, so GetParam() must not be called here.
TEST_F(WebhookAlertTest, PostsTheEventAsJson)
{
    OneRequestServer server;
    ASSERT_NE(server.port(), 0);
    std::ofstream(tmp_ + "/webhook.url") << "http://127.0.0.1:" << server.port() << "/hook\n";
    std::string err;
    EXPECT_EQ(run(err), 0) << err;
    EXPECT_EQ(err, "");
    std::string req = server.request();
    // rfind with position 0 matches only at the very start of the request.
    EXPECT_EQ(req.rfind("POST /hook HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find(R"("resource":"mq1")"), std::string::npos) << req;
    // In the raw string the backslashes are literal: each quote in the reason must arrive as \" in
    // the JSON. The match also fixes the order of the two fields.
    EXPECT_NE(req.find(R"("new_state":"faulted","reason":"probe \"failed\"")"), std::string::npos) << req;
}

}  // namespace

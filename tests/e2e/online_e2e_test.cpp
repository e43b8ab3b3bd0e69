// tqcluster resource online with the real methods and the stand-in broker:
// the start's log lines stream while it waits, and on a terminal one
// progress line is redrawn under them.
#include <gtest/gtest.h>

#include "cluster_fixture.h"

namespace {

class OnlineE2E : public e2e::ClusterTest {};

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(OnlineE2E, StreamsTheStartsLogAndOnATerminalItsProgress)
{
    e2e::Broker b = cluster().make_broker("b1");
    // Listening 3 s late: the start probes more than once.
    b.set_faults({"slow-start 3000"});
    ASSERT_EQ(cluster().create_resource("mq1", "mq-rg", b).status, 0);

    // Not a terminal: the log lines, no progress line.
    e2e::Result r = cluster().tqcluster({"resource", "online", "mq1"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("[ORVT.ovmq,mq-rg,mq1,ovmq_svc_start] Waiting for"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 23), "resource mq1 is online\n") << r.out;
    ASSERT_EQ(cluster().tqcluster({"resource", "offline", "mq1"}).status, 0);

    // On a terminal (script(1) gives it one): the progress line with the
    // phase, the time and the probes, and the same log lines above it.
    r = e2e::run({"/usr/bin/script", "-qec",
                  e2e::program("cluster/cli/tqcluster") + " resource online mq1", "/dev/null"},
                 cluster().env(), 60000);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_GE(count(r.out, "\r\033[Konline mq1: start, "), 2u) << r.out;
    EXPECT_NE(r.out.find(" s, 1 probe"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\033[K20"), std::string::npos) << r.out;  // a log line's time
    EXPECT_NE(r.out.find("resource mq1 is online"), std::string::npos) << r.out;
    EXPECT_EQ(cluster().status("mq1")["status"], 0);

    // A start that fails exits non-zero: the broker exits at once.
    ASSERT_EQ(cluster().tqcluster({"resource", "offline", "mq1"}).status, 0);
    b.set_faults({"exit-at-start"});
    r = cluster().tqcluster({"resource", "online", "mq1"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("online of mq1 failed: method start exited with status"),
              std::string::npos)
        << r.err;
}

// The real validate method decides a create: a bad value is refused with
// its reasons and the registry stays as it was; --dry-run stores nothing.
TEST_F(OnlineE2E, CreateIsRefusedByTheValidateMethodAndChangesNothing)
{
    e2e::Broker b = cluster().make_broker("b1");
    std::vector<std::string> args = {"resource",
                                     "create",
                                     "mq1",
                                     "-g",
                                     "mq-rg",
                                     "-t",
                                     "ORVT.ovmq",
                                     "-p",
                                     "Network_resources_used=127.0.0.1",
                                     "-p",
                                     "Port_list=" + std::to_string(b.port) + "/tcp",
                                     "-p",
                                     "Broker_Name=" + b.name,
                                     "-p",
                                     "Broker_User=" + b.user};
    auto with = [&](const std::string &extra) {
        auto a = args;
        a.insert(a.end(), {"-p", extra});
        return a;
    };
    e2e::Result r = cluster().tqcluster(with("Confdir_list=instances/b1"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Confdir_list must be an absolute path."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("validation of mq1 refused the values, nothing changed"), std::string::npos)
        << r.err;
    EXPECT_NE(cluster().tqcluster({"resource", "show", "mq1"}).status, 0);

    auto dry = with("Confdir_list=" + b.confdir);
    dry.push_back("--dry-run");
    r = cluster().tqcluster(dry);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(cluster().tqcluster({"resource", "show", "mq1"}).status, 0);

    r = cluster().tqcluster(with("Confdir_list=" + b.confdir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cluster().tqcluster({"resource", "show", "mq1"}).status, 0);
}

}  // namespace

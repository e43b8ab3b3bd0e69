// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster resource online with the real methods and the stand-in broker:
// the start's log lines stream while it waits, and on a terminal one
// progress line is redrawn under them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "cluster_fixture.h"
#include "tqds.h"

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
    // Printed by the method and logged: shown once.
    EXPECT_EQ(count(r.err, "Confdir_list must be an absolute path."), 1u) << r.err;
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

// A refusal whose reasons the validate method only logs (the password
// file's) shows them with the refusal, for create and for set.
TEST_F(OnlineE2E, RefusalShowsTheReasonsTheValidateMethodLogged)
{
    e2e::Broker b = cluster().make_broker("b1");
    const std::string pw = b.confdir + "/tqovmqconfig";
    const std::string good = standin::read_file(pw);
    const std::string refused = "tqcluster: validation of mq1 refused the values, nothing "
                                "changed: method validate exited with status 1\n";
    // Printed by the method itself: not repeated from the log.
    const std::string printed = "Failed to validate configuration.\n";
    const std::string cannot = "ovmq_validate: Unable to determine password for broker b1.\n";
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::string reason;
    } cases[] = {
        {"no Password line", [&] { standin::write_file(pw, "User admin\n"); },
         "ovmq_validate: Configuration file <" + pw + "> does not configure Password.\n"},
        {"owned by another user", [&] { ASSERT_EQ(chown(pw.c_str(), 4242, 4242), 0); },
         "ovmq_validate: File " + pw +
             " is not readable: owned by uid 4242, neither root nor the owner of its "
             "directory (uid 0).\n"},
        {"symbolic link",
         [&] {
             ASSERT_EQ(rename(pw.c_str(), (pw + ".real").c_str()), 0);
             ASSERT_EQ(symlink((pw + ".real").c_str(), pw.c_str()), 0);
         },
         "ovmq_validate: File " + pw + " is not readable: a symbolic link, which is not followed.\n"},
    };
    auto restore = [&] {
        (void)unlink(pw.c_str());
        (void)unlink((pw + ".real").c_str());
        standin::write_file(pw, good);
        ASSERT_EQ(chmod(pw.c_str(), 0600), 0);
    };
    const std::vector<std::string> create = {"resource", "create", "mq1", "-g", "mq-rg", "-t",
                                             "ORVT.ovmq", "-p", "Network_resources_used=127.0.0.1",
                                             "-p", "Port_list=" + std::to_string(b.port) + "/tcp",
                                             "-p", "Confdir_list=" + b.confdir, "-p",
                                             "Broker_Name=" + b.name, "-p", "Broker_User=" + b.user,
                                             "-p", "Smooth_shutdown=TRUE"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        e2e::Result r = cluster().tqcluster(create);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, printed + c.reason + cannot + refused);
        EXPECT_NE(cluster().tqcluster({"resource", "show", "mq1"}).status, 0);
        restore();
    }

    // set: the same reasons; the stored value stays.
    ASSERT_EQ(cluster().create_resource("mq1", "mq-rg", b, {"Smooth_shutdown=FALSE"}).status, 0);
    const Case &c = cases[0];
    c.arrange();
    e2e::Result r = cluster().tqcluster({"resource", "set", "mq1", "-p", "Smooth_shutdown=TRUE"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, printed + c.reason + cannot + refused);
    restore();
    r = cluster().tqcluster({"resource", "show", "mq1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Smooth_shutdown=TRUE"), std::string::npos) << r.out;
}

// The process monitor gives up on the broker while the monitor start runs:
// the online fails and ends offline, with nothing of it left running. The
// monitor start waits for the test's word, so the give-up comes in between.
TEST_F(OnlineE2E, GiveUpWhileTheMonitorStartsFailsTheOnline)
{
    namespace fs = std::filesystem;
    const std::string methods = cluster().tmp() + "/methods";
    fs::create_directories(methods);
    for (const auto &m : fs::directory_iterator(cluster().method_dir()))
        if (m.is_regular_file() && m.path().filename() != "ovmq_monitor_start")
            fs::create_symlink(m.path(), methods + "/" + m.path().filename().string());
    const std::string gate = methods + "/ovmq_monitor_start";
    standin::write_file(gate, "#!/bin/sh\n"
                              ": >'" + gate + ".began'\n"
                              "i=0\n"
                              "while [ ! -e '" + gate + ".go' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done\n"
                              "exec " + cluster().method_dir() + "/ovmq_monitor_start \"$@\"\n");
    chmod(gate.c_str(), 0755);

    e2e::Cluster c(methods);
    ASSERT_EQ(c.error(), "");
    e2e::Broker b = c.make_broker("b1");
    ASSERT_EQ(c.create_resource("mq1", "mq-rg", b, {"Retry_count=1"}).status, 0);
    auto online = std::async(std::launch::async, [&c] { return c.tqcluster({"resource", "online", "mq1"}, 60000); });
    ASSERT_TRUE(standin::wait_path(gate + ".began", 30000)) << c.log();
    // Every broker the process monitor starts now aborts at once.
    b.set_faults({"crash"});
    ASSERT_TRUE(c.wait_log({"mq1,tqclusterd] service tree", "not restarted"}, 15000)) << c.log();
    standin::write_file(gate + ".go", "");

    const e2e::Result r = online.get();
    EXPECT_NE(r.status, 0) << r.out << r.err << c.log();
    const nlohmann::json st = c.status("mq1");
    EXPECT_EQ(st["state"], "offline") << st.dump() << c.log();
    EXPECT_TRUE(st["fm_pid"].is_null()) << st.dump();
    const pid_t fm = c.tag_pid("mq1", TQDS_PMF_FM);
    EXPECT_TRUE(fm == 0 || !e2e::proc_alive(fm)) << c.log();
}

}  // namespace

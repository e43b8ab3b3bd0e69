// SPDX-License-Identifier: GPL-2.0-or-later
// The node daemon against the real methods and the stand-in broker when a
// method misbehaves: what the daemon ends itself, and what it reports.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cluster_fixture.h"
#include "standin_util.h"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

pid_t recorded_pid(const std::string &record, const std::string &prefix) {
    pid_t pid = 0;
    for (const auto &l : standin::read_lines(record))
        if (l.rfind(prefix, 0) == 0)
            pid = static_cast<pid_t>(std::atoi(l.c_str() + prefix.size()));
    return pid;
}

// Live processes whose command line holds text.
std::vector<pid_t> processes_showing(const std::string &text) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        if (p <= 0 || *end || !e2e::proc_alive(static_cast<pid_t>(p)))
            continue;
        for (const auto &arg : e2e::proc_cmdline(static_cast<pid_t>(p)))
            if (contains(arg, text))
                out.push_back(static_cast<pid_t>(p));
    }
    if (d)
        closedir(d);
    return out;
}

// The shipped methods, except that the stop method first takes its time
// (as a slow password file would) and then meets a shutdown command that
// hangs.
class SlowStopE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("OVMQ_IN_NAMESPACE"), "1");
        std::string dir = methods_.path();
        cluster_ = std::make_unique<e2e::Cluster>(dir);
        ASSERT_EQ(cluster_->error(), "");
        orvcmd_record_ = cluster_->tmp() + "/orvcmd.record";
        for (const auto &e : fs::directory_iterator(e2e::program("methods"))) {
            std::string name = e.path().filename();
            if (!name.starts_with("ovmq_") || !e.is_regular_file())
                continue;
            if (name == "ovmq_svc_stop") {
                std::ofstream(dir + "/" + name)
                    << "#!/bin/sh\nsleep 2\nORVCMD_FAULT=hang ORVCMD_RECORD=" << orvcmd_record_
                    << " exec " << e.path().string() << " \"$@\"\n";
                chmod((dir + "/" + name).c_str(), 0755);
            } else {
                fs::create_symlink(e.path(), dir + "/" + name);
            }
        }
    }

    void TearDown() override {
        for (pid_t p : {recorded_pid(orvcmd_record_, "orvcmd pid="), broker_})
            if (p > 0 && e2e::proc_alive(p))
                (void)kill(p, SIGKILL);
        cluster_.reset();
    }

    standin::TempDir methods_;
    std::unique_ptr<e2e::Cluster> cluster_;
    std::string orvcmd_record_;
    pid_t broker_ = 0;
};

// The stop outlives its limit with the shutdown command (password in its
// command line) in a process group of its own: the daemon ends the
// command and the broker (the monitor stop before it ended the fault
// monitor), and the offline fails.
TEST_F(SlowStopE2E, StopPastItsLimitLeavesNothingRunningAndNoPasswordShown) {
    const std::string password = "pw-" + std::to_string(getpid()) + "-visible";
    e2e::Broker b = cluster_->make_broker("b1", "admin", password);
    ASSERT_EQ(cluster_->create_resource("mq1", "mq-rg", b, {"Stop_timeout=4", "Smooth_shutdown=TRUE"}).status, 0);
    e2e::Result on = cluster_->tqcluster({"resource", "online", "mq1"});
    ASSERT_EQ(on.status, 0) << on.err;
    broker_ = recorded_pid(b.record_file(), "started pid=");
    ASSERT_GT(broker_, 0);
    pid_t fm = cluster_->tag_pid("mq1", 1);
    ASSERT_GT(fm, 0);

    e2e::Result off = cluster_->tqcluster({"resource", "offline", "mq1"});
    EXPECT_NE(off.status, 0);
    EXPECT_TRUE(contains(off.err, "method stop timed out")) << off.err;
    pid_t cmd = recorded_pid(orvcmd_record_, "orvcmd pid=");
    ASSERT_GT(cmd, 0) << "the shutdown command never ran";
    for (pid_t p : {broker_, cmd, fm})
        EXPECT_TRUE(e2e::wait_for([&] { return !e2e::proc_alive(p); }, 5000)) << "pid " << p << " still runs";
    EXPECT_TRUE(processes_showing(password).empty());
    std::string daemon_log = standin::read_file(cluster_->root() + "/log/tqclusterd.log");
    EXPECT_TRUE(contains(daemon_log, "method stop of mq1 failed: killed 1 process tree of the resource")) << daemon_log;
    nlohmann::json st = cluster_->status("mq1");
    EXPECT_TRUE(contains(st["status_message"].get<std::string>(), "killed the resource's processes")) << st;
}

// Tracking by session: the root is removed and SIGTERM comes before the
// daemon has looked (as a script that removes a root and then stops its
// daemon sends it), or while the removal is under way (its socket and lock
// file gone, the rest not yet). Nobody could take the trees over from a
// removed root: the broker and the fault monitor end with the daemon.
TEST(RootRemovedE2E, SessionTreesEndWhenTheRootGoesAroundASigterm) {
    ASSERT_STREQ(std::getenv("OVMQ_IN_NAMESPACE"), "1");
    for (const bool midway : {false, true}) {
        SCOPED_TRACE(midway ? "SIGTERM during the removal" : "SIGTERM after the removal");
        e2e::Cluster cluster;
        ASSERT_EQ(cluster.error(), "");
        ASSERT_TRUE(cluster.stop_daemon());  // the next one is started without cgroups
        e2e::Broker b = cluster.make_broker("b1");
        ASSERT_EQ(cluster.create_resource("mq1", "mq-rg", b, {"Smooth_shutdown=FALSE"}).status, 0);
        e2e::Result on = e2e::run({e2e::program("cluster/cli/tqcluster"), "resource", "online", "mq1"},
                                  cluster.env({"TQCLUSTER_CGROUP=off"}));
        ASSERT_EQ(on.status, 0) << on.err;
        const std::vector<pid_t> trees = {recorded_pid(b.record_file(), "started pid="), cluster.tag_pid("mq1", 1)};
        for (pid_t p : trees)
            ASSERT_GT(p, 0);
        std::map<std::string, std::string> tag = cluster.tag_state("mq1", 0);
        ASSERT_TRUE(tag.count("cgroup") && tag["cgroup"].empty()) << "not tracked by session";
        std::vector<pid_t> daemon = cluster.daemon_pids();
        ASSERT_EQ(daemon.size(), 1u);

        if (midway) {
            ASSERT_EQ(unlink(cluster.socket_file().c_str()), 0);
            ASSERT_EQ(unlink((cluster.root() + "/run/tqclusterd.lock").c_str()), 0);
            ASSERT_EQ(kill(daemon[0], SIGTERM), 0);
            usleep(300 * 1000);
            fs::remove_all(cluster.root());
        } else {
            fs::remove_all(cluster.root());
            ASSERT_EQ(kill(daemon[0], SIGTERM), 0);
        }
        EXPECT_TRUE(e2e::wait_for([&] { return !e2e::proc_alive(daemon[0]); }, 10000));
        for (pid_t p : trees)
            EXPECT_TRUE(e2e::wait_for([&] { return !e2e::proc_alive(p); }, 5000)) << "pid " << p << " still runs";
        // The teardown finds no state files: what is left is ended here.
        for (pid_t p : trees)
            if (e2e::proc_alive(p))
                (void)kill(p, SIGKILL);
    }
}

}  // namespace

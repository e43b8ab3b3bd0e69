// SPDX-License-Identifier: GPL-2.0-or-later
// The process monitor on its own: a real loop and real process trees
// tracked by session, its owner played by the test through the hooks.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "process_monitor.h"
#include "proto.h"
#include "tqds.h"

namespace {

using tqc::daemon::Cgroups;
using tqc::daemon::Loop;
using tqc::daemon::ProcessMonitor;
using tqc::daemon::TagState;

// Whether pid runs (a zombie has ended).
bool runs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class ProcessMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tqcluster-pm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/run/pmf");
        std::filesystem::create_directories(root_ + "/log");
    }

    void TearDown() override
    {
        for (pid_t p : started_) {
            (void)kill(p, SIGKILL);
            (void)waitpid(p, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    ProcessMonitor::Hooks hooks(Loop &loop)
    {
        return {
            .send = [this](uint64_t conn, const std::string &frame) {
                std::string buf = frame, payload;
                ASSERT_EQ(tqc::proto::take_frame(buf, payload), 1);
                tqc::proto::Reader r(payload);
                replies_.push_back({conn, r.i32()});
            },
            .unmanaged = [](const std::string &) { return false; },
            .stop_comes = [](const std::string &) { return false; },
            .recoveries_within = [this](const std::string &, int) { return recoveries_; },
            .service_starting = [](const std::string &) {},
            .failure = [this](const std::string &, const std::string &what) { failures_.push_back(what); },
            .story = [](const std::string &, const std::string &, const std::string &) {},
            .given_up = [this, &loop](const TagState &) {
                ++given_up_;
                loop.stop();
            },
            .restarted = [this](const TagState &) { ++restarted_; },
            .waited = [](const std::string &) {},
            .release_group = [](const std::string &) {},
        };
    }

    // Starts a service tree of resource (instance), the reply's code.
    int start(ProcessMonitor &pm, const std::string &resource, int instance, const std::string &command,
              int retry_count = 0, int retry_interval = 60)
    {
        tqc::proto::PmfStartReq q;
        q.tag = {resource, TQDS_PMF_SVC, instance};
        q.group = resource + "-rg";
        q.type = "TEST.fake";
        q.command = command;
        q.retry_count = retry_count;
        q.retry_interval = retry_interval;
        std::string buf = tqc::proto::encode(q), payload;
        EXPECT_EQ(tqc::proto::take_frame(buf, payload), 1);
        tqc::proto::Reader r(payload);
        replies_.clear();
        pm.start(1, r);
        EXPECT_EQ(replies_.size(), 1u);
        return replies_.empty() ? -1 : replies_.back().second;
    }

    // Runs the loop until it is stopped or 10 s passed, reaping as the
    // daemon does.
    void run(Loop &loop, ProcessMonitor &pm)
    {
        std::function<void()> reap = [&] {
            int st = 0;
            for (pid_t p; (p = waitpid(-1, &st, WNOHANG)) > 0;)
                pm.exited(p, st);
            pm.after_exits();
            loop.after(20, reap);
        };
        loop.after(20, reap);
        loop.after(10 * 1000, [&] { loop.stop(); });
        loop.run();
    }

    std::string root_;
    Cgroups cg_;  // none: trees are tracked by session
    std::vector<std::pair<uint64_t, int>> replies_;
    std::vector<std::string> failures_;
    std::vector<pid_t> started_;
    int recoveries_ = 0, given_up_ = 0, restarted_ = 0;
};

// The service tree's budget is Retry_count restarts of the process monitor
// and recoveries of the resource together within Retry_interval: a crash
// loop is restarted what is left of it, then given up on once.
TEST_F(ProcessMonitorTest, CrashLoopSpendsWhatRecoveriesLeftOfTheBudgetThenGivesUp)
{
    struct Row {
        int recoveries, restarts;
    };
    for (const Row row : {Row{0, 2}, Row{1, 1}, Row{2, 0}}) {
        SCOPED_TRACE("recoveries " + std::to_string(row.recoveries));
        recoveries_ = row.recoveries;
        given_up_ = restarted_ = 0;
        failures_.clear();
        Loop loop;
        ProcessMonitor pm(loop, cg_, root_, hooks(loop));
        ASSERT_EQ(start(pm, "web", 0, "exit 3", 2, 60), 0);
        run(loop, pm);
        EXPECT_EQ(given_up_, 1);
        EXPECT_EQ(restarted_, row.restarts);
        EXPECT_EQ(pm.restarts_within("web", 60), row.restarts);
        EXPECT_EQ(pm.service_restarts("web", tqc::daemon::now_ms()), row.restarts);
        EXPECT_FALSE(pm.service_alive("web"));
        ASSERT_FALSE(failures_.empty());
        const std::string spent = "exited with status 3; not restarted: " + std::to_string(row.restarts) +
                                  " process-monitor restart" + (row.restarts == 1 ? "" : "s") + " and " +
                                  std::to_string(row.recoveries) + " recover" + (row.recoveries == 1 ? "y" : "ies") +
                                  " within 60 s (Retry_count 2)";
        EXPECT_NE(failures_.back().find(spent), std::string::npos) << failures_.back();
        const auto trees = pm.trees("web");
        ASSERT_EQ(trees.size(), 1u);
        EXPECT_TRUE(trees[0].failed);
        // The tag is forgotten with the resource; a new one starts afresh.
        pm.forget("web");
        EXPECT_TRUE(pm.trees("web").empty());
        EXPECT_EQ(pm.restarts_within("web", 60), 0);
    }
}

// A restarted daemon takes the trees over from their state files; each
// resource's tags are its own, whatever other names share its prefix, and
// ending one resource's trees leaves the others running.
TEST_F(ProcessMonitorTest, TreesAreTakenOverFromStateFilesAndKeptApartByResource)
{
    const std::vector<std::string> resources = {"a", "a-b", "a.b", "ab"};
    std::set<pid_t> a_pids;
    {
        Loop loop;
        ProcessMonitor pm(loop, cg_, root_, hooks(loop));
        for (const auto &r : resources)
            ASSERT_EQ(start(pm, r, 0, "exec sleep 30"), 0) << r;
        ASSERT_EQ(start(pm, "a", 1, "exec sleep 30"), 0);
        for (const auto &i : pm.tag_infos(""))
            started_.insert(started_.end(), i.pids.begin(), i.pids.end());
        for (const auto &i : pm.tag_infos("a"))
            a_pids.insert(i.pids.begin(), i.pids.end());
    }
    ASSERT_EQ(a_pids.size(), 2u);

    Loop loop;
    ProcessMonitor pm(loop, cg_, root_, hooks(loop));
    pm.adopt();
    const auto infos = pm.tag_infos("a");
    ASSERT_EQ(infos.size(), 2u);
    std::set<pid_t> adopted;
    for (const auto &i : infos) {
        EXPECT_EQ(i.tag.resource, "a");
        EXPECT_TRUE(i.monitored);
        adopted.insert(i.pids.begin(), i.pids.end());
    }
    EXPECT_EQ(adopted, a_pids);
    EXPECT_EQ(pm.tag_infos("").size(), 5u);
    for (const auto &r : resources) {
        SCOPED_TRACE(r);
        const auto trees = pm.trees(r);
        ASSERT_EQ(trees.size(), r == "a" ? 2u : 1u);
        EXPECT_TRUE(trees[0].alive);
        EXPECT_TRUE(pm.service_alive(r));
    }

    bool ended = false;
    pm.end_trees("a", [&] {
        ended = true;
        for (const auto &t : pm.trees("a"))
            EXPECT_FALSE(t.alive);
        // A tag whose end came in the same turn is forgotten with its own
        // event.
        loop.after(200, [&] { loop.stop(); });
    });
    run(loop, pm);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(pm.trees("a").empty());
    for (pid_t p : a_pids)
        EXPECT_FALSE(runs(p)) << "pid " << p << " outlived end_trees";
    for (const auto &r : {"a-b", "a.b", "ab"})
        EXPECT_TRUE(pm.service_alive(r)) << r;
    std::set<std::string> files;
    for (const auto &f : std::filesystem::directory_iterator(root_ + "/run/pmf"))
        files.insert(f.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"a-b.0.0", "a%2eb.0.0", "ab.0.0"}));
}

}  // namespace

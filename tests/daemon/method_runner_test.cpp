// SPDX-License-Identifier: GPL-2.0-or-later
// The method runner on its own: a real loop and real method scripts of a
// small test type, its owner played by the test through the hooks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "method_runner.h"
#include "registry.h"
#include "tqds.h"
#include "typefile.h"

namespace {

using tqc::daemon::Cgroups;
using tqc::daemon::Loop;
using tqc::daemon::MethodRunner;

constexpr const char *kType = R"(
[type]
name = TEST.fake
method_dir = /nonexistent

[methods]
start = m_start
stop = m_stop

[property Stop_timeout]
class = standard
kind = int
default = 1
)";

// Whether pid runs (a zombie has ended: its reaper may be slow).
bool runs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class MethodRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tqcluster-runner-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        root_ = tmp_ + "/root";
        methods_ = tmp_ + "/methods";
        std::filesystem::create_directories(methods_);
        setenv("TQCLUSTER_ROOT", root_.c_str(), 1);
        tqc::Registry::initialize(root_);
        reg_.emplace(root_, tqc::Registry::Mode::read_write);
        tqc::TypeDecl t = tqc::parse_type_file(kType);
        t.method_dir = methods_;
        reg_->add_type(t);
        tqc::Resource r;
        r.name = "web";
        r.group = "web-rg";
        r.type = "TEST.fake";
        reg_->add_resource(r);
    }

    void TearDown() override
    {
        reg_.reset();
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }

    void method(const std::string &name, const std::string &body)
    {
        std::string p = methods_ + "/m_" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0755);
    }

    // Runs the methods of "web" to their end (or a bound of 10 s), the
    // test reaping for the runner as the daemon would.
    void run(const std::vector<std::string> &methods)
    {
        Loop loop;
        MethodRunner runner(loop, cg_, hooks());
        tqc::proto::RunMethodReq q;
        q.resource = "web";
        q.methods = methods;
        ASSERT_EQ(runner.begin(7, q, [&](int code, int exit_status, const std::string &m) {
            code_ = code;
            exit_ = exit_status;
            method_ = m;
            loop.stop();
        }), 0);
        std::function<void()> reap = [&] {
            int st = 0;
            for (pid_t p; (p = waitpid(-1, &st, WNOHANG)) > 0;)
                (void)runner.reaped(p, st);
            loop.after(10, reap);
        };
        loop.after(10, reap);
        loop.after(10 * 1000, [&] { loop.stop(); });
        loop.run();
        EXPECT_FALSE(runner.runs("web"));
    }

    MethodRunner::Hooks hooks()
    {
        return {
            .send = [this](uint64_t conn, const std::string &frame, bool) {
                EXPECT_EQ(conn, 7u);
                std::string buf = frame, payload;
                while (tqc::proto::take_frame(buf, payload) == 1) {
                    tqc::proto::Reader r(payload);
                    if (r.type() == tqc::proto::Msg::Output)
                        output_ += r.str();
                }
            },
            .backlog = [this](uint64_t) -> std::optional<size_t> { return backlog_; },
            .registry = [this]() -> tqc::Registry & { return *reg_; },
            .registry_failed = [] {},
            .event = [this](const std::string &, const std::string &kind, const std::string &detail) {
                events_.push_back(kind + " " + detail);
            },
            .status = [this](const std::string &, int status, const std::string &message) {
                status_ = status;
                message_ = message;
            },
            .story = [](const std::string &, const std::string &, const std::string &, nlohmann::json) {},
            .step_pid = [this](const std::string &, pid_t pid) { pids_.push_back(pid); },
            .kill_trees = [this](const std::string &) {
                ++kills_;
                return 2;
            },
            .run_ended = [this] { ++ended_; },
        };
    }

    std::string tmp_, root_, methods_;
    std::optional<tqc::Registry> reg_;
    Cgroups cg_;  // none: each step runs in a session of its own
    size_t backlog_ = 0;
    std::string output_;
    std::vector<std::string> events_;
    std::vector<pid_t> pids_;
    int code_ = -1, exit_ = -1, status_ = -1, kills_ = 0, ended_ = 0;
    std::string method_, message_;
};

// A stop past its limit: it and what it started are killed, the resource's
// trees are handed to the owner to kill, and the run ends timed out with
// the resource faulted.
TEST_F(MethodRunnerTest, StopPastItsLimitIsKilledWithItsChildrenAndFaultsTheResource)
{
    const std::string child = tmp_ + "/child";
    method("stop", "sleep 60 & echo $! > " + child + "\nsleep 60");
    auto t0 = std::chrono::steady_clock::now();
    run({"stop"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(code_, TQDS_ETIMEDOUT);
    EXPECT_EQ(exit_, 128 + SIGKILL);
    EXPECT_EQ(method_, "stop");
    EXPECT_EQ(kills_, 1);
    EXPECT_EQ(status_, tqc::status_faulted);
    EXPECT_EQ(message_, "Method stop timed out after 1 s; the daemon killed the resource's processes");
    EXPECT_EQ(events_, (std::vector<std::string>{"killed stop failed: 2 process trees killed by the daemon",
                                                 "method stop: timed out after 1 s"}));
    ASSERT_EQ(pids_.size(), 2u);
    EXPECT_GT(pids_[0], 0);
    EXPECT_EQ(pids_[1], 0);
    EXPECT_EQ(ended_, 1);
    std::ifstream in(child);
    pid_t bg = 0;
    ASSERT_TRUE(in >> bg);
    for (int i = 0; i < 100 && runs(bg); ++i)
        usleep(20 * 1000);
    EXPECT_FALSE(runs(bg)) << "the step's child outlived it";
}

// A requester that does not read: the output is held back, only its latest
// part kept, and it goes at the step's end after a line saying how much was
// dropped, from a line's start.
TEST_F(MethodRunnerTest, OutputOfAStalledRequesterKeepsItsLatestPartAndCountsTheRest)
{
    backlog_ = 1 << 30;
    // 3000 lines of 100 bytes.
    method("start", "i=0; while [ $i -lt 3000 ]; do printf '%099d\\n' $i; i=$((i+1)); done");
    run({"start"});
    EXPECT_EQ(code_, 0);
    EXPECT_EQ(exit_, 0);
    const std::string head = "tqclusterd: ... ";
    ASSERT_EQ(output_.compare(0, head.size(), head), 0) << output_.substr(0, 200);
    size_t nl = output_.find('\n');
    const uint64_t dropped = std::stoull(output_.substr(head.size(), nl - head.size()));
    const std::string kept = output_.substr(nl + 1);
    EXPECT_EQ(dropped + kept.size(), 300000u);
    EXPECT_EQ(dropped % 100, 0u);
    EXPECT_LE(kept.size(), 64u * 1024);
    EXPECT_GT(kept.size(), 60u * 1024);
    EXPECT_EQ(kept.substr(kept.size() - 100), std::string(95, '0') + "2999\n");

}

}  // namespace

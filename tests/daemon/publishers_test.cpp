// SPDX-License-Identifier: GPL-2.0-or-later
// The publishers on their own, on a real loop: when the metrics file is
// written, and a history file that could not be written is written later
// with no further event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base.h"
#include "history_log.h"
#include "publishers.h"

namespace {

using tqc::daemon::Loop;
using tqc::daemon::Publishers;
using tqc::daemon::ResourceMetrics;

class PublishersTest : public ::testing::Test {
protected:
    static constexpr int64_t kInterval = 400;

    void SetUp() override {
        char tmpl[] = "/tmp/publishers-test.XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/log");
        pub_ = std::make_unique<Publishers>(
            loop_,
            Publishers::Settings{.root = root_,
                                 .metrics_dir = root_ + "/metrics",
                                 .metrics_interval_ms = kInterval,
                                 .history = {},
                                 .alerts_dir = root_ + "/alerts",
                                 .alert_timeout_ms = 1000},
            Publishers::Hooks{
                .metrics_rows =
                    [this](std::vector<ResourceMetrics> &rs) {
                        writes_.push_back(tqc::daemon::now_ms());
                        rs.assign(1, ResourceMetrics{.name = "mq1", .group = "g", .type = "t", .state = "online"});
                    },
                .describe = [](tqc::daemon::AlertEvent &) {},
                .say = [](int, const std::string &, const std::string &) {},
            });
    }
    void TearDown() override {
        pub_.reset();
        std::filesystem::remove_all(root_);
    }

    // Runs the loop until done() holds or ms have passed.
    void run_until(const std::function<bool()> &done, int64_t ms) {
        const int64_t end = tqc::daemon::now_ms() + ms;
        std::function<void()> look = [&] {
            if (done() || tqc::daemon::now_ms() >= end)
                return loop_.stop();
            loop_.after(5, look);
        };
        loop_.after(0, look);
        loop_.run();
    }
    void run_for(int64_t ms) {
        run_until([] { return false; }, ms);
    }

    Loop loop_;
    std::string root_;
    std::vector<int64_t> writes_;  // now_ms() of each metrics write
    std::unique_ptr<Publishers> pub_;
};

// Probe figures alone wait for the metrics interval since the last write;
// any other change is written in the next turn of the loop, in place of a
// probe's write still waiting, and a write still waiting is done at the
// exit.
TEST_F(PublishersTest, ProbeOnlyChangesWaitForTheIntervalOthersAreWrittenAtOnce) {
    const int64_t t0 = tqc::daemon::now_ms();
    pub_->publish();
    pub_->publish();  // many changes of one turn: one write
    run_until([&] { return !writes_.empty(); }, 5000);
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_LT(writes_[0] - t0, kInterval);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/metrics/tqcluster.prom"));

    pub_->publish(1);
    run_until([&] { return writes_.size() == 2; }, 5000);
    ASSERT_EQ(writes_.size(), 2u);
    EXPECT_GE(writes_[1] - writes_[0], kInterval);

    // A probe's write waits; a state change comes and is written at once;
    // the probe's write is not made on top of it.
    pub_->publish(1);
    const int64_t t1 = tqc::daemon::now_ms();
    pub_->publish();
    run_for(kInterval + 200);
    ASSERT_EQ(writes_.size(), 3u);
    EXPECT_LT(writes_[2] - t1, kInterval);

    // The exit: what waits is written now, and nothing after.
    pub_->publish(1);
    EXPECT_EQ(writes_.size(), 3u);
    pub_->write_pending_metrics();
    EXPECT_EQ(writes_.size(), 4u);
    pub_->write_pending_metrics();  // nothing waits any more
    run_for(kInterval + 200);
    EXPECT_EQ(writes_.size(), 4u);
}

// An event the history file could not take (a full disk) reaches it within
// a few seconds of space returning, though no other event comes.
TEST_F(PublishersTest, AHistoryFileThatCouldNotBeWrittenIsRetriedWithoutAnotherEvent) {
    pub_->story("", "daemon", "before the open: dropped");
    pub_->open();
    testing::internal::CaptureStderr();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit none = old;
    none.rlim_cur = 0;
    sighandler_t was = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    pub_->state_changed("mq1", "offline", "starting", "online by root", "t", "g");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, was);

    const std::string file = tqc::history_file(root_);
    auto text = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    run_until([&] { return text().find("offline -> starting") != std::string::npos; }, 5000);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_NE(text().find("offline -> starting: online by root"), std::string::npos) << text();
    EXPECT_EQ(text().find("before the open"), std::string::npos);
}

}  // namespace

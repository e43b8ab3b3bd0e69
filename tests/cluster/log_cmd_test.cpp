// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster log: the framework log, by resource, and followed as it grows,
// is rotated and is truncated, with real files and the real command.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "logfile.h"

// Runs the real command as a child process and compares what it prints with entries the tests have
// just put in the log. One-shot tests go through run, which waits for the child and then reads its
// output file. The follow test keeps the child alive and polls that file with shows after each
// change to the log. Its pid stays in the fixture so that TearDown can end it before the base
// class's own TearDown.
extern char **environ;

namespace {

class LogCmdTest : public tqtest::ClusterTest {
protected:
    void TearDown() override
    {
        // follower_ is -1 until a test starts one, and kill with pid -1 would signal every process
        // this user may signal.
        if (follower_ > 0) {
            kill(follower_, SIGTERM);
            int st;
            waitpid(follower_, &st, 0);
        }
        ClusterTest::TearDown();
    }

    void append(const std::string &resource, const std::string &message)
    {
        ASSERT_TRUE(tqc::append_log(root_, "notice", {"T", "g", resource, "m"}, message));
    }

    // tqcluster with args, standard output to out_file; the pid.
    pid_t spawn(const std::vector<std::string> &args, const std::string &out_file)
    {
        std::vector<std::string> all = {TQCLUSTER_BIN};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer to the strings in all, which must not change until posix_spawn has
        // returned.
        std::vector<char *> argv;
        for (auto &s : all)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Opened in the child as descriptor 1 and truncated, so output of an earlier run does not
        // mix in. Standard error stays the test's own.
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    std::vector<std::string> run(const std::vector<std::string> &args, int *status = nullptr)
    {
        std::string out = tmp_ + "/out";
        pid_t pid = spawn(args, out);
        int st = 0;
        waitpid(pid, &st, 0);
        if (status)
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return messages(tqtest::read_file(out));
    }

    // The message part of each line (after the context).
    static std::vector<std::string> messages(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // A line without a context is kept whole, so unexpected output makes the comparison
            // fail instead of vanishing.
            size_t ctx = line.find("] ");
            out.push_back(ctx == std::string::npos ? line : line.substr(ctx + 2));
        }
        return out;
    }

    // Waits at most 10 s for the follower's output to be exactly want.
    bool shows(const std::string &out, const std::vector<std::string> &want)
    {
        // 500 tries 20 ms apart. The whole output is compared, so a line that should have been
        // filtered out fails this call or the next one.
        for (int i = 0; i < 500; ++i) {
            if (messages(tqtest::read_file(out)) == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << tqtest::read_file(out);
        return false;
    }

    pid_t follower_ = -1;
};

using Lines = std::vector<std::string>;

TEST_F(LogCmdTest, ShowsTheLogOrOneResourcesLines)
{
    append("mq1", "one");
    append("mq2", "two");
    append("mq1", "three");
    append("", "daemon");
    EXPECT_EQ(run({"log"}), (Lines{"one", "two", "three", "daemon"}));
    EXPECT_EQ(run({"log", "mq1"}), (Lines{"one", "three"}));
    // The count applies after the filter: the log's last line is "daemon", yet the last one of mq1
    // is "three".
    EXPECT_EQ(run({"log", "-n", "1", "mq1"}), (Lines{"three"}));
    EXPECT_EQ(run({"log", "mq3"}), Lines{});
    int status = 0;
    run({"log", "a,b"}, &status);
    EXPECT_NE(status, 0);
}

TEST_F(LogCmdTest, FollowsAcrossRotationAndTruncation)
{
    std::string log = tqc::log_file(root_), out = tmp_ + "/follow";
    for (int i = 0; i < 12; ++i)
        append("mq1", "old" + std::to_string(i));
    // Must not use up one of the ten: of old0 to old11, the follower starts at old2.
    append("mq2", "other");
    follower_ = spawn({"log", "-f", "mq1"}, out);
    // The last ten lines first, then what is appended.
    Lines want;
    for (int i = 2; i < 12; ++i)
        want.push_back("old" + std::to_string(i));
    ASSERT_TRUE(shows(out, want));
    append("mq1", "new");
    append("mq2", "not this");
    want.push_back("new");
    ASSERT_TRUE(shows(out, want));

    // Rotation: what the old file still gets is read before the new one.
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    // Written by hand because append writes to the current log path, which the rename has just
    // vacated.
    std::ofstream(log + ".1", std::ios::app) << "2026-01-01T00:00:00.000Z notice [T,g,mq1,m] late\n";
    append("mq1", "rotated");
    want.insert(want.end(), {"late", "rotated"});
    ASSERT_TRUE(shows(out, want));

    // Truncation: the file is read again from its start.
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    append("mq1", "after truncation");
    want.push_back("after truncation");
    ASSERT_TRUE(shows(out, want));
}

TEST_F(LogCmdTest, AnOverlongLineComesOutInBoundedPieces)
{
    std::ofstream(tqc::log_file(root_), std::ios::app) << std::string(150 * 1024, 'x') << "\n";
    std::string out = tmp_ + "/out";
    int st = 0;
    waitpid(spawn({"log"}, out), &st, 0);
    std::istringstream in(tqtest::read_file(out));
    std::vector<size_t> sizes;
    for (std::string line; std::getline(in, line);)
        sizes.push_back(line.size());
    // 153600 bytes come out as 65536, 65536 and 22528, each piece on a line of its own.
    EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 150 * 1024 - 2 * 65536}));
}

}  // namespace

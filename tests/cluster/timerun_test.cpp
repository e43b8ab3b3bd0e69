// SPDX-License-Identifier: GPL-2.0-or-later
// tqds_timerun: a command line of plain words runs without a shell, with the
// words the shell would have made; any other line still runs through one.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_words.h"
#include "tqds.h"

namespace {

using Words = std::vector<std::string>;
namespace fs = std::filesystem;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits text at NUL bytes, as /proc/PID/cmdline and printf '%s\0' write.
Words split_nul(const std::string &text)
{
    Words out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The words /bin/sh itself makes of line, printed by the shell.
Words shell_words(const std::string &line)
{
    int out[2];
    if (pipe(out) != 0)
        return {"(pipe failed)"};
    pid_t pid = fork();
    if (pid == 0) {
        (void)dup2(out[1], STDOUT_FILENO);
        std::string script = "set -- " + line + "\nprintf '%s\\0' \"$@\"";
        execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    (void)waitpid(pid, &st, 0);
    return split_nul(text);
}

struct WordsCase {
    const char *line;
    Words words;  // empty: the line needs the shell
};

const WordsCase words_cases[] = {
    {"/usr/bin/orvcmd shutdown bkr -s -b mqhost:7676 -u admin -p pw -f",
     {"/usr/bin/orvcmd", "shutdown", "bkr", "-s", "-b", "mqhost:7676", "-u", "admin", "-p", "pw",
      "-f"}},
    // The forms the agent's quoting writes for unsafe values.
    {"/x 'two words'", {"/x", "two words"}},
    {"/x 'it'\\''s'", {"/x", "it's"}},
    {"/x ''", {"/x", ""}},
    {"/x '$(touch c)' '`id`' '; | & > < * ? [ ~ # ! { } ( )'",
     {"/x", "$(touch c)", "`id`", "; | & > < * ? [ ~ # ! { } ( )"}},
    {"/x 'a\nb' '\t'", {"/x", "a\nb", "\t"}},
    {"/x '\\'", {"/x", "\\"}},
    {"/x 'a=b:~/x' '=x' '-rf' '%s%n'", {"/x", "a=b:~/x", "=x", "-rf", "%s%n"}},
    // Other plain forms.
    {"  /x  a\t\tb  ", {"/x", "a", "b"}},
    {"/x \"say hi\" a\\ b \\'", {"/x", "say hi", "a b", "'"}},
    {"/x a=b -p=c caf\xc3\xa9 \x01\x7f", {"/x", "a=b", "-p=c", "caf\xc3\xa9", "\x01\x7f"}},
    {"'/x y'z arg", {"/x yz", "arg"}},
    {"./run", {"./run"}},
    // Lines that need the shell.
    {"exit 3", {}},
    {"orvcmd shutdown", {}},
    {"sleep 100 & echo $!", {}},
    {"/x $HOME", {}},
    {"/x `id`", {}},
    {"/x a|b", {}},
    {"/x a;b", {}},
    {"/x > f", {}},
    {"/x 2>f", {}},
    {"/x <f", {}},
    {"/x *", {}},
    {"/x a?", {}},
    {"/x [ab]", {}},
    {"/x ~root", {}},
    {"/x #comment", {}},
    {"/x {a,b}", {}},
    {"/x !!", {}},
    {"/x (a)", {}},
    {"/x a\nb", {}},
    {"/x a\\", {}},
    {"/x a\\\nb", {}},
    {"/x 'unterminated", {}},
    {"/x \"unterminated", {}},
    {"/x \"$HOME\"", {}},
    {"/x \"`id`\"", {}},
    {"/x \"a\\b\"", {}},
    {"A=1 /x", {}},
    {"A=/x /y", {}},
    {"", {}},
    {" \t ", {}},
};

TEST(CommandWords, PlainLinesSplitAsTheShellSplitsThem)
{
    for (const WordsCase &c : words_cases) {
        SCOPED_TRACE(c.line);
        Words got = {"stale"};
        bool plain = tqc::plain_command_words(c.line, got);
        EXPECT_EQ(plain, !c.words.empty());
        EXPECT_EQ(got, c.words);
        if (plain) {
            EXPECT_EQ(shell_words(c.line), c.words) << "the shell splits it otherwise";
        }
    }
}

// A private directory with a FIFO that holds a reader until it is opened
// for writing.
class TimerunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/tq-timerun-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        fifo_ = dir_ + "/fifo";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The child of this process, once it has executed its program: its argv
    // and whether it leads a process group of its own. Empty after 5 s.
    struct Child {
        Words argv;
        bool own_group = false;
    };
    static Child running_child()
    {
        std::string self = split_nul(slurp("/proc/self/cmdline")).at(0);
        for (int i = 0; i < 500; ++i) {
            for (const auto &e : fs::directory_iterator("/proc")) {
                std::string pid = e.path().filename();
                if (pid.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                std::string stat = slurp(e.path() / "stat");
                size_t close = stat.rfind(')');
                if (close == std::string::npos)
                    continue;
                std::istringstream fields(stat.substr(close + 2));
                std::string state;
                long ppid = 0, pgrp = 0;
                fields >> state >> ppid >> pgrp;
                if (ppid != getpid())
                    continue;
                Words argv = split_nul(slurp(e.path() / "cmdline"));
                if (!argv.empty() && argv[0] != self)
                    return {argv, pgrp == std::stol(pid)};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    // Runs line in a thread until its child is found, then lets the child
    // go on by opening the FIFO; the child's view, the result and the exit
    // status.
    Child run_held(const std::string &line, int &rc, int &code)
    {
        code = -5;
        std::thread run([&] { rc = tqds_timerun(nullptr, line.c_str(), 10, SIGKILL, &code); });
        Child c = running_child();
        // Without a reader yet the open fails (ENXIO) instead of blocking;
        // past the tries the call's own limit ends the child.
        for (int i = 0; i < 500; ++i) {
            int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run.join();
        return c;
    }

    std::string dir_, fifo_;
};

TEST_F(TimerunTest, ShutdownLikeLineRunsTheProgramItselfWithTheShellsWords)
{
    // cat waits on the FIFO, then fails on the files named after "--".
    const std::string line = "/bin/cat " + fifo_ +
                             " -- shutdown bkr -s -b 127.0.0.1:7676 -u admin -p "
                             "'pass word'\\''$(x)' -f";
    int rc = -1, code = -1;
    Child c = run_held(line, rc, code);
    EXPECT_EQ(c.argv, (Words{"/bin/cat", fifo_, "--", "shutdown", "bkr", "-s", "-b",
                             "127.0.0.1:7676", "-u", "admin", "-p", "pass word'$(x)", "-f"}));
    EXPECT_TRUE(c.own_group);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(code, 1);
}

// The same check sees the shell when the line needs one, and the line keeps
// its meaning.
TEST_F(TimerunTest, LineWithShellSyntaxStillRunsThroughTheShell)
{
    const std::string line = "/bin/cat " + fifo_ + " > " + dir_ + "/out; exit 4";
    int rc = -1, code = -1;
    Child c = run_held(line, rc, code);
    EXPECT_EQ(c.argv, (Words{"/bin/sh", "-c", line}));
    EXPECT_TRUE(c.own_group);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(code, 4);
    EXPECT_TRUE(fs::exists(dir_ + "/out"));
}

// Whichever way a line runs, its exit status is what /bin/sh -c gives.
TEST_F(TimerunTest, ExitStatusIsTheShells)
{
    std::ofstream(dir_ + "/script") << "exit 7\n";  // no #!: ENOEXEC
    std::ofstream(dir_ + "/plain") << "data\n";
    ASSERT_EQ(chmod((dir_ + "/script").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir_ + "/plain").c_str(), 0600), 0);
    const struct {
        std::string line;
        int code;
    } cases[] = {
        {"/bin/true", 0},
        {"/bin/sh -c 'exit 5'", 5},
        {"/bin/test 'a b' = 'a b'", 0},
        {"/no/such/program arg", 127},
        {dir_ + "/plain", 126},
        {dir_ + "/script", 7},
        {"exit 3", 3},
        {"A=6; exit $A", 6},
        {"/bin/false | /bin/true", 0},
        {"kill -9 $$", 128 + 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        for (const char *how : {"plain", "through sh"}) {
            SCOPED_TRACE(how);
            std::string line = how[0] == 'p' ? c.line : "/bin/sh -c \"" + c.line + "\"";
            if (how[0] != 'p' && c.line.find_first_of("\"$") != std::string::npos)
                continue;
            int code = -5;
            EXPECT_EQ(tqds_timerun(nullptr, line.c_str(), 10, SIGKILL, &code), 0);
            EXPECT_EQ(code, c.code);
        }
    }
}

TEST_F(TimerunTest, PlainLinePastItsLimitIsSignalled)
{
    int code = -5;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tqds_timerun(nullptr, "/bin/sleep 100", 1, SIGTERM, &code), TQDS_ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(code, 128 + SIGTERM);
}

}  // namespace

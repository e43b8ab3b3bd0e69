// SPDX-License-Identifier: GPL-2.0-or-later
// Values inserted into the broker's command lines, run through a real
// /bin/sh with the broker programs replaced by a recorder: no injected
// command runs and the program sees exactly the bytes, each as one argument.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_ops.h"
#include "ds_utils.h"
#include "fake.h"
#include "unit_util.h"

namespace {

using Args = std::vector<std::string>;

// Hostile values: each would break out of a naive line in its own way.
const std::vector<std::string> hostile = {
    "two words",
    "it's",
    "say \"hi\"",
    "$(touch canary)",
    "`touch canary`",
    "x; touch canary",
    "x | touch canary",
    "x & touch canary",
    "x\ntouch canary",
    "x > canary",
    "*",
    "?[a-z]*",
    "-rf",
    "",
    "caf\xc3\xa9 \xe2\x82\xac",
    "'; touch canary; '",
    "'\\''; touch canary #",
    "$HOME${IFS}$0",
    "~root",
    "a=b:~/x",
    "=x",
    "back\\slash\\",
    "\ttab\x01\x7f",
    "#comment",
    "%s%n%d",
    "!!",
    "{a,b}",
};

// Runs "/bin/sh -c line" in dir and returns what the recorder saw: the
// ORV_VARHOME entry first, then one entry per argument.
class ShellRun {
public:
    // The recorder needs mode 0700 because the shell executes it by path. ${ORV_VARHOME+set} tells
    // an unset variable from an empty one, and each entry ends in a NUL byte, the one byte an
    // argument cannot contain, so newlines and empty arguments survive the trip.
    ShellRun()
    {
        dir_.write("rec",
                   "#!/bin/sh\n"
                   "{ if [ \"${ORV_VARHOME+set}\" = set ]; then\n"
                   "    printf 'ORV_VARHOME=%s\\0' \"$ORV_VARHOME\"\n"
                   "  else printf 'ORV_VARHOME unset\\0'; fi\n"
                   "  for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n"
                   "} > \"$REC_OUT\"\n",
                   0700);
    }

    std::string recorder() const { return dir_.file("rec"); }
    // The hostile values that escape their quoting would create this file, through touch or a
    // redirection. It is never deleted between runs, so one check at the end of a test covers
    // every line that was run.
    bool canary() const { return access(dir_.file("canary").c_str(), F_OK) == 0; }

    // false when the shell did not end in time or the recorder did not run.
    bool run(const std::string &line, Args &seen) const
    {
        // The old record goes first: otherwise a line that never reaches the recorder would be
        // judged by what the previous run left behind.
        std::string out = dir_.file("out");
        (void)unlink(out.c_str());
        pid_t pid = fork();
        if (pid == 0) {
            // The hostile values name canary without a directory, so the shell must run where
            // canary() looks for it.
            if (chdir(dir_.path().c_str()) != 0)
                _exit(127);
            // Both changes are made in the child and leave the test process as it was. ORV_VARHOME
            // is cleared so that the recorder reports it only when the line itself sets it.
            setenv("REC_OUT", out.c_str(), 1);
            unsetenv("ORV_VARHOME");
            // The line is passed as a single argument, so this shell is the first to interpret its
            // quoting. execl returns only on failure, and _exit then ends the child without
            // running the test program's exit handlers.
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid < 0)
            return false;
        int status = 0;
        bool done = false;
        // Polling 500 times with a pause of 10 ms gives the shell about 5 seconds, so a line that
        // waits for input cannot hang the test.
        for (int i = 0; i < 500 && !done; i++) {
            done = waitpid(pid, &status, WNOHANG) == pid;
            if (!done) {
                timespec pause{0, 10 * 1000000};
                nanosleep(&pause, nullptr);
            }
        }
        if (!done) {
            // SIGKILL cannot be ignored, so the blocking waitpid that follows returns and leaves
            // no zombie.
            kill(pid, SIGKILL);
            (void)waitpid(pid, &status, 0);
            return false;
        }
        // The recorder creates this file by its redirection, so a missing file means that it did
        // not run.
        std::ifstream in(out, std::ios::binary);
        if (!in)
            return false;
        std::stringstream text;
        text << in.rdbuf();
        seen.clear();
        std::string all = text.str(), item;
        // A NUL ends an entry instead of separating two: "ORV_VARHOME unset\0\0" gives two
        // entries, the second empty. That is how an empty argument is told from no argument.
        for (char c : all) {
            if (c == '\0') {
                seen.push_back(item);
                item.clear();
            } else {
                item += c;
            }
        }
        // A record alone is not enough: a shell that was killed by a signal or exited non-zero
        // after the recorder ran still counts as a failed run.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    unit::TempDir dir_;
};

// Puts the recorder in place of the broker program and leaves the quoting around it untouched.
// Text without a match comes back unchanged; the recorder then does not run and ShellRun::run()
// returns false.
std::string replace_first(std::string text, const std::string &from,
                          const std::string &to)
{
    size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Makes a hostile value readable in a failure trace: the byte 0xc3 becomes \xc3, and the brackets
// keep an empty value visible as []. The loop variable is unsigned because a negative char would
// be widened and print more than two digits.
std::string shown(const std::string &v)
{
    std::string out;
    for (unsigned char c : v) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return "[" + out + "]";
}

// Takes ownership of a quoted string and returns a copy, so callers can build lines without
// freeing anything. Null becomes "(null)" because a std::string must not be built from a null
// pointer.
std::string owned(char *p)
{
    ds_owned_str holder(p);
    return holder ? std::string(holder.get()) : std::string("(null)");
}

TEST(ShellWords, OrdinaryValuesStayAsTheyAre)
{
    // A leading dash, and an equals sign inside a word, do not cause quoting; the next test shows
    // that a leading equals sign does.
    for (const char *v : {"b1", "/v/broker", "mq-host.example.com", "admin",
                          "s3cr3t_Pa55", "10.0.0.1", "fe80::1", "user@realm",
                          "a,b+c=d%e", "-dash"}) {
        EXPECT_EQ(owned(ds_shell_quote(v)), v);
        EXPECT_EQ(owned(ds_shell_quote_nested(v)), v);
    }
}

TEST(ShellWords, OthersAreSingleQuoted)
{
    EXPECT_EQ(owned(ds_shell_quote("")), "''");
    EXPECT_EQ(owned(ds_shell_quote("a b")), "'a b'");
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote is added and the word is reopened: 'it' then \' then 's'.
    EXPECT_EQ(owned(ds_shell_quote("it's")), "'it'\\''s'");
    EXPECT_EQ(owned(ds_shell_quote("=x")), "'=x'");
    EXPECT_EQ(owned(ds_shell_quote("~")), "'~'");
    // The nested form is meant to stand inside a single-quoted string. Each '\'' closes that
    // string, adds a literal quote and reopens it, so the inner shell receives '' and sees one
    // empty argument.
    EXPECT_EQ(owned(ds_shell_quote_nested("")), "'\\'''\\''");
    EXPECT_EQ(owned(ds_shell_quote_nested("a b")), "'\\''a b'\\''");
}

TEST(ShellWords, AllocationFailureGivesNullAfterLogging)
{
    fake::reset();
    // The argument 1 makes the first allocation fail. The watch ends before the assertions, so
    // their own work does not fall under it.
    fake::watch_alloc(1);
    char *q = ds_shell_quote("a b");
    fake::unwatch_alloc();
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(fake::log_lines(), std::vector<std::string>{"P3 Out of memory."});
}

// Both forms through real shells, for every hostile value.
TEST(ShellWords, HostileValuesReachTheProgramAsOneArgument)
{
    ShellRun sh;
    for (const std::string &v : hostile) {
        SCOPED_TRACE(shown(v));
        Args seen;
        ASSERT_TRUE(sh.run(sh.recorder() + " " + owned(ds_shell_quote(v.c_str())), seen));
        EXPECT_EQ(seen, (Args{"ORV_VARHOME unset", v}));
        // Here two shells parse the value. For "a b" the outer one turns '\''a b'\'' into 'a b',
        // and the inner one turns that into the single argument a b.
        std::string nested = "/bin/sh -c '" + sh.recorder() + " " +
                             owned(ds_shell_quote_nested(v.c_str())) + "'";
        ASSERT_TRUE(sh.run(nested, seen));
        EXPECT_EQ(seen, (Args{"ORV_VARHOME unset", v}));
    }
    EXPECT_FALSE(sh.canary());
}

// The start line with a hostile broker name or configuration directory.
TEST(ShellWords, StartLineCarriesHostileNameAndHome)
{
    ShellRun sh;
    for (const std::string &v : hostile) {
        SCOPED_TRACE(shown(v));
        // The value is tried once as the broker name and once as the last part of the home
        // directory, with an ordinary value in the other place.
        for (bool in_name : {true, false}) {
            fake::reset();
            std::string name = in_name ? v : "b1";
            std::string home = in_name ? "/v/broker" : "/srv/" + v;
            fake::state().props["Broker_Name"].text = name;
            // The expected home is this path without its last two components. With the empty
            // value, /srv//instances/b1 must give /srv/, slash included.
            fake::state().confdir = std::vector<std::string>{home + "/instances/b1"};
            ASSERT_EQ(svc_start(nullptr), 0);
            auto starts = fake::state().calls;
            std::string line;
            // The third argument of tqds_pmf_start is the command line; line stays empty if the
            // monitor was never called.
            for (const fake::Call &c : starts)
                if (c.name == "tqds_pmf_start")
                    line = c.args.at(2);
            ASSERT_FALSE(line.empty());
            Args seen;
            ASSERT_TRUE(sh.run(replace_first(line, "/usr/bin/orvbrokerd", sh.recorder()), seen))
                << line;
            EXPECT_EQ(seen, (Args{"ORV_VARHOME=" + home, "-silent", "-name", name}))
                << line;
        }
    }
    EXPECT_FALSE(sh.canary());
}

// The shutdown line with a hostile host, user or password.
TEST(ShellWords, ShutdownLineCarriesHostileHostUserAndPassword)
{
    ShellRun sh;
    unit::TempDir confdir;
    for (const std::string &v : hostile) {
        SCOPED_TRACE(shown(v));
        // Slot 0 puts the value in the host, 1 in the user and 2 in the password, so a failure
        // points to one quoted word.
        for (int slot = 0; slot < 3; slot++) {
            // The password file ends a value at the newline.
            if (slot == 2 && v.find('\n') != std::string::npos)
                continue;
            std::string host = slot == 0 ? v : "mqhost";
            std::string user = slot == 1 ? v : "admin";
            std::string password = slot == 2 ? v : "pw";
            fake::reset();
            fake::State &s = fake::state();
            s.props["Smooth_shutdown"].boolean = 1;
            s.props["Broker_Name"].text = "b1";
            s.props["Broker_User"].text = user;
            s.confdir = std::vector<std::string>{confdir.path()};
            s.netaddrs = fake::NetAddrs{{host, 7676}};
            // The same file is rewritten for each combination, so the password read by this stop
            // is the one set above.
            confdir.write("tqovmqconfig", "Password " + password + "\n", 0600);
            ASSERT_EQ(svc_stop(nullptr), 0);
            std::string line;
            for (const fake::Call &c : s.calls)
                if (c.name == "tqds_timerun")
                    line = c.args.at(0);
            ASSERT_FALSE(line.empty());
            Args seen;
            ASSERT_TRUE(sh.run(replace_first(line, "/usr/bin/orvcmd", sh.recorder()), seen))
                << line;
            // The port is joined to the host before the argument ends, so host and port must
            // arrive as one word. An empty user or password must still occupy its place after -u
            // or -p.
            EXPECT_EQ(seen, (Args{"ORV_VARHOME unset", "shutdown", "bkr", "-s", "-b",
                                  host + ":7676", "-u", user, "-p", password, "-f"}))
                << line;
        }
    }
    EXPECT_FALSE(sh.canary());
}

}  // namespace

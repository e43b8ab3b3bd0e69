// SPDX-License-Identifier: GPL-2.0-or-later
// Path trimming, line splitting and the key-value file lookup.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ds_utils.h"
#include "fake.h"
#include "unit_util.h"

namespace {

using Lines = std::vector<std::string>;

// One path with the number of components to cut. A null result means the call refuses and returns
// no string.
struct StripCase {
    const char *path;
    int count;
    const char *result; // null: refused
    Lines logs;
};

TEST(StripPath, CutsTrailingComponents)
{
    // Each step cuts at the last slash. "/v/b1" becomes "/v" and then nothing, which is given back
    // as "/". "/b1" is used up after one step, so the second finds no slash and the call is
    // refused. A closing slash ends an empty component that counts: "/v/broker/instances/b1/" by 2
    // loses that and "b1". Counts of zero or less cut nothing.
    const StripCase cases[] = {
        {"/v/broker/instances/b1", 2, "/v/broker", {}},
        {"/v/b1", 2, "/", {}},
        {"/b1", 2, nullptr, {"D9 strip_path_elements(): can not find /"}},
        {"/v/broker/instances/b1/", 2, "/v/broker/instances", {}},
        {"/v//b1", 2, "/v", {}},
        {"v/broker/instances/b1", 2, nullptr,
         {"D5 strip_path_elements(): v/broker/instances/b1 is not an absolute path"}},
        {"", 1, nullptr, {"D5 strip_path_elements():  is not an absolute path"}},
        {nullptr, 2, nullptr, {"D5 strip_path_elements(): path is NULL"}},
        {"/", 1, "/", {}},
        {"/v/b1", 0, "/v/b1", {}},
        {"/v/b1", -3, "/v/b1", {}},
    };
    for (const StripCase &c : cases) {
        SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + " by " +
                     std::to_string(c.count));
        fake::reset();
        // Kept to show that the caller's path is not changed by the cutting.
        std::string before = c.path ? c.path : "";
        fake::watch_alloc();
        ds_owned_str s(strip_path_elements(c.path, c.count));
        fake::unwatch_alloc();
        if (c.result == nullptr) {
            EXPECT_FALSE(s);
            EXPECT_TRUE(fake::alloc().live.empty());
        } else {
            ASSERT_TRUE(s);
            EXPECT_STREQ(s.get(), c.result);
            // The result is a copy even when nothing was cut, because the caller releases it.
            EXPECT_NE(s.get(), c.path);
        }
        if (c.path != nullptr) {
            EXPECT_EQ(before, c.path);
        }
        EXPECT_EQ(fake::log_lines(), c.logs);
    }
}

TEST(StripPath, FailedCopyIsLoggedAtPriorityThree)
{
    fake::reset();
    // The first allocation fails, so a valid path gives null too; the log line tells this apart
    // from a refused path.
    fake::watch_alloc(1);
    ds_owned_str s(strip_path_elements("/v/b1", 1));
    fake::unwatch_alloc();
    EXPECT_FALSE(s);
    EXPECT_EQ(fake::log_lines(), Lines{"P3 Out of memory."});
}

// For result 1 the key and value are what fits, not the whole text.
struct SplitCase {
    std::string line;
    std::string key;
    std::string value;
    int result;
};

TEST(SplitLine, KeyOneSeparatorAndVerbatimValue)
{
    // The longest key and value that are accepted; one character more gives result 1 and a text
    // cut to this length.
    const std::string k1023(1023, 'k'), v1024(1024, 'v');
    // Blanks and newlines before the key are skipped, and one blank or tab after it is used up.
    // Whatever follows up to the newline belongs to the value, so a second blank, a trailing blank
    // and a carriage return all stay. A line without a key gives two empty strings and result 0.
    const SplitCase cases[] = {
        {"Password secret\n", "Password", "secret", 0},
        {" \t Password\tW1 W2\n", "Password", "W1 W2", 0},
        {"Password  W1\n", "Password", " W1", 0},
        {"Password W1 \n", "Password", "W1 ", 0},
        {"Password W1\r\n", "Password", "W1\r", 0},
        {"Password\n", "Password", "", 0},
        {"Password \n", "Password", "", 0},
        {"Password", "Password", "", 0},
        {"Password W1", "Password", "W1", 0},
        {"Password \n\nW1", "Password", "", 0},
        {"\n\n Password W1", "Password", "W1", 0},
        {" \t\n", "", "", 0},
        {"", "", "", 0},
        {k1023 + " " + v1024, k1023, v1024, 0},
        {k1023 + "k " + v1024, k1023, v1024, 1},
        {k1023 + " " + v1024 + "v", k1023, v1024, 1},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        // The function takes a writable line, so each row works on its own copy.
        std::string line = c.line;
        char key[DS_TOLMAR_KEY_SIZE];
        char value[DS_TOLMAR_VALUE_SIZE];
        // The filling makes a missing terminator or an untouched buffer show up in the comparison.
        memset(key, 'X', sizeof key);
        memset(value, 'X', sizeof value);
        EXPECT_EQ(split_tolmar_line(line.data(), key, value), c.result);
        EXPECT_EQ(std::string(key), c.key);
        EXPECT_EQ(std::string(value), c.value);
    }
}

// The lookup, against real files in a private directory. Files are written
// the way an administrator is told to: mode 0600.
class Lookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        // Taken after dir_ exists, so whatever the directory object holds open is part of the
        // count that TearDown() compares with.
        fds_ = unit::open_fds();
    }
    void TearDown() override { EXPECT_EQ(unit::open_fds(), fds_) << "descriptor left open"; }

    int lookup(const std::string &path, const std::string &key = "Password")
    {
        // The buffer is larger than the size the function expects and its last byte is null, so
        // value() finds an end even when the lookup writes nothing.
        memset(value_, 'X', sizeof value_);
        value_[sizeof value_ - 1] = '\0';
        return ds_get_tolmar_value(path.c_str(), key.c_str(), value_);
    }
    std::string value() const { return value_; }
    std::string write(const std::string &name, const std::string &content,
                      mode_t mode = 0600) const
    {
        return dir_.write(name, content, mode);
    }

    static std::string found(const std::string &path, const std::string &key = "Password")
    {
        return "D9 Found the value of " + key + " in " + path;
    }
    static std::string missing(const std::string &path, const std::string &key = "Password")
    {
        return "P3 Configuration file <" + path + "> does not configure " + key + ".";
    }
    // Two full stops are right here: the message ends in one, and ds_internal_error() adds its
    // own.
    static std::string too_long(const std::string &path, const std::string &key = "Password")
    {
        return "P3 INTERNAL ERROR: String handling error getting value of " + key +
               " from " + path + ". The value may be too long..";
    }
    // The reason is either the system's error text or a rule of the lookup that the file breaks.
    static std::string not_readable(const std::string &path, const std::string &reason)
    {
        return "P3 File " + path + " is not readable: " + reason + ".";
    }

    unit::TempDir dir_;

private:
    int fds_ = 0;
    char value_[DS_TOLMAR_VALUE_SIZE + 16];
};

// Result 0 means found, 3 that no line has the key, and 18 that the matching line is too long.
struct LookupCase {
    const char *name;
    std::string content;
    int result;
    std::string value; // for result 0
};

TEST_F(Lookup, FileTable)
{
    const std::string v1024(1024, 'v');
    // The first piece of a long line is 2050 characters; the rest is read as
    // a line of its own.
    const std::string long_line = "note " + std::string(2045, 'x');
    // The key is compared without regard to case but must match whole, so "Passwords" does not
    // count. The first line that matches settles the lookup, even with an empty or an overlong
    // value; a good line further down is not used. In "# Password W0" the key is "#". long_line is
    // 5 and 2045 characters, exactly one piece, so the text appended to it starts the next piece.
    const LookupCase cases[] = {
        {"blank", "Password W1\n", 0, "W1"},
        {"other case", "pASSWORD W1\n", 0, "W1"},
        {"tab, inner blank", "Password\tW1 W2\n", 0, "W1 W2"},
        {"two blanks", "Password  W1\n", 0, " W1"},
        {"trailing blank", "Password W1 \n", 0, "W1 "},
        {"carriage return", "Password W1\r\n", 0, "W1\r"},
        {"alone", "Password\n", 0, ""},
        {"letter added", "Passwords W1\n", 3, ""},
        {"among other lines", "# Password W0\n\nUser admin\n  Password W1\n", 0, "W1"},
        {"first of two", "Password W1\nPassword W2\n", 0, "W1"},
        {"empty first of two", "Password\nPassword W2\n", 0, ""},
        {"last line without newline", "User admin\nPassword W1", 0, "W1"},
        {"value of 1024", "Password " + v1024 + "\n", 0, v1024},
        {"value of 1025", "Password " + v1024 + "v\n", 18, ""},
        {"too long, then a good line", "Password " + v1024 + "v\nPassword W1\n", 18, ""},
        {"remainder of a long line", long_line + "Password W1\n", 0, "W1"},
        {"long line, no key", long_line + "Passwor W1\n", 3, ""},
        {"empty file", "", 3, ""},
        {"only newlines", "\n\n\n", 3, ""},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        std::string path = write("conf", c.content);
        EXPECT_EQ(lookup(path), c.result);
        Lines expected;
        // The expected line follows from the result, and exactly one line is logged for each row.
        if (c.result == 0) {
            EXPECT_EQ(value(), c.value);
            expected = {found(path)};
        } else if (c.result == 3) {
            expected = {missing(path)};
        } else {
            expected = {too_long(path)};
        }
        EXPECT_EQ(fake::log_lines(), expected);
    }
}

TEST_F(Lookup, KeyBoundary)
{
    const std::string k1023(1023, 'k');
    // The longest key that is accepted, placed on the second line so that a line with another key
    // has to be passed over first.
    std::string path = write("conf", "other x\n" + k1023 + " W1\n");
    EXPECT_EQ(lookup(path, k1023), 0);
    EXPECT_EQ(value(), "W1");

    // A key of 1024 characters is cut to 1023, which matches, and is refused.
    fake::reset();
    // The second line would match properly, but the overlong first one already ends the lookup.
    path = write("conf", k1023 + "K W1\n" + k1023 + " W2\n");
    EXPECT_EQ(lookup(path, k1023), 18);
    // The message is longer than 127 characters, so the formatter grows.
    EXPECT_EQ(fake::log_lines(),
              (Lines{"D9 ds_string_format_v(): growing string", too_long(path, k1023)}));
}

TEST_F(Lookup, ValueIsNeverLogged)
{
    std::string path = write("conf", "Password s3cr3t-value\n");
    ASSERT_EQ(lookup(path), 0);
    // 1112 characters, over the limit of 1024, so the error path is taken. The fake is not reset
    // in between, and the last check therefore covers the lines of both lookups.
    path = write("conf", "Password s3cr3t-value" + std::string(1100, 'z') + "\n");
    ASSERT_EQ(lookup(path), 18);
    EXPECT_FALSE(fake::any_log_contains("s3cr3t"));
}

TEST_F(Lookup, MissingFileIsNotReadable)
{
    // The second path uses a regular file as if it were a directory, which gives ENOTDIR instead
    // of ENOENT.
    const std::string cases[] = {dir_.file("absent"), write("plain", "") + "/conf"};
    const int errors[] = {ENOENT, ENOTDIR};
    for (int i = 0; i < 2; i++) {
        fake::reset();
        EXPECT_EQ(lookup(cases[i]), 6);
        EXPECT_EQ(fake::log_lines(), Lines{not_readable(cases[i], strerror(errors[i]))});
    }
}

TEST_F(Lookup, ReadErrorIsSilent)
{
    // A regular file of the process's own, one link, mode 0600, whose read
    // at offset 0 fails (EIO: nothing is mapped there).
    EXPECT_EQ(lookup("/proc/self/mem"), 1);
    // The open succeeds, so there is no line about an unreadable file, and the read error shows in
    // the result alone.
    EXPECT_TRUE(fake::log_lines().empty());
}

TEST_F(Lookup, FileWithoutReadPermissionIsNotReadable)
{
    std::string path = write("conf", "Password W1\n", 0000);
    // The ordinary user must be able to pass through the directory, so that the refusal comes from
    // the file's own mode.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The super-user reads any file; run the lookup as an ordinary user.
    fflush(nullptr);
    // Giving up the super-user's rights cannot be taken back, so it happens in a child process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid() the process no longer has the right
        // to do it. When the tests already run as an ordinary user nothing is changed, and mode
        // 0000 refuses the owner as well.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        fake::reset();
        int result = lookup(path);
        Lines expected{not_readable(path, strerror(EACCES))};
        // The child reports through its exit status: 0 for the expected outcome, 1 for another, 2
        // when the user could not be changed. _exit() skips the destructors, so the child does not
        // remove the directory the parent still uses.
        _exit(result == 6 && fake::log_lines() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Who may have put the file there, and what stands in its place. Every case
// builds "pw" in a directory of its own, owned by dir_owner; {pw} and {dir}
// in the expected lines stand for the file's and the directory's paths.
struct RuleCase {
    const char *name;
    uid_t dir_owner;
    // Runs after the directory has received its mode and owner, and creates whatever stands at the
    // path pw.
    std::function<void(const unit::TempDir &, const std::string &pw)> arrange;
    int result;
    Lines logs;
};

// In the table the first is the broker's ordinary user, and the second a user who owns neither the
// directory nor the system.
constexpr uid_t user = 65534, other_user = 4242;
const std::string content = "Password W1\n";

// A failed assertion in here returns from put() alone; the calling test goes on and is marked as
// failed. The mode is set separately because the umask limits what a new file gets.
void put(const std::string &path, mode_t mode, uid_t owner)
{
    ASSERT_TRUE(std::ofstream(path) << content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

std::string expand(std::string text, const std::string &dir, const std::string &pw)
{
    // Each token is replaced until none is left, so a replacement must not contain its own token,
    // or the loop would not end.
    for (const auto &[token, with] : {std::pair{"{pw}", pw}, std::pair{"{dir}", dir}})
        for (size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, strlen(token), with);
    return text;
}

TEST_F(Lookup, FileRule)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owners are set with chown";
    unit::TempDir elsewhere;
    const std::string root_only = elsewhere.file("root-only");
    // The target of the symbolic links is a file that would be accepted itself, owned by root with
    // mode 0600, so the refusal is due to the link alone.
    put(root_only, 0600, 0);
    const std::string warning = "P4 File {pw} is open to group or others (mode 0644); "
                                "mode 0600 keeps it to its owner.";
    // A file is accepted when root or the owner of its directory owns it. A mode open to others
    // brings a warning but is still read. Links, further hard links, other file types, foreign
    // owners and sizes above 1 MiB are refused with result 6 and a reason.
    const RuleCase cases[] = {
        {"root's file in the broker user's directory", user,
         [](auto &, auto &pw) { put(pw, 0600, 0); }, 0, {"D9 Found the value of Password in {pw}"}},
        {"the directory owner's file", user, [](auto &, auto &pw) { put(pw, 0600, user); }, 0,
         {"D9 Found the value of Password in {pw}"}},
        {"root's file in root's directory", 0, [](auto &, auto &pw) { put(pw, 0600, 0); }, 0,
         {"D9 Found the value of Password in {pw}"}},
        {"another user's file", user, [](auto &, auto &pw) { put(pw, 0600, other_user); }, 6,
         {"P3 File {pw} is not readable: owned by uid 4242, neither root nor the owner of its "
          "directory (uid 65534)."}},
        {"a user's file in root's directory", 0, [](auto &, auto &pw) { put(pw, 0600, user); },
         6,
         {"P3 File {pw} is not readable: owned by uid 65534, neither root nor the owner of its "
          "directory (uid 0)."}},
        {"readable by all: read, with a warning", user, [](auto &, auto &pw) { put(pw, 0644, 0); },
         0, {warning, "D9 Found the value of Password in {pw}"}},
        {"symbolic link in the user's directory", user,
         [&](auto &, auto &pw) { ASSERT_EQ(symlink(root_only.c_str(), pw.c_str()), 0); }, 6,
         {"P3 File {pw} is not readable: a symbolic link, which is not followed."}},
        {"symbolic link in root's directory", 0,
         [&](auto &, auto &pw) { ASSERT_EQ(symlink(root_only.c_str(), pw.c_str()), 0); }, 6,
         {"P3 File {pw} is not readable: a symbolic link, which is not followed."}},
        {"hard link", user,
         [](auto &d, auto &pw) {
             put(pw, 0600, 0);
             // The second name raises the link count of the same file to 2.
             ASSERT_EQ(link(pw.c_str(), d.file("second").c_str()), 0);
         },
         6, {"P3 File {pw} is not readable: it has 2 hard links, a settings file has one."}},
        {"FIFO, which must not block the open", 0,
         [](auto &, auto &pw) { ASSERT_EQ(mkfifo(pw.c_str(), 0600), 0); }, 6,
         {"P3 File {pw} is not readable: not a regular file but a FIFO."}},
        {"directory", 0, [](auto &, auto &pw) { ASSERT_EQ(mkdir(pw.c_str(), 0700), 0); }, 6,
         {"P3 File {pw} is not readable: not a regular file but a directory."}},
        {"directory named with a trailing slash", 0,
         [](auto &, auto &pw) { ASSERT_EQ(mkdir(pw.c_str(), 0700), 0); }, 6,
         {"P3 File {pw}/ is not readable: not a regular file but a directory."}},
        {"no Password line", user,
         [](auto &, auto &pw) {
             put(pw, 0600, 0);
             // Opening the existing file again replaces its content and keeps the owner and mode
             // that put() gave it.
             ASSERT_TRUE(std::ofstream(pw) << "User admin\n");
         },
         3, {"P3 Configuration file <{pw}> does not configure Password."}},
        {"1 MiB exactly", 0,
         [](auto &, auto &pw) {
             put(pw, 0600, 0);
             // Extends the file with null bytes behind the Password line, so the value is still
             // found and the size is the one thing tested: 1048576 bytes pass.
             ASSERT_EQ(truncate(pw.c_str(), 1024 * 1024), 0);
         },
         0, {"D9 Found the value of Password in {pw}"}},
        {"larger than 1 MiB", 0,
         [](auto &, auto &pw) {
             put(pw, 0600, 0);
             // One byte more, 1048577, and the file is refused although its first line is
             // unchanged.
             ASSERT_EQ(truncate(pw.c_str(), 1024 * 1024 + 1), 0);
         },
         6, {"P3 File {pw} is not readable: larger than 1 MiB."}},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        unit::TempDir d;
        ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
        // The owner of the directory decides which owners of the file are accepted, so it is set
        // anew for each row.
        ASSERT_EQ(chown(d.path().c_str(), c.dir_owner, c.dir_owner), 0);
        std::string pw = d.file("pw");
        c.arrange(d, pw);
        // The row is recognised by the words in its name, so renaming it would drop the slash from
        // the path asked for.
        std::string asked = strstr(c.name, "trailing slash") ? pw + "/" : pw;
        // Comes after the arrangement, so that the lines compared below are those of the lookup.
        fake::reset();
        timespec t0{}, t1{};
        // The monotonic clock is not moved when the system time is changed.
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(lookup(asked), c.result);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        EXPECT_LT(t1.tv_sec - t0.tv_sec, 5) << "the lookup blocked";
        if (c.result == 0) {
            EXPECT_EQ(value(), "W1");
        } else {
            // Nothing the refused file holds reaches the caller's buffer.
            EXPECT_EQ(value().find("W1"), std::string::npos);
        }
        Lines expected;
        for (const std::string &l : c.logs)
            expected.push_back(expand(l, d.path(), pw));
        EXPECT_EQ(fake::log_lines(), expected);
    }
}

TEST_F(Lookup, LeavesNothingAllocated)
{
    // A value of 1500 characters takes the error path, where a message is formatted as well, so
    // both the lookup's and the message's memory must be released.
    std::string path = write("conf", "Password " + std::string(1500, 'v') + "\n");
    fake::watch_alloc();
    EXPECT_EQ(lookup(path), 18);
    fake::unwatch_alloc();
    EXPECT_TRUE(fake::alloc().live.empty());
}

} // namespace

// Path trimming, line splitting and the key-value file lookup.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ds_utils.h"
#include "fake.h"
#include "unit_util.h"

namespace {

using Lines = std::vector<std::string>;

struct StripCase {
    const char *path;
    int count;
    const char *result; // null: refused
    Lines logs;
};

TEST(StripPath, CutsTrailingComponents)
{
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
    fake::watch_alloc(1);
    ds_owned_str s(strip_path_elements("/v/b1", 1));
    fake::unwatch_alloc();
    EXPECT_FALSE(s);
    EXPECT_EQ(fake::log_lines(), Lines{"P3 Out of memory."});
}

struct SplitCase {
    std::string line;
    std::string key;
    std::string value;
    int result;
};

TEST(SplitLine, KeyOneSeparatorAndVerbatimValue)
{
    const std::string k1023(1023, 'k'), v1024(1024, 'v');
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
        std::string line = c.line;
        char key[DS_TOLMAR_KEY_SIZE];
        char value[DS_TOLMAR_VALUE_SIZE];
        memset(key, 'X', sizeof key);
        memset(value, 'X', sizeof value);
        EXPECT_EQ(split_tolmar_line(line.data(), key, value), c.result);
        EXPECT_EQ(std::string(key), c.key);
        EXPECT_EQ(std::string(value), c.value);
    }
}

// The lookup, against real files in a private directory.
class Lookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        fds_ = unit::open_fds();
    }
    void TearDown() override { EXPECT_EQ(unit::open_fds(), fds_) << "descriptor left open"; }

    int lookup(const std::string &path, const std::string &key = "Password")
    {
        memset(value_, 'X', sizeof value_);
        value_[sizeof value_ - 1] = '\0';
        return ds_get_tolmar_value(path.c_str(), key.c_str(), value_);
    }
    std::string value() const { return value_; }

    static std::string found(const std::string &path, const std::string &key = "Password")
    {
        return "D9 Found the value of " + key + " in " + path;
    }
    static std::string missing(const std::string &path, const std::string &key = "Password")
    {
        return "P3 Configuration file <" + path + "> does not configure " + key + ".";
    }
    static std::string too_long(const std::string &path, const std::string &key = "Password")
    {
        return "P3 INTERNAL ERROR: String handling error getting value of " + key +
               " from " + path + ". The value may be too long..";
    }

    unit::TempDir dir_;

private:
    int fds_ = 0;
    char value_[DS_TOLMAR_VALUE_SIZE + 16];
};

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
        std::string path = dir_.write("conf", c.content);
        EXPECT_EQ(lookup(path), c.result);
        Lines expected;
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
    std::string path = dir_.write("conf", "other x\n" + k1023 + " W1\n");
    EXPECT_EQ(lookup(path, k1023), 0);
    EXPECT_EQ(value(), "W1");

    // A key of 1024 characters is cut to 1023, which matches, and is refused.
    fake::reset();
    path = dir_.write("conf", k1023 + "K W1\n" + k1023 + " W2\n");
    EXPECT_EQ(lookup(path, k1023), 18);
    // The message is longer than 127 characters, so the formatter grows.
    EXPECT_EQ(fake::log_lines(),
              (Lines{"D9 ds_string_format_v(): growing string", too_long(path, k1023)}));
}

TEST_F(Lookup, ValueIsNeverLogged)
{
    std::string path = dir_.write("conf", "Password s3cr3t-value\n");
    ASSERT_EQ(lookup(path), 0);
    path = dir_.write("conf", "Password s3cr3t-value" + std::string(1100, 'z') + "\n");
    ASSERT_EQ(lookup(path), 18);
    EXPECT_FALSE(fake::any_log_contains("s3cr3t"));
}

TEST_F(Lookup, MissingFileIsNotReadable)
{
    const std::string cases[] = {dir_.file("absent"), dir_.write("plain", "") + "/conf"};
    const int errors[] = {ENOENT, ENOTDIR};
    for (int i = 0; i < 2; i++) {
        fake::reset();
        EXPECT_EQ(lookup(cases[i]), 6);
        EXPECT_EQ(fake::log_lines(),
                  Lines{"P3 File " + cases[i] + " is not readable: " + strerror(errors[i]) + "."});
    }
}

TEST_F(Lookup, ReadErrorIsSilent)
{
    // A directory opens for reading, but reading it fails (EISDIR).
    EXPECT_EQ(lookup(dir_.path()), 1);
    EXPECT_TRUE(fake::log_lines().empty());
}

TEST_F(Lookup, FileWithoutReadPermissionIsNotReadable)
{
    std::string path = dir_.write("conf", "Password W1\n", 0000);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The super-user reads any file; run the lookup as an ordinary user.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        fake::reset();
        int result = lookup(path);
        Lines expected{"P3 File " + path + " is not readable: " + strerror(EACCES) + "."};
        _exit(result == 6 && fake::log_lines() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What stands in the file's place is opened without blocking and read only
// when it is a regular file of bounded size.
TEST_F(Lookup, RefusesWhatIsNotARegularFile)
{
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir_.file("zero");
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string big = dir_.write("big", "Password W1\n");
    ASSERT_EQ(truncate(big.c_str(), 1024 * 1024 + 1), 0);
    const std::string limit = dir_.write("limit", "Password W1\n");
    ASSERT_EQ(truncate(limit.c_str(), 1024 * 1024), 0);
    struct Case {
        std::string path;
        int result;
        std::string reason;
    } cases[] = {
        {fifo, 6, "not a regular file"},
        {zero, 6, "not a regular file"},
        {big, 6, "larger than 1 MiB"},
        {limit, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        fake::reset();
        timespec t0{}, t1{};
        clock_gettime(CLOCK_REALTIME, &t0);
        EXPECT_EQ(lookup(c.path), c.result);
        clock_gettime(CLOCK_REALTIME, &t1);
        EXPECT_LT(t1.tv_sec - t0.tv_sec, 5) << "the lookup blocked";
        if (c.result == 6)
            EXPECT_EQ(fake::log_lines(),
                      Lines{"P3 File " + c.path + " is not readable: " + c.reason + "."});
        else
            EXPECT_EQ(value(), "W1");
    }
}

// The super-user reads the file with the identity of the owner of the
// directory that holds it: a user who can write the instance directory gets
// nothing out of a file that user could not read.
TEST_F(Lookup, ReadsWithTheDirectoryOwnersIdentity)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user";
    unit::TempDir secret_dir;
    const std::string secret = secret_dir.write("secret", "Password root-only\n", 0600);
    ASSERT_EQ(chmod(secret_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);

    const std::string owned = dir_.write("owned", "Password W1\n", 0600);
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
    const std::string roots = dir_.write("roots", "Password root-only\n", 0600);
    const std::string group = dir_.write("group", "Password root-only\n", 0640);
    const std::string link = dir_.file("link");
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    struct Case {
        const char *name;
        uid_t dir_owner;
        std::string path;
        int result;
    } cases[] = {
        {"user's own file", 65534, owned, 0},
        {"root's file in the user's directory", 65534, roots, 6},
        {"root's group-readable file", 65534, group, 6},
        {"link to a root-only file", 65534, link, 6},
        {"root's directory: root's file", 0, roots, 0},
        {"root's directory: link", 0, link, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(dir_.path().c_str(), c.dir_owner, c.dir_owner), 0);
        fake::reset();
        EXPECT_EQ(lookup(c.path), c.result);
        if (c.result == 0)
            EXPECT_NE(value(), "");
        else
            EXPECT_EQ(fake::log_lines(), Lines{"P3 File " + c.path + " is not readable: " +
                                               strerror(EACCES) + "."});
        // The process is the super-user again, with its groups.
        std::ifstream status("/proc/self/status");
        std::string line, uid_line, gid_line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0)
                uid_line = line;
            if (line.rfind("Gid:", 0) == 0)
                gid_line = line;
        }
        EXPECT_EQ(uid_line, "Uid:\t0\t0\t0\t0");
        EXPECT_EQ(gid_line.substr(gid_line.rfind('\t') + 1), std::to_string(getegid()));
    }
    ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
}

TEST_F(Lookup, LeavesNothingAllocated)
{
    std::string path = dir_.write("conf", "Password " + std::string(1500, 'v') + "\n");
    fake::watch_alloc();
    EXPECT_EQ(lookup(path), 18);
    fake::unwatch_alloc();
    EXPECT_TRUE(fake::alloc().live.empty());
}

} // namespace

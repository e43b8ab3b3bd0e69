// SPDX-License-Identifier: GPL-2.0-or-later
// Extension-property getters against the fake, and the password file.
#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_ops.h"
#include "ds_utils.h"
#include "fake.h"
#include "unit_util.h"

namespace {

using Lines = std::vector<std::string>;

// Scripted answers of the framework for one property.
fake::Prop text(const char *t)
{
    fake::Prop p;
    p.text = t;
    return p;
}
// The property is known but its text pointer is null. The getter must report success with a null
// value, unlike text(""), which gives an owned empty string.
fake::Prop unset()
{
    fake::Prop p;
    p.null_text = true;
    return p;
}
fake::Prop failing(int status)
{
    fake::Prop p;
    p.status = status;
    return p;
}
// The framework reports success yet hands out no record. boolean is set to 1 so that a getter
// which took the value anyway would not return the expected 0.
fake::Prop no_record()
{
    fake::Prop p;
    p.record = false;
    p.boolean = 1;
    return p;
}
fake::Prop truth(int b)
{
    fake::Prop p;
    p.boolean = b;
    return p;
}

struct StringCase {
    const char *name;
    fake::Prop prop;
    bool present; // false: the property is unknown to the framework
    // Number of the watched allocation that is made to fail, counted from 1; 0 lets all succeed.
    int fail_alloc;
    // The framework's own code is passed on, but a failed copy gives 1. A missing record gives 0
    // with a null value, so a caller cannot rely on the status alone.
    int status;
    const char *value; // null: no value
    Lines logs;
};

TEST(StringProperty, ValueStatusAndLogLine)
{
    const StringCase cases[] = {
        {"text", text("b1"), true, 0, 0, "b1",
         {"P6 Extension property <Broker_Name> has a value of <b1>"}},
        {"empty text", text(""), true, 0, 0, "",
         {"P6 Extension property <Broker_Name> has a value of <>"}},
        {"unset", unset(), true, 0, 0, nullptr,
         {"P6 Extension property <Broker_Name> has a value of <NULL>"}},
        {"unknown", fake::Prop(), false, 0, TQDS_EPROPERTY, nullptr,
         {"P3 Failed to retrieve the property Broker_Name: no such property."}},
        {"framework error", failing(TQDS_EREGISTRY), true, 0, TQDS_EREGISTRY, nullptr,
         {"P3 Failed to retrieve the property Broker_Name: fake error."}},
        {"no record", no_record(), true, 0, 0, nullptr,
         {"P3 Failed to retrieve the property Broker_Name: no error."}},
        {"copy fails", text("b1"), true, 1, 1, nullptr, {"P3 Out of memory."}},
    };
    for (const StringCase &c : cases) {
        // Adds the row's name to any failure message, since all rows share one test.
        SCOPED_TRACE(c.name);
        fake::reset();
        if (c.present)
            fake::state().props["Broker_Name"] = c.prop;
        // Starting from a non-null pointer shows that the getter stores null itself when there is
        // no value, rather than leaving the caller's variable alone.
        char garbage = 'g';
        char *value = &garbage;
        // Watching covers just the getter, so the allocation numbers do not shift with what the
        // test does around it.
        fake::watch_alloc(c.fail_alloc);
        int status = get_string_ext_property(nullptr, "Broker_Name", &value);
        fake::unwatch_alloc();
        // Takes over the copy before the checks, so that it is released at the end of the row.
        ds_owned_str owned(value);
        EXPECT_EQ(status, c.status);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
            // An owned copy, not the framework's record.
            EXPECT_EQ(fake::alloc().live.count(value), 1u);
        }
        // The last argument is the property type asked for: 0 here, 2 in the boolean test. The
        // one-element list also rules out a second request.
        EXPECT_EQ(fake::calls_named("tqds_get_ext_property"),
                  Lines{"tqds_get_ext_property(Broker_Name, 0)"});
        EXPECT_EQ(fake::log_lines(), c.logs);
    }
}

struct BoolCase {
    const char *name;
    fake::Prop prop;
    bool present;
    int status;
    // The framework's integer comes back as it is, so 7 stays 7 and is only logged as B_TRUE;
    // failures give 0.
    int value;
    Lines logs;
};

TEST(BooleanProperty, TruthValueStatusAndLogLine)
{
    const BoolCase cases[] = {
        {"true as it comes", truth(7), true, 0, 7,
         {"P6 Extension property <Smooth_shutdown> has a value of <B_TRUE>"}},
        {"true", truth(1), true, 0, 1,
         {"P6 Extension property <Smooth_shutdown> has a value of <B_TRUE>"}},
        {"false", truth(0), true, 0, 0,
         {"P6 Extension property <Smooth_shutdown> has a value of <B_FALSE>"}},
        {"unknown", fake::Prop(), false, TQDS_EPROPERTY, 0,
         {"P3 Failed to retrieve the property Smooth_shutdown: no such property."}},
        {"no record", no_record(), true, 0, 0,
         {"P3 Failed to retrieve the property Smooth_shutdown: no error."}},
    };
    for (const BoolCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        if (c.present)
            fake::state().props["Smooth_shutdown"] = c.prop;
        // No row expects -5, so an output the getter failed to write would be noticed, also where
        // the expected value is 0.
        int value = -5;
        EXPECT_EQ(get_boolean_ext_property(nullptr, "Smooth_shutdown", &value), c.status);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(fake::calls_named("tqds_get_ext_property"),
                  Lines{"tqds_get_ext_property(Smooth_shutdown, 2)"});
        EXPECT_EQ(fake::log_lines(), c.logs);
    }
}

// Each test gets a fresh fixture and with it its own temporary directory. Tests that read more
// than once call fake::reset() in between, because the log lines would otherwise add up.
class Password : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    // Reads the password of dir_ (with suffix appended to the directory).
    ds_owned_str read(const std::string &suffix = "", int fail_alloc = 0)
    {
        fake::watch_alloc(fail_alloc);
        // The temporary path string lives until the end of this statement, so the pointer passed
        // in stays valid during the call.
        ds_owned_str p(get_mq_password((dir_.path() + suffix).c_str()));
        fake::unwatch_alloc();
        // The returned password must be the only allocation left. On failure nothing may remain,
        // which also checks that the composed path is released on each way out.
        size_t expected_live = p ? 1 : 0;
        EXPECT_EQ(fake::alloc().live.size(), expected_live);
        EXPECT_FALSE(fake::any_log_contains(secret)) << "password in the log";
        return p;
    }
    std::string file() const { return dir_.file("tqovmqconfig"); }

    const std::string secret = "Adm1n-s3cret";
    unit::TempDir dir_;
};

// The key matches in any case, as the lower-case line is taken here. Comments and other keys are
// skipped, and the later Password line is ignored.
TEST_F(Password, IsTheValueOfTheFirstPasswordLine)
{
    dir_.write("tqovmqconfig", "# admin\nUser admin\npassword " + secret + "\nPassword other\n", 0600);
    ds_owned_str p = read();
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p.get()), secret);
    EXPECT_EQ(fake::log_lines(), Lines{"D9 Found the value of Password in " + file()});
}

// A key without a value is success with an empty string; null is kept for failures.
TEST_F(Password, KeyAloneGivesEmptyPassword)
{
    dir_.write("tqovmqconfig", "Password\n", 0600);
    ds_owned_str p = read();
    ASSERT_TRUE(p);
    EXPECT_STREQ(p.get(), "");
}

// The file name is joined with its own slash and the path is not tidied, hence the double slash in
// the expected message.
TEST_F(Password, TrailingSlashNamesTheSameFile)
{
    dir_.write("tqovmqconfig", "Password " + secret + "\n", 0600);
    ds_owned_str p = read("/");
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p.get()), secret);
    EXPECT_EQ(fake::log_lines(),
              Lines{"D9 Found the value of Password in " + dir_.path() + "//tqovmqconfig"});
}

// Three stages fail in turn: the file is missing, its only key is Passwd, and the value is too
// long at 12 + 1100 = 1112 characters. read() checks each time that the password stays out of the
// log.
TEST_F(Password, FailuresGiveNullAfterTheLookupsLine)
{
    EXPECT_FALSE(read());
    EXPECT_EQ(fake::log_lines(), Lines{"P3 File " + file() + " is not readable: " +
                                       strerror(ENOENT) + "."});

    fake::reset();
    dir_.write("tqovmqconfig", "Passwd " + secret + "\n", 0600);
    EXPECT_FALSE(read());
    EXPECT_EQ(fake::log_lines(),
              Lines{"P3 Configuration file <" + file() + "> does not configure Password."});

    fake::reset();
    dir_.write("tqovmqconfig", "Password " + secret + std::string(1100, 'x') + "\n", 0600);
    EXPECT_FALSE(read());
    EXPECT_TRUE(fake::any_log_contains("String handling error getting value of Password"));
}

TEST_F(Password, ProcessThatReadItIsNotDumpable)
{
    dir_.write("tqovmqconfig", "Password " + secret + "\n", 0600);
    // In a child, so that the test process itself stays dumpable.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Checked first, so that the flag found cleared afterwards is known to be the work of
        // get_mq_password.
        bool before = prctl(PR_GET_DUMPABLE) == 1;
        ds_owned_str p(get_mq_password(dir_.path().c_str()));
        // The child reports through its exit status alone; _exit keeps it from running the
        // parent's exit handlers or returning into the test runner.
        _exit(before && p && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a child killed by a signal from one whose checks failed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Password, AllocationFailures)
{
    dir_.write("tqovmqconfig", "Password " + secret + "\n", 0600);
    // The path cannot be composed.
    EXPECT_FALSE(read("", 1));
    EXPECT_EQ(fake::log_lines(),
              (Lines{"P3 Out of memory.", "P3 Unable to compose tqovmqconfig path."}));
    // The password cannot be copied: no further message.
    fake::reset();
    // The first allocation is the path, the second the copy of the password. The success line is
    // logged before the copy is made, so it appears although the result is null. A new allocation
    // inside get_mq_password would shift these numbers.
    EXPECT_FALSE(read("", 2));
    // Confirms that the refused allocation was the copy and not some other step.
    EXPECT_EQ(fake::alloc().events.back().first, "strdup");
    EXPECT_EQ(fake::log_lines(), Lines{"D9 Found the value of Password in " + file()});
}

} // namespace

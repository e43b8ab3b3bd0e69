// SPDX-License-Identifier: GPL-2.0-or-later
// The validate and monitor-check programs: exit statuses, summary lines,
// exact standard-error bytes, and the message catalogue under a German
// locale.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "broker_ops.h"
#include "fake.h"
#include "private_mounts.h"
#include "validate_fixture.h"

// Runs the validate and monitor-check mains against the recording fake and compares exit status,
// standard error and log. Both programs go through the same table of invalid configurations:
// validate prints validation's text and a summary, while monitor-check prints nothing and logs the
// status it returns. A second fixture repeats validate runs under a German message locale, with
// the built catalogue mounted where the program looks for it, or deliberately without it. Since
// locale, environment and mount belong to the whole process, that fixture undoes them after each
// test.
int ovmq_validate_main(int argc, char *argv[]);
int ovmq_monitor_check_main(int argc, char *argv[]);

namespace {

using namespace validate_fixture;

struct Ran {
    int status;
    std::string printed;
};

// Runs a program's main with the framework's standard method arguments.
Ran run(int (*program)(int, char **))
{
    // The first argument shows up again in the recorded tqds_initialize call, which
    // ValidateValidConfiguration compares in full.
    std::vector<std::string> args = {"prog", "-R", "mq-rs", "-G", "mq-rg",
                                     "-T", "ORVT.ovmq"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Ran r;
    // In place before the program runs, so that printed holds all it writes to standard error, and
    // an empty string means it wrote nothing.
    fake::StderrCapture err;
    r.status = program(static_cast<int>(args.size()), argv.data());
    r.printed = err.text();
    return r;
}

// Calls a program's main with no arguments and exits with its status.
[[noreturn]] void exit_with(int (*program)(int, char **))
{
    // Made for the child process of a death test, where the exit code and standard error are all
    // that the parent sees. As _exit() flushes no stdio buffers, standard error is flushed by hand
    // first.
    char name[] = "prog";
    char *argv[] = {name, nullptr};
    int status = program(1, argv);
    fflush(stderr);
    _exit(status);
}

class ProgramTest : public validate_fixture::ValidConfigTest {
protected:

    // The handle is closed exactly when it was opened.
    static void expect_closed()
    {
        // Not for the initialisation failures: there no handle is opened, and tqds_initialize is
        // the only call.
        EXPECT_EQ(fake::calls_named("tqds_close").size(), 1u);
        EXPECT_EQ(fake::state().handles_open, 0);
    }
};

TEST_F(ProgramTest, ValidateValidConfiguration)
{
    Ran r = run(ovmq_validate_main);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.printed, "");
    // The closing message is informational (P6) and goes to the log alone; standard error stays
    // empty on success.
    EXPECT_EQ(fake::log_lines().back(), "P6 Completed successfully.");
    EXPECT_TRUE(errors_of(fake::log_lines()).empty());
    EXPECT_EQ(fake::calls_named("tqds_initialize"),
              std::vector<std::string>{
                  "tqds_initialize(prog, -R, mq-rs, -G, mq-rg, -T, ORVT.ovmq)"});
    expect_closed();
}

// Each row serves two tests. The status is expected from both programs, the printed text from
// validate only.
struct InvalidCase {
    const char *name;
    void (*arrange)();
    int status;
    std::string printed;
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const InvalidCase &c, std::ostream *os) { *os << c.name; }

// The summary follows validation's own text, on the same line where that
// text has no newline.
const InvalidCase invalid_cases[] = {
    {"TextWithNewline", [] { fake::state().confdir.reset(); }, 1,
     "Property Confdir_list is not set.\nFailed to validate configuration.\n"},
    {"TextWithoutNewline",
     [] { fake::state().ports = std::vector<int>{}; }, 1,
     "Property Port_list is not set.Failed to validate configuration.\n"},
    {"FrameworkCodePassedThrough",
     [] { fake::state().port_status = TQDS_EINVAL; }, TQDS_EINVAL,
     "Failed to retrieve the resource property Port_list: invalid "
     "argument.Failed to validate configuration.\n"},
};

class ValidateInvalidTest : public ProgramTest,
                            public ::testing::WithParamInterface<InvalidCase> {
};

TEST_P(ValidateInvalidTest, ReportThenSummary)
{
    GetParam().arrange();
    Ran r = run(ovmq_validate_main);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.printed, GetParam().printed);
    // The summary is logged as an error too, as the last line, after validation's own error.
    EXPECT_EQ(fake::log_lines().back(), "P3 Failed to validate configuration.");
    EXPECT_FALSE(fake::logged("Completed successfully."));
    expect_closed();
}

TEST_P(ValidateInvalidTest, MonitorCheckOnlyLogs)
{
    GetParam().arrange();
    Ran r = run(ovmq_monitor_check_main);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.printed, "");
    // One error line, validation's own. The summary that validate adds would make it two.
    EXPECT_EQ(errors_of(fake::log_lines()).size(), 1u);
    // The closing debug line quotes the exit status, so TextWithNewline must end with "returned
    // <1>.".
    EXPECT_EQ(fake::log_lines().back(),
              "D9 monitor_check method was called and returned <" +
                  std::to_string(GetParam().status) + ">.");
    expect_closed();
}

INSTANTIATE_TEST_SUITE_P(Failures, ValidateInvalidTest,
                         ::testing::ValuesIn(invalid_cases),
                         [](const auto &info) { return info.param.name; });

TEST_F(ProgramTest, MonitorCheckValidConfiguration)
{
    Ran r = run(ovmq_monitor_check_main);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(fake::log_lines().back(),
              "D9 monitor_check method was called and returned <0>.");
    expect_closed();
}

TEST_F(ProgramTest, ValidateInitialisationFails)
{
    fake::state().init_result = TQDS_EINVAL;
    Ran r = run(ovmq_validate_main);
    EXPECT_EQ(r.status, 1);
    // The same sentence goes to standard error and to the log; only the printed copy ends in a
    // newline.
    EXPECT_EQ(r.printed,
              "Failed to retrieve the resource handle: invalid argument\n");
    EXPECT_EQ(fake::log_lines(),
              std::vector<std::string>{
                  "P3 Failed to retrieve the resource handle: invalid argument"});
    EXPECT_EQ(fake::call_names(), std::vector<std::string>{"tqds_initialize"});
}

TEST_F(ProgramTest, MonitorCheckInitialisationFails)
{
    fake::state().init_result = TQDS_EINVAL;
    Ran r = run(ovmq_monitor_check_main);
    EXPECT_EQ(r.status, 1);
    // Unlike validate, this program reports a failed initialisation by its exit status alone, with
    // neither a printed nor a logged line.
    EXPECT_EQ(r.printed, "");
    EXPECT_TRUE(fake::log_lines().empty());
    EXPECT_EQ(fake::call_names(), std::vector<std::string>{"tqds_initialize"});
}

// The validate program under a German locale. glibc honours LANGUAGE
// whenever the message locale is not "C", so C.UTF-8 serves without a
// generated de_DE locale.
class GermanTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // The base SetUp() may have skipped or failed and merely returned, so the environment is
        // left alone in that case.
        if (IsSkipped() || HasFatalFailure())
            return;
        // LC_ALL moves the message locale away from "C", and LANGUAGE then picks the translation.
        // Both must be set before the program under test runs.
        ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0);
        ASSERT_EQ(setenv("LANGUAGE", "de", 1), 0);
    }

    // GoogleTest calls this even when SetUp() skipped or failed, so each step must be harmless if
    // nothing was set. Without it, later tests in this process could see German texts.
    void TearDown() override
    {
        (void)unsetenv("LANGUAGE");
        (void)unsetenv("LC_ALL");
        (void)setlocale(LC_ALL, "C");
        if (mounted_)
            (void)umount(OVMQ_LOCALE_DIR);
    }

    // Mounts the catalogue built in po/ where the program looks for it.
    void mount_catalogue()
    {
        // The assertions here return from this function only, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(private_mounts::writable(OVMQ_LOCALE_DIR));
        std::filesystem::create_directories(OVMQ_LOCALE_DIR);
        ASSERT_EQ(mount(OVMQ_TEST_LOCALE_DIR, OVMQ_LOCALE_DIR, nullptr, MS_BIND,
                        nullptr),
                  0)
            << strerror(errno);
        // Set only once the mount has succeeded, so that TearDown() unmounts nothing it did not
        // mount.
        mounted_ = true;
    }

    bool mounted_ = false;
};

TEST_F(GermanTest, TranslatedTexts)
{
    ASSERT_NO_FATAL_FAILURE(mount_catalogue());
    fake::state().volw_status = 7;
    // Mode 0400 keeps the owner's read permission but drops execute. Together with the unknown
    // storage status this gives two messages in one run, and the first has no newline, so the
    // second continues its line.
    ASSERT_EQ(chmod(brokerd.c_str(), 0400), 0);
    Ran r = run(ovmq_validate_main);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.printed,
              "Unbekannter Statuscode 7."
              "Keine Ausführungsberechtigung für den Eigentümer von "
              "/usr/bin/orvbrokerd.\n"
              "Die Konfiguration konnte nicht validiert werden.\n");
    // The log stays untranslated.
    EXPECT_EQ(errors_of(fake::log_lines()),
              (std::vector<std::string>{
                  "Unknown status code 7.",
                  "No permission for owner to execute /usr/bin/orvbrokerd.",
                  "Failed to validate configuration."}));
}

TEST_F(GermanTest, FrameworkTextsStayUntranslatedInsideValidation)
{
    ASSERT_NO_FATAL_FAILURE(mount_catalogue());
    // Only the sentence around the framework's error text is translated; "no such resource" stays
    // English, and the exit status is the framework's code.
    fake::state().hosts_status = TQDS_ENORESOURCE;
    Ran r = run(ovmq_validate_main);
    EXPECT_EQ(r.status, TQDS_ENORESOURCE);
    EXPECT_EQ(r.printed,
              "Fehler beim Zugriff auf die konfigurierten Netzwerkressourcen: "
              "no such resource."
              "Die Konfiguration konnte nicht validiert werden.\n");
}

TEST_F(GermanTest, InitialisationFailure)
{
    ASSERT_NO_FATAL_FAILURE(mount_catalogue());
    fake::state().init_result = TQDS_EINVAL;
    Ran r = run(ovmq_validate_main);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.printed, "Das Ressourcen-Handle konnte nicht ermittelt werden: "
                         "invalid argument\n");
}

// No catalogue at all. glibc keeps a loaded catalogue for the process's life,
// so this runs in a freshly executed copy of the test program.
TEST_F(GermanTest, WithoutCatalogueTextsAsQuoted)
{
    // In this style the child executes the test binary afresh and runs this test from SetUp() up
    // to the EXPECT_EXIT statement, so it has its own arranged fake and environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake::state().confdir.reset();
    // The explicit string matcher demands that standard error equal the text as a whole. A bare
    // string would be taken as a regular expression that may match anywhere in it.
    EXPECT_EXIT(exit_with(ovmq_validate_main), ::testing::ExitedWithCode(1),
                ::testing::Matcher<const std::string &>(
                    std::string("Property Confdir_list is not set.\n"
                                "Failed to validate configuration.\n")));
}

// A catalogue without the language asked for.
TEST_F(GermanTest, UntranslatedLanguageTextsAsQuoted)
{
    ASSERT_NO_FATAL_FAILURE(mount_catalogue());
    // Replaces the "de" from SetUp(). The German catalogue is mounted but must not be used, so the
    // texts come out in English.
    ASSERT_EQ(setenv("LANGUAGE", "fr", 1), 0);
    fake::state().confdir.reset();
    Ran r = run(ovmq_validate_main);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.printed,
              "Property Confdir_list is not set.\nFailed to validate "
              "configuration.\n");
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// File checks: reachability, required mode bits, log lines and the
// standard-error copies.
#include <errno.h>
#include <libintl.h>
#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ds_utils.h"
#include "fake.h"
#include "unit_util.h"

// The status queries of the code under test, recorded in order; a query can
// be made to fail with a given error number.
namespace {
// Each entry is the call's name, a blank and the path, so one comparison of the whole list shows
// which queries were made, on what and in which order.
std::vector<std::string> queries;
// Zero passes stat() through to the real one. Any other value makes each stat() fail with that
// error until the fixture clears it.
int fail_stat_errno = 0;
} // namespace

extern "C" {
// The linker's wrap option sends calls of stat() to __wrap_stat and keeps the library's function
// reachable as __real_stat. C linkage is needed, as a mangled C++ name would match neither.
int __real_stat(const char *path, struct stat *st);
int __real_statvfs(const char *path, struct statvfs *fs);

int __wrap_stat(const char *path, struct stat *st)
{
    // Recorded before the failure is decided, so a query that is made to fail still appears in the
    // list.
    queries.push_back(std::string("stat ") + path);
    if (fail_stat_errno != 0) {
        errno = fail_stat_errno;
        return -1;
    }
    return __real_stat(path, st);
}

// No failure can be injected here; tests that need statvfs() to fail name a path that does not
// exist.
int __wrap_statvfs(const char *path, struct statvfs *fs)
{
    queries.push_back(std::string("statvfs ") + path);
    return __real_statvfs(path, fs);
}
}

namespace {

using Lines = std::vector<std::string>;

// The fake's records and the two globals above belong to the process, so SetUp() clears them for
// each test. Table tests also call SetUp() by hand between rows, which leaves dir_ and the files
// in it untouched.
class FileCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        queries.clear();
        fail_stat_errno = 0;
    }
    // The fixture object, and dir_ with it, is destroyed after TearDown(), so stat() works again
    // by then.
    void TearDown() override { fail_stat_errno = 0; }

    // Runs the check through a path format, capturing standard error.
    int check(int print, int mode, const std::string &path)
    {
        fake::StderrCapture capture;
        fake::watch_alloc();
        // The path must lie below dir_. Its directory part and the slash are dropped and passed
        // separately, so that the checked function has to compose the path itself: for
        // "/tmp/a/target" in "/tmp/a" the arguments are "/tmp/a" and "target".
        int result = ds_validate_file(print, mode, "%s/%s", dir_.path().c_str(),
                                      path.substr(dir_.path().size() + 1).c_str());
        fake::unwatch_alloc();
        err_ = capture.text();
        // The composed path is an allocation of the call, and it has to be released whatever the
        // result is, so every check made through this helper tests it.
        EXPECT_TRUE(fake::alloc().live.empty()) << "path not released";
        return result;
    }

    // The octal text is passed in and not computed from the mode, so the tables spell out the
    // padding to three digits: 0 shows as 000 and 010 as 010.
    static std::string validating(const std::string &path, const char *octal)
    {
        return "D9 Validating file " + path + " with mode " + octal;
    }

    unit::TempDir dir_;
    // Standard error of the latest check() alone; the next call overwrites it.
    std::string err_;
};

// One required mode tried on one file or directory. The reports are expected in the order listed,
// and an empty list goes with result 0.
struct ModeCase {
    const char *name;
    bool directory;
    mode_t file_mode;
    // May hold file type bits as well as permission bits, for example 040500 for a directory its
    // owner can read and enter.
    int required;
    const char *octal; // required mode as the debug line shows it
    int result;
    std::vector<const char *> reports; // printf templates of the path
};

// Every row runs with printing on and off. The result, the log and the queries must be the same
// both times; standard error alone differs.
TEST_F(FileCheck, RequiredBitsAreComparedAndReportedInTableOrder)
{
    // What counts is the required bits that are missing. 0500 on 0600 lacks 0100, so one line
    // about execute follows. 0444 on 0440 lacks 0004, which has no line of its own, so the general
    // line names the whole mode 444. When a specific line was given, the general one is left out:
    // 01200 on 0400 reports the write bit and says nothing of the sticky bit.
    const ModeCase cases[] = {
        {"0500 on 0755", false, 0755, 0500, "500", 0, {}},
        {"0500 on 0000", false, 0000, 0500, "500", 6,
         {"No permission for owner to read %s.", "No permission for owner to execute %s."}},
        {"0500 on 0600", false, 0600, 0500, "500", 6,
         {"No permission for owner to execute %s."}},
        {"0444 on 0440", false, 0440, 0444, "444", 6,
         {"Mode for file %s needs to be 444"}},
        {"010 on 0700", false, 0700, 010, "010", 6,
         {"No permission for group to execute %s."}},
        {"0400 on 0000, whoever runs it", false, 0000, 0400, "400", 6,
         {"No permission for owner to read %s."}},
        {"0770 on 0007", false, 0007, 0770, "770", 6,
         {"No permission for owner to read %s.", "No permission for owner to write %s.",
          "No permission for owner to execute %s.", "No permission for group to read %s.",
          "No permission for group to write %s.", "No permission for group to execute %s."}},
        {"0740 on 0700", false, 0700, 0740, "740", 6,
         {"No permission for group to read %s."}},
        {"0020 on 0700", false, 0700, 0020, "020", 6,
         {"No permission for group to write %s."}},
        {"0200 and sticky on 0400", false, 0400, 01200, "1200", 6,
         {"No permission for owner to write %s."}},
        {"set-user-ID on 0755", false, 0755, 04000, "4000", 6,
         {"Mode for file %s needs to be 4000"}},
        {"directory bit on a file", false, 0644, 040000, "40000", 6,
         {"%s is not a directory."}},
        {"directory bit and 0500 on a 0000 file", false, 0000, 040500, "40500", 6,
         {"No permission for owner to read %s.", "No permission for owner to execute %s.",
          "%s is not a directory."}},
        {"file bit on a directory", true, 0755, 0100000, "100000", 6,
         {"%s is not an ordinary file."}},
        {"file bit and 0400 on a file", false, 0644, 0100400, "100400", 0, {}},
        {"directory bit and 0500 on a directory", true, 0700, 040500, "40500", 0, {}},
        // The type bits are single bits: a symbolic link's type field
        // (0120000) holds the regular-file bit, a socket's (0140000) both.
        {"type field of a symbolic link on a file", false, 0644, 0120000, "120000", 6,
         {"Mode for file %s needs to be 120000"}},
    };
    for (int print : {1, 0}) {
        for (const ModeCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (print ? ", printed" : ", not printed"));
            // Clears the log and the queries of the previous row, which would otherwise add to
            // this one's.
            SetUp();
            // The rows share one directory and one name, so the previous target is removed first;
            // mkdir() would fail on anything left there.
            std::string path = dir_.file("target");
            (void)std::system(("rm -rf '" + path + "'").c_str());
            if (c.directory) {
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                // The umask can take bits away from the mode given to mkdir(), so the exact mode
                // is set afterwards.
                ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
            } else {
                dir_.write("target", "x", c.file_mode);
            }
            EXPECT_EQ(check(print, c.required, path), c.result);
            Lines logs{validating(path, c.octal)};
            std::string err;
            for (const char *report : c.reports) {
                char text[512];
                // One text serves both expectations: with the P3 prefix in the log, and with a
                // newline on standard error.
                snprintf(text, sizeof text, report, path.c_str());
                logs.push_back(std::string("P3 ") + text);
                err += std::string(text) + "\n";
            }
            EXPECT_EQ(fake::log_lines(), logs);
            EXPECT_EQ(err_, print ? err : "");
            // Reachability is asked first and the status read once after it, even where several
            // bits are reported.
            EXPECT_EQ(queries, (Lines{"statvfs " + path, "stat " + path}));
        }
    }
}

TEST_F(FileCheck, ModeZeroAsksOnlyForReachability)
{
    // No permission on the file itself is needed to reach it, so mode 0000 passes.
    std::string path = dir_.write("target", "x", 0000);
    EXPECT_EQ(check(1, 0, path), 0);
    EXPECT_EQ(fake::log_lines(), Lines{validating(path, "000")});
    EXPECT_EQ(err_, "");
    EXPECT_EQ(queries, Lines{"statvfs " + path}) << "the file's status was read";
}

TEST_F(FileCheck, UnreachablePath)
{
    const std::string why = strerror(ENOENT);
    // With or without required bits the outcome is the same, because the failed statvfs() ends the
    // check before any stat().
    for (int mode : {0, 0400}) {
        for (int print : {1, 0}) {
            SetUp();
            std::string path = dir_.file("absent");
            EXPECT_EQ(check(print, mode, path), 6);
            std::string text = "Cannot access file: " + path + " (" + why + ")";
            EXPECT_EQ(fake::log_lines(),
                      (Lines{validating(path, mode ? "400" : "000"), "P3 " + text}));
            EXPECT_EQ(err_, print ? text + "\n" : "");
            EXPECT_EQ(queries, Lines{"statvfs " + path});
        }
    }
}

TEST_F(FileCheck, FailedStatusReadAfterReachablePath)
{
    std::string path = dir_.write("target", "x", 0644);
    // Set after the file has been written, so that the preparation still runs with a working
    // stat(). The path is reachable, and the reason in the message must then come from the second
    // query.
    fail_stat_errno = EACCES;
    EXPECT_EQ(check(1, 0400, path), 6);
    std::string text = "Cannot access file: " + path + " (" + strerror(EACCES) + ")";
    EXPECT_EQ(fake::log_lines(), (Lines{validating(path, "400"), "P3 " + text}));
    EXPECT_EQ(err_, text + "\n");
    EXPECT_EQ(queries, (Lines{"statvfs " + path, "stat " + path}));
}

TEST_F(FileCheck, CompositionFailure)
{
    for (int print : {1, 0}) {
        SetUp();
        int result;
        {
            fake::StderrCapture capture;
            // The first allocation fails, so there is no path to name: neither the validating line
            // nor a query may appear, and the result is 1 instead of 6. check() cannot be used
            // here, as it watches without a failure.
            fake::watch_alloc(1);
            result = ds_validate_file(print, 0400, "%s/x", dir_.path().c_str());
            fake::unwatch_alloc();
            err_ = capture.text();
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(fake::log_lines(), Lines{"P3 Out of memory."});
        EXPECT_EQ(err_, print ? "Out of memory.\n" : "");
        EXPECT_TRUE(queries.empty());
    }
}

// Writes a message catalogue (.mo) holding the given translations.
void write_catalogue(const std::string &file,
                     std::vector<std::pair<std::string, std::string>> entries)
{
    std::sort(entries.begin(), entries.end()); // looked up by binary search
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // The header is seven words of four bytes, hence 28. Each table takes eight bytes per entry,
    // so with five entries the translations table starts at 68 and the strings at 108.
    const uint32_t originals = 28, translations = originals + 8 * n;
    uint32_t offset = translations + 8 * n;
    // The two closing zeros describe an empty hash table, which leaves the lookup to rely on the
    // sorted order.
    std::vector<uint32_t> header{0x950412de, 0, n, originals, translations, 0, 0};
    std::vector<uint32_t> tables;
    std::string strings;
    // The first pass lays out the originals and the second the translations, so both tables and
    // all strings come out in the order the offsets promise.
    for (int pass = 0; pass < 2; pass++) {
        for (const auto &entry : entries) {
            const std::string &s = pass == 0 ? entry.first : entry.second;
            // The length leaves out the closing null byte, while the offset moves past it: an
            // empty string at 108 puts the next one at 109.
            tables.push_back(static_cast<uint32_t>(s.size()));
            tables.push_back(offset);
            strings += s + '\0';
            offset += static_cast<uint32_t>(s.size()) + 1;
        }
    }
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(header.data()), 4 * header.size());
    out.write(reinterpret_cast<const char *>(tables.data()), 4 * tables.size());
    out.write(strings.data(), static_cast<std::streamsize>(strings.size()));
}

TEST_F(FileCheck, StandardErrorCopiesComeFromTheCatalogue)
{
    const std::string locale_dir = dir_.file("locale");
    ASSERT_EQ(std::system(("mkdir -p '" + locale_dir + "/C.UTF-8/LC_MESSAGES'").c_str()), 0);
    // The keys must equal the code's message texts byte for byte, newline and conversions
    // included, or the text stays untranslated. The entry with the empty key carries the
    // catalogue's character set.
    write_catalogue(locale_dir + "/C.UTF-8/LC_MESSAGES/ovmq_unit.mo",
                    {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                     {"No permission for owner to read %s.\n", "T-owner-read %s\n"},
                     {"Mode for file %s needs to be %03o\n", "T-mode %s %03o\n"},
                     {"Cannot access file: %s (%s)\n", "T-access %s %s\n"},
                     {"Out of memory.\n", "T-memory\n"}});
    // gettext does not translate in the plain C locale, so another one has to be active.
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    const char *saved_domain = textdomain(nullptr);
    // Copied, because the next textdomain() call may invalidate the returned pointer.
    std::string saved(saved_domain ? saved_domain : "messages");
    bindtextdomain("ovmq_unit", locale_dir.c_str());
    textdomain("ovmq_unit");

    std::string file = dir_.write("target", "x", 0000);
    std::string absent = dir_.file("absent");
    EXPECT_EQ(check(1, 0400, file), 6);
    std::string err = err_;
    EXPECT_EQ(check(1, 0444, dir_.write("target", "x", 0440)), 6);
    err += err_;
    EXPECT_EQ(check(1, 0, absent), 6);
    err += err_;
    {
        fake::StderrCapture capture;
        fake::watch_alloc(1);
        EXPECT_EQ(ds_validate_file(1, 0, "%s", "x"), 1);
        fake::unwatch_alloc();
        err += capture.text();
    }
    // Domain and locale are settings of the whole process, so they are put back before the
    // comparisons.
    textdomain(saved.c_str());
    setlocale(LC_ALL, "C");

    EXPECT_EQ(err, "T-owner-read " + file + "\nT-mode " + file + " 444\nT-access " + absent +
                       " " + strerror(ENOENT) + "\nT-memory\n");
    // The log keeps the untranslated text.
    EXPECT_TRUE(fake::logged("No permission for owner to read " + file + "."));
}

} // namespace

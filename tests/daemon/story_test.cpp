// SPDX-License-Identifier: GPL-2.0-or-later
// The history keeper (retention, summaries of healthy probes, the file
// rewritten whole), the alerts directory's entries and the explain text's
// next step, from tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>

#include "alerts.h"
#include "daemon.h"
#include "explain.h"
#include "history.h"
#include "registry.h"

namespace {

using tqc::daemon::History;
using tqc::daemon::HistoryLimits;

// Gives each test a fresh directory and the path of a history file in it. The file does not exist
// at first: a test writes it or lets a History create it. read_file() checks content through the
// parser, while file_lines() counts lines without parsing them.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/story-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        file_ = dir_ + "/history";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A line that does not parse is reported but still appended, so the size checks in the tests
    // count it too.
    std::vector<tqc::HistoryEvent> read_file() {
        std::vector<tqc::HistoryEvent> out;
        std::ifstream in(file_);
        for (std::string l; std::getline(in, l);) {
            tqc::HistoryEvent e;
            EXPECT_TRUE(tqc::parse_history_line(l, e)) << l;
            out.push_back(e);
        }
        return out;
    }
    // Needs no parsable content and can be called while a History still has the file open. A last
    // line without its newline counts as one.
    size_t file_lines() {
        std::ifstream in(file_);
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            ++n;
        return n;
    }
    std::string dir_, file_;
};

TEST_F(HistoryTest, HealthyProbesBecomeOneSummaryBeforeTheNextEvent) {
    int64_t t = tqc::now_ms();
    {
        // The inner scope matters: the destructor writes the summary still pending for mq2, so the
        // file is complete only after the closing brace.
        History h(file_, {});
        // Durations cycle through 10, 11 and 12 ms, which gives the max_ms of 12 checked below;
        // the 500 probes must come out as one line.
        for (int i = 0; i < 500; ++i)
            h.probe("mq1", 0, 10 + i % 3, t + i * 1000);
        h.probe("mq2", 0, 5, t);
        // A sum of 60 is not healthy, so this probe first pushes out the pending mq1 summary and
        // then gets a line of its own.
        h.probe("mq1", 60, 2000, t + 500000);
        h.add("mq1", "state", "online -> recovering", {}, t + 500001);
        EXPECT_EQ(file_lines(), 3u);  // summary, failed probe, state; mq2 still pending
    }
    std::vector<tqc::HistoryEvent> ev = read_file();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].resource, "mq1");
    EXPECT_EQ(ev[0].data["healthy"], 500);
    EXPECT_EQ(ev[0].data["max_ms"], 12);
    EXPECT_EQ(ev[1].data["sum"], 60);
    EXPECT_EQ(ev[2].kind, "state");
    EXPECT_EQ(ev[3].resource, "mq2");  // written when the keeper ends
    EXPECT_EQ(ev[3].data["healthy"], 1);
    // mq2 was probed at t, but its summary is written after the state event of t + 500001. Time
    // order therefore holds only if the summary does not carry the time of its probe.
    for (size_t i = 1; i < ev.size(); ++i) {
        EXPECT_GT(ev[i].id, ev[i - 1].id);
        EXPECT_GE(ev[i].at, ev[i - 1].at) << "file in time order";
    }
}

TEST_F(HistoryTest, RetentionByCountRewritesTheFileAndIdsGoOnAcrossRestarts) {
    int64_t t = tqc::now_ms();
    {
        // The limits are a count and an age in ms. The 1000 events lie within one second of each
        // other, far inside the hour, so only the count of 100 can drop any.
        History h(file_, {100, 3600 * 1000});
        for (int i = 0; i < 1000; ++i)
            h.add("mq" + std::to_string(i % 7), "method", "start: exit 0", {}, t + i);
        EXPECT_EQ(h.events().size(), 100u);
        // The file may run over the limit before it is rewritten: 100 kept events plus half as
        // many gives 150 lines. In memory the limit is exact.
        EXPECT_LE(file_lines(), 150u);  // never more than half as much again
        EXPECT_EQ(h.events().back().id, 1000);
    }
    History again(file_, {50, 3600 * 1000});
    EXPECT_EQ(again.events().size(), 50u);
    EXPECT_EQ(file_lines(), 50u);  // trimmed to the new limit at once
    // Ids start at 1 and are kept on reload: of 1 to 1000 the newest 50 are 951 to 1000, and the
    // next event gets 1001.
    EXPECT_EQ(again.events().front().id, 951);
    again.add("mq1", "operator", "online by root (uid 0)");
    EXPECT_EQ(again.events().back().id, 1001);
}

TEST_F(HistoryTest, RetentionByAgeAndUnreadableLinesDropped) {
    int64_t now = tqc::now_ms();
    {
        // The scope closes the stream, so all three lines are on disk before the keeper reads
        // them.
        std::ofstream out(file_);
        out << R"({"id":1,"at":)" << now - 10 * 24 * 3600 * 1000LL << R"(,"resource":"mq1","kind":"state","text":"old"})"
            << "\n"
            << "not json\n"
            << R"({"id":2,"at":)" << now << R"(,"resource":"mq1","kind":"state","text":"new"})"
            << "\n";
    }
    // The age limit is one day: the event ten days old goes by age and the line that is not JSON
    // goes because it cannot be parsed. The count limit of 1000 plays no part. Opening alone must
    // also shrink the file, as no event is added here.
    History h(file_, {1000, 24 * 3600 * 1000});
    ASSERT_EQ(h.events().size(), 1u);
    EXPECT_EQ(h.events().front().text, "new");
    EXPECT_EQ(file_lines(), 1u);
}

// A write cut short (here by the file size limit, as a full disk would)
// leaves part of a line; the next event must not be glued to it.
TEST_F(HistoryTest, AWriteCutShortIsNotGluedToTheNextLine) {
    History h(file_, {});
    // Written under the normal limit, so the file has a known size from which the small limit is
    // worked out.
    h.add("mq1", "state", "offline -> starting");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, since a process without privileges may raise that again up
    // to the hard limit. Twenty bytes are fewer than the next line needs, so its write stops
    // partway.
    small.rlim_cur = std::filesystem::file_size(file_) + 20;
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit fails with an error that the keeper can handle.
    sighandler_t was = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    h.add("mq1", "state", "starting -> online: a text longer than what the disk takes");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, was);
    EXPECT_FALSE(h.problem().empty());
    // With room again, this one call has to bring out the event that was cut short as well as its
    // own, in order, and clear the problem text.
    h.add("mq1", "state", "online -> stopping");
    EXPECT_EQ(h.problem(), "");
    std::vector<tqc::HistoryEvent> ev = read_file();  // every line parses
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].text, "starting -> online: a text longer than what the disk takes");
    EXPECT_EQ(ev[2].id, 3);
}

// Events that find no room in the file are kept in memory, within the
// limits, and written by retry() once there is room; those the limits
// dropped before they reached the file are counted in the log line.
TEST_F(HistoryTest, EventsOfAFullDiskAreWrittenLaterAndTheDroppedCounted) {
    // A count of 5 is small enough that events are dropped from memory while the file takes none.
    History h(file_, {5, 3600 * 1000});
    h.add("mq1", "state", "offline -> starting");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit none = old;
    // With a soft limit of 0 no regular file can take a byte, so unlike the test above not even
    // part of a line gets out.
    none.rlim_cur = 0;
    sighandler_t was = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    // Eight events, 2 to 9, meet the limit of 5: memory ends up with 5 to 9.
    for (int i = 2; i <= 9; ++i)
        h.add("mq1", "state", "event " + std::to_string(i));
    // The result is kept and checked only after the limit is restored, because the limit covers
    // the whole process: a failure message going to a redirected output file would be cut off too.
    const bool written_while_full = h.retry();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, was);
    EXPECT_FALSE(written_while_full);
    EXPECT_FALSE(h.problem().empty());
    // The capture goes through a temporary file, so it too has to wait until files can grow again.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(h.retry());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.problem(), "");
    std::vector<tqc::HistoryEvent> ev = read_file();
    // Event 1 had reached the file but is past the limit of 5 by now, so it must be gone from the
    // file as well. Of the four dropped events only 2, 3 and 4 count as unwritten.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev.front().text, "event 5");
    EXPECT_EQ(ev.back().text, "event 9");
    // Events 2 to 4 never reached the file; event 1 did.
    EXPECT_NE(err.find("3 events of the time it could not be were dropped"), std::string::npos) << err;
}

// A raw newline in the text or in a data value would split the event, and read_file() would return
// more than one entry. One entry with the identical text shows that control characters are escaped
// on writing and restored on parsing.
TEST_F(HistoryTest, TextsCannotForgeLines) {
    {
        History h(file_, {});
        h.add("mq1", "state", "a\nfake line\r\x01", {{"reason", "x\ny"}});
    }
    std::vector<tqc::HistoryEvent> ev = read_file();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "a\nfake line\r\x01");
}

// ---- alerts: which entries run ----

// Every kind of entry an alerts directory may hold: only the trusted
// executable runs; each other one is logged, the refused ones on every
// event and the rest once.
TEST(AlertsDirectory, RunsOnlyTrustedProgramsAndSaysWhyOfTheRest) {
    char tmpl[] = "/tmp/story-alerts.XXXXXX";
    std::string top = mkdtemp(tmpl), dir = top + "/alerts", open_dir = top + "/open";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);  // mkdir's mode is cut by the umask
    // chmod sets the exact mode whatever the umask is. A failed ASSERT returns from this lambda
    // only, not from the test.
    auto file = [](const std::string &path, mode_t mode) {
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    file(dir + "/10-ok", 0700);
    file(dir + "/20-plain", 0600);
    ASSERT_EQ(mkdir((dir + "/30-dir").c_str(), 0700), 0);
    // The target's own mode is fine; its directory, open to everyone, is the reason for the
    // refusal. The next link is the reverse case: a private directory holding a writable file.
    file(open_dir + "/target", 0700);
    ASSERT_EQ(symlink((open_dir + "/target").c_str(), (dir + "/40-link-open-dir").c_str()), 0);
    file(top + "/writable", 0777);
    ASSERT_EQ(symlink((top + "/writable").c_str(), (dir + "/45-link-writable").c_str()), 0);
    ASSERT_EQ(symlink((top + "/none").c_str(), (dir + "/50-dangling").c_str()), 0);
    // Names that start with a dot or end in a tilde are passed over without any log line, unlike
    // the entries above.
    file(dir + "/.hidden", 0700);
    file(dir + "/60-backup~", 0700);

    std::vector<std::string> logged;
    tqc::daemon::Loop loop;
    tqc::daemon::Alerts alerts(loop, top, dir, 1000,
                               [&](int, const std::string &, const std::string &text) { logged.push_back(text); });
    EXPECT_EQ(alerts.programs(), std::vector<std::string>{dir + "/10-ok"});
    struct Said {
        const char *entry, *what;
    };
    const Said said[] = {
        {"/20-plain skipped: ", "not executable (mode 0600)"},
        {"/30-dir skipped: ", "a directory"},
        {"/40-link-open-dir refused: ", "is writable by others than its owner"},
        {"/45-link-writable refused: ", "is writable by others than its owner"},
        {"/50-dangling skipped: ", "a symbolic link to nothing"},
    };
    // Matches the entry at the very start of the line and the reason anywhere after it, so the
    // text in between is not fixed.
    auto count = [&](const Said &s) {
        return std::count_if(logged.begin(), logged.end(), [&](const std::string &l) {
            return l.find("alert " + dir + s.entry) == 0 && l.find(s.what) != std::string::npos;
        });
    };
    for (const Said &s : said)
        EXPECT_EQ(count(s), 1) << s.entry;
    // Each of the five expected lines was found once; a total of five then rules out a line for
    // 10-ok, the hidden file or the backup.
    EXPECT_EQ(logged.size(), std::size(said));
    for (const std::string &l : logged)
        EXPECT_EQ(l.find("hidden"), std::string::npos) << l;

    // The next event: the refusals again, nothing else; a changed entry
    // is said again.
    ASSERT_EQ(chmod((dir + "/20-plain").c_str(), 0700), 0);
    // The two files swap roles: 20-plain becomes runnable and 10-ok gets a reason it did not have
    // before.
    ASSERT_EQ(chmod((dir + "/10-ok").c_str(), 0600), 0);
    logged.clear();
    EXPECT_EQ(alerts.programs(), std::vector<std::string>{dir + "/20-plain"});
    // Two repeated refusals and the new reason for 10-ok make three. 30-dir and 50-dangling are
    // unchanged skips and stay silent.
    ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
    EXPECT_EQ(count(said[2]), 1);
    EXPECT_EQ(count(said[3]), 1);
    EXPECT_EQ(count({"/10-ok skipped: ", "not executable (mode 0600)"}), 1);
    std::filesystem::remove_all(top);
}

// No alerts directory, or an empty one, is the way of having no alerts and
// says nothing; one that cannot be read is said once.
TEST(AlertsDirectory, AbsentOrEmptySaysNothingUnreadableIsSaidOnce) {
    char tmpl[] = "/tmp/story-alerts.XXXXXX";
    std::string top = mkdtemp(tmpl), dir = top + "/alerts";
    std::vector<std::string> logged;
    tqc::daemon::Loop loop;
    tqc::daemon::Alerts alerts(loop, top, dir, 1000,
                               [&](int, const std::string &, const std::string &text) { logged.push_back(text); });
    struct Step {
        const char *what;
        std::function<void()> make;
        size_t lines;  // logged after two events
    };
    // The order matters, as each step starts from what the one before left: the directory made in
    // the second must still be empty for rmdir in the third, which puts a plain file at the same
    // path.
    const Step steps[] = {
        {"absent", [] {}, 0},
        {"empty", [&] { ASSERT_EQ(mkdir(dir.c_str(), 0700), 0); }, 0},
        {"a file", [&] { ASSERT_EQ(rmdir(dir.c_str()), 0); std::ofstream(dir) << "x\n"; }, 1},
    };
    for (const Step &s : steps) {
        logged.clear();
        s.make();
        EXPECT_TRUE(alerts.programs().empty()) << s.what;
        // The second call stands for a second event: the unreadable directory must not add another
        // line.
        EXPECT_TRUE(alerts.programs().empty()) << s.what;
        ASSERT_EQ(logged.size(), s.lines) << s.what << ": " << ::testing::PrintToString(logged);
        if (s.lines) {
            EXPECT_EQ(logged[0], "alerts directory " + dir + ": " + strerror(ENOTDIR));
        }
    }
    std::filesystem::remove_all(top);
}

// ---- explain: the next step ----

struct NextCase {
    const char *name;
    const char *state;
    int retry_count, retry_interval_s;
    // Seconds before the snapshot's now, oldest first.
    std::vector<int64_t> recoveries_ago_s;
    std::vector<int> partials;
    bool unmanaged, enabled;
    const char *managed_by;
    const char *expected;  // the start of the next step
};

class ExplainNext : public ::testing::TestWithParam<NextCase> {};

TEST_P(ExplainNext, FromThePolicy) {
    const NextCase &c = GetParam();
    tqc::ExplainSnapshot s;
    s.resource = "mq1";
    s.state = c.state;
    // An arbitrary fixed time in ms, so the results do not depend on the clock. Ages in the table
    // are in seconds, hence the factor of 1000 below.
    s.now = 1'000'000'000;
    s.limits = {c.retry_count, c.retry_interval_s};
    for (int64_t ago : c.recoveries_ago_s)
        s.history.recoveries.push_back(s.now - ago * 1000);
    // Each partial failure is dated one second ago, well inside the interval, so all of them add
    // up.
    for (int p : c.partials)
        s.history.partials.push_back({s.now - 1000, p});
    s.unmanaged = c.unmanaged;
    s.enabled = c.enabled;
    s.managed_by = c.managed_by;
    std::string next = tqc::explain_next_step(s);
    // Only the start is compared, so a row may stop before the end of the sentence. The next check
    // takes the whole step, which must stand unchanged on its own line of the full text.
    EXPECT_EQ(next.substr(0, std::string(c.expected).size()), c.expected) << next;
    EXPECT_NE(tqc::explain_text(s).find("next          " + next + "\n"), std::string::npos);
}

// In budget_spent, recoveries 158 s and 100 s ago use up both retries; the older leaves the window
// of 370 s in 370 - 158 = 212 s. In old_recovery_left_the_window, 400 s is past 370 s, so the
// single retry is free again. In partials_shown, 30 + 40 = 70, so another 30 reaches 100.
INSTANTIATE_TEST_SUITE_P(
    Table, ExplainNext,
    ::testing::Values(
        NextCase{"fresh", "online", 2, 370, {}, {}, false, false, "",
                 "one more complete failure restarts it (recovery; 2 times left within 370 s)"},
        NextCase{"one_used", "online", 2, 370, {100}, {}, false, false, "",
                 "one more complete failure restarts it (recovery; 1 time left within 370 s)"},
        NextCase{"budget_spent", "online", 2, 370, {158, 100}, {}, false, false, "",
                 "one more complete failure within 212 s makes it faulted"},
        NextCase{"old_recovery_left_the_window", "online", 1, 370, {400}, {}, false, false, "",
                 "one more complete failure restarts it (recovery; 1 time left"},
        NextCase{"no_retries", "online", 0, 370, {}, {}, false, false, "",
                 "any complete failure makes it faulted (Retry_count 0)"},
        NextCase{"partials_shown", "online", 2, 370, {}, {30, 40}, false, false, "",
                 "one more complete failure restarts it (recovery; 2 times left within 370 s); partial failures "
                 "add up to 70 of 100, so a report of sum 30 or more counts as complete"},
        NextCase{"pacemaker", "online", 1, 370, {10}, {}, false, false, "pacemaker",
                 "one more complete failure makes it faulted and is reported to Pacemaker"},
        NextCase{"unmanaged", "online", 2, 370, {}, {}, true, false, "", "nothing automatic: mq1 is unmanaged"},
        NextCase{"faulted", "faulted", 2, 370, {}, {}, false, false, "",
                 "nothing: mq1 stays faulted until 'tqcluster resource clear mq1'"},
        NextCase{"offline_enabled", "offline", 2, 370, {}, {}, false, true, "",
                 "nothing until the node boots: mq1 is enabled"},
        NextCase{"offline_enabled_pacemaker", "offline", 2, 370, {}, {}, false, true, "pacemaker",
                 "nothing: mq1 stays offline until"}),
    [](const auto &info) { return std::string(info.param.name); });

// The process monitor's restarts of the broker draw on the same budget as
// recoveries, as the daemon counts them: two of them with Retry_count 2
// leave nothing, and the next failure faults it.
TEST(ExplainNext, CountsTheProcessMonitorsRestarts) {
    struct Row {
        int pmf;
        const char *next, *recoveries;
    };
    // Retry_count is 2 in each row: one restart leaves 1 and two leave 0, while -1 takes nothing
    // off and is not mentioned in the text.
    const Row rows[] = {
        {-1, "one more complete failure restarts it (recovery; 2 times left within 370 s)", "(2 left)"},
        {1, "one more complete failure restarts it (recovery; 1 time left within 370 s, besides 1 process-monitor "
            "restart)",
         "(1 left)"},
        {2, "any complete failure makes it faulted (Retry_count 2, besides 2 process-monitor restarts)", "(0 left)"},
    };
    for (const Row &r : rows) {
        tqc::ExplainSnapshot s;
        s.resource = "mq1";
        s.state = "online";
        s.now = 1'000'000'000;
        s.limits = {2, 370};
        // The recovery history stays empty, so any loss of budget comes from this count alone.
        s.pmf_restarts = r.pmf;
        // Unlike the table above, this compares the whole sentence, so wording about restarts
        // where none is due would fail.
        EXPECT_EQ(tqc::explain_next_step(s), r.next) << r.pmf;
        EXPECT_NE(tqc::explain_text(s).find(r.recoveries), std::string::npos) << tqc::explain_text(s);
    }
}

}  // namespace

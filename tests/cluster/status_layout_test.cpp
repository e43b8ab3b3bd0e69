// SPDX-License-Identifier: GPL-2.0-or-later
// The text of tqcluster status as a function of its JSON objects (read
// into rows): golden tables for the narrow and the wide layout, the rows'
// JSON read back, and the natural order.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "registry.h"
#include "status_layout.h"

namespace {

using nlohmann::json;
using tqcli::StatusLayout;
using tqcli::StatusRow;
using tqcli::StatusView;

// A fixed clock in Unix milliseconds (2023-11-14 22:13:20 UTC), so the ages in the golden text
// never depend on when the test runs. A probe stamped now - 12'000 prints as "12 s ago", one at
// now - 600'000 as "10 min ago".
constexpr int64_t now = 1'700'000'000'000;

// Builds rows through status_row(), the reader of the JSON form, so the tables below exercise that
// parsing as well as the layout. The order of the objects is kept.
std::vector<StatusRow> rows(const std::vector<json> &objects)
{
    std::vector<StatusRow> out;
    for (const auto &obj : objects)
        out.push_back(tqcli::status_row(obj));
    return out;
}

// A resource as status builds it; fields changed by the case.
json resource(const std::string &name, const json &changes = json::object())
{
    json r = {{"name", name},
              {"group", "mq-rg"},
              {"state", "online"},
              {"operation", nullptr},
              {"status", 0},
              {"status_message", "Successfully started the Orvant Message Queue."},
              {"last_probe", {{"sum", 0}, {"elapsed_ms", 3}, {"at_ms", now - 12'000}}},
              {"recoveries", 0},
              {"retry_count", 2},
              {"broker_pids", {4242, 4243}},
              {"fm_pid", 4250},
              {"pmf_restarts", 1},
              {"last_failure", nullptr}};
    // A JSON merge patch: nested objects merge key by key, arrays are replaced whole, and a null
    // removes the key instead of storing null. A case that gives last_probe only at_ms and sum
    // therefore keeps elapsed_ms 3, and one that sets fm_pid to nullptr tests a row whose key is
    // absent.
    r.merge_patch(changes);
    return r;
}

// One golden case. The text is compared whole, padding and final newline included, so a change of
// column width or order means updating each case it touches.
struct LayoutCase {
    const char *what;
    std::vector<json> resources;
    StatusLayout layout;
    std::string text;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of LayoutCase.
// Without it a failing case would be reported as a dump of the object's bytes.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.what; }

class StatusLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StatusLayoutTest, Golden)
{
    const LayoutCase &c = GetParam();
    StatusView view;
    view.resources = rows(c.resources);
    view.daemon_running = true;
    std::string text = tqcli::status_text(view, c.layout);
    EXPECT_EQ(text, c.text);
    // Wide output may run past the terminal, so the limit is checked for the narrow layout alone.
    // Lengths here are bytes, not columns: the accented row of narrow_counts_characters takes 73
    // columns but 79 bytes, and still passes at 80. A longer accented row could fail here while
    // fitting the screen.
    if (!c.layout.wide) {
        size_t start = 0;
        // Stops at the last newline; text after it would not be measured, though the golden
        // comparison above covers it.
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            EXPECT_LE(nl - start, c.layout.width) << text.substr(start, nl - start);
    }
}

// 80 characters long, so with the status number and "Faulted: " in front it can't fit a narrow
// table and forces the cut. The wide case prints it whole, both as the status and as the last
// failure.
const std::string failed_reason = "complete failure (probe sum 100) after 2 recoveries within 370 s (Retry_count 2)";

// The layout braces are wide, width and clock. In narrow_fits_80 the columns other than STATUS
// take 4+5+6+12+10 = 37 and the five gaps 10, which leaves 33 for the status: "0 ", 28 characters
// of the message and "...". At 50 without RECOVERIES the status still gets 14; with "online
// (unmanaged)" in STATE, GROUP and PROBE SUM go too and it gets 24. The lambda at the end makes
// what part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLayoutTest,
    ::testing::Values(
        LayoutCase{"narrow_fits_80",
                   {resource("mq1", {{"status_message", "Successfully started."}}), resource("mq2")},
                   {false, 80, now},
                   "NAME  GROUP  STATE   STATUS                             PROBE SUM     RECOVERIES\n"
                   "mq1   mq-rg  online  0 Successfully started.            0 (12 s ago)  0/2\n"
                   "mq2   mq-rg  online  0 Successfully started the Orv...  0 (12 s ago)  0/2\n"},
        // Only the status message gives way, and its cut is marked.
        LayoutCase{"narrow_cuts_the_status",
                   {resource("mq1", {{"state", "faulted"},
                                     {"status", 2},
                                     {"status_message", "Faulted: " + failed_reason},
                                     {"recoveries", 2},
                                     {"last_probe", {{"at_ms", now - 600'000}, {"sum", 100}}}})},
                   {false, 80, now},
                   "NAME  GROUP  STATE    STATUS                        PROBE SUM         RECOVERIES\n"
                   "mq1   mq-rg  faulted  2 Faulted: complete failu...  100 (10 min ago)  2/2\n"},
        LayoutCase{"narrow_at_100_shows_more",
                   {resource("mq1", {{"status", 2}, {"status_message", "Faulted: " + failed_reason}})},
                   {false, 100, now},
                   "NAME  GROUP  STATE   STATUS                                                 PROBE SUM     RECOVERIES\n"
                   "mq1   mq-rg  online  2 Faulted: complete failure (probe sum 100) after ...  0 (12 s ago)  0/2\n"},
        // A multibyte character is one column, and is never cut in two.
        LayoutCase{"narrow_counts_characters",
                   {resource("mq1", {{"status_message", "Arrêt échoué: délai dépassé après l'arrêt en douceur "
                                                        "du courtier, SIGKILL envoyé"}})},
                   {false, 80, now},
                   "NAME  GROUP  STATE   STATUS                             PROBE SUM     RECOVERIES\n"
                   "mq1   mq-rg  online  0 Arrêt échoué: délai dépassé ...  0 (12 s ago)  0/2\n"},
        LayoutCase{"transitional_state_shows_the_operation",
                   {resource("mq1", {{"state", "offline"},
                                     {"operation", "online"},
                                     {"status", 1},
                                     {"status_message", "Successfully stopped."},
                                     {"last_probe", nullptr}})},
                   {false, 80, now},
                   "NAME  GROUP  STATE             STATUS                   PROBE SUM  RECOVERIES\n"
                   "mq1   mq-rg  offline (online)  1 Successfully stopped.  -          0/2\n"},
        // Too narrow even for a cut status: columns go, and the tag lines
        // wrap between their fields (a long pid list after a comma).
        LayoutCase{"narrow_at_50_unmanaged_leaves_more_out",
                   {resource("mq1", {{"unmanaged", true},
                                     {"processes",
                                      {{{"kind", 0}, {"instance", 0}, {"program", "sh"},
                                        {"pids", {4711, 4712, 4713, 4714, 4715, 4716, 4717, 4718, 4719}},
                                        {"restarts", 0}, {"monitored", true}, {"supervised", true}}}}}),
                    resource("mq2")},
                   {false, 50, now},
                   "NAME  STATE               STATUS\n"
                   "mq1   online (unmanaged)  0 Successfully starte...\n"
                   "mq2   online              0 Successfully starte...\n"
                   "mq1\n"
                   "  tag 0.0  program sh\n"
                   "    pids 4711,4712,4713,4714,4715,4716,4717,4718,\n"
                   "    4719  restarts 0  not failed  monitored\n"},
        LayoutCase{"narrow_at_50_leaves_recoveries_out",
                   {resource("mq1"), resource("mq2", {{"state", "faulted"}})},
                   {false, 50, now},
                   "NAME  GROUP  STATE    STATUS          PROBE SUM\n"
                   "mq1   mq-rg  online   0 Successfu...  0 (12 s ago)\n"
                   "mq2   mq-rg  faulted  0 Successfu...  0 (12 s ago)\n"},
        LayoutCase{"wide_shows_every_column_whole",
                   {resource("mq1", {{"state", "faulted"},
                                     {"status", 2},
                                     {"status_message", "Faulted: " + failed_reason},
                                     {"broker_pids", json::array()},
                                     {"fm_pid", nullptr},
                                     {"last_failure", {{"at", "2023-11-14 22:13:20"}, {"reason", failed_reason}}}}),
                    resource("mq10", {{"group", "rg10"}})},
                   {true, 80, now},
                   "NAME  GROUP  STATE    STATUS                                                                      "
                   "                 BROKER PIDS  FM PID  PROBE SUM     RECOVERIES  PMF RESTARTS  LAST FAILURE\n"
                   "mq1   mq-rg  faulted  2 Faulted: complete failure (probe sum 100) after 2 recoveries within 370 s "
                   "(Retry_count 2)  -            -       0 (12 s ago)  0/2         1             2023-11-14 22:13:20 "
                   "complete failure (probe sum 100) after 2 recoveries within 370 s (Retry_count 2)\n"
                   "mq10  rg10   online   0 Successfully started the Orvant Message Queue.                            "
                   "                 4242,4243    4250    0 (12 s ago)  0/2         1             -\n"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(StatusLayout, ProcessesOthersAndTheMissingDaemonFollowTheTable)
{
    StatusView view;
    view.resources = rows({resource("mq1", {{"processes",
                                        {{{"kind", 0},
                                          {"instance", 0},
                                          {"program", "orvbrokerd"},
                                          {"pids", {4242}},
                                          {"restarts", 1},
                                          {"failed", false},
                                          {"monitored", true},
                                          {"supervised", true}}}}})});
    // A tag whose resource has no row in the table is listed under its own name after the others.
    // It also covers the fallbacks: an empty program prints as "?", an empty pid list as "none",
    // and an unsupervised tag shows neither restarts nor a failed state.
    view.others = {tqcli::status_tag({{"resource", "gone"},
                                      {"kind", 1},
                                      {"instance", 0},
                                      {"program", ""},
                                      {"pids", json::array()},
                                      {"supervised", false}})};
    view.daemon_running = true;
    std::string text = tqcli::status_text(view, {false, 100, now});
    // The leading newline ties "mq1" to the start of a line of its own, so the table row, where
    // the name is followed by other columns, can't match.
    EXPECT_NE(text.find("\nmq1\n  tag 0.0  program orvbrokerd  pids 4242  restarts 1  not failed  monitored\n"
                        "gone\n  tag 1.0  program ?  pids none  unsupervised\n"),
              std::string::npos)
        << text;

    view.daemon_running = false;
    view.no_daemon = "no daemon is running: process tags not shown";
    text = tqcli::status_text(view, {false, 100, now});
    // Compares the tail of the text, the message plus one newline, so the notice has to be the
    // last line. Its 44 characters fit in 100 columns and stay unbroken.
    EXPECT_EQ(text.substr(text.size() - view.no_daemon.size() - 1), view.no_daemon + "\n");
    // On a narrow terminal, between words.
    view.no_daemon = "the daemon's answer is unreadable: process tags not shown";
    // "the daemon's answer is unreadable: process tags" is 47 characters and " not" would make it
    // 51, so at 50 the line breaks there and goes on with an indent of two.
    text = tqcli::status_text(view, {false, 50, now});
    EXPECT_NE(text.find("\nthe daemon's answer is unreadable: process tags\n  not shown\n"), std::string::npos)
        << text;
}

// The keys of --json come from the same rows as the table: what one
// prints, the other reads back whole (but for last_probe.at_ms, which is
// not printed), with none as null and no processes without a daemon.
TEST(StatusLayout, RowsPrintAsJsonAndReadBack)
{
    // The values are mostly distinct and not defaults, so a key that is dropped or read into the
    // wrong field shows up in the final comparison.
    StatusRow full;
    full.name = "mq1";
    full.group = "mq-rg";
    full.state = "online";
    full.operation = "recovery";
    full.step = "svc_start";
    full.status = 2;
    full.status_message = "Faulted: " + failed_reason;
    full.broker_pids = {4242, 4243};
    full.fm_pid = 4250;
    full.last_probe = StatusRow::Probe{100, 7, now};
    full.recoveries = 1;
    full.retry_count = 2;
    full.pmf_restarts = 3;
    full.last_failure = StatusRow::Failure{"2023-11-14 22:13:20", failed_reason};
    // The first member, the resource, stays empty because the printed process object has no key
    // for it and a name would not come back. Failed and monitored are opposite in the two entries,
    // so swapping them would be noticed.
    full.processes = {{"", 0, 0, "orvbrokerd", {4242, 4243}, 3, true, false, true},
                      {"", 1, 0, "ovmq_probe", {4250}, 0, false, true, true}};
    full.state_source = "daemon";
    json printed = tqcli::status_json(full);
    EXPECT_EQ(printed["operation"], "recovery");
    // The time is printed as text under "at". Comparing the whole object also proves that no at_ms
    // key is printed beside it.
    EXPECT_EQ(printed["last_probe"], (json{{"sum", 100}, {"elapsed_ms", 7}, {"at", tqc::format_time_ms(now)}}));
    EXPECT_EQ(printed["processes"][0],
              (json{{"kind", 0}, {"instance", 0}, {"program", "orvbrokerd"}, {"pids", {4242, 4243}}, {"restarts", 3},
                    {"failed", true}, {"monitored", false}, {"supervised", true}}));
    StatusRow back = tqcli::status_row(printed);
    // The probe itself must come back, only without its time; at_ms is then put back by hand so
    // that the whole rows can be compared.
    EXPECT_FALSE(back.last_probe->at_ms);
    back.last_probe->at_ms = now;
    EXPECT_EQ(back, full);

    StatusRow bare;
    bare.name = "mq2";
    bare.state = "offline";
    bare.state_source = "registry";
    printed = tqcli::status_json(bare);
    for (const char *key : {"operation", "step", "fm_pid", "last_probe", "last_failure"})
        EXPECT_TRUE(printed[key].is_null()) << key;
    EXPECT_EQ(printed["broker_pids"], json::array());
    // An empty broker_pids list is printed, but processes is left out altogether: the reader can
    // tell "none" from "not known", and the row read back has to keep that difference.
    EXPECT_FALSE(printed.contains("processes"));
    EXPECT_EQ(tqcli::status_row(printed), bare);
}

TEST(StatusLayout, NaturalOrder)
{
    std::vector<std::string> names = {"mq10", "mq2", "b", "mq1", "mq02", "a10b2", "a10b10", "a9", "mq",
                                      "mq1x", "99999999999999999999999", "100000000000000000000000"};
    std::sort(names.begin(), names.end(), tqcli::natural_less);
    // Runs of digits compare by value, so a9 comes before a10b2 and mq2 before mq10, and a prefix
    // comes before the longer name (mq, mq1, mq1x). The two long numbers exceed 64 bits, so
    // converting them to an integer would not order them. mq02 and mq2 have equal value but still
    // need a fixed order, since std::sort may swap names that compare as equivalent.
    EXPECT_EQ(names, (std::vector<std::string>{"99999999999999999999999", "100000000000000000000000", "a9",
                                               "a10b2", "a10b10", "b", "mq", "mq1", "mq1x", "mq02", "mq2",
                                               "mq10"}));
}

TEST(StatusLayout, ExitCodeSaysTheState)
{
    // Only online gives 0. The three states in transition share 6, and a state name that isn't
    // recognised gets 4 instead of passing for a known one.
    const std::pair<const char *, int> cases[] = {
        {"online", 0},     {"offline", 3},    {"faulted", 5}, {"starting", 6},
        {"stopping", 6},   {"recovering", 6}, {"bogus", 4},
    };
    for (const auto &[state, code] : cases) {
        StatusRow row = tqcli::status_row(resource("mq1", {{"state", state}, {"state_source", "daemon"}}));
        EXPECT_EQ(tqcli::status_exit_code(row), code) << state;
        // What the registry last recorded, with no daemon to confirm it.
        row.state_source = "registry";
        // The source outranks the state: even "online" must not exit with 0 when it comes from the
        // registry alone, or a script would take an old record for a running resource.
        EXPECT_EQ(tqcli::status_exit_code(row), tqcli::exit_unknown) << state;
    }
    // A row with nothing filled in has neither state nor source and must not read as success.
    EXPECT_EQ(tqcli::status_exit_code(StatusRow{}), tqcli::exit_unknown);
}

}  // namespace

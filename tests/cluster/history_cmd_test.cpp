// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster history over a damaged history file: what parses is shown,
// what does not is skipped and counted on standard error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

namespace {

// One event line as the daemon writes it.
std::string ev(int id, const std::string &resource, const std::string &text)
{
    return R"({"at":)" + std::to_string(1714564800000LL + id * 1000) + R"(,"id":)" + std::to_string(id) +
           R"(,"kind":"state","resource":")" + resource + R"(","text":")" + text + "\"}\n";
}

struct Damaged {
    const char *name;
    std::string file;
    std::vector<std::string> args;
    std::vector<std::string> shown;  // texts, in order
    std::string told;                // on standard error; empty: nothing
};

class HistoryDamagedTest : public tqtest::ClusterTest, public ::testing::WithParamInterface<Damaged> {};

TEST_P(HistoryDamagedTest, ShowsWhatParsesAndCountsTheRest)
{
    const Damaged &c = GetParam();
    std::ofstream(root_ + "/log/history") << c.file;
    std::vector<std::string> args = {"history"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tqtest::CliRun r = tq(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> texts;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto at = line.rfind("  ");
        texts.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    EXPECT_EQ(texts, c.shown) << r.out;
    if (c.told.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, HistoryDamagedTest,
    ::testing::Values(
        Damaged{"Whole", ev(1, "mq1", "a") + ev(2, "mq2", "b"), {}, {"a", "b"}, ""},
        // Cut mid-line and appended to after: the cut line and the one
        // glued to it are one line that does not parse.
        Damaged{"CutThenAppended",
                ev(1, "mq1", "a") + ev(2, "mq1", "b").substr(0, 20) + ev(3, "mq1", "c") + ev(4, "mq1", "d"),
                {}, {"a", "d"}, "1 line of "},
        Damaged{"CutAtTheEnd", ev(1, "mq1", "a") + ev(2, "mq1", "b").substr(0, 30), {}, {"a"},
                "1 line of "},
        Damaged{"Garbage",
                ev(1, "mq1", "a") + "not json\n\x01\x02\xff\n[1,2]\n{\"id\":\"x\"}\n\n" + ev(2, "mq1", "b"),
                {}, {"a", "b"}, "5 lines of "},
        // The last N of one resource, read from the end past garbage that
        // names it.
        Damaged{"LastOfOne",
                ev(1, "mq1", "a") + ev(2, "mq2", "x") + ev(3, "mq1", "b") + "\"mq1\" garbage\n" +
                    ev(4, "mq2", "y") + ev(5, "mq1", "c"),
                {"mq1", "-n", "2"}, {"b", "c"}, "1 line of "},
        Damaged{"NoneLeft", "garbage\n", {"-n", "5"}, {}, "1 line of "}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

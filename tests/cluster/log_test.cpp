// SPDX-License-Identifier: GPL-2.0-or-later
// The framework log: line format, escaping, the debug-level gate.
#include <regex>

#include "fixture.h"
#include "logfile.h"

namespace {

using tqtest::ClusterTest;

// Checks log text at two levels: the escaping function by itself, and whole entries written
// through the syslog calls and read back from the file. Splitting the file into lines makes the
// number of elements the number of entries, so a newline that got through unescaped would show as
// one too many. Tests that expect a filled-in context call init_mq1 first.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(LogEscape, ControlCharactersCannotForgeALine)
{
    // The NUL case gives its length, 5, because a string built from the bare literal would end at
    // "nul".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a\\nb"},
        {"x\r\ty", "x\\r\\ty"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},  // a literal "\n" stays distinct
        {"caf\xc3\xa9", "caf\xc3\xa9"},           // UTF-8 kept
    };
    for (const auto &c : cases)
        EXPECT_EQ(tqc::escape_log_text(c.in), c.out) << c.in;
}

TEST_F(ClusterTest, EachMessageIsOneLineWithTimePriorityAndContext)
{
    ASSERT_EQ(init_mq1(), 0);
    tqds_syslog(3, "Failed to connect to the host <%s> and port <%d>.", "h", 7676);
    tqds_syslog(6, "two\nlines\x01");
    auto got = lines(log());
    // Stops the test here, since both elements are indexed below.
    ASSERT_EQ(got.size(), 2u) << log();
    std::regex first(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z err )"
                     R"(\[ORVT\.ovmq,mq-rg,mq1,ovmq_probe\] )"
                     R"(Failed to connect to the host <h> and port <7676>\.$)");
    EXPECT_TRUE(std::regex_match(got[0], first)) << got[0];
    EXPECT_NE(got[1].find(" info [ORVT.ovmq,mq-rg,mq1,ovmq_probe] two\\nlines\\x01"),
              std::string::npos)
        << got[1];
    struct stat st {};
    ASSERT_EQ(stat(tqc::log_file(root_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClusterTest, LongMessagesAreWrittenWhole)
{
    ASSERT_EQ(init_mq1(), 0);
    std::string big(5000, 'x');
    // The end mark shows that the tail survived, not just the first part.
    tqds_syslog(6, "%s|end", big.c_str());
    auto got = lines(log());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(big + "|end"), std::string::npos);
}

// A debug entry is written only when the type's debug level reaches it;
// the level is read at tqds_initialize.
TEST_F(ClusterTest, DebugLevelOfTheTypeGatesDebugEntries)
{
    ASSERT_EQ(init_mq1(), 0);
    tqds_syslog_debug(1, "hidden at level 0");
    // The open handle keeps level 0, so it is closed and initialized again to pick up level 5.
    // Then 5 passes and 9 does not.
    tqds_close(&handle_);
    registry().set_debug_level("ORVT.ovmq", 5);
    ASSERT_EQ(init_mq1(), 0);
    tqds_syslog_debug(5, "shown at %d", 5);
    tqds_syslog_debug(9, "hidden at 9");
    auto got = lines(log());
    ASSERT_EQ(got.size(), 1u) << log();
    EXPECT_NE(got[0].find(" debug5 [ORVT.ovmq,mq-rg,mq1,ovmq_probe] shown at 5"),
              std::string::npos)
        << got[0];
}

TEST_F(ClusterTest, MessagesBeforeInitializeGoToTheRootsLog)
{
    tqds_syslog(5, "early");
    // Without a handle the type, group and resource are empty, but their commas stay, so the
    // context still has four fields.
    EXPECT_NE(log().find(" notice [,,,log_test] early"), std::string::npos) << log();
}

}  // namespace

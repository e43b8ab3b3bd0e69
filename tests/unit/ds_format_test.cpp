// SPDX-License-Identifier: GPL-2.0-or-later
// Formatted owned strings and internal errors, with the allocator observed
// and failures injected through the link-time wraps of the fake.
#include <errno.h>
#include <locale.h>
#include <printf.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ds_utils.h"
#include "fake.h"

namespace {

using Events = std::vector<std::pair<std::string, size_t>>;
using Lines = std::vector<std::string>;

// Logged before the resize is tried, so it also precedes a resize that fails.
const std::string growing = "D9 ds_string_format_v(): growing string";
const std::string out_of_memory = "P3 Out of memory.";

// A conversion "%W" of no argument that prints nothing and counts how often
// the formatter runs it, i.e. the formatting passes. It fails the pass
// numbered fail_pass (1-based) with EOVERFLOW.
int passes = 0;
// Zero fails no pass, since the count starts at 1.
int fail_pass = 0;

// The return value is the number of characters printed, and a negative one makes the whole
// formatting call fail. The pass is counted before it is failed, so a failing pass is included in
// the count.
int count_pass(FILE *, const struct printf_info *, const void *const *)
{
    passes++;
    if (passes == fail_pass) {
        errno = EOVERFLOW;
        return -1;
    }
    return 0;
}

// Returning 0 tells the formatter that "%W" takes no argument, so the "%s" after it receives the
// first one passed.
int no_arguments(const struct printf_info *, size_t, int *, int *) { return 0; }

// Tests for the text, the block that holds it, the number of passes and the log. The counters are
// global because the printf callback has no other way to reach them.
class Format : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The registration holds for the whole process, so once per suite is enough.
        ASSERT_EQ(register_printf_specifier('W', count_pass, no_arguments), 0);
    }
    void SetUp() override
    {
        fake::reset();
        passes = 0;
        fail_pass = 0;
    }
    // Ends the watching even when a test returns early.
    void TearDown() override { fake::unwatch_alloc(); }

    // Formats "%W%s" with text, counting passes; allocations are observed.
    ds_owned_str counted(const std::string &text, int fail_at = 0)
    {
        const char *format = "%W%s"; // not a literal: "%W" is ours
        // With fail_at 1 the first allocation fails, with 2 the resize, and with 0 none. The
        // returned string stays listed as live after the watching ends, which lets the tests
        // compare its address and size.
        fake::watch_alloc(fail_at);
        ds_owned_str s(ds_string_format(format, text.c_str()));
        fake::unwatch_alloc();
        return s;
    }
};

// The events are the allocator calls in order with the sizes asked for; block is the size of the
// one that holds the result at the end.
struct SizeCase {
    size_t length;
    int passes;
    Events events;
    size_t block;
    Lines logs;
};

TEST_F(Format, BlockIsFirstCapacityOrExactlyTheLengthPlusOne)
{
    // The closing null byte decides both limits. 127 characters need 128 bytes and fit the first
    // block, 128 need 129 and do not. 4095 need 4096 and fit the stack buffer, 4096 need 4097 and
    // cost a second pass.
    const SizeCase cases[] = {
        {0, 1, {{"malloc", 128}}, 128, {}},
        {1, 1, {{"malloc", 128}}, 128, {}},
        {127, 1, {{"malloc", 128}}, 128, {}},
        // Formatted once on the stack and copied into its exact block.
        {128, 1, {{"malloc", 128}, {"realloc", 129}}, 129, {growing}},
        {129, 1, {{"malloc", 128}, {"realloc", 130}}, 130, {growing}},
        {4095, 1, {{"malloc", 128}, {"realloc", 4096}}, 4096, {growing}},
        // Longer than the stack buffer: a second pass into the block.
        {4096, 2, {{"malloc", 128}, {"realloc", 4097}}, 4097, {growing}},
        {5000, 2, {{"malloc", 128}, {"realloc", 5001}}, 5001, {growing}},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        SetUp();
        std::string text;
        // Neighbouring characters differ, so a shifted or wrongly joined copy would not compare
        // equal.
        for (size_t i = 0; i < c.length; i++)
            text += static_cast<char>('a' + i % 26);
        ds_owned_str s = counted(text);
        ASSERT_TRUE(s);
        EXPECT_EQ(std::string(s.get()), text);
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(fake::alloc().events, c.events);
        // Stops the row here if the count is wrong, as begin() of an empty container must not be
        // read below. The one live block has to be the returned string itself.
        ASSERT_EQ(fake::alloc().live.size(), 1u);
        EXPECT_EQ(fake::alloc().live.begin()->first, s.get());
        EXPECT_EQ(fake::alloc().live.begin()->second, c.block);
        EXPECT_EQ(fake::log_lines(), c.logs);
    }
}

TEST_F(Format, SecondPassSeesEveryArgumentAgain)
{
    std::string a(3000, 'a'), b(3000, 'b');  // beyond the first pass's buffer
    // The text has 6006 characters, so it is formatted twice. A va_list is used up by the first
    // pass, and the second needs a copy that starts again at the first argument.
    ds_owned_str s(ds_string_format("%s|%d|%s|%c", a.c_str(), 42, b.c_str(), 'z'));
    ASSERT_TRUE(s);
    EXPECT_EQ(std::string(s.get()), a + "|42|" + b + "|z");
}

// A variadic caller that passes its list on, as the file checks do.
char *format_through(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // After this call ap may have been advanced, so nothing but va_end() may follow.
    char *s = ds_string_format_v(format, ap);
    va_end(ap);
    return s;
}

// Even an empty text is a block of its own, so null remains a sign of failure.
TEST_F(Format, EmptyTemplateGivesEmptyOwnedString)
{
    fake::watch_alloc();
    ds_owned_str s(format_through(""));
    fake::unwatch_alloc();
    ASSERT_TRUE(s);
    EXPECT_STREQ(s.get(), "");
    EXPECT_EQ(fake::alloc().live.size(), 1u);
    EXPECT_TRUE(fake::log_lines().empty());
}

TEST_F(Format, RejectedConversionGivesNullAndOneLine)
{
    // In the C locale the euro sign cannot be converted to a multibyte text.
    ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
    fake::watch_alloc();
    // The failure comes in the first pass, when the first block already exists; it must be
    // released and the formatter's error reported.
    ds_owned_str s(ds_string_format("x%lsy", L"\u20ac"));
    fake::unwatch_alloc();
    EXPECT_FALSE(s);
    EXPECT_TRUE(fake::alloc().live.empty());
    EXPECT_EQ(fake::log_lines(),
              Lines{"P3 INTERNAL ERROR: ds_string_format_v (" +
                    std::string(strerror(EILSEQ)) + ")."});
}

TEST_F(Format, FailingSecondPassReleasesTheGrownBlock)
{
    // The first pass measures 5000 characters, the block grows to 5001 bytes, and the second pass
    // fails while writing into it. The growing line therefore comes before the error.
    fail_pass = 2;
    ds_owned_str s = counted(std::string(5000, 'x'));
    EXPECT_FALSE(s);
    EXPECT_EQ(passes, 2);
    EXPECT_TRUE(fake::alloc().live.empty());
    EXPECT_EQ(fake::log_lines(),
              (Lines{growing, "P3 INTERNAL ERROR: ds_string_format_v (" +
                                  std::string(strerror(EOVERFLOW)) + ")."}));
}

// One allocation failure, with fail_at counted from 1 as the fake does.
struct OomCase {
    const char *name;
    size_t length;
    int fail_at;
    int passes;
    Lines logs;
};

TEST_F(Format, FailedAllocationGivesOutOfMemoryAndLeavesNothing)
{
    // The first block is allocated before anything is formatted, hence no pass in the first two
    // rows. For the resize, 500 characters have been measured once, and 501 bytes are then
    // refused.
    const OomCase cases[] = {
        {"first allocation", 10, 1, 0, {out_of_memory}},
        {"first allocation of a long text", 500, 1, 0, {out_of_memory}},
        {"resize", 500, 2, 1, {growing, out_of_memory}},
    };
    for (const OomCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ds_owned_str s = counted(std::string(c.length, 'q'), c.fail_at);
        EXPECT_FALSE(s);
        EXPECT_EQ(passes, c.passes);
        // The failing allocation must also be the last: nothing is tried again after it.
        EXPECT_EQ(fake::alloc().count, c.fail_at);
        // A failed realloc() leaves the old block valid, so the code has to release it itself.
        EXPECT_TRUE(fake::alloc().live.empty());
        EXPECT_EQ(fake::log_lines(), c.logs);
    }
}

TEST_F(Format, InternalErrorLogsTheWholeMessageWithPrefixAndFullStop)
{
    std::string long_text(300, 'm');
    const std::pair<std::string, std::string> cases[] = {
        {"unexpected return (7) from validate_volw",
         "P3 INTERNAL ERROR: unexpected return (7) from validate_volw."},
        // A text that ends in a full stop shows two of them.
        {"Unable to construct ORV_VARHOME.",
         "P3 INTERNAL ERROR: Unable to construct ORV_VARHOME.."},
        {long_text, "P3 INTERNAL ERROR: " + long_text + "."},
    };
    for (const auto &[message, line] : cases) {
        SetUp();
        fake::watch_alloc();
        ds_internal_error("%s", message.c_str());
        fake::unwatch_alloc();
        EXPECT_TRUE(fake::alloc().live.empty());
        Lines expected;
        // 300 characters need 301 bytes, more than the first block of 128.
        if (message.size() > 127)
            expected.push_back(growing);
        expected.push_back(line);
        EXPECT_EQ(fake::log_lines(), expected);
    }
}

TEST_F(Format, InternalErrorIsReportedWhenMemoryIsExhausted)
{
    // This line takes the place of the message that could not be built. The count below shows that
    // no further allocation is made for it.
    const std::string fallback = "P3 INTERNAL ERROR: ds_internal_error (" +
                                 std::string(strerror(ENOMEM)) + ").";
    const OomCase cases[] = {
        {"first allocation", 10, 1, 0, {out_of_memory, fallback}},
        {"resize", 200, 2, 0, {growing, out_of_memory, fallback}},
    };
    for (const OomCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::string message(c.length, 'e');
        fake::watch_alloc(c.fail_at);
        ds_internal_error("%s", message.c_str());
        fake::unwatch_alloc();
        EXPECT_EQ(fake::alloc().count, c.fail_at);
        EXPECT_TRUE(fake::alloc().live.empty());
        EXPECT_EQ(fake::log_lines(), c.logs);
    }
}

TEST_F(Format, InternalErrorAfterRejectedConversion)
{
    ds_internal_error("bad %ls", L"\u20ac");
    const std::string why = strerror(EILSEQ);
    // Both lines give the same reason, so the error number has to survive the logging of the first
    // line.
    EXPECT_EQ(fake::log_lines(),
              (Lines{"P3 INTERNAL ERROR: ds_string_format_v (" + why + ").",
                     "P3 INTERNAL ERROR: ds_internal_error (" + why + ")."}));
}

} // namespace

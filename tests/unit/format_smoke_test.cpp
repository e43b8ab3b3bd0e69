/*
 * Checks that formatting a 128-character string makes exactly two allocations, the second for 129
 * bytes, terminating NUL included.
 */
#include <gtest/gtest.h>

#include "ds_utils.h"
#include "fake.h"

TEST(FormatSmoke, GrowsOnceToExactSize)
{
    fake::reset();
    fake::watch_alloc();
    ds_owned_str s(ds_string_format("%s", std::string(128, 'a').c_str()));
    fake::unwatch_alloc();
    ASSERT_TRUE(s);
    ASSERT_EQ(fake::alloc().events.size(), 2u);
    EXPECT_EQ(fake::alloc().events[1].second, 129u);
}

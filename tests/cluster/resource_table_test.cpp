// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's resource table against commits of other processes: what a
// sync reads, and what it leaves alone.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "resource_table.h"

namespace {

using tqc::daemon::ResourceEntry;
using tqc::daemon::ResourceTable;

class ResourceTableTest : public tqtest::ClusterTest {};

// Each commit of another process costs the sync the rows it added, changed
// or removed; every other entry stays as the daemon left it (the same
// object, with what only the daemon knows of it), and a changed one is
// marked to read its state row again at its next use.
TEST_F(ResourceTableTest, SyncReadsOnlyTheRowsAnotherProcessTouched)
{
    {
        auto reg = registry();
        tqc::Resource r = reg.resource("mq1");
        for (int i = 2; i <= 200; ++i) {
            r.name = "mq" + std::to_string(i);
            reg.add_resource(r);
        }
    }
    auto reg = registry();
    ResourceTable table;
    table.load(reg);
    ASSERT_EQ(table.size(), 200u);
    EXPECT_EQ(table.sync(reg), 0u);
    ResourceEntry *kept = table.find("mq100");
    ASSERT_NE(kept, nullptr);
    kept->stored_sum = 77;  // known to the daemon alone

    struct Case {
        const char *what;
        std::function<void(tqc::Registry &)> change;
        size_t touched;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"a property", [](tqc::Registry &r) { r.set_property("mq2", "Retry_count", "7"); }, 1,
         [&] {
             ResourceEntry *e = table.find("mq2");
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->limits.retry_count, 7);
             EXPECT_TRUE(e->stale);
         }},
        {"two in one commit",
         [](tqc::Registry &r) {
             r.transaction([&] {
                 r.set_property("mq3", "Retry_interval", "30");
                 r.set_property("mq4", "Retry_interval", "40");
             });
         },
         2, [&] { EXPECT_EQ(table.find("mq4")->limits.retry_interval_s, 40); }},
        {"a removal", [](tqc::Registry &r) { r.remove_resource("mq5"); }, 1,
         [&] { EXPECT_EQ(table.find("mq5"), nullptr); }},
        {"an addition",
         [](tqc::Registry &r) {
             tqc::Resource n = r.resource("mq1");
             n.name = "mq201";
             n.group = "new-rg";
             r.add_resource(n);
         },
         1,
         [&] {
             ASSERT_NE(table.find("mq201"), nullptr);
             EXPECT_EQ(table.find("mq201")->group, "new-rg");
             EXPECT_FALSE(table.find("mq201")->stale);
         }},
        {"the state row alone", [](tqc::Registry &r) { tqc::StateStore(r).set_managed_by("mq6", "pacemaker"); }, 1,
         [&] { EXPECT_TRUE(table.find("mq6")->stale); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto other = registry();  // another process's connection
            c.change(other);
        }
        EXPECT_EQ(table.sync(reg), c.touched);
        c.check();
        EXPECT_EQ(table.find("mq100"), kept);
        EXPECT_EQ(kept->stored_sum, 77);
        EXPECT_FALSE(kept->stale);
        EXPECT_EQ(table.sync(reg), 0u);
    }
    EXPECT_EQ(table.size(), 200u);
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// The registry's state rows as the node daemon writes them, its statement
// cache, the upgrade of older schemas, and the records of a status
// snapshot.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <functional>
#include <limits>

#include "fixture.h"
#include "proto.h"
#include "state.h"
#include "stmt.h"

namespace {

using tqc::ResourceState;

class StateStoreTest : public tqtest::ClusterTest {};

// The daemon's write keeps what tqcluster owns in the row (managed_by),
// takes every column of its own, and for a resource deleted meanwhile
// writes nothing and says so.
TEST_F(StateStoreTest, DecidedRowKeepsManagedByAndSkipsAGoneResource)
{
    auto reg = registry();
    tqc::StateStore store(reg);
    store.set_managed_by("mq1", "pacemaker");
    ResourceState s;
    s.resource = "mq1";
    s.state = tqc::state_recovering;
    s.operation = "recovery";
    s.op_step = "stop";
    s.boot_id = "boot-1";
    s.partials = {{1000, 40}, {2000, 30}};
    s.recoveries = {1500};
    s.last_failure_at = 1700;
    s.last_failure_reason = "complete failure";
    s.changed_at = 1800;
    ASSERT_TRUE(store.put_decided(s));
    ResourceState back = store.get("mq1");
    s.managed_by = "pacemaker";
    EXPECT_EQ(back, s);

    s.resource = "nosuch";
    EXPECT_FALSE(store.put_decided(s));
    EXPECT_EQ(store.all().size(), 1u);
}

// A statement still stepping when its text is used again gets one of its
// own; both read their rows.
TEST_F(StateStoreTest, CacheLendsEachStatementOnceAtATime)
{
    auto reg = registry();
    tqc::Resource r = reg.resource("mq1");
    r.name = "mq2";
    reg.add_resource(r);
    const char *sql = "SELECT name FROM resources ORDER BY name";
    tqc::Stmt outer(reg.stmts(), sql);
    std::vector<std::string> seen;
    while (outer.step()) {
        tqc::Stmt inner(reg.stmts(), sql);
        size_t n = 0;
        while (inner.step())
            ++n;
        EXPECT_EQ(n, 2u);
        seen.push_back(outer.text(0));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"mq1", "mq2"}));
    (void)reg.find_resource("mq1");
    const size_t cached = reg.stmts().size();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reg.find_resource("mq1")->props.at("Broker_Name"), "b1");
    EXPECT_EQ(reg.stmts().size(), cached) << "each text prepared once";
}

// A registry of schema version 2 gets the step and boot id columns, its
// rows kept; a reader upgrades it too.
TEST_F(StateStoreTest, VersionTwoRegistryIsUpgraded)
{
    {
        auto reg = registry();
        ResourceState s = tqc::StateStore(reg).get("mq1");
        s.state = tqc::state_online;
        s.last_failure_reason = "kept";
        tqc::StateStore(reg).put(s);
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(tqc::registry_file(root_).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           (std::string(tqtest::kUndoRevisions) +
                            "ALTER TABLE resource_state DROP COLUMN op_step;"
                            "ALTER TABLE resource_state DROP COLUMN boot_id; PRAGMA user_version=2")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    tqc::Registry reg(root_, tqc::Registry::Mode::read_only);
    ResourceState s = tqc::StateStore(reg).get("mq1");
    EXPECT_EQ(s.state, "online");
    EXPECT_EQ(s.last_failure_reason, "kept");
    EXPECT_EQ(s.boot_id, "");
    EXPECT_EQ(s.op_step, "");
}

// Runs of records carry any byte, and only what stuff() makes comes back.
// Each kind of change gives the rows it touched the next revision, whoever
// makes it, and a reader that saw revision N is told only of those: the
// resource's row, its properties, its state row, a removal (and an add of
// the same name again, which is no longer a removal).
TEST_F(StateStoreTest, RevisionsNameOnlyWhatChanged)
{
    auto reg = registry();
    tqc::Resource base = reg.resource("mq1");
    for (const char *n : {"mq2", "mq3"}) {
        base.name = n;
        reg.add_resource(base);
    }
    struct Case {
        const char *what;
        std::function<void(tqc::Registry &)> change;
        std::vector<std::string> changed, removed;
    };
    const std::vector<Case> cases = {
        {"property set", [](tqc::Registry &r) { r.set_property("mq2", "Retry_count", "5"); }, {"mq2"}, {}},
        {"property unset", [](tqc::Registry &r) { r.set_property("mq2", "Retry_count", std::nullopt); }, {"mq2"}, {}},
        {"state row", [](tqc::Registry &r) { tqc::StateStore(r).set_managed_by("mq3", "pacemaker"); }, {"mq3"}, {}},
        {"status only", [](tqc::Registry &r) { r.set_status("mq1", 0, "up"); }, {}, {}},
        {"removed", [](tqc::Registry &r) { r.remove_resource("mq3"); }, {}, {"mq3"}},
        {"added again", [base](tqc::Registry &r) {
             tqc::Resource again = base;
             again.name = "mq3";
             r.add_resource(again);
         }, {"mq3"}, {}},
    };
    for (const auto &c : cases) {
        const int64_t before = reg.revision();
        {
            auto other = registry();  // another process's connection
            c.change(other);
        }
        std::vector<std::string> changed;
        for (const auto &r : reg.resources_since(before))
            changed.push_back(r.name);
        EXPECT_EQ(changed, c.changed) << c.what;
        EXPECT_EQ(reg.removed_since(before), c.removed) << c.what;
        EXPECT_EQ(reg.resources_since(reg.revision()).size(), 0u) << c.what;
    }
    EXPECT_EQ(reg.resources_since(0).size(), 3u);
}

TEST(SnapshotRecords, StuffingRoundTripsEveryByteAndRefusesWhatItNeverMakes)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    for (const std::string &raw : {std::string(), std::string("\0\0", 2), std::string("\1\2\1", 3), all}) {
        std::string text = tqc::proto::stuff(raw), back;
        EXPECT_EQ(text.find('\0'), std::string::npos);
        ASSERT_TRUE(tqc::proto::unstuff(text, back));
        EXPECT_EQ(back, raw);
    }
    std::string out;
    for (const std::string &bad : {std::string("\1"), std::string("a\1\3"), std::string("\1\0", 2)})
        EXPECT_FALSE(tqc::proto::unstuff(bad, out)) << bad.size();
    // Appended to what is there, as a snapshot's frames are.
    std::string run = "x";
    ASSERT_TRUE(tqc::proto::unstuff_append(tqc::proto::stuff(std::string("\0y\1", 3)), run));
    EXPECT_EQ(run, std::string("x\0y\1", 4));
}

TEST(SnapshotRecords, ResourceRecordRoundTripsWideTimes)
{
    tqc::proto::ResourceSnapshot s;
    s.name = "mq1";
    s.state = "recovering";
    s.operation = "recovery";
    s.step = "start";
    s.changed_at = std::numeric_limits<int64_t>::max();
    s.last_failure_at = int64_t{1} << 40;
    s.last_failure_reason = "complete failure";
    s.recoveries = 2;
    s.retry_count = 3;
    s.has_report = 1;
    s.sum = 100;
    s.elapsed_ms = 7;
    s.report_at = -1;
    s.recoveries_total = int64_t{5} << 33;
    s.failures_total = 9;
    s.pmf_restarts = 2;
    s.unmanaged = 1;
    s.enabled = 0;
    std::string buf = encode(s), payload;
    ASSERT_EQ(tqc::proto::take_frame(buf, payload), 1);
    tqc::proto::Reader r(payload);
    tqc::proto::ResourceSnapshot back;
    ASSERT_TRUE(decode(r, back));
    EXPECT_EQ(back.name, s.name);
    EXPECT_EQ(back.step, s.step);
    EXPECT_EQ(back.changed_at, s.changed_at);
    EXPECT_EQ(back.last_failure_at, s.last_failure_at);
    EXPECT_EQ(back.report_at, s.report_at);
    EXPECT_EQ(back.recoveries_total, s.recoveries_total);
    EXPECT_EQ(back.sum, 100);
    EXPECT_EQ(back.pmf_restarts, 2);
    EXPECT_EQ(back.unmanaged, 1);
    EXPECT_EQ(back.enabled, 0);
    payload.pop_back();
    tqc::proto::Reader shorter(payload);
    EXPECT_FALSE(decode(shorter, back));
}

}  // namespace

// The times status and history print: the same text as gmtime and printf
// give, across leap days, century years, the ends of the range the fast
// path takes and past them.
TEST(TimeText, MatchesGmtimeAcrossTheCalendar)
{
    auto reference = [](int64_t ms) {
        time_t secs = static_cast<time_t>(ms / 1000);
        tm t{};
        (void)gmtime_r(&secs, &t);
        char buf[96];
        snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
        return std::string(buf);
    };
    const int64_t day = 86400000;
    std::vector<int64_t> at = {0, 1, 999, 1000, day - 1, day, 951782400000 /* 2000-02-29 */,
                               951868800000 - 1, 4107542400000 /* 2100-03-01 */, 1798761599999,
                               253402300799999 /* 9999-12-31T23:59:59.999 */, 253402300800000, -1, -1001, -day};
    // Every day of four years around a century that is not a leap year.
    for (int64_t d = 47482; d < 47482 + 4 * 366; ++d)
        at.push_back(d * day + 45296789);
    for (int64_t ms : at)
        EXPECT_EQ(tqc::format_time_ms(ms), reference(ms)) << ms;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// The stop program against the fake: its exit status and the resource status
// it sets for each outcome of the stop.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake.h"

// Runs the stop program's main once for each row of a table and compares its exit status, the
// resource status call and the order of framework calls with the row. The fake is reset before
// every row, then the row's own arrangement is applied, so rows do not depend on each other.
int ovmq_svc_stop_main(int argc, char *argv[]);

namespace {

using Lines = std::vector<std::string>;

struct ProgramCase {
    const char *what;
    std::function<void()> arrange;
    int exit_status;
    // Empty where initialisation fails, since no status can be set without a handle.
    Lines status_calls;
};

const std::string setstatus_ok =
    "tqha_resource_setstatus(mq-rs, mq-rg, 1, Successfully stopped the Orvant Message "
    "Queue.)";
const std::string setstatus_failed =
    "tqha_resource_setstatus(mq-rs, mq-rg, 2, Failed to stop the Orvant Message Queue.)";

TEST(SvcStopProgram, StatusTable)
{
    const std::vector<ProgramCase> cases = {
        {"stopped", [] {}, 0, {setstatus_ok}},
        {"graceful step failed, final kill succeeded",
         [] { fake::script("tqds_pmf_stop", {TQDS_ETIMEDOUT}); }, 0, {setstatus_ok}},
        {"final kill failed",
         [] {
             // Scripted results are taken in order: 0 for the graceful step, then the error for
             // the final kill. The row above scripts the first alone, and its final kill succeeds.
             fake::script("tqds_pmf_stop", {0});
             fake::script("tqds_pmf_stop", {TQDS_EDAEMON});
         },
         TQDS_EDAEMON, {setstatus_failed}},
        {"status call fails", [] { fake::script("tqha_resource_setstatus", {TQDS_EDAEMON}); },
         0, {setstatus_ok}},
        {"initialisation fails", [] { fake::state().init_result = TQDS_EINVAL; }, 1, {}},
    };
    for (const ProgramCase &c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        // Must follow the reset, which would otherwise undo it.
        fake::state().props["Smooth_shutdown"].boolean = 0;
        c.arrange();
        // Arrays, not literals, because main takes pointers to writable characters.
        char prog[] = "ovmq_svc_stop", r[] = "-R", rs[] = "mq-rs", g[] = "-G", rg[] = "mq-rg",
             t[] = "-T", rt[] = "ORVT.ovmq";
        char *argv[] = {prog, r, rs, g, rg, t, rt, nullptr};
        EXPECT_EQ(ovmq_svc_stop_main(7, argv), c.exit_status);
        EXPECT_EQ(fake::calls_named("tqds_initialize"),
                  Lines{"tqds_initialize(ovmq_svc_stop, -R, mq-rs, -G, mq-rg, -T, ORVT.ovmq)"});
        EXPECT_EQ(fake::calls_named("tqha_resource_setstatus"), c.status_calls);
        const Lines names = fake::call_names();
        // Picks out the initialisation row: the other row with a nonzero exit status expects a
        // status call.
        if (c.exit_status == 1 && c.status_calls.empty()) {
            // Nothing else after a failed initialisation, not even a close.
            EXPECT_EQ(names, Lines{"tqds_initialize"});
        } else {
            // Guards the indexing below. Being fatal, it ends the whole test, remaining rows
            // included.
            ASSERT_GE(names.size(), 5u);
            EXPECT_EQ(names.at(1), "tqds_get_resource_name");
            EXPECT_EQ(names.at(2), "tqds_get_resource_group_name");
            EXPECT_EQ(names.at(3), "tqds_get_rs_stop_timeout");
            EXPECT_EQ(names.at(names.size() - 2), "tqha_resource_setstatus");
            EXPECT_EQ(names.back(), "tqds_close");
            EXPECT_EQ(fake::state().handles_open, 0);
        }
    }
}

}  // namespace

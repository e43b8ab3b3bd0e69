// SPDX-License-Identifier: GPL-2.0-or-later
// Storage dependency verdicts: log lines, standard-error bytes with and
// without the print flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker_ops.h"
#include "fake.h"

namespace {

struct VolwCase {
    const char *name;
    int call_result; // of tqds_volw_check
    int status;
    // Return value expected from validate_volw. It is 1 where the log says the checks proceed, -1
    // where validation fails, and 0 both for skipped checks and for a status outside 0 to 4.
    int verdict;
    std::vector<std::string> logs;
    std::string printed; // standard error with the print flag
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const VolwCase &c, std::ostream *os) { *os << c.name; }

// Each text is expected twice, after "P3 " in the log and bare on standard error. Both strings
// must stay above volw_cases, because globals in one file are initialized in order of definition.
const std::string other_group =
    "One or more of the ORVT.Volwarden resources that this resource depends "
    "on is in a different resource group. Failing validate method "
    "configuration checks.";
const std::string nowhere =
    "One or more of the ORVT.Volwarden resources that this resource depends "
    "on is not online anywhere. Failing validate method.";

// CallFails pairs its error with status 4, which gives verdict 1 in OnlineHere, so the expected -1
// shows that the call result outranks the status. It is also the one row whose printed text ends
// in a newline.
const VolwCase volw_cases[] = {
    {"NoDependencies", 0, 0, 1,
     {"P6 This resource does not depend on any ORVT.Volwarden resources. "
      "Proceeding with normal checks."},
     ""},
    {"OtherGroup", 0, 1, -1, {"P3 " + other_group}, other_group},
    {"OnlineNowhere", 0, 2, -1, {"P3 " + nowhere}, nowhere},
    {"OnlineElsewhere", 0, 3, 0,
     {"P6 All the ORVT.Volwarden resources that this resource depends on are "
      "not online on the local node. Skipping the checks for the existence "
      "and permissions of the start/stop/probe commands."},
     ""},
    {"OnlineHere", 0, 4, 1,
     {"P6 All the ORVT.Volwarden resources that this resource depends on are "
      "online on the local node. Proceeding with the checks for the "
      "existence and permissions of the start/stop/probe commands."},
     ""},
    {"UnknownStatus", 0, 7, 0, {"P3 Unknown status code 7."},
     "Unknown status code 7."},
    {"NegativeStatus", 0, -1, 0, {"P3 Unknown status code -1."},
     "Unknown status code -1."},
    // The framework's own failure leaves the log empty.
    {"CallFails", TQDS_EDAEMON, 4, -1, {},
     "INTERNAL ERROR: tqds_volw_check failed.\n"},
};

class VolwTest : public ::testing::TestWithParam<VolwCase> {};

TEST_P(VolwTest, VerdictLogAndStandardError)
{
    const VolwCase &c = GetParam();
    for (int print : {1, 0}) {
        SCOPED_TRACE("print flag " + std::to_string(print));
        // Start afresh for each flag value, or the log and call list of the first pass would still
        // be there in the second.
        fake::reset();
        fake::state().volw_result = c.call_result;
        fake::state().volw_status = c.status;
        fake::watch_alloc();
        std::string printed;
        int verdict;
        {
            // The capture lives only in this block, so its text is copied to a variable that
            // outlasts it.
            fake::StderrCapture err;
            verdict = validate_volw(print, fake::handle());
            printed = err.text();
        }
        fake::unwatch_alloc();
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(fake::log_lines(), c.logs);
        // Flag 0 silences standard error only; the log lines compared above are the same for both
        // values.
        EXPECT_EQ(printed, print ? c.printed : "");
        EXPECT_EQ(fake::call_names(),
                  std::vector<std::string>{"tqds_volw_check"});
        EXPECT_TRUE(fake::alloc().events.empty());
    }
}

// The row name becomes the test name's suffix, so it has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Statuses, VolwTest, ::testing::ValuesIn(volw_cases),
                         [](const auto &info) { return info.param.name; });

}  // namespace

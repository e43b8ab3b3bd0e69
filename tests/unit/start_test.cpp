// SPDX-License-Identifier: GPL-2.0-or-later
// Broker start against the recording fake: the command line handed to the
// process monitor, every refusal, and no string left on any path.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_ops.h"
#include "fake.h"

namespace {

using Lines = std::vector<std::string>;

// The expected line for broker b1 in /v/broker/instances/b1: the last two path components are
// dropped to get ORV_VARHOME. The variable is exported inside the inner shell before the broker
// runs, so the broker inherits it.
const std::string line_b1 =
    "/bin/sh -c 'ORV_VARHOME=/v/broker; export ORV_VARHOME; "
    "/usr/bin/orvbrokerd -silent -name b1'";

// One row of the table: the first fields set up the fake, and the last three are what svc_start()
// must return, call and log. Calls and logs are compared as whole lists, so an extra, missing or
// reordered entry fails the row.
struct StartCase {
    const char *what;
    std::optional<fake::Prop> name;                // nullopt: property missing
    // nullopt stands for no list at all and an empty vector for a list without entries. Both must
    // be refused with the same message.
    std::optional<std::vector<std::string>> confdir;
    // What the fake process monitor answers. Rows that are refused earlier never use it, and their
    // call lists show that the monitor was not reached.
    int pmf_result;
    // The rows expect 0 for a start, 1 for a refusal before the monitor is called, and the
    // monitor's own code when the monitor refuses.
    int status;
    Lines calls;
    Lines logs;
};

fake::Prop text(const std::string &t)
{
    fake::Prop p;
    p.text = t;
    return p;
}

// A property that can be read but holds null. It differs from a missing one, where the retrieval
// itself fails and logs an error, and from text(""), which is a valid empty name.
fake::Prop unset_text()
{
    fake::Prop p;
    p.null_text = true;
    return p;
}

// The name is read before the directory list, so rows refused over the name expect this call
// alone.
const std::string name_call = "tqds_get_ext_property(Broker_Name, 0)";
const std::string confdir_call = "tqds_get_ext_confdir_list()";
const std::string starting = "P5 Starting Orvant Message Queue.";

// Formats the call as fake::Call::str() does, so the two can be compared as text.
std::string pmf(const std::string &line) { return "tqds_pmf_start(0, 0, " + line + ", -1)"; }
std::string debug_line(const std::string &line)
{
    return "D9 The command <" + line + "> is used to start Orvant Message Queue under pmf";
}

// The first row must stay a plain success, because the allocation test below uses start_cases[0]
// as its baseline. In the trailing slash row, the empty part after the last slash counts as a
// component, so only b1 and its slash go and /v/broker/instances remains. In the one-component
// row, dropping /b1 leaves nothing to search for a second slash.
const std::vector<StartCase> start_cases = {
    {"ordinary directory", text("b1"), {{"/v/broker/instances/b1"}}, 0, 0,
     {name_call, confdir_call, pmf(line_b1)},
     {starting, "P6 Extension property <Broker_Name> has a value of <b1>",
      debug_line(line_b1), "P5 Start of " + line_b1 + " completed successfully."}},
    {"trailing slash", text("b1"), {{"/v/broker/instances/b1/"}}, 0, 0,
     {name_call, confdir_call,
      pmf("/bin/sh -c 'ORV_VARHOME=/v/broker/instances; export ORV_VARHOME; "
          "/usr/bin/orvbrokerd -silent -name b1'")},
     {starting, "P6 Extension property <Broker_Name> has a value of <b1>",
      debug_line("/bin/sh -c 'ORV_VARHOME=/v/broker/instances; export ORV_VARHOME; "
                 "/usr/bin/orvbrokerd -silent -name b1'"),
      "P5 Start of /bin/sh -c 'ORV_VARHOME=/v/broker/instances; export ORV_VARHOME; "
      "/usr/bin/orvbrokerd -silent -name b1' completed successfully."}},
    // The message ends in a full stop of its own, and the internal-error
    // frame adds one.
    {"one-component directory", text("b1"), {{"/b1"}}, 0, 1,
     {name_call, confdir_call},
     {starting, "P6 Extension property <Broker_Name> has a value of <b1>",
      "D9 strip_path_elements(): can not find /",
      "P3 INTERNAL ERROR: Unable to construct ORV_VARHOME.."}},
    {"relative directory", text("b1"), {{"v/instances/b1"}}, 0, 1,
     {name_call, confdir_call},
     {starting, "P6 Extension property <Broker_Name> has a value of <b1>",
      "D5 strip_path_elements(): v/instances/b1 is not an absolute path",
      "P3 INTERNAL ERROR: Unable to construct ORV_VARHOME.."}},
    {"broker name unset", unset_text(), {{"/v/broker/instances/b1"}}, 0, 1,
     {name_call},
     {starting, "P6 Extension property <Broker_Name> has a value of <NULL>",
      "P3 Extension property Broker_Name must be set."}},
    {"broker name unreadable", std::nullopt, {{"/v/broker/instances/b1"}}, 0, 1,
     {name_call},
     {starting, "P3 Failed to retrieve the property Broker_Name: no such property.",
      "P3 Extension property Broker_Name must be set."}},
    // An empty argument after -name, as two shells must see it.
    {"empty broker name", text(""), {{"/v/broker/instances/b1"}}, 0, 0,
     {name_call, confdir_call,
      pmf("/bin/sh -c 'ORV_VARHOME=/v/broker; export ORV_VARHOME; "
          "/usr/bin/orvbrokerd -silent -name '\\'''\\'''")},
     {starting, "P6 Extension property <Broker_Name> has a value of <>",
      debug_line("/bin/sh -c 'ORV_VARHOME=/v/broker; export ORV_VARHOME; "
                 "/usr/bin/orvbrokerd -silent -name '\\'''\\'''"),
      "P5 Start of /bin/sh -c 'ORV_VARHOME=/v/broker; export ORV_VARHOME; "
      "/usr/bin/orvbrokerd -silent -name '\\'''\\''' completed successfully."}},
    {"process monitor refuses", text("b1"), {{"/v/broker/instances/b1"}}, TQDS_EEXIST,
     TQDS_EEXIST, {name_call, confdir_call, pmf(line_b1)},
     {starting, "P6 Extension property <Broker_Name> has a value of <b1>",
      debug_line(line_b1), "P3 Failed to start " + line_b1 + "."}},
    {"configuration directory unset", text("b1"), std::nullopt, 0, 1,
     {name_call, confdir_call},
     {starting, "P6 Extension property <Broker_Name> has a value of <b1>",
      "P3 Property Confdir_list is not set."}},
    {"configuration directory list empty", text("b1"), std::vector<std::string>{}, 0, 1,
     {name_call, confdir_call},
     {starting, "P6 Extension property <Broker_Name> has a value of <b1>",
      "P3 Property Confdir_list is not set."}},
};

// The fake's state is shared by all tests, so it is reset before anything is set. A missing name
// adds no entry to props, which is what makes its retrieval fail.
void arrange(const StartCase &c)
{
    fake::reset();
    if (c.name)
        fake::state().props["Broker_Name"] = *c.name;
    fake::state().confdir = c.confdir;
    fake::script("tqds_pmf_start", {c.pmf_result});
}

TEST(SvcStart, EveryPath)
{
    for (const StartCase &c : start_cases) {
        SCOPED_TRACE(c.what);
        arrange(c);
        // Only svc_start() runs under the watch, so the strings made by the test are not counted.
        fake::watch_alloc();
        int status = svc_start(nullptr);
        fake::unwatch_alloc();
        EXPECT_EQ(status, c.status);
        Lines calls;
        for (const fake::Call &call : fake::state().calls)
            calls.push_back(call.str());
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(fake::log_lines(), c.logs);
        // This holds for refused rows too: a start that gives up halfway must still free the
        // strings it has already obtained.
        EXPECT_TRUE(fake::alloc().live.empty());
    }
}

// Each allocation of a start failing in turn: the failure is logged, nothing
// is started and nothing stays allocated.
TEST(SvcStart, AllocationFailuresStartNothingAndLeakNothing)
{
    // A first run without failures counts the allocations, so the loop below keeps covering all of
    // them when the start gains or loses one.
    arrange(start_cases[0]);
    fake::watch_alloc();
    ASSERT_EQ(svc_start(nullptr), 0);
    const int allocations = fake::alloc().count;
    // With a count of zero the loop would check nothing and the test would pass.
    ASSERT_GT(allocations, 0);
    for (int n = 1; n <= allocations; n++) {
        SCOPED_TRACE(n);
        // Each round starts from a fresh fake, so calls and log lines of the previous round cannot
        // satisfy the checks.
        arrange(start_cases[0]);
        fake::watch_alloc(n);
        int status = svc_start(nullptr);
        fake::unwatch_alloc();
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(fake::calls_named("tqds_pmf_start").empty());
        EXPECT_TRUE(fake::logged("Out of memory."));
        // Which message appears depends on the string that was lost: the broker name, the home
        // directory or the command line.
        EXPECT_TRUE(fake::logged("Extension property Broker_Name must be set.") ||
                    fake::logged("INTERNAL ERROR: Unable to construct ORV_VARHOME..") ||
                    fake::logged("INTERNAL ERROR: unable to create command string to "
                                 "start orvbrokerd."));
        EXPECT_TRUE(fake::alloc().live.empty());
    }
}

}  // namespace

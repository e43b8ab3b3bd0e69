// SPDX-License-Identifier: GPL-2.0-or-later
// Startup wait against the recording fake: the first probe at once, every
// state transition, and the address list released on every path.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_ops.h"
#include "fake.h"
#include "unit_util.h"

namespace {

using unit::cat;
using unit::Lines;

// Probe outcomes of the first address, scripted on the fake's TCP calls.
void probe_answers()
{
    fake::script("tqds_fm_tcp_connect", {0});
    // Status 0 with 5 bytes read counts as an answer: svc_wait returns 0, and the count reappears
    // in the expected "Received 5 bytes" line.
    fake::script("tqds_fm_tcp_read", {0, 5});
    fake::script("tqds_fm_tcp_disconnect", {0});
}
// A refused connect needs no read or disconnect script. The wait goes on to ask for the process
// status.
void probe_refused() { fake::script("tqds_fm_tcp_connect", {TQDS_ECONNECT}); }
void probe_partial() // one failed read that still delivered bytes: 50
{
    fake::script("tqds_fm_tcp_connect", {0});
    // The error status and the byte count are both delivered, so two lines are logged, "Received 3
    // bytes" and the failure. The bytes do not make it an answer: the wait continues.
    fake::script("tqds_fm_tcp_read", {TQDS_EIO, 3});
    fake::script("tqds_fm_tcp_disconnect", {0});
}
// The second value is the status handed back: with 0 the wait pauses and probes again, with 1 it
// gives up and returns 1.
void status_is(int status) { fake::script("tqds_pmf_get_status", {0, status}); }
void wait_fails() { fake::script("tqds_svc_wait", {TQDS_EFAILED}); }

// The calls of the wait itself and where each probe connects.
Lines wait_calls()
{
    // A name listed here is also checked for absence. tqds_get_rs_start_timeout appears in no
    // expected list, so a wait that called it would fail the comparison. Reads and disconnects are
    // left out and show only through the log lines.
    static const std::set<std::string> shown = {
        "tqds_get_netaddr_list", "tqds_get_rs_start_timeout",
        "tqds_get_ext_probe_timeout", "tqds_svc_wait", "tqds_fm_tcp_connect",
        "tqds_pmf_get_status", "tqds_free_netaddr_list"};
    Lines out;
    for (const fake::Call &c : fake::state().calls)
        if (shown.count(c.name))
            out.push_back(c.str());
    return out;
}

// These constants must stay above wait_cases, which copies their values while the file's globals
// are initialized in order of definition.
const std::string list_call = "tqds_get_netaddr_list()";
const std::string free_call = "tqds_free_netaddr_list()";
// Expected once per wait, before the first connect; later probes do not repeat it. It is a list so
// that cat() can splice it in.
const Lines timeouts = {"tqds_get_ext_probe_timeout()"};
const std::string connect_first = "tqds_fm_tcp_connect(mqhost, 7676, 28)";
const std::string status_call = "tqds_pmf_get_status(0, 0)";
// Logged once before the first probe and again before each pause, so a wait with two pauses logs
// it three times.
const std::string waiting = "P5 Waiting for Orvant Message Queue to startup";
const std::string refused = "P3 Failed to connect to the host <mqhost> and port <7676>.";

struct WaitCase {
    const char *what;
    // Runs after the reset and the default address are in place, so a row can replace the address
    // list as well as script calls.
    std::function<void()> arrange;
    int result;
    Lines calls;
    Lines logs;
};

// A missing list and an empty one log the same error, but only the empty one has to be freed.
const std::vector<WaitCase> wait_cases = {
    {"list call fails", [] { fake::state().netaddr_status = TQDS_EREGISTRY; }, 1,
     {list_call},
     {"P3 Error retrieving network address resource in resource group."}},
    {"no list", [] { fake::state().netaddrs.reset(); }, 1, {list_call},
     {"P3 No network address resource in resource group."}},
    {"list without entries", [] { fake::state().netaddrs = fake::NetAddrs{}; }, 1,
     {list_call, free_call}, {"P3 No network address resource in resource group."}},
    {"first probe answers", probe_answers, 0,
     cat({{list_call}, timeouts, {connect_first, free_call}}),
     {waiting, "D9 Received 5 bytes from the server at mqhost:7676"}},
    {"status call fails",
     [] {
         probe_refused();
         fake::script("tqds_pmf_get_status", {TQDS_EDAEMON});
     },
     1,
     cat({{list_call}, timeouts, {connect_first, status_call, free_call}}),
     {waiting, refused, "P3 Failed to retrieve process monitor facility tag."}},
    {"broker tree gone",
     [] {
         probe_refused();
         status_is(1);
     },
     1,
     cat({{list_call}, timeouts, {connect_first, status_call, free_call}}),
     {waiting, refused, "P3 Application failed to stay up. Start method Failure."}},
    {"pause fails",
     [] {
         probe_refused();
         status_is(0);
         wait_fails();
     },
     1,
     cat({{list_call}, timeouts,
          {connect_first, status_call, "tqds_svc_wait(0)", free_call}}),
     {waiting, refused, waiting, "P3 Failed to start service."}},
    {"partial failure, then the broker answers",
     [] {
         // The fake replays results per function in scripting order, so the first read fails with
         // 3 bytes and the second delivers 5.
         probe_partial();
         status_is(0);
         probe_answers();
     },
     0,
     cat({{list_call}, timeouts,
          {connect_first, status_call, "tqds_svc_wait(0)",
           connect_first, free_call}}),
     {waiting, "D9 Received 3 bytes from the server at mqhost:7676",
      "P3 Failed to communicate with server mqhost port 7676: input/output error.",
      waiting, "D9 Received 5 bytes from the server at mqhost:7676"}},
    {"only the first of several addresses is probed",
     [] {
         // "other" must never show up in a connect call, even after two refusals of the first
         // address.
         fake::state().netaddrs = fake::NetAddrs{{"mqhost", 7676}, {"other", 7677}};
         probe_refused();
         status_is(0);
         probe_refused();
         status_is(0);
         probe_answers();
     },
     0,
     cat({{list_call}, timeouts,
          {connect_first, status_call, "tqds_svc_wait(0)",
           connect_first, status_call, "tqds_svc_wait(0)", connect_first, free_call}}),
     {waiting, refused, waiting, refused, waiting,
      "D9 Received 5 bytes from the server at mqhost:7676"}},
};

TEST(SvcWait, EveryTransitionReleasesTheList)
{
    for (const WaitCase &c : wait_cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        fake::state().netaddrs = fake::NetAddrs{{"mqhost", 7676}};
        c.arrange();
        EXPECT_EQ(svc_wait(nullptr), c.result);
        EXPECT_EQ(wait_calls(), c.calls);
        EXPECT_EQ(fake::log_lines(), c.logs);
        // Checked for every row, so a return path that keeps the list fails even if its result and
        // logs are right.
        EXPECT_EQ(fake::state().netaddr_lists_out, 0);
    }
}

// However long Start_timeout is, the first probe goes out at once: no
// fixed wait delays a broker that answers early.
TEST(SvcWait, FirstProbeAtOnceWhateverTheStartTimeout)
{
    // The expected calls are the same for each value, including 0, with no tqds_svc_wait before
    // the connect.
    for (int start_timeout : {300, 100, 8, 0}) {
        SCOPED_TRACE(start_timeout);
        fake::reset();
        fake::state().netaddrs = fake::NetAddrs{{"mqhost", 7676}};
        fake::state().start_timeout = start_timeout;
        probe_answers();
        EXPECT_EQ(svc_wait(nullptr), 0);
        EXPECT_EQ(wait_calls(), cat({{list_call}, timeouts, {connect_first, free_call}}));
    }
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// svc_probe against the fake: every row of the amount table, with the timing
// edges, the exact messages and the arguments of the TCP calls.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "broker_ops.h"
#include "fake.h"

namespace {

// The message helpers below spell out this address and port as literals, so a change here has to
// be repeated there.
constexpr const char *host = "10.0.0.5";
constexpr int port = 7676;

// The first half of a row scripts the clock and the three TCP operations; from amount on it lists
// what svc_probe must return, pass and log.
struct ProbeCase {
    const char *name;
    int budget;
    int64_t start_offset_ms; // position of the virtual clock within its second
    fake::Step connect;
    std::vector<fake::Step> reads;
    fake::Step disconnect;
    // A refused connect gives 100 at once. Otherwise each failed read counts 50, running out of
    // budget in the read loop sets the sum to 50, and a failed disconnect or an overrun adds one
    // last 50, never both. BudgetGoneAfterOneFailedReadSetsNotAdds: 50 for the failed read, set to
    // 50 again, plus 50 for the overrun, makes 100.
    int amount;
    // Shorter than the budget where that is possible: 28 for 30, 9 for 10, 1 for 2, but still 1
    // for a budget of 1.
    int connect_timeout;
    // One entry for each expected read: the budget less the whole seconds gone since the start.
    // With a budget of 30 and reads of 12 seconds each, the timeouts are 30, 18 and 6.
    std::vector<int> read_timeouts;
    // This is the time left, or 2 once a check has found the budget gone. Bytes end the read loop
    // without a new check, so the disconnect then reuses that read's timeout:
    // BytesButExchangeOverran expects 30 although the read itself took 30 seconds.
    std::optional<int> disconnect_timeout; // none: no disconnect
    std::vector<std::string> logs;
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

// The messages, as "P<priority> text" / "D<debug level> text".
std::string connect_failed()
{
    return "P3 Failed to connect to the host <10.0.0.5> and port <7676>.";
}
// Expected after every read, even an empty or failed one, so received(0) stands before read_failed
// in the rows where a read fails without data.
std::string received(int n)
{
    return "D9 Received " + std::to_string(n) +
           " bytes from the server at 10.0.0.5:7676";
}
std::string read_failed(const std::string &error)
{
    return "P3 Failed to communicate with server 10.0.0.5 port 7676: " +
           error + ".";
}
// The message names the connect timeout in the read phase too, but the overrun is counted from the
// full budget. In SilentServerUntilBudgetGone 36 seconds have passed of 30, so it reports 28
// seconds used and 6 exceeded. Fractions are cut: 31.5 seconds exceed the budget by 1. The
// trailing space belongs to the text.
std::string used_up(const char *phase, int connect_timeout, int overrun)
{
    return "P3 svc_probe used entire timeout of " +
           std::to_string(connect_timeout) + " seconds during " + phase +
           " operation and exceeded the timeout by " +
           std::to_string(overrun) +
           " seconds. Attempting disconnect with timeout 2 ";
}
// Takes the place of timed_out when both would apply, as ConnectOverranAndDisconnectFailed shows.
const std::string disconnect_failed =
    "P3 Failed to disconnect from port 7676 of resource mq-rs.";
const std::string timed_out = "P3 Probe timed out.";
const std::string eio = "input/output error";
const std::string etimedout = "timed out";

// Step shorthands: result, bytes received, milliseconds taken.
fake::Step ok(int bytes = 0, int64_t ms = 0) { return {0, bytes, ms}; }
// bytes may be nonzero here: a read can report an error and still deliver data, which ends the
// read loop like a successful one.
fake::Step fail(int code, int bytes = 0, int64_t ms = 0) { return {code, bytes, ms}; }

// Rows are grouped by expected amount. Within a group they differ in the path that leads to it, so
// the messages and timeouts tell apart rows with equal sums.
const ProbeCase cases[] = {
    // Amount 0.
    {"GreetsAtOnce", 30, 0, ok(0, 5), {ok(12)}, ok(), 0, 28, {30}, 30,
     {received(12)}},
    {"EmptyReadIsNoFailure", 30, 0, ok(), {ok(0, 1500), ok(4)}, ok(), 0, 28,
     {30, 29}, 29, {received(0), received(4)}},
    {"BudgetOneGivesConnectTimeoutOne", 1, 0, ok(), {ok(1)}, ok(), 0, 1, {1},
     1, {received(1)}},
    {"BudgetTwoGivesConnectTimeoutOne", 2, 0, ok(), {ok(1)}, ok(), 0, 1, {2},
     2, {received(1)}},
    {"BudgetTenGivesConnectTimeoutNine", 10, 0, ok(0, 2000), {ok(1)}, ok(), 0,
     9, {8}, 8, {received(1)}},
    // The elapsed seconds are the difference of truncated timestamps: 200 ms
    // across a second boundary count as a whole second.
    {"TruncatedTimestampsCountAStartedSecond", 30, 900, ok(0, 200), {ok(3)},
     ok(), 0, 28, {29}, 29, {received(3)}},

    // Amount 50.
    {"BudgetUsedUpRightAfterConnect", 30, 0, ok(0, 30000), {}, ok(), 50, 28,
     {}, 2, {used_up("connect", 28, 0), timed_out}},
    {"ConnectOverranAndDisconnectFailed", 30, 0, ok(0, 31500), {},
     fail(TQDS_EIO), 50, 28, {}, 2,
     {used_up("connect", 28, 1), disconnect_failed}},
    {"BudgetOneUsedUpByConnectAcrossASecond", 1, 900, ok(0, 200), {}, ok(),
     50, 1, {}, 2, {used_up("connect", 1, 0), timed_out}},
    {"BytesAfterOneFailedRead", 30, 0, ok(),
     {fail(TQDS_EIO, 0, 1000), ok(10)}, ok(), 50, 28, {30, 29}, 29,
     {received(0), read_failed(eio), received(10)}},
    {"FailedReadThatDeliveredBytes", 30, 0, ok(), {fail(TQDS_EIO, 3)}, ok(),
     50, 28, {30}, 30, {received(3), read_failed(eio)}},
    {"BytesButDisconnectFailed", 30, 0, ok(), {ok(5)}, fail(TQDS_EIO), 50, 28,
     {30}, 30, {received(5), disconnect_failed}},
    {"BytesButExchangeOverran", 30, 0, ok(), {ok(5, 30000)}, ok(), 50, 28,
     {30}, 30, {received(5), timed_out}},

    // Amount 100.
    {"ConnectionRefused", 30, 0, fail(TQDS_ECONNECT), {}, ok(), 100, 28, {},
     std::nullopt, {connect_failed()}},
    // A silent server: successful empty reads, each taking its time, with
    // ever smaller timeouts until the budget is gone.
    {"SilentServerUntilBudgetGone", 30, 0, ok(),
     {ok(0, 12000), ok(0, 12000), ok(0, 12000)}, ok(), 100, 28, {30, 18, 6},
     2,
     {received(0), received(0), received(0), used_up("read", 28, 6),
      timed_out}},
    {"BudgetGoneInReadLoopAndDisconnectFailed", 30, 0, ok(),
     {ok(0, 30000)}, fail(TQDS_EIO), 100, 28, {30}, 2,
     {received(0), used_up("read", 28, 0), disconnect_failed}},
    // The read-phase 50 replaces an earlier failed read's 50.
    {"BudgetGoneAfterOneFailedReadSetsNotAdds", 30, 0, ok(),
     {fail(TQDS_ETIMEDOUT, 0, 1000), ok(0, 29000)}, ok(), 100, 28, {30, 29},
     2,
     {received(0), read_failed(etimedout), received(0),
      used_up("read", 28, 0), timed_out}},
    {"TwoFailedReadsEndTheLoopWithTimeLeft", 30, 0, ok(),
     {fail(TQDS_EIO, 0, 2000), fail(TQDS_ECLOSED, 0, 3000)}, ok(), 100, 28,
     {30, 28}, 25,
     {received(0), read_failed(eio), received(0),
      read_failed("connection closed by peer")}},
    {"OneFailedReadThenBytesAndDisconnectFailed", 30, 0, ok(),
     {fail(TQDS_EIO), ok(2)}, fail(TQDS_EIO), 100, 28, {30, 30}, 30,
     {received(0), read_failed(eio), received(2), disconnect_failed}},
    {"OneFailedReadThenBytesAndOverran", 30, 0, ok(),
     {fail(TQDS_EIO), ok(2, 31000)}, ok(), 100, 28, {30, 30}, 30,
     {received(0), read_failed(eio), received(2), timed_out}},

    // Amount 150.
    {"TwoFailedReadsAndDisconnectFailed", 30, 0, ok(),
     {fail(TQDS_EIO), fail(TQDS_EIO)}, fail(TQDS_EIO), 150, 28, {30, 30}, 30,
     {received(0), read_failed(eio), received(0), read_failed(eio),
      disconnect_failed}},
    // The second failed read ends past the budget: the disconnect gets 2
    // seconds and the overrun adds its 50.
    {"TwoFailedReadsAndOverran", 30, 0, ok(),
     {fail(TQDS_EIO, 0, 1000), fail(TQDS_ETIMEDOUT, 0, 29000)}, ok(), 150,
     28, {30, 29}, 2,
     {received(0), read_failed(eio), received(0), read_failed(etimedout),
      timed_out}},
};

class ProbeAmount : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeAmount, MessagesCallsAndAmount)
{
    const ProbeCase &c = GetParam();
    fake::reset();
    // Has to come after the reset and before svc_probe takes its first timestamp. Starting at 900
    // ms, a connect of 200 ms ends at 1100 ms, so the truncated seconds go from 0 to 1.
    fake::advance_ms(c.start_offset_ms);
    fake::script("tqds_fm_tcp_connect", c.connect);
    for (const fake::Step &r : c.reads)
        fake::script("tqds_fm_tcp_read", r);
    // Scripted even for ConnectionRefused, where the disconnect list below must stay empty.
    fake::script("tqds_fm_tcp_disconnect", c.disconnect);

    EXPECT_EQ(svc_probe(nullptr, host, port, c.budget), c.amount);

    // Comparing with a one-element list also proves that the connect is tried once and not
    // repeated.
    EXPECT_EQ(fake::calls_named("tqds_fm_tcp_connect"),
              std::vector<std::string>{"tqds_fm_tcp_connect(10.0.0.5, 7676, " +
                                       std::to_string(c.connect_timeout) + ")"});
    std::vector<std::string> reads;
    for (int t : c.read_timeouts)
        reads.push_back("tqds_fm_tcp_read(7, 1024, " + std::to_string(t) + ")");
    // The whole list is compared, so an extra, missing or reordered read fails the row; an empty
    // read_timeouts demands that nothing was read.
    EXPECT_EQ(fake::calls_named("tqds_fm_tcp_read"), reads);
    std::vector<std::string> disconnects;
    if (c.disconnect_timeout)
        disconnects.push_back("tqds_fm_tcp_disconnect(7, " +
                              std::to_string(*c.disconnect_timeout) + ")");
    EXPECT_EQ(fake::calls_named("tqds_fm_tcp_disconnect"), disconnects);
    EXPECT_EQ(fake::log_lines(), c.logs);
}

INSTANTIATE_TEST_SUITE_P(AmountTable, ProbeAmount, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<ProbeCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, so row names must keep to that.
                             return std::string(info.param.name);
                         });

}  // namespace

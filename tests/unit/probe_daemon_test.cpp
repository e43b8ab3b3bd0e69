// SPDX-License-Identifier: GPL-2.0-or-later
// The probe daemon's frame and cycle against the fake: start-up failures,
// the interval read before every cycle, the sums and the elapsed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake.h"

int ovmq_probe_main(int argc, char *argv[]);

namespace {

const std::string no_address =
    "P3 No network address resource in resource group.";

// Runs the daemon with the standard method arguments; true when its loop
// ran into the fake's sleep limit, false when it returned *status.
bool run_daemon(int *status)
{
    char a0[] = "ovmq_probe", a1[] = "-R", a2[] = "mq-rs", a3[] = "-G",
         a4[] = "mq-rg", a5[] = "-T", a6[] = "ORVT.ovmq";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    try {
        *status = ovmq_probe_main(7, argv);
        return false;
    } catch (const fake::Stop &) {
        return true;
    }
}

// The calls of the given names, in order.
std::vector<std::string> calls_among(const std::vector<std::string> &names)
{
    std::vector<std::string> out;
    for (const fake::Call &c : fake::state().calls)
        if (std::find(names.begin(), names.end(), c.name) != names.end())
            out.push_back(c.str());
    return out;
}

struct StartupCase {
    const char *name;
    int init_result;
    int netaddr_status;
    std::optional<fake::NetAddrs> netaddrs;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const StartupCase &c, std::ostream *os) { *os << c.name; }

const StartupCase startup_cases[] = {
    {"InitializeFails", TQDS_EINVAL, 0, fake::NetAddrs{{"10.0.0.5", 7676}},
     {"tqds_initialize(ovmq_probe, -R, mq-rs, -G, mq-rg, -T, ORVT.ovmq)"},
     {}},
    {"AddressListRefused", 0, TQDS_EPROPERTY, std::nullopt,
     {"tqds_initialize(ovmq_probe, -R, mq-rs, -G, mq-rg, -T, ORVT.ovmq)",
      "tqds_get_netaddr_list()", "tqds_close()"},
     {no_address}},
    {"NullAddressList", 0, 0, std::nullopt,
     {"tqds_initialize(ovmq_probe, -R, mq-rs, -G, mq-rg, -T, ORVT.ovmq)",
      "tqds_get_netaddr_list()", "tqds_close()"},
     {no_address}},
    {"EmptyAddressList", 0, 0, fake::NetAddrs{},
     {"tqds_initialize(ovmq_probe, -R, mq-rs, -G, mq-rg, -T, ORVT.ovmq)",
      "tqds_get_netaddr_list()", "tqds_free_netaddr_list()", "tqds_close()"},
     {no_address}},
};

class ProbeDaemonStartup : public testing::TestWithParam<StartupCase> {};

TEST_P(ProbeDaemonStartup, EndsWithStatusOneBeforeAnySleep)
{
    const StartupCase &c = GetParam();
    fake::reset();
    fake::state().init_result = c.init_result;
    fake::state().netaddr_status = c.netaddr_status;
    fake::state().netaddrs = c.netaddrs;
    fake::state().stop_after_sleeps = 0;

    int status = -1;
    ASSERT_FALSE(run_daemon(&status));
    EXPECT_EQ(status, 1);
    std::vector<std::string> calls;
    for (const fake::Call &call : fake::state().calls)
        calls.push_back(call.str());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(fake::log_lines(), c.logs);
    EXPECT_EQ(fake::state().handles_open, 0);
    EXPECT_EQ(fake::state().netaddr_lists_out, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, ProbeDaemonStartup,
                         testing::ValuesIn(startup_cases),
                         [](const testing::TestParamInfo<StartupCase> &info) {
                             return std::string(info.param.name);
                         });

// Two cycles over three addresses: the interval is read before each sleep,
// the probe timeout and the address list once, every address is probed in
// list order whatever the earlier results, and each cycle reports its sum.
TEST(ProbeDaemonCycle, ProbesEveryAddressInOrderAndReportsTheSum)
{
    fake::reset();
    fake::State &st = fake::state();
    st.netaddrs = fake::NetAddrs{{"10.0.0.5", 7676}, {"10.0.0.6", 7676},
                                 {"fe80::1", 7677}};
    st.probe_timeout = 20;
    st.probe_intervals = {5, 0};
    st.stop_after_sleeps = 2;
    // Cycle 1: greets, refused, greets. Cycle 2: refused, refused, two
    // failed reads.
    fake::script("tqds_fm_tcp_connect", {});
    fake::script("tqds_fm_tcp_connect", {TQDS_ECONNECT, 0, 0});
    fake::script("tqds_fm_tcp_connect", {});
    fake::script("tqds_fm_tcp_connect", {TQDS_ECONNECT, 0, 0});
    fake::script("tqds_fm_tcp_connect", {TQDS_ECONNECT, 0, 0});
    fake::script("tqds_fm_tcp_connect", {});
    fake::script("tqds_fm_tcp_read", {0, 8, 0});
    fake::script("tqds_fm_tcp_read", {0, 8, 0});
    fake::script("tqds_fm_tcp_read", {TQDS_EIO, 0, 0});
    fake::script("tqds_fm_tcp_read", {TQDS_EIO, 0, 0});

    int status = -1;
    ASSERT_TRUE(run_daemon(&status));
    EXPECT_EQ(calls_among({"tqds_get_rs_thorough_probe_interval",
                           "tqds_fm_sleep", "tqds_fm_tcp_connect",
                           "tqds_fm_action"}),
              (std::vector<std::string>{
                  "tqds_get_rs_thorough_probe_interval()",
                  "tqds_fm_sleep(5)",
                  "tqds_fm_tcp_connect(10.0.0.5, 7676, 19)",
                  "tqds_fm_tcp_connect(10.0.0.6, 7676, 19)",
                  "tqds_fm_tcp_connect(fe80::1, 7677, 19)",
                  "tqds_fm_action(100, 0)",
                  "tqds_get_rs_thorough_probe_interval()",
                  "tqds_fm_sleep(0)",
                  "tqds_fm_tcp_connect(10.0.0.5, 7676, 19)",
                  "tqds_fm_tcp_connect(10.0.0.6, 7676, 19)",
                  "tqds_fm_tcp_connect(fe80::1, 7677, 19)",
                  "tqds_fm_action(300, 0)",
                  "tqds_get_rs_thorough_probe_interval()",
                  "tqds_fm_sleep(60)",
              }));
    EXPECT_EQ(fake::calls_named("tqds_get_netaddr_list").size(), 1u);
    EXPECT_EQ(fake::calls_named("tqds_get_ext_probe_timeout").size(), 1u);
    EXPECT_TRUE(fake::calls_named("tqds_free_netaddr_list").empty());
    EXPECT_TRUE(fake::calls_named("tqds_close").empty());
}

// The elapsed milliseconds cover the probes only (not the sleep) and are
// truncated toward zero.
struct ElapsedCase {
    const char *name;
    int64_t connect_ms, read_ms, read_ns;
    int reported_ms;
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const ElapsedCase &c, std::ostream *os) { *os << c.name; }

class ProbeDaemonElapsed : public testing::TestWithParam<ElapsedCase> {};

TEST_P(ProbeDaemonElapsed, ReportsTruncatedMilliseconds)
{
    const ElapsedCase &c = GetParam();
    fake::reset();
    fake::state().netaddrs = fake::NetAddrs{{"127.0.0.1", 7676}};
    fake::state().stop_after_sleeps = 1;
    fake::script("tqds_fm_tcp_connect", {0, 0, c.connect_ms, 0});
    fake::script("tqds_fm_tcp_read", {0, 1, c.read_ms, c.read_ns});

    int status = -1;
    ASSERT_TRUE(run_daemon(&status));
    EXPECT_EQ(fake::calls_named("tqds_fm_action"),
              std::vector<std::string>{"tqds_fm_action(0, " +
                                       std::to_string(c.reported_ms) + ")"});
}

INSTANTIATE_TEST_SUITE_P(Cycle, ProbeDaemonElapsed,
                         testing::Values(
                             ElapsedCase{"JustUnderTwo", 1, 0, 999999, 1},
                             ElapsedCase{"TwoPointNine", 1, 1, 900000, 2},
                             ElapsedCase{"JustUnderOne", 0, 0, 999999, 0},
                             ElapsedCase{"WholeMs", 2500, 400, 0, 2900}),
                         [](const testing::TestParamInfo<ElapsedCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Configuration validation against the recording fake, with real files in a
// private mount namespace: each step's failure with its result, its error
// lines and its exact standard-error bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "broker_ops.h"
#include "fake.h"
#include "private_mounts.h"
#include "validate_fixture.h"

namespace {

using namespace validate_fixture;

using ValidateTest = ValidConfigTest;

// Calls svc_validate() directly on the fake's handle and records its result, log lines, standard
// error and last framework call in one value. A table then spoils the valid configuration one step
// at a time and states all four for each failure, so both the report and the point where
// validation stops are fixed. Every row runs with the print flag set and clear, from a freshly
// arranged configuration. After each run, no string handed out during validation may still be
// owned.
struct Outcome {
    int result;
    std::vector<std::string> logs;
    std::string printed;
    std::string last_call;
};

// Runs validation once and gathers what it left behind. Allocations are watched only around the
// call, so fake::alloc().live afterwards lists what validation did not release. The configuration
// must be arranged beforehand, as nothing is reset here.
Outcome run_validate(int print)
{
    Outcome o;
    fake::watch_alloc();
    {
        fake::StderrCapture err;
        o.result = svc_validate(fake::handle(), print);
        o.printed = err.text();
    }
    fake::unwatch_alloc();
    o.logs = fake::log_lines();
    std::vector<std::string> names = fake::call_names();
    // Empty if validation made no framework call at all, as back() on an empty vector is
    // undefined.
    o.last_call = names.empty() ? "" : names.back();
    return o;
}

TEST_F(ValidateTest, ValidConfigurationLogsEveryCheck)
{
    Outcome o = run_validate(1);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.printed, "");
    // The modes are octal permission bits: 500 asks for owner read and execute, 400 for read, 000
    // for none. The instance configuration is listed twice because it is reached in two ways,
    // through Confdir_list and through the path built from Broker_Name, and both lead to the same
    // file for b1.
    const std::vector<std::string> expected = {
        "P6 All the ORVT.Volwarden resources that this resource depends on "
        "are online on the local node. Proceeding with the checks for the "
        "existence and permissions of the start/stop/probe commands.",
        "D9 Validating file /usr/bin/orvbrokerd with mode 500",
        "D9 Validating file /usr/bin/orvcmd with mode 500",
        "P6 Extension property <Smooth_shutdown> has a value of <B_TRUE>",
        "P6 Extension property <Broker_Name> has a value of <b1>",
        "P6 Extension property <Broker_User> has a value of <admin>",
        "D9 Validating file " + conf_props + " with mode 400",
        "D9 Validating file " + conf_props + " with mode 400",
        "D9 Validating file " + password_file + " with mode 000",
        "D9 Found the value of Password in " + password_file,
    };
    // Compares the whole log, debug lines included, so an extra, missing or reordered line fails
    // here. The table tests below look at error lines only.
    EXPECT_EQ(o.logs, expected);
    // The second argument is the type asked for: 2 for the boolean property, 0 for the two texts.
    EXPECT_EQ(fake::calls_named("tqds_get_ext_property"),
              (std::vector<std::string>{
                  "tqds_get_ext_property(Smooth_shutdown, 2)",
                  "tqds_get_ext_property(Broker_Name, 0)",
                  "tqds_get_ext_property(Broker_User, 0)"}));
    EXPECT_TRUE(fake::alloc().live.empty());
}

struct StepCase {
    const char *name;
    std::function<void()> arrange; // applied to the valid configuration
    // Mostly 1 for a failed check; where reading a property, the ports or the host names fails, it
    // is the framework's own code.
    int result;
    std::vector<std::string> errors; // priority-3 lines, in order
    std::string printed;             // standard error with the print flag
    std::string last_call;           // where validation stopped
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

// Logged and printed alike, with no newline at the end. It must stay above step_cases, which
// copies it while the file's globals are initialised in order.
const std::string other_group =
    "One or more of the ORVT.Volwarden resources that this resource depends "
    "on is in a different resource group. Failing validate method "
    "configuration checks.";

// The assertions need a void function and return from it alone. The test notices a failure through
// the ASSERT_NO_FATAL_FAILURE around the row's arrange().
void set_mode(const std::string &path, mode_t mode)
{
    ASSERT_TRUE(private_mounts::writable(path));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void remove(const std::string &path)
{
    ASSERT_TRUE(private_mounts::remove_path(path));
}

// Rows follow the order of the checks. File checks make no framework call, so last_call names the
// call before them: a bad program file still shows tqds_volw_check, and a bad instance or password
// file shows tqds_get_rs_hostnames.
const std::vector<StepCase> step_cases = {
    {"ValidWithoutSmoothShutdown",
     [] {
         // With smooth shutdown off, validation must not ask for the user or the password. Both
         // are taken away, and it still has to succeed.
         fake::state().props["Smooth_shutdown"].boolean = 0;
         // Neither is needed: reading the user would fail, so would the file.
         fake::state().props.erase("Broker_User");
         remove(password_file);
     },
     0, {}, "", "tqds_get_rs_hostnames"},
    {"StorageQueryFails",
     [] { fake::state().volw_result = TQDS_EDAEMON; }, 1, {},
     "INTERNAL ERROR: tqds_volw_check failed.\n", "tqds_volw_check"},
    {"StorageInOtherGroup", [] { fake::state().volw_status = 1; }, 1,
     {other_group}, other_group, "tqds_volw_check"},
    {"StorageElsewhereChecksOnlyPrograms",
     [] {
         // With the storage on another node the files there cannot be checked. Clearing the
         // directory and all properties proves that none is read: any such read would fail the
         // row, and the last call stays the storage query.
         fake::state().volw_status = 3;
         fake::state().confdir.reset();
         fake::state().props.clear();
     },
     0, {}, "", "tqds_volw_check"},
    {"StorageElsewhereOrvcmdMissing",
     [] {
         // Even then the two programs are checked, since they are expected on this node whatever
         // the storage status.
         fake::state().volw_status = 3;
         remove(orvcmd);
     },
     1, {unreachable(orvcmd)}, unreachable(orvcmd) + "\n", "tqds_volw_check"},
    // The unknown-status text has no newline: the file check's report
    // continues its line.
    {"UnknownStorageStatusChecksOnlyPrograms",
     [] {
         // An unknown status is reported but does not end validation by itself; the result 1 comes
         // from the program check. Mode 0400 passes the read test and fails the execute test.
         fake::state().volw_status = 7;
         set_mode(brokerd, 0400);
     },
     1,
     {"Unknown status code 7.",
      "No permission for owner to execute /usr/bin/orvbrokerd."},
     "Unknown status code 7.No permission for owner to execute "
     "/usr/bin/orvbrokerd.\n",
     "tqds_volw_check"},
    {"BrokerProgramMode", [] { set_mode(brokerd, 0100); }, 1,
     {"No permission for owner to read /usr/bin/orvbrokerd."},
     "No permission for owner to read /usr/bin/orvbrokerd.\n",
     "tqds_volw_check"},
    {"OrvcmdMissing", [] { remove(orvcmd); }, 1, {unreachable(orvcmd)},
     unreachable(orvcmd) + "\n", "tqds_volw_check"},
    {"ConfdirUnset", [] { fake::state().confdir.reset(); }, 1,
     {"Property Confdir_list is not set."},
     "Property Confdir_list is not set.\n", "tqds_get_ext_confdir_list"},
    {"ConfdirNoValue",
     [] { fake::state().confdir = std::vector<std::string>{}; }, 1,
     {"Property Confdir_list is not set."},
     "Property Confdir_list is not set.\n", "tqds_get_ext_confdir_list"},
    {"ConfdirTwoValues",
     [] {
         // The first value is the valid directory, so only the number of values can cause the
         // failure.
         fake::state().confdir = std::vector<std::string>{conf, "/srv/other"};
     },
     1,
     {"Failover Orvant Message Queue data services must have exactly one "
      "value for extension property Confdir_list."},
     "Failover Orvant Message Queue data services must have exactly one "
     "value for extension property Confdir_list.\n",
     "tqds_get_ext_confdir_list"},
    {"ConfdirRelative",
     [] { fake::state().confdir = std::vector<std::string>{"etc/mq"}; }, 1,
     {"Confdir_list must be an absolute path."},
     "Confdir_list must be an absolute path.", "tqds_get_ext_confdir_list"},
    // Getter failures: the getter logs, validation prints, the framework's
    // code is the result.
    {"SmoothShutdownUnreadable",
     [] { fake::state().props.erase("Smooth_shutdown"); }, TQDS_EPROPERTY,
     {"Failed to retrieve the property Smooth_shutdown: no such property."},
     "Failed to retrieve the extension property Smooth_shutdown: no such "
     "property.",
     "tqds_get_ext_property"},
    {"BrokerNameUnreadable",
     [] { fake::state().props["Broker_Name"].status = TQDS_EINVAL; },
     TQDS_EINVAL,
     {"Failed to retrieve the property Broker_Name: invalid argument."},
     "Failed to retrieve the extension property Broker_Name: invalid "
     "argument.",
     "tqds_get_ext_property"},
    {"BrokerNameNull",
     [] { fake::state().props["Broker_Name"].null_text = true; }, 1,
     {"NULL value returned for the extension property Broker_Name."},
     "NULL value returned for the extension property Broker_Name.",
     "tqds_get_ext_property"},
    {"BrokerUserUnreadable",
     [] { fake::state().props.erase("Broker_User"); }, TQDS_EPROPERTY,
     {"Failed to retrieve the property Broker_User: no such property."},
     "Failed to retrieve the extension property Broker_User: no such "
     "property.",
     "tqds_get_ext_property"},
    {"BrokerUserNull",
     [] { fake::state().props["Broker_User"].null_text = true; }, 1,
     {"NULL value returned for the extension property Broker_User."},
     "NULL value returned for the extension property Broker_User.",
     "tqds_get_ext_property"},
    {"BrokerUserEmpty",
     [] { fake::state().props["Broker_User"] = text_prop(""); }, 1,
     {"Broker_user extension property must be set"},
     "Broker_user extension property must be set", "tqds_get_ext_property"},
    {"PortListFails", [] { fake::state().port_status = TQDS_EINVAL; },
     TQDS_EINVAL,
     {"Failed to retrieve the resource property Port_list: invalid "
      "argument."},
     "Failed to retrieve the resource property Port_list: invalid argument.",
     "tqds_get_port_list"},
    {"PortListEmpty", [] { fake::state().ports = std::vector<int>{}; }, 1,
     {"Property Port_list is not set."}, "Property Port_list is not set.",
     "tqds_get_port_list"},
    {"PortListAbsent", [] { fake::state().ports.reset(); }, 1,
     {"Property Port_list is not set."}, "Property Port_list is not set.",
     "tqds_get_port_list"},
    {"HostnamesFail",
     [] { fake::state().hosts_status = TQDS_ENORESOURCE; }, TQDS_ENORESOURCE,
     {"Error in trying to access the configured network resources : no such "
      "resource."},
     "Error in trying to access the configured network resources : no such "
     "resource.",
     "tqds_get_rs_hostnames"},
    {"NoHostnames", [] { fake::state().hosts = std::vector<std::string>{}; },
     1, {"No network address resource in resource group."},
     "No network address resource in resource group.",
     "tqds_get_rs_hostnames"},
    {"InstanceConfigMissing", [] { remove(conf_props); }, 1,
     {unreachable(conf_props)}, unreachable(conf_props) + "\n",
     "tqds_get_rs_hostnames"},
    {"InstanceConfigUnreadable", [] { set_mode(conf_props, 0200); }, 1,
     {"No permission for owner to read " + conf_props + "."},
     "No permission for owner to read " + conf_props + ".\n",
     "tqds_get_rs_hostnames"},
    {"OneComponentConfdir",
     [] {
         // This file lets the check of /opt/props/config.properties pass, so that validation gets
         // as far as deriving the home directory. The home lies two levels above the configuration
         // directory, as /opt/.test/srv/mq does above /opt/.test/srv/mq/instances/b1, and /opt has
         // just one component. The next arrange_valid() removes /opt/props again.
         ASSERT_TRUE(private_mounts::put_file("/opt/props/config.properties",
                                              0400, "x=1\n"));
         fake::state().confdir = std::vector<std::string>{"/opt"};
     },
     1, {"INTERNAL ERROR: Unable to construct ORV_VARHOME.."},
     "INTERNAL ERROR: Unable to construct ORV_VARHOME.",
     "tqds_get_rs_hostnames"},
    // The broker-instance check runs silent; only its own line is printed.
    {"NonexistentBrokerName",
     [] { fake::state().props["Broker_Name"] = text_prop("b2"); }, 1,
     {unreachable(home + "/instances/b2/props/config.properties"),
      "Nonexistent Broker_name (b2)."},
     "Nonexistent Broker_name (b2).", "tqds_get_rs_hostnames"},
    {"EmptyBrokerName",
     [] { fake::state().props["Broker_Name"] = text_prop(""); }, 1,
     {unreachable(home + "/instances//props/config.properties"),
      "Nonexistent Broker_name ()."},
     "Nonexistent Broker_name ().", "tqds_get_rs_hostnames"},
    {"BrokerInstanceUnreadable",
     [] {
         // Here b2 exists, but mode 0200 denies reading. The log tells this apart from a missing
         // file, while the printed line is the same as for NonexistentBrokerName.
         ASSERT_TRUE(private_mounts::put_file(
             home + "/instances/b2/props/config.properties", 0200, "x=1\n"));
         fake::state().props["Broker_Name"] = text_prop("b2");
     },
     1,
     {"No permission for owner to read " + home +
          "/instances/b2/props/config.properties.",
      "Nonexistent Broker_name (b2)."},
     "Nonexistent Broker_name (b2).", "tqds_get_rs_hostnames"},
    {"PasswordFileMissing", [] { remove(password_file); }, 1,
     {unreachable(password_file)}, unreachable(password_file) + "\n",
     "tqds_get_rs_hostnames"},
    // The password's absence is logged only, whatever the print flag.
    {"NoPasswordEntry",
     [] {
         // Overwrites the valid password file with one that is readable but holds only another
         // entry, so the file check passes and the search for Password fails.
         ASSERT_TRUE(
             private_mounts::put_file(password_file, 0600, "User admin\n"));
     },
     1,
     {"Configuration file <" + password_file +
          "> does not configure Password.",
      "Unable to determine password for broker b1."},
     "", "tqds_get_rs_hostnames"},
};

class ValidateStepTest : public ValidateTest,
                         public ::testing::WithParamInterface<StepCase> {};

// Each case runs with the print flag set and clear: the logs are the same,
// standard error differs only by the flag.
TEST_P(ValidateStepTest, ResultLogAndStandardError)
{
    const StepCase &c = GetParam();
    for (int print : {1, 0}) {
        SCOPED_TRACE("print flag " + std::to_string(print));
        // Repeated for each pass although SetUp() has done it already: the first pass leaves files
        // removed or modes changed, and the fake still holds its calls and log lines.
        ASSERT_NO_FATAL_FAILURE(arrange_valid());
        // Rows use assertions inside their lambdas, and those leave only the lambda. Without this
        // wrapper the test would go on with a half-arranged configuration.
        ASSERT_NO_FATAL_FAILURE(c.arrange());
        Outcome o = run_validate(print);
        EXPECT_EQ(o.result, c.result);
        // Debug and informational lines are dropped here, so a row lists only its errors, in order
        // and without the "P3 " mark. The list is the same for both print flags.
        EXPECT_EQ(errors_of(o.logs), c.errors);
        // With the flag clear, nothing may reach standard error, whatever the row's text.
        EXPECT_EQ(o.printed, print ? c.printed : "");
        EXPECT_EQ(o.last_call, c.last_call);
        // Checked on each failure path too, since an early return is where a property string or
        // list could be left unreleased.
        EXPECT_TRUE(fake::alloc().live.empty()) << "owned strings left";
    }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, ValidateStepTest,
                         ::testing::ValuesIn(step_cases),
                         [](const auto &info) { return info.param.name; });

}  // namespace

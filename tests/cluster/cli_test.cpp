// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster, run as a program against a temporary root.
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "daemon_conn.h"
#include "fixture.h"
#include "proto.h"
#include "state.h"

namespace {

using tqtest::CliRun;
using tqtest::read_file;
using tqtest::wait_gone;

// Runs the tqcluster program through tq and checks its exit status, its output and what the
// registry holds afterwards. The tests find a resource mq1 in group mq-rg already registered;
// those that create or change resources successfully first call accept_all_values, which moves
// them to a second root with its own mq1. Two parameterised fixtures run tables of bad command
// lines and compare dump before and after, so a command that fails halfway is noticed. TearDown
// stops a daemon left by a command before the base class cleans up.
class CliTest : public tqtest::ClusterTest {
protected:
    nlohmann::json json_of(const std::vector<std::string> &args)
    {
        CliRun r = tq(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // With exceptions turned off, text that is not JSON gives a discarded value instead of a
        // throw. Callers that index deeply therefore check is_object first, so the test fails with
        // a plain message.
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // Creating and changing resources runs the type's validate method
    // through the node daemon: this moves the test to a root whose
    // ORVT.ovmq has a validate program that accepts everything.
    void accept_all_values()
    {
        std::string methods = tmp_ + "/methods";
        std::filesystem::create_directories(methods);
        // The unnamed stream is closed at the end of the statement, so the script is complete
        // before it is made executable and before anything can run it.
        std::ofstream(methods + "/ovmq_validate") << "#!/bin/sh\nexit 0\n";
        chmod((methods + "/ovmq_validate").c_str(), 0755);
        // The member and the environment variable change together; if one kept the earlier root,
        // the test and the commands it starts could look at different registries.
        root_ = tmp_ + "/root-accepting";
        setenv("TQCLUSTER_ROOT", root_.c_str(), 1);
        tqc::Registry::initialize(root_);
        tqc::TypeDecl t =
            tqc::parse_type_file(tqtest::read_file(std::string(TQ_TYPES_DIR) + "/ORVT.ovmq"));
        // The real type declarations are used with only the method directory replaced, in memory,
        // so properties, defaults and limits are those of the shipped ORVT.ovmq file.
        t.method_dir = methods;
        registry().add_type(t);
        // The new root starts empty, so mq1 is registered again under the same name and group. The
        // type is added first because the resource refers to it.
        tqc::Resource r;
        r.name = "mq1";
        r.group = "mq-rg";
        r.type = "ORVT.ovmq";
        registry().add_resource(r);
    }

    // Ends a node daemon that a command started for the test's root.
    void TearDown() override
    {
        (void)stop_daemon();
        ClusterTest::TearDown();
    }
};

TEST_F(CliTest, InitCreatesAPrivateRootAndKeepsAnExistingRegistry)
{
    std::string fresh = tmp_ + "/fresh";
    CliRun r = tq({"--root", fresh, "init"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    for (const char *sub : {"", "/log", "/run", "/alerts"}) {
        ASSERT_EQ(stat((fresh + sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
    ASSERT_EQ(stat(tqc::registry_file(fresh).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string before = dump();
    EXPECT_EQ(tq({"init"}).status, 0);
    EXPECT_EQ(dump(), before);

    r = tq({"--root", tmp_ + "/none", "status"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("run 'tqcluster init'"), std::string::npos) << r.err;
}

TEST_F(CliTest, TypeAddWithMethodDirAndDebugLevel)
{
    std::string file = tmp_ + "/T.demo";
    // The file names /nowhere as its method directory, so finding /srv/methods/ in the registry
    // proves that the option wins over the file. The trailing slash is kept as given.
    std::ofstream(file) << "[type]\nname = T.demo\nmethod_dir = /nowhere\n"
                           "[methods]\nstart = demo_start\n";
    CliRun r = tq({"type", "add", file, "--method-dir", "/srv/methods/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(registry().type("T.demo").method_dir, "/srv/methods/");
    EXPECT_EQ(registry().type("T.demo").methods.at("start"), "demo_start");
    // 9 is the highest level accepted; the usage table below has 10 refused.
    ASSERT_EQ(tq({"type", "debug", "T.demo", "9"}).status, 0);
    EXPECT_EQ(registry().type("T.demo").debug_level, 9);
}

// Empty text and unset differ: Name= stores "", --unset goes back to the
// type's default (or to unset when there is none).
TEST_F(CliTest, CreateSetShowWithTypedJson)
{
    // Needed before any create or set that should succeed, since both run the type's validate
    // program.
    accept_all_values();
    CliRun r = tq({"resource", "create", "mq2", "-g", "rg2", "-t", "ORVT.ovmq", "-p",
                "Port_list=7676/tcp,7677/tcp", "-p", "Broker_User=", "-p",
                "Smooth_shutdown=true", "-p", "Probe_timeout=5"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = json_of({"resource", "show", "mq2", "--json"});
    EXPECT_EQ(j["group"], "rg2");
    EXPECT_EQ(j["status"], tqc::status_offline);
    // The comma-separated text given with -p comes back as a JSON array, and the integer and
    // boolean properties below as their own JSON types, not as strings.
    EXPECT_EQ(j["properties"]["Port_list"], nlohmann::json({"7676/tcp", "7677/tcp"}));
    EXPECT_EQ(j["properties"]["Broker_User"], "");
    // Never given and without a default, so null, whereas Broker_User just above was given as
    // empty text. Start_timeout was not given either but shows its default of 300.
    EXPECT_TRUE(j["properties"]["Broker_Name"].is_null());
    EXPECT_EQ(j["properties"]["Smooth_shutdown"], true);  // stored as TRUE
    EXPECT_EQ(j["properties"]["Probe_timeout"], 5);
    EXPECT_EQ(j["properties"]["Start_timeout"], 300);
    EXPECT_TRUE(j["last_probe"].is_null());

    // The two unset properties end differently: Broker_User has no default and becomes null, while
    // Probe_timeout goes from 5 back to 30. The set in the same command shows that -p and --unset
    // can be combined when they name different properties.
    ASSERT_EQ(tq({"resource", "set", "mq2", "--unset", "Broker_User", "--unset",
                  "Probe_timeout", "-p", "Network_resources_used=::1"})
                  .status,
              0);
    j = json_of({"resource", "show", "mq2", "--json"});
    EXPECT_TRUE(j["properties"]["Broker_User"].is_null());
    EXPECT_EQ(j["properties"]["Probe_timeout"], 30);
    // A list property with one item is still an array, and the colons in the address do not split
    // it.
    EXPECT_EQ(j["properties"]["Network_resources_used"], nlohmann::json({"::1"}));

    // The plain text form has to make the same distinction in words, marking a default value and
    // an unset property differently.
    r = tq({"resource", "show", "mq2"});
    EXPECT_NE(r.out.find("Probe_timeout = 30 (default)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Broker_User (unset)"), std::string::npos) << r.out;

    ASSERT_EQ(tq({"resource", "delete", "mq2"}).status, 0);
    EXPECT_FALSE(registry().find_resource("mq2"));
    // mq2 was the only member of rg2, so deleting it makes the group disappear as well.
    EXPECT_EQ(registry().group_names(), std::vector<std::string>{"mq-rg"});
}

// Bytes that are not UTF-8, wherever they come from (a property value, an
// item of a list, a status message), are shown as U+FFFD instead of making
// the JSON output fail; the stored values stay as given.
TEST_F(CliTest, JsonShowsBytesThatAreNotUtf8AsReplacements)
{
    accept_all_values();
    ASSERT_EQ(tq({"resource", "create", "mq3", "-g", "rg3", "-t", "ORVT.ovmq", "-p",
                  "Broker_Name=b\xff" "1", "-p", "Confdir_list=/srv/\xc3(,/srv/ok"})
                  .status,
              0);
    // Quotes, a backslash and control characters beside the cut sequence.
    const std::string message = "Failed: \xe2\x82 cut \"q\" \\ \t\x01";
    ASSERT_EQ(tqha_resource_setstatus("mq3", "rg3", 2, message.c_str()), 0);
    const std::string bad = "\xef\xbf\xbd";
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"resource", "show", "mq3", "--json"}, {"status", "mq3", "--json"}}) {
        SCOPED_TRACE(args[0]);
        auto j = json_of(args);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["properties"]["Broker_Name"], "b" + bad + "1");
        EXPECT_EQ(j["properties"]["Confdir_list"][0], "/srv/" + bad + "(");
        EXPECT_EQ(j["status_message"], "Failed: " + bad + " cut \"q\" \\ \t\x01");
    }
    // Status writes its JSON text itself: byte for byte what the library
    // prints of the same value, also of ASCII that needs escapes, each kind
    // alone, early in a string and past its first eight bytes.
    ASSERT_EQ(tqha_resource_setstatus("mq1", "mq-rg", 0, "said \"ok\""), 0);
    ASSERT_EQ(tq({"resource", "create", "mq4", "-g", "rg3", "-t", "ORVT.ovmq", "-p",
                  "Confdir_list=/srv/plain-text-of-32-bytes-exactly,/srv/at9\"-and-a-tail,/srv/at9\\-and-a-tail,"
                  "/srv/at9\x7f-and-a-tail,/srv/at9\t-and-a-tail,/srv/at9\x1f-and-a-tail,/srv/at9\xc3\xa9-and-a-tail,"
                  "\"/,\\/,\x01/"})
                  .status,
              0);
    for (const auto &args : std::vector<std::vector<std::string>>{{"status", "mq3", "--json"}, {"status", "--json"}}) {
        const std::string out = tq(args).out;
        EXPECT_EQ(out, nlohmann::json::parse(out).dump(2, ' ', false) + "\n") << out;
    }
    auto all = json_of({"status", "--json"});
    ASSERT_TRUE(all.is_object());
    EXPECT_EQ(all["resources"].size(), 3u);
    EXPECT_EQ(registry().resource("mq3").props.at("Broker_Name"), "b\xff" "1");
    EXPECT_EQ(registry().resource("mq3").status_message, message);
}

TEST_F(CliTest, StatusShowsCodeMessageAndLastProbe)
{
    ASSERT_EQ(tqha_resource_setstatus("mq1", "mq-rg", 0, "Successfully started."), 0);
    // The sum of 150 and the 42 milliseconds reappear under last_probe, and the sum again in the
    // wide table.
    registry().add_fm_report("mq1", 150, 42);
    auto j = json_of({"status", "mq1", "--json"});
    // The status code set by the call above and the state further down are separate values: the
    // code is 0 while the state stays offline.
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["status_message"], "Successfully started.");
    EXPECT_EQ(j["last_probe"]["sum"], 150);
    EXPECT_EQ(j["last_probe"]["elapsed_ms"], 42);
    EXPECT_TRUE(j["last_probe"]["at"].is_string());

    j = json_of({"status", "--json"});
    ASSERT_EQ(j["resources"].size(), 1u);
    EXPECT_EQ(j["resources"][0]["name"], "mq1");
    EXPECT_EQ(j["resources"][0]["state"], "offline");  // the daemon never ran it
    EXPECT_EQ(j["resources"][0]["recoveries"], 0);
    EXPECT_TRUE(j["resources"][0]["last_failure"].is_null());
    EXPECT_EQ(j["resources"][0]["broker_pids"], nlohmann::json::array());
    EXPECT_TRUE(j["resources"][0]["fm_pid"].is_null());
    EXPECT_EQ(j["resources"][0]["managed_by"], "");
    // The wide table: a header and one row whose columns are two spaces or
    // more apart.
    CliRun r = tq({"status", "--wide"});
    std::istringstream lines(r.out);
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(header.rfind("NAME  ", 0), 0u) << r.out;
    for (const char *col : {"GROUP", "STATE", "STATUS", "BROKER PIDS", "FM PID", "PROBE SUM", "RECOVERIES",
                            "PMF RESTARTS", "LAST FAILURE"})
        EXPECT_NE(header.find(col), std::string::npos) << col;
    std::vector<std::string> cells;
    for (size_t b = 0; b < row.size();) {
        // Cells are cut at two blanks, not one, because a cell may contain single blanks: "0
        // Successfully started." has to stay whole. The next cell starts at the first character
        // that is not a blank; if only padding is left, that search gives npos and ends the loop.
        size_t e = row.find("  ", b);
        cells.push_back(row.substr(b, e == std::string::npos ? e : e - b));
        b = e == std::string::npos ? row.size() : row.find_first_not_of(' ', e);
    }
    // Ten cells for the ten headings. A dash stands for an empty value, here the broker pids, the
    // fm pid and the last failure. The probe's age reads 0 s because the report was added just
    // before in this test.
    EXPECT_EQ(cells, (std::vector<std::string>{"mq1", "mq-rg", "offline", "0 Successfully started.", "-", "-",
                                               "150 (0 s ago)", "0/2", "0", "-"}))
        << r.out;
}

// what becomes the last part of the test's name, so it must be unique in the table and consist of
// letters, digits and underscores. error is only a part of the expected message.
struct Refusal {
    const char *what;
    std::vector<std::string> args;
    const char *error;
};

// GoogleTest finds this by argument type and prints the short name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.what; }

class CliRefusalTest : public CliTest, public ::testing::WithParamInterface<Refusal> {};

// A refused command exits non-zero, says what is wrong and changes nothing.
TEST_P(CliRefusalTest, RefusesAndChangesNothing)
{
    ASSERT_EQ(tqha_resource_setstatus("mq1", "mq-rg", 0, "online"), 0);
    std::string before = dump();
    CliRun r = tq(GetParam().args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(GetParam().error), std::string::npos) << r.err;
    EXPECT_EQ(dump(), before);
}

#define CREATE "resource", "create", "n1", "-g", "rg", "-t", "ORVT.ovmq"
INSTANTIATE_TEST_SUITE_P(
    Cases, CliRefusalTest,
    ::testing::Values(
        Refusal{"duplicate", {"resource", "create", "mq1", "-g", "g", "-t", "ORVT.ovmq"},
                "resource mq1 already exists"},
        Refusal{"unknown_type", {"resource", "create", "n1", "-g", "g", "-t", "T.none"},
                "no resource type T.none"},
        Refusal{"bad_name", {"resource", "create", "a/b", "-g", "g", "-t", "ORVT.ovmq"},
                "invalid resource name 'a/b'"},
        Refusal{"unknown_property", {CREATE, "-p", "Nope=1"}, "has no property Nope"},
        Refusal{"not_name_value", {CREATE, "-p", "Broker_Name"}, "needs Name=Value"},
        Refusal{"wrong_kind", {CREATE, "-p", "Retry_count=two"},
                "property Retry_count: 'two' is not an integer"},
        Refusal{"above_max", {CREATE, "-p", "Thorough_probe_interval=3601"},
                "Thorough_probe_interval: value 3601 is above the maximum 3600"},
        Refusal{"malformed_list", {CREATE, "-p", "Port_list=,7676/tcp"},
                "Port_list: the list ',7676/tcp' has an empty item"},
        Refusal{"twice", {CREATE, "-p", "Broker_Name=a", "-p", "Broker_Name=b"},
                "property Broker_Name given twice"},
        Refusal{"set_unknown_resource", {"resource", "set", "zz", "-p", "Retry_count=1"},
                "no resource zz"},
        // The valid first change is not kept either.
        Refusal{"set_partly_bad", {"resource", "set", "mq1", "-p", "Retry_count=1", "-p",
                                   "Probe_timeout=-1"},
                "Probe_timeout: value -1 is below the minimum 1"},
        Refusal{"unset_unknown", {"resource", "set", "mq1", "--unset", "Nope"},
                "has no property Nope"},
        Refusal{"set_and_unset", {"resource", "set", "mq1", "-p", "Retry_count=1",
                                  "--unset", "Retry_count"},
                "both set and unset"},
        Refusal{"nothing", {"resource", "set", "mq1"}, "nothing to change"},
        // Named before any method runs, in plain words.
        Refusal{"create_unknown_dependency", {CREATE, "-p", "Resource_dependencies=mq1,nosuch"},
                "tqcluster: property Resource_dependencies: no resource nosuch\n"},
        Refusal{"create_depending_on_itself", {CREATE, "-p", "Resource_dependencies=n1"},
                "tqcluster: property Resource_dependencies: n1 cannot depend on itself\n"},
        Refusal{"offline_only", {"resource", "set", "mq1", "-p", "Port_list=1/tcp"},
                "property Port_list cannot change while mq1 is online"},
        Refusal{"delete_unknown", {"resource", "delete", "zz"}, "no resource zz"},
        Refusal{"show_unknown", {"resource", "show", "zz"}, "no resource zz"},
        Refusal{"status_unknown", {"status", "zz", "--json"}, "no resource zz"},
        // The same declarations again are accepted; other ones are not.
        Refusal{"type_twice", {"type", "add", TQ_TYPES_DIR "/ORVT.ovmq", "--method-dir", "/elsewhere"},
                "resource type ORVT.ovmq already exists with other declarations"},
        Refusal{"type_missing_file", {"type", "add", "/nonexistent/T"},
                "cannot read /nonexistent/T"},
        Refusal{"debug_unknown_type", {"type", "debug", "T.none", "3"},
                "no resource type T.none"},
        Refusal{"debug_bad_level", {"type", "debug", "ORVT.ovmq", "x"}, "LEVEL"},
        Refusal{"unknown_command", {"frobnicate"}, "frobnicate"}),
    [](const auto &info) { return std::string(info.param.what); });
#undef CREATE

// error is given without the "tqcluster: " prefix and without a line end, both of which the test
// adds.
struct Usage {
    const char *what;
    std::vector<std::string> args;
    const char *error;  // in the first line
    const char *usage;  // the second line
};

void PrintTo(const Usage &c, std::ostream *os) { *os << c.what; }

// A fixture of its own, because GetParam has to return a Usage here and not a Refusal.
class CliUsageTest : public CliTest, public ::testing::WithParamInterface<Usage> {};

// A command line that does not parse exits 2 with the error and one line of
// usage of the command that was being given, and changes nothing.
TEST_P(CliUsageTest, ExitsTwoWithOneLineOfUsage)
{
    std::string before = dump();
    CliRun r = tq(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.err;
    // Nothing may go to standard output, so a script reading it never takes a usage text for a
    // result.
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so an extra line or a longer help text fails the
    // test.
    EXPECT_EQ(r.err, "tqcluster: " + std::string(GetParam().error) + "\n" + GetParam().usage + "\n");
    EXPECT_EQ(dump(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsageTest,
    ::testing::Values(
        Usage{"no_command", {}, "A subcommand is required",
              "usage: tqcluster [options] {init|type|resource|status|daemon|log|agent|history|explain} ..."},
        Usage{"unknown_command", {"frobnicate"}, "unknown command 'frobnicate'",
              "usage: tqcluster [options] {init|type|resource|status|daemon|log|agent|history|explain} ..."},
        Usage{"unknown_subcommand", {"resource", "frob"}, "unknown command 'frob'",
              "usage: tqcluster resource [options] {create|set|show|delete|online|offline|restart|clear|unmanage|manage|enable|disable} ..."},
        Usage{"missing_name", {"resource", "create", "-g", "g", "-t", "ORVT.ovmq"}, "NAME is required",
              "usage: tqcluster resource create NAME --group GROUP --type TYPE [options]"},
        Usage{"missing_option", {"resource", "create", "n1", "-t", "ORVT.ovmq"}, "--group is required",
              "usage: tqcluster resource create NAME --group GROUP --type TYPE [options]"},
        Usage{"unknown_option", {"status", "--bogus"}, "The following argument was not expected: --bogus",
              "usage: tqcluster status [NAME] [options]"},
        Usage{"extra_argument", {"status", "mq1", "mq2"}, "The following argument was not expected: mq2",
              "usage: tqcluster status [NAME] [options]"},
        Usage{"out_of_range", {"type", "debug", "ORVT.ovmq", "10"}, "LEVEL takes a debug level from 0 to 9, not '10'",
              "usage: tqcluster type debug TYPE LEVEL [options]"}),
    [](const auto &info) { return std::string(info.param.what); });

struct Golden {
    const char *what;
    std::vector<std::string> args;  // @TMP@ stands for the test's directory
    int status;
    std::string first;  // line of the output (of standard error when none)
    const char *also;   // another line of it, or null
};

void PrintTo(const Golden &c, std::ostream *os) { *os << c.what; }

class CliGoldenTest : public CliTest, public ::testing::WithParamInterface<Golden> {
protected:
    std::string expand(std::string s) const
    {
        for (size_t at; (at = s.find("@TMP@")) != std::string::npos;)
            s.replace(at, 5, tmp_);
        return s;
    }
};

// What the administrator types, against the fixture's root with no daemon
// running: the exit status and the first line that comes back.
TEST_P(CliGoldenTest, ExitStatusAndFirstLine)
{
    const Golden &c = GetParam();
    std::vector<std::string> args;
    for (const auto &a : c.args)
        args.push_back(expand(a));
    CliRun r = tq(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string &text = r.out.empty() ? r.err : r.out;
    EXPECT_EQ(text.substr(0, text.find('\n')), expand(c.first)) << text;
    if (c.also) {
        EXPECT_NE(("\n" + text).find("\n" + expand(c.also) + "\n"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliGoldenTest,
    ::testing::Values(
        // tqcluster's own options after the command, as before it.
        Golden{"root_after_the_command", {"init", "--root", "@TMP@/cluster2"}, 0, "initialized @TMP@/cluster2", nullptr},
        Golden{"root_after_a_subcommand", {"resource", "show", "mq1", "--root", "@TMP@/none"}, 1,
               "tqcluster: no registry at @TMP@/none/registry.db (run 'tqcluster init')", nullptr},
        Golden{"log_lines_not_a_number", {"log", "-n", "abc"}, 2, "tqcluster: -n takes a number of lines, not 'abc'",
               "usage: tqcluster log [NAME] [options]"},
        Golden{"log_lines_negative", {"log", "--lines=-1"}, 2, "tqcluster: -n takes a number of lines, not '-1'",
               nullptr},
        Golden{"log_lines_too_many_digits", {"log", "-n", std::string(300, '9')}, 2,
               "tqcluster: -n takes a number of lines, not '" + std::string(300, '9') + "'", nullptr},
        Golden{"history_lines_not_a_number", {"history", "-n", "1x"}, 2,
               "tqcluster: -n takes a number of events, not '1x'", nullptr},
        Golden{"ready_fd_not_a_number", {"daemon", "--ready-fd", "x"}, 2,
               "tqcluster: --ready-fd takes a descriptor number, not 'x'", nullptr},
        Golden{"probe_limit_out_of_range", {"agent", "state", "mq1", "--probe-limit", "0"}, 2,
               "tqcluster: --probe-limit takes seconds from 1 to 3600, not '0'", nullptr},
        Golden{"log_lines_taken", {"log", "-n", "0"}, 0, "", nullptr},
        // Named before the validate method runs (mq1 is offline here).
        Golden{"set_unknown_dependency", {"resource", "set", "mq1", "-p", "Resource_dependencies=nosuch"}, 1,
               "tqcluster: property Resource_dependencies: no resource nosuch", nullptr},
        Golden{"set_dependency_on_itself", {"resource", "set", "mq1", "-p", "Resource_dependencies=mq1"}, 1,
               "tqcluster: property Resource_dependencies: mq1 cannot depend on itself", nullptr},
        // Nobody can tell whether mq1 still runs.
        Golden{"status_without_a_daemon", {"status", "mq1"}, 4,
               "NAME  GROUP  STATE    STATUS  PROBE SUM  RECOVERIES",
               "tqclusterd is not running: state as last recorded"}),
    [](const auto &info) { return std::string(info.param.what); });

// status NAME says the resource's state by its exit status, as
// systemctl is-active does (status_layout_test maps every state); a
// listing, and the JSON (which holds the state), exit 0. Without a daemon
// the state the registry last recorded is shown but cannot be told: 4.
TEST_F(CliTest, StatusExitStatusSaysTheState)
{
    for (const char *state : {tqc::state_online, tqc::state_faulted}) {
        SCOPED_TRACE(state);
        {
            tqc::Registry reg = registry();
            tqc::StateStore store(reg);
            tqc::ResourceState st = store.get("mq1");
            st.state = state;
            store.put(st);
        }
        CliRun r = tq({"status", "mq1"});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("\ntqclusterd is not running: state as last recorded\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("  ") + state + "  "), std::string::npos) << r.out;
        EXPECT_EQ(json_of({"status", "mq1", "--json"})["state"], state);
        EXPECT_EQ(tq({"status"}).status, 0);
    }
    {
        // The daemon holds the state: it took the faulted one over.
        tqtest::NodeDaemon daemon(root_);
        CliRun r = tq({"status", "mq1"});
        EXPECT_EQ(r.status, 5) << r.out << r.err;
        EXPECT_EQ(r.out.find("state as last recorded"), std::string::npos) << r.out;
    }
    // A status that cannot be told.
    for (const char *json : {"", "--json"}) {
        std::vector<std::string> args = {"status", "zz"};
        if (*json)
            args.push_back(json);
        CliRun r = tq(args);
        EXPECT_EQ(r.status, 4) << json;
        EXPECT_EQ(r.err, "tqcluster: no resource zz\n") << json;
    }
    EXPECT_EQ(tq({"--root", tmp_ + "/none", "status"}).status, 4);
}

// The listing is in natural order (mq2 before mq10) in both forms, and a
// default table fits 80 columns however long a status message is.
TEST_F(CliTest, StatusListsInNaturalOrderWithinTheWidth)
{
    {
        tqc::Registry reg = registry();
        // Registered in an order that is neither natural nor alphabetical, so the expected order
        // can only come from sorting. A plain string sort would give a1, mq1, mq10, mq2 and fail.
        for (const char *name : {"mq10", "mq2", "a1"}) {
            tqc::Resource r;
            r.name = name;
            r.group = "rg";
            r.type = "ORVT.ovmq";
            reg.add_resource(r);
        }
    }
    ASSERT_EQ(tqha_resource_setstatus("mq10", "rg", 2, std::string(200, 'x').c_str()), 0);
    std::vector<std::string> names;
    // Held in a variable because a range-for over json_of(...)["resources"] would refer into a
    // temporary that is already destroyed.
    const nlohmann::json listing = json_of({"status", "--json"});
    for (const auto &r : listing["resources"])
        names.push_back(r["name"]);
    const std::vector<std::string> order = {"a1", "mq1", "mq2", "mq10"};
    EXPECT_EQ(names, order);

    // The second argument of tq is put before the command; here it sets an environment variable,
    // and in the permission test it is a setpriv call.
    CliRun r = tq({"status"}, "COLUMNS=80");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    names.clear();
    std::getline(lines, line);  // the header
    // Stops after as many rows as there are resources, so text printed below the table is not
    // taken for a name.
    while (std::getline(lines, line) && names.size() < order.size()) {
        EXPECT_LE(line.size(), 80u) << line;
        // NAME is the first column, so the text up to the first blank is the resource name.
        names.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(names, order) << r.out;
    // The same COLUMNS value must not shorten the wide form: all 200 characters have to be there.
    r = tq({"status", "--wide"}, "COLUMNS=80");
    EXPECT_NE(r.out.find(std::string(200, 'x')), std::string::npos) << r.out;
}

// A user who may not enter the root is told so, not told to run init.
TEST_F(CliTest, UserWithoutAccessIsToldAboutPermissions)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a command as another user";
    // The supplementary groups are cleared as well; otherwise the command would keep root's groups
    // and might still get access through them.
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"status"}, {"resource", "show", "mq1"}, {"resource", "delete", "mq1"}}) {
        SCOPED_TRACE(args.back());
        CliRun r = tq(args, as_nobody);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("belongs to root; run tqcluster as root"), std::string::npos) << r.err;
        // The root exists and is only closed to this user, so any mention of init would send them
        // the wrong way.
        EXPECT_EQ(r.err.find("init"), std::string::npos) << r.err;
    }
    // One of the three commands was a delete, so mq1 must still be registered.
    EXPECT_TRUE(registry().find_resource("mq1"));
}

// An on-demand start of the node daemon that fails says why.
TEST_F(CliTest, FailedDaemonStartSaysWhy)
{
    accept_all_values();
    std::string fails = tmp_ + "/failing-daemon";
    // The script prefixes its message with its own name, as the daemon would. The expected text
    // below lacks that prefix, because tqcluster names the program itself.
    std::ofstream(fails) << "#!/bin/sh\necho 'tqclusterd: cannot listen on the socket: Address in use' >&2\n"
                            "exit 1\n";
    chmod(fails.c_str(), 0755);
    // Two ways to fail: a program that does not exist and so cannot be run at all, and one that
    // runs, writes its reason to standard error and exits 1. In the second case the reason must be
    // passed on, not just the fact that it exited.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TQCLUSTERD=" + tmp_ + "/none",
         "cannot run " + tmp_ + "/none: No such file or directory"},
        {"TQCLUSTERD=" + fails,
         fails + " exited at start: cannot listen on the socket: Address in use"},
    };
    for (const auto &[env, why] : cases) {
        CliRun r = tq({"resource", "online", "mq1"}, env);
        // 1 and not 2, because the command line itself parses; only carrying it out fails.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("online of mq1 failed: the node daemon cannot be reached: " + why),
                  std::string::npos)
            << r.err;
    }
}

// A daemon that dies while it validates has judged nothing: the command
// says so, not that the values were refused, and stores none of them.
TEST_F(CliTest, SetWhileTheDaemonDiesChangesNothing)
{
    accept_all_values();
    // The validate method ends the daemon that runs it.
    std::ofstream(tmp_ + "/methods/ovmq_validate")
        << "#!/bin/sh\np=$PPID\ni=0\n"
           "while [ $i -lt 20 ] && [ \"$p\" -gt 1 ]; do\n"
           "  if [ \"$(cat /proc/$p/comm)\" = tqclusterd ]; then kill -KILL $p; exit 0; fi\n"
           "  p=$(cut -d' ' -f4 /proc/$p/stat)\n  i=$((i + 1))\ndone\nexit 1\n";
    CliRun r = tq({"resource", "set", "mq1", "-p", "Retry_count=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tqcluster: the node daemon could not be reached; nothing changed\n");
    EXPECT_TRUE(registry().resource("mq1").props.empty());
}

// While the unit is installed its root is the service's: a command never
// starts a daemon for it (one outside the unit would keep the unit from
// starting its own), but says how to start the service. Run in a private
// mount namespace in which the unit file and its root exist.
TEST_F(CliTest, UnitRootNeverGetsADaemonOnDemand)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // The deepest directory that exists of each path gets a tmpfs of its own
    // in the namespace; the rest is made there.
    auto existing = [](std::filesystem::path p) {
        while (!std::filesystem::exists(p))
            p = p.parent_path();
        return p.string();
    };
    const std::string unit = TQCLUSTERD_UNIT_FILE, unit_root = TQCLUSTERD_UNIT_ROOT;
    const std::string dir = std::filesystem::path(unit).parent_path();
    const std::string script = tmp_ + "/in-namespace.sh";
    std::ofstream(script)
        << "set -u\n"
        << "mount -t tmpfs unit '" << existing(dir) << "' && mount -t tmpfs root '" << existing(unit_root)
        << "' && mkdir -p '" << dir << "' && : >'" << unit << "' || exit 99\n"
        << "tq() { env -u TQCLUSTER_ROOT " << TQCLUSTER_BIN << " \"$@\"; echo \"exit $?\"; }\n"
        << "tq init >/dev/null && tq type add " << TQ_TYPES_DIR << "/ORVT.Volwarden >/dev/null &&\n"
        << "  tq resource create d1 -g g -t ORVT.Volwarden -p Mount_points=" << existing(unit_root)
        << " >/dev/null || exit 98\n"
        << "tq resource online d1 2>&1\n"
        << "tq --root '" << unit_root << "/.' status d1 2>&1\n"
        << "[ -e '" << unit_root << "/run/tqclusterd.sock' ] && echo 'a daemon was started'\n"
        // Without the unit file the root is anybody's again.
        << "rm '" << unit << "'\n"
        << "tq resource online d1 2>&1\n"
        << "tq status d1 | tail -n 1\n"
        // The daemon started last ends with the namespace's test.
        << "for p in /proc/[0-9]*; do\n"
        << "  [ \"$(cat $p/comm 2>/dev/null)\" = tqclusterd ] && [ \"$(readlink $p/ns/mnt)\" = "
           "\"$(readlink /proc/self/ns/mnt)\" ] && kill ${p#/proc/}\n"
        << "done\nexit 0\n";
    // (The script ignores the command line that tq() appends.)
    CliRun r = tq({}, "unshare -m --propagation private sh " + script);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "tqcluster: online of d1 failed: the node daemon cannot be reached: the tqclusterd service is not "
              "running; start it with 'systemctl start tqclusterd'\n"
              "exit 1\n"
              "NAME  GROUP  STATE    STATUS  PROBE SUM  RECOVERIES\n"
              "d1    g      offline  1       -          0/2\n"
              "tqclusterd is not running: state as last recorded\n"
              "no daemon is running: process tags not shown\n"
              "exit 4\n"
              "resource d1 is online\n"
              "exit 0\n"
              "exit 0\n")
        << r.err;
}

// status --watch draws the table again on each change the daemon makes,
// the daemon's end included, and not while nothing changes.
TEST_F(CliTest, StatusWatchRedrawsOnEachChangeOnly)
{
    ASSERT_EQ(tq({"resource", "create", "d1", "-g", "g", "-t", "ORVT.Volwarden", "-p", "Mount_points=/"}).status, 0);
    const std::string out = tmp_ + "/watch.out", pidfile = tmp_ + "/watch.pid";
    ASSERT_EQ(std::system((std::string(TQCLUSTER_BIN) + " status d1 --watch >" + out + " 2>&1 & echo $! >" + pidfile)
                              .c_str()),
              0);
    const int watcher = std::stoi(read_file(pidfile));
    auto tables = [&] {
        std::string text = read_file(out);
        size_t n = 0;
        for (size_t at = text.find("tqcluster status at"); at != std::string::npos;
             at = text.find("tqcluster status at", at + 1))
            ++n;
        return n;
    };
    // The last table drawn holds what; false when none did within 5 s.
    auto shown = [&](const std::string &what) {
        for (int i = 0; i < 500; ++i) {
            std::string text = read_file(out);
            size_t last = text.rfind("tqcluster status at");
            if (last != std::string::npos && text.find(what, last) != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    };
    EXPECT_TRUE(shown("d1    g      offline")) << read_file(out);
    EXPECT_EQ(tq({"resource", "online", "d1"}).status, 0);
    EXPECT_TRUE(shown("d1    g      online  0")) << read_file(out);
    EXPECT_EQ(tq({"resource", "unmanage", "d1"}).status, 0);
    EXPECT_TRUE(shown("online (unmanaged)")) << read_file(out);
    // Quiet now: no table more while nothing changes.
    usleep(1500 * 1000);
    const size_t quiet = tables();
    usleep(2000 * 1000);
    EXPECT_EQ(tables(), quiet) << read_file(out);
    ASSERT_TRUE(stop_daemon());
    EXPECT_TRUE(shown("tqclusterd is not running: state as last recorded")) << read_file(out);
    kill(watcher, SIGTERM);
    EXPECT_TRUE(wait_gone(watcher));
    // With --json it is refused: a stream of whole documents is no table.
    CliRun r = tq({"status", "--watch", "--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "tqcluster: --json excludes --watch");
}

// A type file names the programs the daemon runs: one that another user
// owns or may write is not registered.
TEST_F(CliTest, TypeFileOthersCouldChangeIsRefused)
{
    std::string file = tmp_ + "/T.open";
    std::ofstream(file) << "[type]\nname = T.open\nmethod_dir = /nowhere\n";
    // Each case breaks one condition alone: the first file has the right owner but mode 0666, the
    // second has mode 0644 but a foreign owner. A refusal therefore points to the check that is
    // meant.
    const std::vector<std::tuple<const char *, uid_t, mode_t, std::string>> cases = {
        {"writable by others", geteuid(), 0666, "mode 0666) is writable by others than its owner"},
        {"owned by another user", 65534, 0644, file + " is owned by nobody (uid 65534)"},
    };
    std::string before = dump();
    for (const auto &[what, owner, mode, says] : cases) {
        // Without root this skips only the foreign-owner case; the writable one still runs.
        if (owner != geteuid() && geteuid() != 0)
            continue;  // handing a file away needs root
        // A group of -1 leaves the file's group unchanged.
        ASSERT_EQ(chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0) << what;
        ASSERT_EQ(chmod(file.c_str(), mode), 0) << what;
        CliRun r = tq({"type", "add", file});
        EXPECT_NE(r.status, 0) << what;
        EXPECT_NE(r.err.find("refusing the type file " + file + ": "), std::string::npos) << what << ": " << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(dump(), before) << what;
        // Ownership is handed back so that the acceptance check after the loop starts from a file
        // with the right owner.
        ASSERT_EQ(chown(file.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    }
    // The same file with its contents untouched is now accepted, which shows that owner and mode
    // were the only reasons for the refusals above.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(tq({"type", "add", file}).status, 0);
}

TEST_F(CliTest, BadTypeFileIsRefusedNamingTheLine)
{
    std::string file = tmp_ + "/T.bad";
    std::ofstream(file) << "[type]\nname = T.bad\n\n[property P]\nkind = int\ndefault = x\n";
    std::string before = dump();
    CliRun r = tq({"type", "add", file});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("T.bad: line 6: default of property P: 'x' is not an integer"),
              std::string::npos)
        << r.err;
    // The [type] section before the mistake is valid, so this also shows that no half-read type is
    // registered.
    EXPECT_EQ(dump(), before);
}

}  // namespace

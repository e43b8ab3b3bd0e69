// SPDX-License-Identifier: GPL-2.0-or-later
// libtqds: tqds_initialize from the method arguments, the getters, the
// error texts and the status call, against a real registry.
#include <netinet/in.h>

#include <chrono>
#include <set>

#include "fixture.h"
#include "handle_access.h"

namespace {

using tqtest::Argv;
using tqtest::ClusterTest;

// Turns both a missing record and a null text into "<null>", so a property without a value can be
// told from one set to empty text. A failed getter call is reported under the property's name and
// the test goes on.
std::string ext_string(tqds_handle_t h, const char *name)
{
    tqds_prop_value_t *v = nullptr;
    EXPECT_EQ(tqds_get_ext_property(h, name, TQDS_PROP_STRING, &v), 0) << name;
    return v && v->val.str ? v->val.str : "<null>";
}

TEST_F(ClusterTest, InitializeLoadsNamesTypeAndStoredValues)
{
    ASSERT_EQ(init_mq1(), 0);
    EXPECT_STREQ(tqds_get_resource_name(handle_), "mq1");
    EXPECT_STREQ(tqds_get_resource_group_name(handle_), "mq-rg");
    EXPECT_EQ(tqc::handle_type(handle_), "ORVT.ovmq");
    EXPECT_EQ(tqc::handle_root(handle_), root_);
    EXPECT_EQ(tqc::handle_method_dir(handle_), "/opt/ORVTtqovmq/bin");
    // The stored 12 wins over the type's default of 30, which shows up in a later test once the
    // stored value is taken away.
    EXPECT_EQ(tqds_get_ext_probe_timeout(handle_), 12);
    EXPECT_EQ(tqds_get_rs_start_timeout(handle_), 300);  // type default
    EXPECT_EQ(tqds_get_rs_stop_timeout(handle_), 300);
    EXPECT_EQ(tqds_get_rs_thorough_probe_interval(handle_), 60);
    // The -7 is the fallback handed in by the caller. It differs from the stored 2, so getting -7
    // back means that the property is unknown or does not hold an integer.
    EXPECT_EQ(tqc::handle_int_property(handle_, "Retry_count", -7), 2);
    EXPECT_EQ(tqc::handle_int_property(handle_, "Broker_Name", -7), -7);  // not an int
    EXPECT_EQ(tqc::handle_int_property(handle_, "Nope", -7), -7);
    // The handle is passed by address because closing also resets the caller's pointer to null.
    tqds_close(&handle_);
    EXPECT_EQ(handle_, nullptr);
}

// The validate method's proposed values overlay the stored ones, in both
// the separate (-x V) and the attached (-xV) forms.
TEST_F(ClusterTest, ProposedValuesOverlayStoredOnes)
{
    ASSERT_EQ(init({"ovmq_validate", "-u", "-R", "mq1", "-G", "mq-rg", "-T", "ORVT.ovmq",
                    "-x", "Broker_Name=b2", "-xProbe_timeout=7", "-r",
                    "Port_list=9000/tcp", "-rStart_timeout=+0100", "-x", "Broker_User="}),
              0);
    EXPECT_EQ(ext_string(handle_, "Broker_Name"), "b2");
    EXPECT_EQ(ext_string(handle_, "Broker_User"), "");  // empty text, not null
    EXPECT_EQ(tqds_get_ext_probe_timeout(handle_), 7);
    // The text "+0100" is read as decimal: the plus sign is accepted and the leading zero does not
    // switch to octal, which would give 64.
    EXPECT_EQ(tqds_get_rs_start_timeout(handle_), 100);
    tqds_port_list_t *ports = nullptr;
    ASSERT_EQ(tqds_get_port_list(handle_, &ports), 0);
    ASSERT_EQ(ports->count, 1);
    EXPECT_EQ(ports->ports[0].port, 9000);
}

// Getters answer with the registry's current values: a change made while
// the handle is open is seen at the next call, proposed values stay as
// given, and what was handed out before stays readable.
TEST_F(ClusterTest, GettersSeeValuesChangedWhileTheHandleIsOpen)
{
    // Only Broker_Name is proposed here, so it must stay fixed while the other properties follow
    // the registry.
    ASSERT_EQ(init({"ovmq_validate", "-u", "-R", "mq1", "-G", "mq-rg", "-T", "ORVT.ovmq",
                    "-x", "Broker_Name=b2"}),
              0);
    EXPECT_EQ(tqds_get_rs_thorough_probe_interval(handle_), 60);
    // This pointer and ports are kept across the registry change on purpose: the end of the test
    // reads through them again.
    tqds_strarr_t *confdir = tqds_get_ext_confdir_list(handle_);
    tqds_port_list_t *ports = nullptr;
    ASSERT_EQ(tqds_get_port_list(handle_, &ports), 0);
    ASSERT_TRUE(confdir && ports);
    {
        // The inner scope ends the writer's lifetime before the getters run, so the new values
        // have to come through the open handle.
        tqc::Registry reg = registry();
        reg.set_property("mq1", "Thorough_probe_interval", "30");
        reg.set_property("mq1", "Confdir_list", "/srv/mq/instances/b9");
        reg.set_property("mq1", "Port_list", "9001/tcp,9002/tcp");
        reg.set_property("mq1", "Broker_Name", "b3");
        // Removing the stored 12 must bring back the type's default of 30, not leave the value
        // loaded when the handle was opened.
        reg.set_property("mq1", "Probe_timeout", std::nullopt);  // back to the default
    }
    EXPECT_EQ(tqds_get_rs_thorough_probe_interval(handle_), 30);
    EXPECT_EQ(tqds_get_ext_probe_timeout(handle_), 30);
    // The registry now says b3, but a value proposed on the command line outranks whatever is
    // stored.
    EXPECT_EQ(ext_string(handle_, "Broker_Name"), "b2");
    tqds_strarr_t *confdir_now = tqds_get_ext_confdir_list(handle_);
    ASSERT_TRUE(confdir_now && confdir_now->count == 1);
    EXPECT_STREQ(confdir_now->values[0], "/srv/mq/instances/b9");
    tqds_port_list_t *ports_now = nullptr;
    ASSERT_EQ(tqds_get_port_list(handle_, &ports_now), 0);
    ASSERT_EQ(ports_now->count, 2);
    EXPECT_EQ(ports_now->ports[1].port, 9002);
    // The earlier lists are untouched.
    ASSERT_EQ(confdir->count, 1);
    // A getter that refreshed its list in place, or freed the old one, would break callers still
    // holding the earlier pointer; here the old text b1 must survive next to the new b9.
    EXPECT_STREQ(confdir->values[0], "/srv/mq/instances/b1");
    ASSERT_EQ(ports->count, 2);
    EXPECT_EQ(ports->ports[0].port, 7676);

    // A resource removed meanwhile leaves the last values in place.
    registry().remove_resource("mq1");
    EXPECT_EQ(tqds_get_rs_thorough_probe_interval(handle_), 30);
}

// On create the resource is not in the registry yet: the type's defaults
// and the proposed values are all there is.
TEST_F(ClusterTest, CreateValidatesAResourceNotYetRegistered)
{
    ASSERT_EQ(init({"ovmq_validate", "-c", "-R", "new1", "-G", "other-rg", "-T",
                    "ORVT.ovmq", "-x", "Confdir_list=/a,/b"}),
              0);
    EXPECT_STREQ(tqds_get_resource_name(handle_), "new1");
    tqds_strarr_t *conf = tqds_get_ext_confdir_list(handle_);
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conf->count, 2);
    EXPECT_STREQ(conf->values[1], "/b");
    // The property is declared but has neither a default nor a proposed value: the call succeeds
    // and the text is null.
    EXPECT_EQ(ext_string(handle_, "Broker_Name"), "<null>");
    tqds_strarr_t *hosts = nullptr;
    // An unset list is a success with a null pointer, so a caller has to check the pointer as well
    // as the return code.
    EXPECT_EQ(tqds_get_rs_hostnames(handle_, &hosts), 0);
    EXPECT_EQ(hosts, nullptr);
}

// One refused command line. The text in what also becomes part of the generated test's name, so it
// must be unique in the table and hold only letters, digits and underscores.
struct BadInit {
    const char *what;
    std::vector<std::string> args;
    int code;
    const char *logged;  // part of the logged reason
};

// GoogleTest finds this by argument-dependent lookup and prints the case's short name; without it
// a failure would show the struct as raw bytes.
void PrintTo(const BadInit &c, std::ostream *os) { *os << c.what; }

class BadInitTest : public ClusterTest, public ::testing::WithParamInterface<BadInit> {};

// Every refused initialisation returns its own code, logs why, leaves the
// handle null and the registry as it was.
TEST_P(BadInitTest, FailsWithItsCodeAndChangesNothing)
{
    const BadInit &c = GetParam();
    std::string before = dump();
    std::vector<char *> argv;
    // The parameter is const while argv needs writable strings, hence the copy. The pointers in
    // argv lead into these strings, so args must not be resized or destroyed before the call.
    std::vector<std::string> args = c.args;
    for (auto &a : args)
        argv.push_back(a.data());
    // Ends the array the way main's argv ends; the count passed below is taken from args and
    // leaves this entry out.
    argv.push_back(nullptr);
    // Any non-null address would do. Starting from null, the check after the call would pass even
    // if a failed initialisation never touched the handle.
    handle_ = reinterpret_cast<tqds_handle_t>(&argv);  // must be reset
    EXPECT_EQ(tqds_initialize(&handle_, static_cast<int>(args.size()), argv.data()), c.code);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_NE(std::string(tqds_error_string(c.code)), tqds_error_string(0));
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_EQ(dump(), before);
}

// Expands to a bare list of elements without braces, so a row can append its own faulty arguments:
// {BASE, "-z"} becomes a valid command line for mq1 followed by one unknown option.
#define BASE "ovmq_validate", "-R", "mq1", "-G", "mq-rg", "-T", "ORVT.ovmq"
// The code depends on what is refused: TQDS_EINVAL for a malformed command line, TQDS_ENORESOURCE
// for names that do not match the registry, TQDS_EPROPERTY for a property or its value. Apart from
// the fault it is about, a row should be valid, or another check may answer first.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInitTest,
    ::testing::Values(
        BadInit{"unknown_option", {BASE, "-z"}, TQDS_EINVAL, "unknown option '-z'"},
        BadInit{"stray_argument", {BASE, "extra"}, TQDS_EINVAL, "unexpected argument 'extra'"},
        BadInit{"missing_value", {BASE, "-x"}, TQDS_EINVAL, "option -x needs a value"},
        BadInit{"no_type", {"p", "-R", "mq1", "-G", "mq-rg"}, TQDS_EINVAL, "are required"},
        BadInit{"twice", {BASE, "-R", "mq2"}, TQDS_EINVAL, "option -R given twice"},
        BadInit{"create_and_update", {BASE, "-c", "-u"}, TQDS_EINVAL, "exclude each other"},
        BadInit{"no_equals", {BASE, "-x", "Broker_Name"}, TQDS_EINVAL, "needs Name=Value"},
        BadInit{"unknown_resource", {"p", "-R", "mq9", "-G", "mq-rg", "-T", "ORVT.ovmq"},
                TQDS_ENORESOURCE, "no resource mq9"},
        BadInit{"wrong_group", {"p", "-R", "mq1", "-G", "rg2", "-T", "ORVT.ovmq"},
                TQDS_ENORESOURCE, "is in group mq-rg, not rg2"},
        BadInit{"wrong_type", {"p", "-R", "mq1", "-G", "mq-rg", "-T", "ORVT.Volwarden"},
                TQDS_ENORESOURCE, "is of type ORVT.ovmq"},
        BadInit{"unknown_type", {"p", "-c", "-R", "n", "-G", "g", "-T", "ORVT.x"},
                TQDS_ENORESOURCE, "no resource type ORVT.x"},
        BadInit{"unknown_property", {BASE, "-x", "Nope=1"}, TQDS_EPROPERTY,
                "has no property Nope"},
        BadInit{"standard_as_extension", {BASE, "-x", "Port_list=1/tcp"}, TQDS_EPROPERTY,
                "Port_list is a standard property"},
        BadInit{"wrong_kind", {BASE, "-x", "Probe_timeout=abc"}, TQDS_EPROPERTY,
                "Probe_timeout: 'abc' is not an integer"},
        BadInit{"out_of_bounds", {BASE, "-x", "Probe_timeout=0"}, TQDS_EPROPERTY,
                "Probe_timeout: value 0 is below the minimum 1"},
        BadInit{"boolean", {BASE, "-x", "Smooth_shutdown=yes"}, TQDS_EPROPERTY,
                "Smooth_shutdown: 'yes' is not TRUE or FALSE"},
        BadInit{"malformed_list", {BASE, "-r", "Port_list=7676/tcp,"}, TQDS_EPROPERTY,
                "Port_list: the list '7676/tcp,' has an empty item"},
        BadInit{"bad_port", {BASE, "-r", "Port_list=70000/tcp"}, TQDS_EPROPERTY,
                "port 70000 is out of 1..65535"}),
    [](const auto &info) { return std::string(info.param.what); });
#undef BASE

TEST_F(ClusterTest, MissingOrUnreadableRegistryIsARegistryError)
{
    setenv("TQCLUSTER_ROOT", (tmp_ + "/absent").c_str(), 1);
    EXPECT_EQ(init_mq1(), TQDS_EREGISTRY);
    EXPECT_FALSE(std::filesystem::exists(tmp_ + "/absent"));  // nothing created

    std::string bad = tmp_ + "/bad";
    ASSERT_EQ(mkdir(bad.c_str(), 0700), 0);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next initialisation reads it.
    std::ofstream(tqc::registry_file(bad)) << "this is not a database, just text\n";
    setenv("TQCLUSTER_ROOT", bad.c_str(), 1);
    EXPECT_EQ(init_mq1(), TQDS_EREGISTRY);

    if (geteuid() != 0) {  // root reads a mode-000 directory anyway
        setenv("TQCLUSTER_ROOT", root_.c_str(), 1);
        ASSERT_EQ(chmod(root_.c_str(), 0), 0);
        EXPECT_EQ(init_mq1(), TQDS_EREGISTRY);
        // Gives the directory its access back. The check before it is an EXPECT and not an ASSERT,
        // so this line is reached even when that check fails.
        ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
    }
}

TEST_F(ClusterTest, ExtensionPropertyOfEveryKind)
{
    // An enum property needs a type that has one.
    tqc::TypeDecl t = tqc::parse_type_file(
        "[type]\nname = T.kinds\nmethod_dir = /x\n"
        "[property S]\nkind = string\n[property I]\nkind = int\ndefault = -5\n"
        "[property B]\nkind = boolean\ndefault = true\n"
        "[property E]\nkind = enum\nvalues = low,high\ndefault = high\n"
        "[property A]\nkind = stringarray\ndefault = x,y\n[property U]\nkind = stringarray\n");
    registry().add_type(t);
    // The resource stores no values of its own, so what the getters return comes from the type's
    // defaults; S and U have none and must come back null.
    tqc::Resource r{"k1", "g", "T.kinds", tqc::status_offline, "", 0, {}};
    registry().add_resource(r);
    ASSERT_EQ(init({"m", "-R", "k1", "-G", "g", "-T", "T.kinds"}), 0);

    tqds_prop_value_t *v = nullptr;
    ASSERT_EQ(tqds_get_ext_property(handle_, "S", TQDS_PROP_STRING, &v), 0);
    EXPECT_EQ(v->type, TQDS_PROP_STRING);
    EXPECT_EQ(v->val.str, nullptr);  // unset string: null text
    ASSERT_EQ(tqds_get_ext_property(handle_, "I", TQDS_PROP_INT, &v), 0);
    EXPECT_EQ(v->val.integer, -5);
    ASSERT_EQ(tqds_get_ext_property(handle_, "B", TQDS_PROP_BOOLEAN, &v), 0);
    EXPECT_NE(v->val.boolean, 0);
    ASSERT_EQ(tqds_get_ext_property(handle_, "E", TQDS_PROP_ENUM, &v), 0);
    EXPECT_STREQ(v->val.str, "high");
    ASSERT_EQ(tqds_get_ext_property(handle_, "A", TQDS_PROP_STRINGARRAY, &v), 0);
    ASSERT_NE(v->val.arr, nullptr);
    ASSERT_EQ(v->val.arr->count, 2);
    EXPECT_STREQ(v->val.arr->values[1], "y");
    // Remembers the record of A before v moves on to U. Asking for U in between must not reuse or
    // replace it.
    tqds_prop_value_t *first = v;
    ASSERT_EQ(tqds_get_ext_property(handle_, "U", TQDS_PROP_STRINGARRAY, &v), 0);
    EXPECT_EQ(v->val.arr, nullptr);
    // The same record again: it belongs to the handle.
    tqds_prop_value_t *again = nullptr;
    ASSERT_EQ(tqds_get_ext_property(handle_, "A", TQDS_PROP_STRINGARRAY, &again), 0);
    EXPECT_EQ(again, first);

    // The kind asked for must match the declared one. Before this call v still points to U's
    // record, so the null checked next shows that a failure clears the output.
    EXPECT_EQ(tqds_get_ext_property(handle_, "I", TQDS_PROP_STRING, &v), TQDS_EPROPERTY);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(tqds_get_ext_property(handle_, "Nope", TQDS_PROP_STRING, &v), TQDS_EPROPERTY);
    // S exists, so only the invalid kind can be the reason for this refusal.
    EXPECT_EQ(tqds_get_ext_property(handle_, "S", 99, &v), TQDS_EPROPERTY);
    EXPECT_EQ(tqds_get_ext_confdir_list(handle_), nullptr);  // the type has none
}

// Every host with every port: hosts in order, ports in order within a host.
TEST_F(ClusterTest, NetaddrListPairsEveryHostWithEveryPort)
{
    // The host ::1 contains colons, which shows that items are split at commas only.
    ASSERT_EQ(init({"p", "-u", "-R", "mq1", "-G", "mq-rg", "-T", "ORVT.ovmq", "-r",
                    "Network_resources_used=h1,::1,h3", "-r", "Port_list=80/tcp,22/udp"}),
              0);
    tqds_netaddr_list_t *list = nullptr;
    ASSERT_EQ(tqds_get_netaddr_list(handle_, &list), 0);
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < list->count; ++i)
        got.emplace_back(list->netaddrs[i].hostname, list->netaddrs[i].port);
    // This list is released by the caller, and got has already copied the host names into its own
    // strings. The port and host lists below are not released here.
    tqds_free_netaddr_list(list);
    // Three hosts with two ports make 3 * 2 = 6 pairs. The port runs fastest, so h3 with port 22
    // comes last.
    std::vector<std::pair<std::string, int>> want{{"h1", 80},  {"h1", 22},  {"::1", 80},
                                                  {"::1", 22}, {"h3", 80}, {"h3", 22}};
    EXPECT_EQ(got, want);

    tqds_port_list_t *ports = nullptr;
    ASSERT_EQ(tqds_get_port_list(handle_, &ports), 0);
    ASSERT_EQ(ports->count, 2);
    EXPECT_EQ(ports->ports[1].proto, IPPROTO_UDP);
    tqds_strarr_t *hosts = nullptr;
    ASSERT_EQ(tqds_get_rs_hostnames(handle_, &hosts), 0);
    ASSERT_EQ(hosts->count, 3);
    EXPECT_STREQ(hosts->values[2], "h3");
}

TEST_F(ClusterTest, NetaddrListOfAnUnsetOrEmptyListIsEmpty)
{
    ASSERT_EQ(init({"p", "-u", "-R", "mq1", "-G", "mq-rg", "-T", "ORVT.ovmq", "-r",
                    "Port_list="}),
              0);
    tqds_netaddr_list_t *list = nullptr;
    ASSERT_EQ(tqds_get_netaddr_list(handle_, &list), 0);
    // Without ports there are no pairs, yet the result is a real list with count 0 that still has
    // to be released, not a null pointer.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    tqds_free_netaddr_list(list);
}

TEST(ErrorString, EveryCodeHasItsOwnText)
{
    std::set<std::string> texts;
    // Relies on the codes being consecutive from TQDS_ENOMEM to TQDS_EFAILED.
    for (int code = TQDS_ENOMEM; code <= TQDS_EFAILED; ++code)
        texts.insert(tqds_error_string(code));
    texts.insert(tqds_error_string(0));
    texts.insert(tqds_error_string(12345));
    // The + 1 is there because both ends of the range count, the + 2 for success and for the
    // unknown code 12345. Two codes sharing a text would make the set smaller than this.
    EXPECT_EQ(texts.size(), static_cast<size_t>(TQDS_EFAILED - TQDS_ENOMEM + 1 + 2));
    EXPECT_STREQ(tqds_error_string(TQDS_ENOSERVICE), "the service is not available yet");
}

TEST_F(ClusterTest, SetStatusRecordsCodeMessageAndEvent)
{
    EXPECT_EQ(tqha_resource_setstatus("mq1", "mq-rg", 0, "Successfully started."), 0);
    auto r = registry().resource("mq1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.status_message, "Successfully started.");
    auto events = registry().events(std::string_view("mq1"), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "status");

    std::string before = dump();
    // A wrong group is refused with the same code as an unknown resource, and neither call may
    // alter the registry.
    EXPECT_EQ(tqha_resource_setstatus("mq1", "other-rg", 2, "x"), TQDS_ENORESOURCE);
    EXPECT_EQ(tqha_resource_setstatus("nope", "mq-rg", 2, "x"), TQDS_ENORESOURCE);
    EXPECT_EQ(dump(), before);
}

// A status message reaches the registry also when the root's daemon runs:
// it writes it while it serves, and one stopped (no answer within 5 s)
// leaves it to be written here, as without a daemon.
TEST_F(ClusterTest, SetStatusLandsWithAServingOrAStoppedDaemon)
{
    for (const char *daemon : {"serving", "stopped"}) {
        SCOPED_TRACE(daemon);
        // A new daemon for each round; it is destroyed at the end of the loop body, before the
        // next one starts.
        tqtest::NodeDaemon d(root_);
        const bool stopped = std::string(daemon) == "stopped";
        if (stopped) {
            // A stopped process still exists but answers nothing, which is a different case from
            // having no daemon at all.
            ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
        }
        // The text differs per round, so the second round cannot pass on a message left behind by
        // the first.
        const std::string text = std::string("Started, daemon ") + daemon;
        const int rc = tqha_resource_setstatus("mq1", "mq-rg", 0, text.c_str());
        const int wrong = tqha_resource_setstatus("mq1", "other-rg", 2, "x");
        if (stopped) {
            // The daemon is resumed before the results are checked and before d is destroyed; that
            // is why both return codes are kept in variables first.
            ASSERT_EQ(kill(d.pid(), SIGCONT), 0);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(wrong, TQDS_ENORESOURCE);
        // Also shows that the refused call, made after the good one, did not overwrite the message
        // with "x".
        EXPECT_EQ(registry().resource("mq1").status_message, text);
    }
}

// With the root's daemon serving, a status message is taken at once while
// another process holds the registry's write lock, and written after.
TEST_F(ClusterTest, SetStatusWaitsForNoRegistryLock)
{
    tqtest::NodeDaemon d(root_);
    tqc::Registry locker(root_, tqc::Registry::Mode::read_write);
    // The call is made from inside the transaction, while this process holds the write lock.
    // Writing directly would have to wait for a lock that is released only after the call returns.
    locker.transaction([&] {
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(tqha_resource_setstatus("mq1", "mq-rg", 0, "Started while locked"), 0);
        // Two seconds is well below the 5 s after which an unanswered call gives up on the daemon,
        // so a slow fallback would fail here too.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
        // Written after the status call but inside the transaction. The daemon's message must
        // replace this one, which proves that it was written once the lock was free.
        locker.set_status("mq1", 1, "the locker's");
    });
    bool landed = false;
    // The daemon writes on its own time, so the registry is polled: 250 rounds of 20 ms allow
    // about 5 seconds, and the loop ends as soon as the message is there.
    for (int i = 0; i < 250 && !landed; ++i) {
        landed = registry().resource("mq1").status_message == "Started while locked";
        if (!landed)
            usleep(20000);
    }
    EXPECT_TRUE(landed) << registry().resource("mq1").status_message;
}

// A password property's value never reaches a status message or the log.
TEST_F(ClusterTest, PasswordPropertyValuesAreMasked)
{
    // The kind is a plain string, so in this declaration only the property's name tells that it
    // holds a password.
    registry().add_type(tqc::parse_type_file(
        "[type]\nname = T.secret\nmethod_dir = /x\n[property Admin_password]\nkind = string\n"));
    registry().add_resource({"s1", "g", "T.secret", 1, "", 0, {{"Admin_password", "hunter2"}}});
    // No handle has been opened in this test yet, so the value to mask has to be found through the
    // resource's name. Only the value is replaced; the words around it stay.
    EXPECT_EQ(tqha_resource_setstatus("s1", "g", 2, "login hunter2 failed"), 0);
    EXPECT_EQ(registry().resource("s1").status_message, "login [pass] failed");
    ASSERT_EQ(init({"m", "-R", "s1", "-G", "g", "-T", "T.secret"}), 0);
    // The password arrives as a format argument, so masking has to cover the finished text "tried
    // hunter2" and not just the format string.
    tqds_syslog(3, "tried %s", "hunter2");
    EXPECT_EQ(log().find("hunter2"), std::string::npos);
    // The absence checked before would also hold if nothing had been logged; this proves that the
    // line was written, with the mask in place.
    EXPECT_NE(log().find("tried [pass]"), std::string::npos);
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Lifecycle operations through the real node daemon with method scripts of
// a small test type: one operation per resource at a time, states and the
// failure history in the registry, clear, dependencies, the process
// monitor's exhausted restarts and the report to Pacemaker. Each test stops
// the daemon it caused to run.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon_conn.h"
#include "fixture.h"
#include "proto.h"
#include "state.h"

namespace {

using tqc::proto::Msg;
using tqc::proto::Writer;

// A type with five method scripts and only the properties these tests vary. SetUp overwrites
// method_dir with a directory under the temporary root before the type is added. The defaults
// matter to the expectations: Retry_count 0 allows no restart, so one killed process already
// exhausts them, and Retry_interval 60 is the "within 60 s" in the expected messages.
constexpr const char *kType = R"(
[type]
name = TEST.life
method_dir = /nonexistent

[methods]
validate = m_validate
start = m_start
stop = m_stop
monitor_start = m_monitor_start
monitor_stop = m_monitor_stop

[property Retry_count]
class = standard
kind = int
default = 0

[property Retry_interval]
class = standard
kind = int
default = 60

[property Resource_dependencies]
class = standard
kind = stringarray
default =
)";

// Polls cond about every 20 ms. The limit is looked at only between calls, so a slow cond, such as
// one that runs a command, can overrun it.
bool wait_for(const std::function<bool()> &cond, int limit_ms)
{
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        // The deadline is tested after cond has failed, so a condition that comes true during the
        // last sleep still counts, and cond runs at least once even with a limit of 0.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using tqtest::CliRun;
using tqtest::wait_gone;

// Adds to the base fixture the test type, a resource "web" of that type and scripts that log each
// call, so a test can check which methods ran, for which resource and in what order.
class LifecycleTest : public tqtest::ClusterTest {
protected:
    void SetUp() override
    {
        // Must come first: it creates tmp_ and the registry that everything below writes to.
        ClusterTest::SetUp();
        methods_ = tmp_ + "/methods";
        calls_ = tmp_ + "/calls";
        std::filesystem::create_directories(methods_);
        tqc::TypeDecl t = tqc::parse_type_file(kType);
        // Set before add_type, so that the registered type already points at this test's own
        // scripts.
        t.method_dir = methods_;
        auto reg = registry();
        reg.add_type(t);
        add("web", {});
        // Every method starts out succeeding; a test changes one by writing its script again with
        // method() or by calling fail().
        for (const char *m : {"validate", "start", "stop", "monitor_start", "monitor_stop"})
            method(m, "");
    }

    void TearDown() override
    {
        // The daemon has to end before the base class removes the temporary tree, since it works
        // in that root. When no daemon answers, stop_daemon() returns true, so a test that started
        // none passes here too.
        EXPECT_TRUE(stop_daemon());
        for (pid_t p : kill_after_)
            kill(p, SIGKILL);
        ClusterTest::TearDown();
    }

    // Registers a resource in web-rg through a registry opened just for this call. Properties left
    // out of props take the defaults of the type, so {} gives a TEST.life resource with no
    // dependencies and no restarts.
    void add(const std::string &name, const std::map<std::string, std::string> &props,
             const std::string &type = "TEST.life")
    {
        tqc::Resource r;
        r.name = name;
        r.group = "web-rg";
        r.type = type;
        r.props = props;
        registry().add_resource(r);
    }

    // m_<name> records "<name> <resource>" in calls_, runs body, exits 7
    // when fail.<name> exists.
    void method(const std::string &name, const std::string &body)
    {
        std::string p = methods_ + "/m_" + name;
        // The call is recorded before body runs, so a test can see that a method has begun while
        // its body still sleeps. The stream is a temporary, closed at the end of this statement,
        // so the script is complete before it can be run. Writing again replaces the earlier
        // script.
        std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $2\" >> " << calls_ << "\n"
                         << body << "\n[ -e " << methods_ << "/fail." << name << " ] && exit 7\nexit 0\n";
        chmod(p.c_str(), 0755);
    }
    // The marker stays until the test ends, so every later run of that method exits 7, whichever
    // resource it is for. The script still records the call and runs its body first.
    void fail(const std::string &name) { std::ofstream(methods_ + "/fail." + name) << ""; }

    // Returns the recorded lines, oldest first. Before any method has run the file does not exist
    // and the result is empty.
    std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        std::ifstream in(calls_);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // A fault-monitor report as the probe sends it; the reply's code.
    int report(const std::string &name, int sum)
    {
        std::string reply;
        int rc = tqc::daemon_request(root_, Writer(Msg::FmReport).str(name).i32(sum).i32(5).frame(), reply, {},
                                     false);
        // A failed request returns its own non-zero code, otherwise the first number of the reply
        // is the result. A 0 therefore means the report was delivered and accepted, not that a
        // recovery was started.
        return rc ? rc : tqc::proto::Reader(reply).i32();
    }

    // Goes through the command line, so it also checks the JSON that users see; parse throws when
    // the command prints no JSON.
    nlohmann::json status(const std::string &name) { return nlohmann::json::parse(tq({"status", name, "--json"}).out); }
    // Reads the state straight from the registry, without starting a process, which suits the
    // polling loops.
    tqc::ResourceState state(const std::string &name)
    {
        auto reg = registry();
        return tqc::StateStore(reg).get(name);
    }

    std::string methods_, calls_;
    std::vector<pid_t> kill_after_;
};

TEST_F(LifecycleTest, OnlineOfflineMoveTheStateAndAFailedStartEndsOffline)
{
    ASSERT_EQ(tq({"resource", "online", "web"}).status, 0);
    EXPECT_EQ(status("web")["state"], "online");
    ASSERT_EQ(tq({"resource", "offline", "web"}).status, 0);
    EXPECT_EQ(status("web")["state"], "offline");

    fail("start");
    CliRun r = tq({"resource", "online", "web"});
    EXPECT_NE(r.status, 0);
    nlohmann::json j = status("web");
    EXPECT_EQ(j["state"], "offline");
    ASSERT_TRUE(j["last_failure"].is_object()) << j.dump();
    EXPECT_EQ(j["last_failure"]["reason"], "online failed: method start exited with status 7");
    // The state history is in the event log.
    std::vector<std::string> moves;
    // Other kinds of event are left out, so the list below holds the state moves alone: two for
    // each of the three operations, with the failed online going from starting back to offline.
    for (const auto &e : registry().events(std::string_view("web"), 100))
        if (e.kind == "state")
            moves.push_back(e.detail);
    // Each move with its reason.
    EXPECT_EQ(moves, (std::vector<std::string>{"offline -> starting: online", "starting -> online: online succeeded",
                                               "online -> stopping: offline", "stopping -> offline: offline succeeded",
                                               "offline -> starting: online",
                                               "starting -> offline: online failed: method start exited with status 7"}));
}

// Two onlines at once: the second waits for the first and finds the
// resource online; with --no-wait a request is refused naming the running
// operation.
TEST_F(LifecycleTest, OneOperationAtATime)
{
    // The sleep keeps the first online running long enough for the other two requests to meet it.
    method("start", "sleep 1.5");
    auto first = std::async(std::launch::async, [&] { return tq({"resource", "online", "web"}); });
    // The second recorded call is start, logged ahead of its sleep, so from here the online is
    // known to be in progress.
    ASSERT_TRUE(wait_for([&] { return calls().size() >= 2; }, 10000));  // validate, start
    CliRun refused = tq({"resource", "offline", "web", "--no-wait"});
    auto second = std::async(std::launch::async, [&] { return tq({"resource", "online", "web"}); });
    CliRun a = first.get(), b = second.get();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.out.find("web is already online"), std::string::npos) << b.out;
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("offline of web refused: operation online of web is running"), std::string::npos)
        << refused.err;
    // The exact list shows that neither the refused offline nor the second online ran a method:
    // three calls, all from the first online.
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate web", "start web", "monitor_start web"}));
}

TEST_F(LifecycleTest, FaultedStaysDownUntilCleared)
{
    {
        // Writes the faulted state directly instead of provoking it. The block closes this
        // registry before the commands run.
        auto reg = registry();
        tqc::ResourceState s = tqc::StateStore(reg).get("web");
        s.state = tqc::state_faulted;
        // One timestamp is one recovery, which is the count that status shows below.
        s.recoveries = {tqc::now_ms()};
        s.last_failure_at = tqc::now_ms();
        s.last_failure_reason = "complete failure";
        tqc::StateStore(reg).put(s);
        (void)reg.add_fm_report("web", 100, 2000);
    }
    // Shows that the report is visible before the clear, so that the null last_probe afterwards
    // means something.
    EXPECT_FALSE(status("web")["last_probe"].is_null());
    CliRun r = tq({"resource", "online", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("web is faulted (complete failure); 'tqcluster resource clear web' first"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tq({"resource", "restart", "web"}).status, 1);
    // Both refusals come before any script is run, validate included.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(status("web")["recoveries"], 1);

    r = tq({"resource", "clear", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The operation's own log line is streamed first, then the outcome.
    EXPECT_NE(r.out.find("cleared: faulted -> offline\n"), std::string::npos) << r.out;
    // The leading newline requires the outcome to be a whole line of its own, after other output,
    // and ends_with requires it to be the last.
    EXPECT_TRUE(r.out.ends_with("\nweb cleared: offline\n")) << r.out;
    nlohmann::json j = status("web");
    EXPECT_EQ(j["state"], "offline");
    EXPECT_EQ(j["recoveries"], 0);
    EXPECT_TRUE(j["last_failure"].is_null());
    EXPECT_TRUE(j["last_probe"].is_null()) << "the reports before the clear are history too";
    EXPECT_EQ(tq({"resource", "online", "web"}).status, 0);
    EXPECT_EQ(status("web")["state"], "online");
    EXPECT_NE(tq({"resource", "clear", "nosuch"}).status, 0);
}

// A dependency of this node is brought online first; storage whose mount
// point is not mounted here refuses the online, naming it.
TEST_F(LifecycleTest, OnlineHonoursDependencies)
{
    // "/" is a mount point on any running system, while the path given to vol2 is never created,
    // so one storage resource can come online and the other cannot.
    add("vol1", {{"Mount_points", "/"}}, "ORVT.Volwarden");
    add("vol2", {{"Mount_points", tmp_ + "/not-mounted"}}, "ORVT.Volwarden");
    add("app", {{"Resource_dependencies", "vol1"}});
    add("app2", {{"Resource_dependencies", "vol2"}});
    add("app3", {{"Resource_dependencies", "nosuch"}});

    CliRun r = tq({"resource", "online", "app"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Nobody asked for vol1 by name: the online of app brought it up.
    EXPECT_EQ(status("vol1")["state"], "online");
    EXPECT_EQ(status("vol1")["status"], 0);
    EXPECT_EQ(status("app")["state"], "online");

    r = tq({"resource", "online", "app2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("app2 depends on storage vol2, which cannot come online on this node: " + tmp_ +
                         "/not-mounted is not mounted"),
              std::string::npos)
        << r.err;
    r = tq({"resource", "online", "app3"});
    EXPECT_NE(r.err.find("app3 depends on nosuch, which is not a resource of this node"), std::string::npos)
        << r.err;
    // Lines read "<method> <resource>", so the leading space matches the resource name. Finding
    // none means the dependency was checked before even validate ran for app2.
    for (const auto &c : calls())
        EXPECT_EQ(c.find(" app2"), std::string::npos) << c;
    EXPECT_EQ(status("app2")["state"], "offline");
    EXPECT_NE(log().find("online refused: app2 depends on storage vol2"), std::string::npos) << log();
}

// A dependency whose start runs nothing that sets its status online is
// brought online once: the online that waits for it is then refused with
// the reason, and the daemon goes on serving.
TEST_F(LifecycleTest, DependencyWhoseStatusStaysOfflineIsBroughtOnlineOnce)
{
    // The scripts of TEST.life never set a status, so db reaches the state online while its status
    // does not follow, and the online of app depends on that status.
    add("db", {});
    add("app", {{"Resource_dependencies", "db"}});
    CliRun r = tq({"resource", "online", "app"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("dependency db was brought online, but its status is"), std::string::npos) << r.err;
    int db_starts = 0, app_starts = 0;
    for (const auto &c : calls()) {
        // Each comparison adds 1 or 0, so a daemon that kept retrying the dependency would show up
        // as a count above 1.
        db_starts += c == "start db";
        app_starts += c == "start app";
    }
    EXPECT_EQ(db_starts, 1);
    EXPECT_EQ(app_starts, 0);
    // The refusal of app does not undo the online of db.
    EXPECT_EQ(status("db")["state"], "online");
    EXPECT_EQ(status("app")["state"], "offline");
    // A further operation that succeeds shows the daemon still answers after the refusal.
    EXPECT_EQ(tq({"resource", "offline", "db"}).status, 0);
}

// A service tree whose restarts run out faults the resource: monitor stop
// and stop run, the state is faulted with the reason, and a resource
// managed by Pacemaker is reported to it on this node.
TEST_F(LifecycleTest, ExhaustedRestartsFaultAndAreReportedToPacemaker)
{
    std::string bin = tmp_ + "/bin", args = tmp_ + "/crm_args";
    std::filesystem::create_directories(bin);
    // This script takes the place of crm_resource: it writes its arguments, joined by single
    // spaces, to a file the test compares as one line.
    std::ofstream(bin + "/crm_resource") << "#!/bin/sh\necho \"$*\" > " << args << "\necho 'fail noted'\n";
    chmod((bin + "/crm_resource").c_str(), 0755);
    std::string path = "PATH=" + bin + ":" + getenv("PATH");
    ASSERT_EQ(tq({"resource", "set", "web", "--managed-by", "pacemaker"}).status, 0);
    EXPECT_EQ(tq({"resource", "set", "web", "--managed-by", "other"}).status, 1);
    // The daemon started here has the stand-in first on its PATH.
    CliRun r = tq({"resource", "online", "web"}, path);
    ASSERT_EQ(r.status, 0) << r.err;

    // The m_start script launches no process, so the test itself acts as the start method and puts
    // one under the process monitor. With exec the shell becomes the sleep, which leaves a single
    // pid to kill.
    ASSERT_EQ(init({"m_start", "-R", "web", "-G", "web-rg", "-T", "TEST.life"}), 0);
    ASSERT_EQ(tqds_pmf_start(handle_, TQDS_PMF_SVC, 0, "exec sleep 300", -1), 0);
    nlohmann::json j = status("web");
    ASSERT_EQ(j["broker_pids"].size(), 1u) << j.dump();
    pid_t pid = j["broker_pids"][0].get<int>();
    kill(pid, SIGKILL);  // Retry_count 0: no restart

    ASSERT_TRUE(wait_for([&] { return state("web").state == tqc::state_faulted; }, 30000)) << log();
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(args); }, 10000)) << log();
    char host[256] = {};
    // The buffer is zeroed and its last byte held back, so the name ends in a null even if it is
    // cut short.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(tqtest::read_file(args), std::string("--fail --resource web --node ") + host + "\n");
    j = status("web");
    EXPECT_EQ(j["state"], "faulted");
    EXPECT_EQ(j["managed_by"], "pacemaker");
    EXPECT_EQ(j["broker_pids"], nlohmann::json::array());
    EXPECT_EQ(j["last_failure"]["reason"], "process-monitor restarts exhausted: service tree, 0 restarts within 60 s");
    EXPECT_EQ(j["status"], tqc::status_faulted);
    EXPECT_EQ(j["status_message"],
              "Faulted: process-monitor restarts exhausted: service tree, 0 restarts within 60 s; "
              "reported to Pacemaker");
    // No second "start web" appears: with no restart allowed, the fault goes straight to monitor
    // stop and stop.
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate web", "start web", "monitor_start web",
                                                 "monitor_stop web", "stop web"}));
    // The arguments file appears as soon as the script begins, so the log line about the finished
    // report may come later and gets its own wait.
    ASSERT_TRUE(wait_for([&] { return log().find("reported to Pacemaker (crm_resource --fail)") != std::string::npos; },
                         5000))
        << log();
    EXPECT_NE(log().find("err [TEST.life,web-rg,web,tqclusterd] faulted, taken offline: process-monitor restarts"),
              std::string::npos)
        << log();
    // The metrics file follows the state and the counts.
    std::string prom = tqtest::read_file(root_ + "/metrics/tqcluster.prom");
    const std::string web = "resource=\"web\",group=\"web-rg\",type=\"TEST.life\"";
    // The state metric has a series per state: 1 for the current one and 0 for the one it left.
    EXPECT_NE(prom.find("tqcluster_resource_state{" + web + ",state=\"faulted\"} 1\n"), std::string::npos) << prom;
    EXPECT_NE(prom.find("tqcluster_resource_state{" + web + ",state=\"online\"} 0\n"), std::string::npos) << prom;
    EXPECT_NE(prom.find("tqcluster_resource_failures_total{" + web + "} 1\n"), std::string::npos) << prom;
}

// A complete failure reported restarts the resource the way restart does,
// without validate; a recovery whose start fails faults it after a stop.
TEST_F(LifecycleTest, ReportsRecoverAndAFailedRecoveryFaults)
{
    // The default of 0 would leave no room for a recovery; 2 allows both of the reports below to
    // begin one.
    registry().set_property("web", "Retry_count", "2");
    ASSERT_EQ(tq({"resource", "online", "web"}).status, 0);
    ASSERT_EQ(report("web", 100), 0);
    // Seven calls are three from the online and four from the recovery (monitor_stop, stop, start,
    // monitor_start). The last is recorded when its script begins, so the test also waits for the
    // operation to end; a report sent earlier would be ignored.
    ASSERT_TRUE(wait_for([&] { return calls().size() == 7 && state("web").operation.empty(); }, 10000)) << log();
    EXPECT_EQ(state("web").state, tqc::state_online);
    EXPECT_EQ(status("web")["recoveries"], 1);
    fail("start");
    ASSERT_EQ(report("web", 100), 0);
    ASSERT_TRUE(wait_for([&] { return state("web").state == tqc::state_faulted; }, 30000)) << log();
    // After those seven come monitor_stop, stop and the failing start, then one more monitor_stop
    // and stop from the fault, twelve in all. This is the second recovery of two allowed, so the
    // failed start causes the fault, not the limit.
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate web", "start web", "monitor_start web",
                                                 "monitor_stop web", "stop web", "start web", "monitor_start web",
                                                 "monitor_stop web", "stop web", "start web",
                                                 "monitor_stop web", "stop web"}));
    EXPECT_EQ(status("web")["last_failure"]["reason"], "recovery failed: method start exited with status 7");
    EXPECT_EQ(status("web")["status_message"], "Faulted: recovery failed: method start exited with status 7");
    for (const char *line : {"warning [TEST.life,web-rg,web,tqclusterd] recovery restart begun: complete failure "
                             "(probe sum 100); recovery 1 of 2 within 60 s",
                             "notice [TEST.life,web-rg,web,tqclusterd] recovery restart succeeded",
                             "err [TEST.life,web-rg,web,tqclusterd] recovery restart failed: method start exited "
                             "with status 7"})
        EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
}

// Reports while another operation runs, or of a resource not online, start
// nothing; healthy reports log nothing.
TEST_F(LifecycleTest, ReportsDuringAnOperationOrWhenOfflineAreIgnored)
{
    // Holds the offline open for a second, so that reports can arrive in the middle of it.
    method("monitor_stop", "sleep 1");
    ASSERT_EQ(tq({"resource", "online", "web"}).status, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(report("web", 0), 0);
    auto offline = std::async(std::launch::async, [&] { return tq({"resource", "offline", "web"}); });
    ASSERT_TRUE(wait_for([&] { return calls().size() == 4; }, 10000));  // monitor_stop runs
    // The reports are still answered with 0: being ignored is not an error for the probe.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(report("web", 100), 0);
    EXPECT_EQ(offline.get().status, 0);
    ASSERT_EQ(report("web", 100), 0);
    ASSERT_EQ(report("web", 50), 0);
    EXPECT_EQ(state("web").state, tqc::state_offline);
    // Three calls from the online and two from the offline; a recovery started by any report would
    // have added more.
    EXPECT_EQ(calls().size(), 5u);
    EXPECT_EQ(log().find("[TEST.life,web-rg,web,tqclusterd]"), std::string::npos) << log();  // no decision
}

// The upgrade keeps every row of a version 1 registry and gives each
// resource a state from its status.
TEST_F(LifecycleTest, VersionOneRegistryIsUpgraded)
{
    // Gives mq1 a status of 0, from which the upgrade must derive online. web has had no status
    // set and must come out offline.
    ASSERT_EQ(tqha_resource_setstatus("mq1", "mq-rg", 0, "Successfully started."), 0);
    std::string file = tqc::registry_file(root_);
    sqlite3 *db = nullptr;
    // Opened with plain SQLite, because opening it as a Registry would run the upgrade.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The order matters: SQLite drops a table's triggers along with it, so dropping resource_state
    // first would make the DROP TRIGGER statements for it fail. The version is set last, once the
    // tables match it.
    ASSERT_EQ(sqlite3_exec(db, (std::string(tqtest::kUndoRevisions) + "DROP TABLE resource_state; PRAGMA user_version=1").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    tqc::Registry reg(root_, tqc::Registry::Mode::read_only);  // a reader upgrades too
    EXPECT_EQ(tqc::StateStore(reg).get("mq1").state, "online");
    EXPECT_EQ(tqc::StateStore(reg).get("web").state, "offline");
    EXPECT_EQ(reg.resource("mq1").status_message, "Successfully started.");
    EXPECT_EQ(reg.resource("web").type, "TEST.life");
    // One state row for each resource, mq1 and web, with none lost or doubled.
    EXPECT_EQ(tqc::StateStore(reg).all().size(), 2u);
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// The method runner of tqclusterd and the commands built on the daemon
// (resource online / offline / restart, status, daemon), with real
// processes: the methods are shell scripts of a small test type that record
// their arguments. Each test stops the daemon it caused to run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "daemon_conn.h"
#include "fixture.h"
#include "proto.h"

namespace {

using Clock = std::chrono::steady_clock;
using tqc::proto::Msg;
using tqc::proto::Writer;

constexpr const char *kType = R"(
[type]
name = TEST.fake
method_dir = /nonexistent

[methods]
validate = m_validate
start = m_start
stop = m_stop
monitor_start = m_monitor_start
monitor_stop = m_monitor_stop
update = m_missing

[property Start_timeout]
class = standard
kind = int
default = 10

[property Validate_timeout]
class = standard
kind = int
default = 10

[property Retry_count]
class = standard
kind = int
default = 2

[property Stop_timeout]
class = standard
kind = int
default = 10

[property Color]
kind = string
)";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using tqtest::CliRun;
using tqtest::wait_gone;

class MethodTest : public tqtest::ClusterTest {
protected:
    void SetUp() override
    {
        ClusterTest::SetUp();
        methods_ = tmp_ + "/methods";
        calls_ = tmp_ + "/calls";
        std::filesystem::create_directories(methods_);
        tqc::TypeDecl t = tqc::parse_type_file(kType);
        t.method_dir = methods_;
        auto reg = registry();
        reg.add_type(t);
        tqc::Resource r;
        r.name = "web";
        r.group = "web-rg";
        r.type = "TEST.fake";
        reg.add_resource(r);
        for (const char *m : {"validate", "start", "stop", "monitor_start", "monitor_stop"})
            method(m, "");
    }

    void TearDown() override
    {
        if (handle_ && daemon_runs())  // a tag a failed test left behind
            (void)tqds_pmf_stop(handle_, TQDS_PMF_SVC, 0, SIGKILL, 5);
        EXPECT_TRUE(stop_daemon());
        ClusterTest::TearDown();
    }

    // Method script m_<name>: records "<name> <args>" in calls_, says
    // hello, runs body, and exits 7 when fail.<name> exists.
    void method(const std::string &name, const std::string &body)
    {
        std::string p = methods_ + "/m_" + name;
        std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> " << calls_ << "\necho \""
                         << name << " says hello\"\n"
                         << body << "\n[ -e " << methods_ << "/fail." << name << " ] && exit 7\nexit 0\n";
        chmod(p.c_str(), 0755);
    }
    void fail(const std::string &name) { std::ofstream(methods_ + "/fail." + name) << ""; }

    std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        std::istringstream in(tqtest::read_file(calls_));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    std::vector<std::string> method_events()
    {
        std::vector<std::string> out;
        for (const auto &e : registry().events(std::string_view("web"), 100))
            if (e.kind == "method")
                out.push_back(e.detail);
        return out;
    }

    // A request of an operation: the daemon runs its methods.
    static tqc::proto::RunMethodReq op(const char *operation)
    {
        tqc::proto::RunMethodReq q;
        q.resource = "web";
        q.operation = operation;
        return q;
    }

    tqc::proto::MethodReply request(const tqc::proto::RunMethodReq &q, std::string *out = nullptr)
    {
        std::string reply;
        tqc::proto::MethodReply m{-1, -1, {}};
        int rc = tqc::daemon_request(root_, encode(q), reply, [&](std::string_view s) {
            if (out)
                *out += s;
        });
        EXPECT_EQ(rc, 0);
        tqc::proto::Reader r(reply);
        EXPECT_TRUE(decode(r, m));
        return m;
    }

    bool daemon_runs()
    {
        std::string reply;
        return tqc::daemon_request(root_, Writer(Msg::Ping).frame(), reply, {}, false) == 0;
    }

    std::string methods_, calls_;
};

TEST_F(MethodTest, RunsMethodsWithTheStandardArgumentsAndRecordsOutcomes)
{
    method("start", "echo \"root $TQCLUSTER_ROOT\"; exit 4");
    std::string out;
    auto m = request(op("online"), &out);
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.exit, 4);
    EXPECT_EQ(m.method, "start");
    EXPECT_EQ(out, "validate says hello\nstart says hello\nroot " + root_ + "\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate -R web -G web-rg -T TEST.fake",
                                                 "start -R web -G web-rg -T TEST.fake"}));
    EXPECT_EQ(method_events(), (std::vector<std::string>{"validate: exit 0", "start: exit 4"}));

    // Validate gets -c or -u and the proposed values, -r for a standard
    // property and -x for an extension one.
    m = request({"web", {"validate"}, tqc::proto::kValidateUpdate, {"Color=red", "Retry_count=3"}});
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.exit, 0);
    EXPECT_EQ(calls().back(), "validate -R web -G web-rg -T TEST.fake -u -x Color=red -r Retry_count=3");
}

TEST_F(MethodTest, RefusedRequestsRunNothing)
{
    struct Case {
        tqc::proto::RunMethodReq q;
        int code;
        std::string method;
    };
    // The daemon defines what each operation runs: a request names the
    // operation, and a method list of its own is refused.
    tqc::proto::RunMethodReq online_stop = op("online");
    online_stop.methods = {"stop"};
    tqc::proto::RunMethodReq nosuch = op("online");
    nosuch.resource = "nosuch";
    const std::vector<Case> cases = {
        {nosuch, TQDS_ENORESOURCE, ""},
        {{"web", {"launch"}, 0, {}}, TQDS_EINVAL, ""},
        {{"web", {}, 0, {}}, TQDS_EINVAL, ""},
        {online_stop, TQDS_EINVAL, ""},
        {{"web", {"start"}, 0, {}}, TQDS_EINVAL, ""},
        {{"web", {"stop", "start"}, 0, {}}, TQDS_EINVAL, ""},
        {op("fault"), TQDS_EINVAL, ""},
        {{"web", {"validate"}, 0, {"Nosuch=1"}}, TQDS_EPROPERTY, ""},
        {{"web", {"validate"}, 0, {"novalue"}}, TQDS_EINVAL, ""},
        {{"web", {"update"}, 0, {}}, TQDS_EEXEC, "update"},  // its program is missing
    };
    for (const auto &c : cases) {
        auto m = request(c.q);
        EXPECT_EQ(m.code, c.code) << c.q.resource << " " << c.code;
        EXPECT_EQ(m.method, c.method) << c.code;
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(method_events(), std::vector<std::string>{"update: could not be executed"});
}

TEST_F(MethodTest, MethodPastItsLimitIsKilledAndFaultsTheResource)
{
    registry().set_property("web", "Start_timeout", "1");
    std::string bg = tmp_ + "/bg.pid";
    method("start", "sleep 100 & echo $! > " + bg + "; sleep 100");
    auto t0 = Clock::now();
    auto m = request(op("online"));
    EXPECT_GE(since(t0), 0.95);
    EXPECT_LT(since(t0), 2.5);
    EXPECT_EQ(m.code, TQDS_ETIMEDOUT);
    EXPECT_EQ(m.exit, 128 + SIGKILL);
    EXPECT_EQ(m.method, "start");
    // The whole process group went, and nothing after it ran.
    pid_t p = static_cast<pid_t>(std::stol(tqtest::read_file(bg)));
    EXPECT_TRUE(wait_gone(p));
    EXPECT_EQ(calls().size(), 2u);  // validate, start
    EXPECT_EQ(method_events(), (std::vector<std::string>{"validate: exit 0", "start: timed out after 1 s"}));
    tqc::Resource r = registry().resource("web");
    EXPECT_EQ(r.status, tqc::status_faulted);
    EXPECT_NE(r.status_message.find("start"), std::string::npos) << r.status_message;
}

// What runs is the file the daemon checked, by its descriptor (a script's
// interpreter reads it as /dev/fd/N), and every step is checked when it
// starts: a program made writable by others after the run was planned,
// here by the step before it, is refused and nothing of it runs.
TEST_F(MethodTest, EachStepRunsTheFileItCheckedWhenItStarts)
{
    const std::string seen = tmp_ + "/seen", start = methods_ + "/m_start";
    method("start", "echo \"$0 $(stat -L -c %i \"$0\")\" > " + seen);
    auto m = request(op("online"));
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.exit, 0);
    struct stat st{};
    ASSERT_EQ(stat(start.c_str(), &st), 0);
    std::string line = tqtest::read_file(seen);
    EXPECT_EQ(line.rfind("/dev/fd/", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.find(' ') + 1), std::to_string(st.st_ino) + "\n") << line;

    m = request(op("offline"));
    ASSERT_EQ(m.code, 0);
    std::filesystem::remove(calls_);
    method("validate", "chmod g+w " + start);
    std::string out;
    m = request(op("online"), &out);
    EXPECT_EQ(m.code, TQDS_EPERM);
    EXPECT_EQ(m.method, "start");
    EXPECT_NE(out.find("refusing to run method start of web: " + start), std::string::npos) << out;
    EXPECT_NE(out.find("writable by others than its owner"), std::string::npos) << out;
    EXPECT_EQ(calls(), std::vector<std::string>{"validate -R web -G web-rg -T TEST.fake"});
}

// The cgroup v2 mount, empty when there is none.
std::string cgroup2_mount()
{
    std::istringstream in(tqtest::read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        size_t sep = line.find(" - ");
        if (sep == std::string::npos || line.compare(sep + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream head(line.substr(0, sep));
        std::string f;
        for (int i = 0; i < 5; ++i)
            head >> f;
        return f;
    }
    return {};
}

// In cgroup mode every step runs in a group of its own: a child that left
// the method's session (setsid) ends with the step, whether the step passed
// its limit or ended by itself, and the group goes after it.
TEST_F(MethodTest, ChildThatLeftItsSessionEndsWithTheMethod)
{
    struct Case {
        const char *what;
        std::string tail;  // after the child is started
        int code, exit;
    };
    const std::string child = tmp_ + "/child.pid", group = tmp_ + "/group";
    const std::vector<Case> cases = {
        {"past its limit", "sleep 100", TQDS_ETIMEDOUT, 128 + SIGKILL},
        {"ends with the child left", "exit 0", 0, 0},
        {"fails with the child left", "exit 3", 0, 3},
    };
    registry().set_property("web", "Start_timeout", "1");
    for (const auto &c : cases) {
        std::filesystem::remove(child);
        // A background job of a shell without job control is no group
        // leader, so setsid(1) calls setsid() in place of forking.
        method("start", "setsid sh -c 'echo $$ > " + child + "; exec sleep 100' &\ncat /proc/self/cgroup > " +
                            group + "\nfor i in $(seq 200); do [ -s " + child + " ] && break; sleep 0.01; done\n" +
                            c.tail);
        auto m = request(op("online"));
        EXPECT_EQ(m.code, c.code) << c.what;
        EXPECT_EQ(m.exit, c.exit) << c.what;
        (void)request(op("offline"));
        pid_t p = static_cast<pid_t>(std::atol(tqtest::read_file(child).c_str()));
        ASSERT_GT(p, 0) << c.what;
        ASSERT_NE(getsid(p), getsid(0)) << c.what;
        std::string line = tqtest::read_file(group);
        size_t at = line.find("0::/");
        std::string path = at == std::string::npos ? "" : line.substr(at + 3, line.find('\n', at) - at - 3);
        if (path.find("/tqcluster/") == std::string::npos) {
            (void)kill(p, SIGKILL);
            GTEST_SKIP() << "the daemon tracks by session here (" << line << ")";
        }
        EXPECT_NE(path.find("/web.start."), std::string::npos) << path;
        EXPECT_TRUE(wait_gone(p, 3000)) << c.what;
        std::string dir = cgroup2_mount() + path;
        for (int i = 0; i < 300 && std::filesystem::exists(dir); ++i)
            usleep(10000);
        EXPECT_FALSE(std::filesystem::exists(dir)) << c.what << ": " << dir;
    }
}

// A stop that fails or passes its limit leaves the broker's tree and the
// fault monitor to the daemon, which kills both, keeps them from being
// restarted and records that it did.
TEST_F(MethodTest, FailedStopHasTheDaemonKillTheResourcesTrees)
{
    struct Case {
        const char *what;
        std::string body;
        bool fails;
        int code, exit;
    };
    const std::vector<Case> cases = {
        {"stop fails", "", true, 0, 7},
        {"stop passes its limit", "sleep 100", false, TQDS_ETIMEDOUT, 128 + SIGKILL},
    };
    registry().set_property("web", "Stop_timeout", "1");
    std::string svc = tmp_ + "/svc.pid", fm = tmp_ + "/fm.pid";
    std::ofstream(methods_ + "/m_probe") << "#!/bin/sh\necho $$ > " << fm << "\nexec sleep 300\n";
    chmod((methods_ + "/m_probe").c_str(), 0755);
    ASSERT_EQ(init({"m_start", "-R", "web", "-G", "web-rg", "-T", "TEST.fake"}), 0);
    for (const auto &c : cases) {
        std::filesystem::remove(svc);
        std::filesystem::remove(fm);
        std::filesystem::remove(methods_ + "/fail.stop");
        method("stop", c.body);
        if (c.fails)
            fail("stop");
        ASSERT_EQ(tqds_pmf_start(handle_, TQDS_PMF_SVC, 0, ("echo $$ > " + svc + "; exec sleep 300").c_str(), -1), 0);
        ASSERT_EQ(tqds_pmf_start(handle_, TQDS_PMF_FM, 0, "m_probe", 0), 0);
        for (int i = 0; i < 500 && (tqtest::read_file(svc).empty() || tqtest::read_file(fm).empty()); ++i)
            usleep(10000);
        pid_t svc_pid = static_cast<pid_t>(std::atol(tqtest::read_file(svc).c_str()));
        pid_t fm_pid = static_cast<pid_t>(std::atol(tqtest::read_file(fm).c_str()));
        ASSERT_GT(svc_pid, 0) << c.what;
        ASSERT_GT(fm_pid, 0) << c.what;
        auto m = request(op("offline"));
        EXPECT_EQ(m.code, c.code) << c.what;
        EXPECT_EQ(m.exit, c.exit) << c.what;
        EXPECT_TRUE(wait_gone(svc_pid)) << c.what;
        EXPECT_TRUE(wait_gone(fm_pid)) << c.what;
        // Not restarted: the files stay as the killed processes left them.
        usleep(200 * 1000);
        EXPECT_EQ(std::atol(tqtest::read_file(svc).c_str()), svc_pid) << c.what;
        EXPECT_EQ(std::atol(tqtest::read_file(fm).c_str()), fm_pid) << c.what;
        auto events = registry().events(std::string_view("web"), 5);
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const tqc::Event &e) {
            return e.kind == "killed" && e.detail == "stop failed: 2 process trees killed by the daemon";
        })) << c.what;
    }
    EXPECT_NE(registry().resource("web").status_message.find("killed the resource's processes"), std::string::npos);
}

// The daemon runs what the root and the registry name, as root: a root,
// registry or method program that another user owns or may write is
// refused, with the path and its owner named.
TEST_F(MethodTest, FilesOthersCouldChangeAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another user";
    struct Case {
        const char *what;
        std::string path;
        uid_t owner;
        mode_t mode;
        bool at_start;  // refused when the daemon starts, else when the method runs
        std::string says;
        const char *method = "start";  // the method refused
    };
    std::string db = root_ + "/registry.db", prog = methods_ + "/m_start";
    const std::vector<Case> cases = {
        {"root of another user", root_, 65534, 0700, true, root_ + " is owned by nobody (uid 65534)"},
        {"registry of another user", db, 65534, 0600, true, db + " is owned by nobody (uid 65534)"},
        {"root anyone may write", root_, 0, 0777, true, root_ + " (owner root (uid 0), mode 0777)"},
        {"program of another user", prog, 65534, 0755, false, prog + " is owned by nobody (uid 65534)"},
        {"program anyone may write", prog, 0, 0777, false, prog + " (owner root (uid 0), mode 0777)"},
        {"method directory anyone may write", methods_, 0, 0777, false, methods_ + " (owner root (uid 0), mode 0777)",
         "validate"},
    };
    for (const auto &c : cases) {
        struct stat before{};
        ASSERT_EQ(stat(c.path.c_str(), &before), 0) << c.what;
        ASSERT_EQ(chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << c.what;
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0) << c.what;
        if (c.at_start) {
            CliRun r = tq({"daemon"});
            EXPECT_NE(r.status, 0) << c.what;
            EXPECT_NE(r.err.find("refusing to serve " + root_ + ": " + c.says), std::string::npos)
                << c.what << ": " << r.err;
        } else {
            std::string out;
            auto m = request(op("online"), &out);
            EXPECT_EQ(m.code, TQDS_EPERM) << c.what;
            EXPECT_NE(out.find("refusing to run method " + std::string(c.method) + " of web: " + c.says),
                      std::string::npos)
                << c.what << ": " << out;
        }
        ASSERT_EQ(chown(c.path.c_str(), before.st_uid, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }
    EXPECT_TRUE(calls().empty());
    // Put right, the same files serve.
    auto m = request(op("online"));
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.exit, 0);
}

TEST_F(MethodTest, OnlineOfflineRestartRunTheMethodsInOrder)
{
    CliRun r = tq({"resource", "online", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "validate says hello\nstart says hello\nmonitor_start says hello\n"
                     "resource web is online\n");
    r = tq({"resource", "offline", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tq({"resource", "restart", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto &c : calls()) {
        EXPECT_NE(c.find(" -R web -G web-rg -T TEST.fake"), std::string::npos) << c;
        names.push_back(c.substr(0, c.find(' ')));
    }
    // The restart of an offline resource is an online: nothing to stop.
    EXPECT_EQ(names, (std::vector<std::string>{"validate", "start", "monitor_start", "monitor_stop",
                                               "stop", "validate", "start", "monitor_start"}));
    EXPECT_EQ(method_events().size(), 8u);
    EXPECT_EQ(method_events()[4], "stop: exit 0");
    // A restart of an online one stops it first.
    r = tq({"resource", "restart", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    names.clear();
    for (const auto &c : calls())
        names.push_back(c.substr(0, c.find(' ')));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 8, names.end()),
              (std::vector<std::string>{"monitor_stop", "stop", "validate", "start", "monitor_start"}));
}

TEST_F(MethodTest, OnlineStopsAtTheFirstFailureAndSaysWhich)
{
    fail("start");
    CliRun r = tq({"resource", "online", "web"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("online of web failed: method start exited with status 7"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("start says hello"), std::string::npos);
    EXPECT_EQ(calls().size(), 2u);  // validate and start; no monitor start
    EXPECT_EQ(method_events(), (std::vector<std::string>{"validate: exit 0", "start: exit 7"}));

    r = tq({"resource", "online", "nosuch"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("nosuch"), std::string::npos) << r.err;
}

TEST_F(MethodTest, TypeWithoutMethodsGoesOnlineAndOffline)
{
    auto reg = registry();
    tqc::Resource v;
    v.name = "vol1";
    v.group = "web-rg";
    v.type = "ORVT.Volwarden";
    reg.add_resource(v);
    ASSERT_EQ(tq({"resource", "online", "vol1"}).status, 0);
    EXPECT_EQ(registry().resource("vol1").status, tqc::status_online);
    ASSERT_EQ(tq({"resource", "offline", "vol1"}).status, 0);
    EXPECT_EQ(registry().resource("vol1").status, tqc::status_offline);
}

TEST_F(MethodTest, StatusShowsTagsByProgramNameOnly)
{
    // Without a daemon: the registry part, and no daemon is started.
    CliRun r = tq({"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("web-rg  offline  1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no daemon is running"), std::string::npos) << r.out;
    auto j = nlohmann::json::parse(tq({"status", "web", "--json"}).out);
    EXPECT_EQ(j["daemon_running"], false);
    EXPECT_FALSE(j.contains("processes"));
    EXPECT_FALSE(daemon_runs());

    ASSERT_EQ(init({"m_start", "-R", "web", "-G", "web-rg", "-T", "TEST.fake"}), 0);
    ASSERT_EQ(tqds_pmf_start(handle_, TQDS_PMF_SVC, 0, "/bin/sleep 300 && echo password=SECRET-9", -1), 0);
    j = nlohmann::json::parse(tq({"status", "web", "--json"}).out);
    EXPECT_EQ(j["daemon_running"], true);
    ASSERT_EQ(j["processes"].size(), 1u) << j.dump();
    const nlohmann::json t = j["processes"][0];
    EXPECT_EQ(t["program"], "sleep");
    EXPECT_EQ(t["kind"], 0);
    ASSERT_EQ(t["pids"].size(), 2u);  // the shell and sleep
    EXPECT_EQ(t["restarts"], 0);
    EXPECT_EQ(t["failed"], false);
    EXPECT_EQ(t["monitored"], true);
    EXPECT_EQ(t["supervised"], true);
    auto all = nlohmann::json::parse(tq({"status", "--json"}).out);
    EXPECT_EQ(all["resources"].size(), 2u);
    EXPECT_EQ(all["other_processes"].size(), 0u);
    r = tq({"status"});
    std::string pids = std::to_string(t["pids"][0].get<int>()) + "," + std::to_string(t["pids"][1].get<int>());
    EXPECT_NE(r.out.find("web-rg  offline  1 "), std::string::npos) << r.out;
    EXPECT_NE(tq({"status", "--wide"}).out.find("  " + pids + "  "), std::string::npos);  // broker pids
    EXPECT_NE(r.out.find("\nweb\n  tag 0.0  program sleep  pids " + pids + "  restarts 0  not failed  monitored\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ((r.out + j.dump() + all.dump()).find("SECRET"), std::string::npos);
    if (tqtest::read_file(root_ + "/log/tqclusterd.log").find("by cgroup v2") == std::string::npos) {
        EXPECT_EQ(tqds_pmf_stop(handle_, TQDS_PMF_SVC, 0, SIGKILL, 10), 0);
        return;
    }
    // A daemon that finds the tree without its state file reports it as
    // unsupervised, under its resource.
    int pid = 0;
    ASSERT_EQ(tqc::daemon_call(root_, Writer(Msg::Ping).frame(), &pid), 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_gone(pid));
    std::filesystem::remove(root_ + "/run/pmf/web.0.0");
    ASSERT_EQ(tqc::daemon_call(root_, Writer(Msg::Ping).frame(), &pid), 0);
    j = nlohmann::json::parse(tq({"status", "web", "--json"}).out);
    ASSERT_EQ(j["processes"].size(), 1u) << j.dump();
    EXPECT_EQ(j["processes"][0]["supervised"], false);
    EXPECT_EQ(j["processes"][0]["kind"], 0);
    EXPECT_EQ(j["processes"][0]["pids"].size(), 2u);
    EXPECT_NE(tq({"status"}).out.find("  tag 0.0  program ?  pids " + pids + "  unsupervised\n"),
              std::string::npos);
    for (const auto &p : t["pids"])
        kill(p.get<int>(), SIGKILL);
    for (const auto &p : t["pids"])
        EXPECT_TRUE(wait_gone(p.get<int>()));
}

TEST_F(MethodTest, DaemonCommandRunsInTheForegroundUntilSigterm)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::string fd = std::to_string(ready[1]);
        execl(TQCLUSTER_BIN, "tqcluster", "--root", root_.c_str(), "daemon", "--ready-fd", fd.c_str(),
              nullptr);
        _exit(127);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char b = 0;
    bool ready_seen = poll(&p, 1, 10000) == 1 && read(ready[0], &b, 1) == 1;
    close(ready[0]);
    int pid = 0;
    EXPECT_TRUE(ready_seen);
    // The command became the daemon: same process, still our child.
    EXPECT_EQ(tqc::daemon_call(root_, Writer(Msg::Ping).frame(), &pid), 0);
    EXPECT_EQ(pid, child);
    kill(child, SIGTERM);
    ASSERT_TRUE(wait_gone(child));
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_FALSE(daemon_runs());
}

}  // namespace

namespace {

// The number of descriptors process pid holds.
int fds_of(pid_t pid)
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// A connection to the daemon of root that it has accepted (a ping answered).
int held_connection(const std::string &root)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/run/tqclusterd.sock", root.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    std::string ping = Writer(Msg::Ping).frame(), buf, payload;
    (void)!write(fd, ping.data(), ping.size());
    char c[256];
    pollfd p{fd, POLLIN, 0};
    while (tqc::proto::take_frame(buf, payload) != 1) {
        ssize_t n = poll(&p, 1, 5000) == 1 ? read(fd, c, sizeof c) : -1;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        buf.append(c, static_cast<size_t>(n));
    }
    return fd;
}

}  // namespace

// A daemon whose hard open-file limit is low (as an old unit's would be)
// refuses onlines while it still has descriptors for everything else, and
// says which limit to raise.
TEST_F(MethodTest, OnlinePastTheOpenFileLimitIsRefusedWhileOfflineAndStatusWork)
{
    constexpr int kLimit = 96;
    {
        tqc::Resource r;
        r.name = "api";
        r.group = "web-rg";
        r.type = "TEST.fake";
        registry().add_resource(r);
    }
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        rlimit rl{kLimit, kLimit};
        _exit(setrlimit(RLIMIT_NOFILE, &rl) == 0 && tqc::daemon_start(root_) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(starter, &st, 0), starter);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    int pid = 0;
    ASSERT_EQ(tqc::daemon_call(root_, Writer(Msg::Ping).frame(), &pid), 0);
    // The soft limit was raised to the hard one, which is all there is.
    EXPECT_NE(tqtest::read_file("/proc/" + std::to_string(pid) + "/limits").find("Max open files            96"),
              std::string::npos);

    ASSERT_EQ(tq({"resource", "online", "web"}).status, 0);
    // Clients (fault monitors, waiting commands) hold all but what an
    // online needs beside the reserve (past that, the daemon closes idle
    // connections to keep the reserve).
    std::vector<int> held;
    while (fds_of(pid) < kLimit - 40 && held.size() < kLimit) {
        int fd = held_connection(root_);
        ASSERT_GE(fd, 0) << "connection " << held.size();
        held.push_back(fd);
    }
    CliRun on = tq({"resource", "online", "api"});
    EXPECT_NE(on.status, 0);
    const std::string why = "online of api refused: open-file limit 96 reached";
    EXPECT_NE(on.err.find(why), std::string::npos) << on.err;
    EXPECT_NE(on.err.find("raise LimitNOFILE"), std::string::npos) << on.err;
    EXPECT_NE(log().find(why), std::string::npos);
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate -R web -G web-rg -T TEST.fake",
                                                 "start -R web -G web-rg -T TEST.fake",
                                                 "monitor_start -R web -G web-rg -T TEST.fake"}));

    CliRun status = tq({"status", "web"});
    EXPECT_EQ(status.status, 0) << status.err;
    CliRun off = tq({"resource", "offline", "web"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(registry().resource("web").status, tqc::status_offline);

    for (int fd : held)
        close(fd);
    for (int i = 0; i < 250 && fds_of(pid) >= kLimit / 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tq({"resource", "online", "api"}).status, 0);
}

// A requester that stops reading while a chatty method runs: the method
// runs to its end at its own pace, and what reaches the requester later is
// the start, the end and how much of the middle was dropped.
TEST_F(MethodTest, OutputOfAMethodWhoseRequesterStopsReadingIsBoundedAndKeepsBothEnds)
{
    const std::string done = tmp_ + "/done";
    method("start", "echo first-line; yes 0123456789abcdefghijklmnopqrstuvwxyz | head -n 500000; echo last-line; touch " + done);
    // Only start speaks, so that its output is all the requester gets.
    for (const char *quiet : {"m_validate", "m_monitor_start"}) {
        std::ofstream(methods_ + "/" + quiet) << "#!/bin/sh\nexit 0\n";
        chmod((methods_ + "/" + quiet).c_str(), 0755);
    }
    int fd = -1;
    {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        ASSERT_TRUE(daemon_runs() || tqc::daemon_start(root_) == 0);
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s/run/tqclusterd.sock", root_.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    std::string req = encode(op("online"));
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Nothing is read until the method has written all of its 19 MB.
    for (int i = 0; i < 1500 && !std::filesystem::exists(done); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(done));

    std::string buf, payload, out;
    bool replied = false;
    char c[65536];
    pollfd p{fd, POLLIN, 0};
    while (!replied && poll(&p, 1, 10000) == 1) {
        ssize_t n = read(fd, c, sizeof c);
        if (n <= 0)
            break;
        buf.append(c, static_cast<size_t>(n));
        while (!replied && tqc::proto::take_frame(buf, payload) == 1) {
            tqc::proto::Reader r(payload);
            if (r.type() == Msg::Output)
                out += r.str();
            else if (r.type() != Msg::Progress)
                replied = true;
        }
    }
    close(fd);
    ASSERT_TRUE(replied);
    EXPECT_LT(out.size(), 1024u * 1024u);
    EXPECT_TRUE(out.starts_with("start says hello\nfirst-line\n")) << out.substr(0, 100);
    EXPECT_TRUE(out.ends_with("0123456789abcdefghijklmnopqrstuvwxyz\nlast-line\n"));
    size_t at = out.find("tqclusterd: ... ");
    ASSERT_NE(at, std::string::npos);
    // Every byte is either kept or counted.
    const size_t total = std::string("start says hello\nfirst-line\nlast-line\n").size() + 500000 * 37;
    size_t dropped = std::stoul(out.substr(at + 16));
    // Lines are dropped whole, and the marker is a line of its own (after
    // a line break of its own when the start ended inside a line).
    EXPECT_EQ(out[at - 1], '\n');
    size_t kept = out.size() - (out.find('\n', at) + 1 - at);
    EXPECT_TRUE(kept + dropped == total || kept + dropped == total + 1) << kept << " + " << dropped;
    EXPECT_EQ(out.substr(out.find('\n', at) + 1, 37), "0123456789abcdefghijklmnopqrstuvwxyz\n");
}

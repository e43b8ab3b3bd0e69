// SPDX-License-Identifier: GPL-2.0-or-later
// The fault-monitor control programs against the real node daemon:
// ovmq_monitor_start puts ovmq_probe under the process monitor,
// ovmq_update restarts it, ovmq_monitor_stop kills it, and each program's
// exit status when the daemon refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cluster_fixture.h"
#include "tqds.h"

namespace {

constexpr int kFm = TQDS_PMF_FM;

class MonitorE2E : public e2e::ClusterTest {
protected:
    // A greeting (or, with faults, misbehaving) broker b1 and resource mq1.
    void make_resource(const std::vector<std::string> &faults,
                       const std::vector<std::string> &props = {}) {
        broker_ = cluster().make_broker("b1");
        if (!faults.empty())
            broker_.set_faults(faults);
        child_ = cluster().keep(cluster().start_broker(broker_));
        ASSERT_TRUE(child_);
        ASSERT_EQ(cluster().create_resource("mq1", "mq-rg", broker_, props).status, 0);
    }

    // Waits for the fault monitor's started process; 0 when none comes.
    pid_t wait_fm_pid(pid_t other_than = 0) {
        pid_t pid = 0;
        e2e::wait_for(
            [&] {
                pid = cluster().tag_pid("mq1", kFm);
                return pid > 0 && pid != other_than && e2e::proc_alive(pid);
            },
            10000);
        return pid != other_than && e2e::proc_alive(pid) ? pid : 0;
    }

    // The process starts as a copy of the daemon, then execs /bin/sh -c
    // "exec <program> ...", then the program (its command line reads empty
    // while an exec is under way); its command line once it is the probe's,
    // or whatever it is after 5 s.
    static std::vector<std::string> cmdline_after_exec(pid_t pid) {
        std::vector<std::string> cmd;
        e2e::wait_for(
            [&] {
                cmd = e2e::proc_cmdline(pid);
                return !cmd.empty() && cmd[0].ends_with("/ovmq_probe");
            },
            5000, 5);
        return cmd;
    }

    std::vector<std::string> expected_cmdline() {
        std::vector<std::string> v{cluster().method_dir() + "/ovmq_probe"};
        for (auto &a : cluster().standard_args("mq1"))
            v.push_back(a);
        return v;
    }

    e2e::Broker broker_;
    standin::Child *child_ = nullptr;
};

TEST_F(MonitorE2E, StartPutsTheProbeUnderTheDaemonAndItsReportsReachTheRegistry) {
    make_resource({});
    e2e::Result r = cluster().method("ovmq_monitor_start", "mq1");
    ASSERT_EQ(r.status, 0) << r.err << cluster().log();
    EXPECT_TRUE(cluster().wait_log({" info [ORVT.ovmq,mq-rg,mq1,ovmq_monitor_start] Started the fault monitor."}, 1000))
        << cluster().log();

    pid_t pid = wait_fm_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cmdline_after_exec(pid), expected_cmdline());
    // It is the daemon's, not ours: in the tag's cgroup when cgroups are used.
    EXPECT_NE(getppid(), pid);
    if (std::string base = cluster().cgroup_base(); !base.empty()) {
        std::string procs = standin::read_file(base + "/mq1.1.0/cgroup.procs");
        EXPECT_NE(procs.find(std::to_string(pid) + "\n"), std::string::npos) << procs;
    }

    // Reports of the supervised probe: sum 0 for the greeting broker.
    nlohmann::json first;
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            first = cluster().last_probe("mq1");
            return first.is_object();
        },
        15000))
        << cluster().log();
    EXPECT_EQ(first["sum"], 0);
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            nlohmann::json p = cluster().last_probe("mq1");
            return p.is_object() && p["at"] != first["at"];
        },
        15000));
    EXPECT_EQ(cluster().last_probe("mq1")["sum"], 0);
    EXPECT_EQ(cluster().tag_pid("mq1", kFm), pid);  // the same process, not restarts
}

// With a silent broker every cycle uses the whole probe budget and logs
// "svc_probe used entire timeout of <95 % of Probe_timeout> seconds ...".
// ovmq_update restarts the probe daemon, which reads the new Probe_timeout.
TEST_F(MonitorE2E, UpdateRestartsTheProbeWhichTakesTheNewTimeout) {
    make_resource({"silent"}, {"Probe_timeout=2", "Thorough_probe_interval=0"});
    ASSERT_EQ(cluster().method("ovmq_monitor_start", "mq1").status, 0);
    pid_t old_pid = wait_fm_pid();
    ASSERT_GT(old_pid, 0);
    ASSERT_TRUE(cluster().wait_log({"[ORVT.ovmq,mq-rg,mq1,ovmq_probe] svc_probe used entire timeout of 1 seconds"}, 15000))
        << cluster().log();
    ASSERT_TRUE(e2e::wait_for([&] { return cluster().last_probe("mq1").is_object(); }, 10000));
    EXPECT_EQ(cluster().last_probe("mq1")["sum"], 100);

    ASSERT_EQ(cluster().set_props("mq1", {"Probe_timeout=4"}).status, 0);
    e2e::Result r = cluster().method("ovmq_update", "mq1");
    ASSERT_EQ(r.status, 0) << r.err << cluster().log();
    size_t after_update = cluster().log_lines().size();
    EXPECT_NE(cluster().log().find(" info [ORVT.ovmq,mq-rg,mq1,ovmq_update] Completed successfully."),
              std::string::npos);

    EXPECT_FALSE(e2e::proc_alive(old_pid));
    pid_t new_pid = wait_fm_pid(old_pid);
    ASSERT_GT(new_pid, 0);
    EXPECT_NE(new_pid, old_pid);
    EXPECT_EQ(cmdline_after_exec(new_pid), expected_cmdline());

    auto line = cluster().wait_log({"[ORVT.ovmq,mq-rg,mq1,ovmq_probe] svc_probe used entire timeout of "}, 20000,
                                   after_update);
    ASSERT_TRUE(line) << cluster().log();
    EXPECT_NE(line->find("used entire timeout of 3 seconds during read operation"), std::string::npos)
        << *line;
}

// The stop kills with signal 9: a probe stand-in that ignores every signal
// it can ignore (its child inherits that) is gone after ovmq_monitor_stop.
TEST_F(MonitorE2E, StopKillsTheProbeWithSignalNine) {
    namespace fs = std::filesystem;
    std::string methods = cluster().tmp() + "/methods";
    fs::create_directories(methods);
    for (const char *m : {"ovmq_monitor_start", "ovmq_monitor_stop"})
        fs::create_symlink(cluster().method_dir() + "/" + m, methods + "/" + m);
    standin::write_file(methods + "/ovmq_probe",
                        "#!/bin/sh\n"
                        "trap '' HUP INT QUIT TERM USR1 USR2 ALRM PIPE TSTP TTIN TTOU\n"
                        "sleep 600 &\n"
                        "echo $! > \"$0.child.tmp\" && mv \"$0.child.tmp\" \"$0.child\"\n"
                        "wait\n");
    chmod((methods + "/ovmq_probe").c_str(), 0755);

    e2e::Cluster c(methods);
    ASSERT_EQ(c.error(), "");
    e2e::Broker b = c.make_broker("b1");
    ASSERT_EQ(c.create_resource("mq1", "mq-rg", b).status, 0);
    ASSERT_EQ(c.method("ovmq_monitor_start", "mq1").status, 0) << c.log();

    // The script has set its traps and started its child.
    ASSERT_TRUE(standin::wait_path(methods + "/ovmq_probe.child", 10000)) << c.log();
    pid_t child = static_cast<pid_t>(atoi(standin::read_file(methods + "/ovmq_probe.child").c_str()));
    pid_t pid = c.tag_pid("mq1", kFm);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(e2e::proc_alive(child));
    std::string base = c.cgroup_base();
    std::string group = base + "/mq1.1.0";
    std::vector<std::string> cmd = cmdline_after_exec(pid);
    ASSERT_GE(cmd.size(), 3u);
    EXPECT_EQ(cmd[1], methods + "/ovmq_probe");  // sh running the script
    // SIGTERM does not end them.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(kill(child, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(e2e::proc_alive(pid));
    ASSERT_TRUE(e2e::proc_alive(child));

    e2e::Result r = c.method("ovmq_monitor_stop", "mq1", {}, 20000);
    EXPECT_EQ(r.status, 0) << r.err << c.log();
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(e2e::proc_alive(pid));
    EXPECT_FALSE(e2e::proc_alive(child));
    if (!base.empty()) {
        EXPECT_EQ(standin::read_file(group + "/cgroup.procs"), "");
    }
    EXPECT_NE(c.log().find(" info [ORVT.ovmq,mq-rg,mq1,ovmq_monitor_stop] Stopped the fault monitor."),
              std::string::npos)
        << c.log();
    // The tag is gone: a second stop finds nothing to stop.
    EXPECT_EQ(c.method("ovmq_monitor_stop", "mq1").status, 0);
}

// Refusals of the daemon reach the exit status: the framework's code for
// ovmq_monitor_start and ovmq_monitor_stop, 1 for ovmq_update.
TEST_F(MonitorE2E, StartWhenAlreadyRunningIsRefused) {
    make_resource({});
    ASSERT_EQ(cluster().method("ovmq_monitor_start", "mq1").status, 0);
    pid_t pid = wait_fm_pid();
    ASSERT_GT(pid, 0);
    e2e::Result r = cluster().method("ovmq_monitor_start", "mq1");
    EXPECT_EQ(r.status, TQDS_EEXIST) << r.err;
    EXPECT_TRUE(cluster().wait_log({" err [ORVT.ovmq,mq-rg,mq1,ovmq_monitor_start] Failed to start fault monitor."}, 1000))
        << cluster().log();
    EXPECT_EQ(cluster().tag_pid("mq1", kFm), pid);
    EXPECT_TRUE(e2e::proc_alive(pid));
}

TEST_F(MonitorE2E, UpdateWithoutAFaultMonitorFails) {
    make_resource({});
    e2e::Result r = cluster().method("ovmq_update", "mq1");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(cluster().wait_log({" err [ORVT.ovmq,mq-rg,mq1,ovmq_update] Failed to restart fault monitor."}, 1000))
        << cluster().log();
}

TEST_F(MonitorE2E, StartWithoutAProbeProgramIsRefused) {
    std::string methods = cluster().tmp() + "/methods";
    std::filesystem::create_directories(methods);
    std::filesystem::create_symlink(cluster().method_dir() + "/ovmq_monitor_start",
                                    methods + "/ovmq_monitor_start");
    e2e::Cluster c(methods);
    ASSERT_EQ(c.error(), "");
    ASSERT_EQ(c.create_resource("mq1", "mq-rg", c.make_broker("b1")).status, 0);
    e2e::Result r = c.method("ovmq_monitor_start", "mq1");
    EXPECT_EQ(r.status, TQDS_EEXEC) << r.err;
    EXPECT_NE(c.log().find(" err [ORVT.ovmq,mq-rg,mq1,ovmq_monitor_start] Failed to start fault monitor."),
              std::string::npos)
        << c.log();
}

// The daemon runs, but its socket has been replaced by a plain file: no
// request reaches it, and a second daemon cannot take the root over.
TEST_F(MonitorE2E, UnreachableDaemonRefusesEveryProgram) {
    make_resource({});
    ASSERT_EQ(cluster().method("ovmq_monitor_start", "mq1").status, 0);
    pid_t pid = wait_fm_pid();
    ASSERT_GT(pid, 0);
    std::vector<pid_t> daemons = cluster().daemon_pids();
    ASSERT_EQ(daemons.size(), 1u);
    standin::replace_file(cluster().socket_file(), "not a socket\n");

    struct Case {
        const char *prog;
        int status;
        const char *message;
    };
    for (const Case &c : {Case{"ovmq_monitor_start", TQDS_EDAEMON, "Failed to start fault monitor."},
                          Case{"ovmq_monitor_stop", TQDS_EDAEMON, "Failed to stop fault monitor."},
                          Case{"ovmq_update", 1, "Failed to restart fault monitor."}}) {
        SCOPED_TRACE(c.prog);
        e2e::Result r = cluster().method(c.prog, "mq1", {}, 30000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(cluster().wait_log({std::string(" err [ORVT.ovmq,mq-rg,mq1,") + c.prog + "] " + c.message}, 1000))
            << cluster().log();
    }
    // Nothing changed: the same daemon, the same probe.
    EXPECT_EQ(cluster().daemon_pids(), daemons);
    EXPECT_EQ(cluster().tag_pid("mq1", kFm), pid);
    EXPECT_TRUE(e2e::proc_alive(pid));
}

}  // namespace

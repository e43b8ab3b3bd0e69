// SPDX-License-Identifier: GPL-2.0-or-later
// The shared fixture of the end-to-end tests: a temporary cluster root with
// both resource types registered, broker instances for the stand-in, the
// ORVT.ovmq resource over them, and a teardown that leaves nothing running.
//
// Layout of one fixture, all under a fresh temporary directory <tmp>:
//   <tmp>/root                       the cluster root (TQCLUSTER_ROOT)
//   <tmp>/var                        the broker's variable-data home
//   <tmp>/var/instances/<name>       an instance's Confdir_list, holding
//     props/config.properties        listen.host, listen.port, admin.*
//     tqovmqconfig                   "Password <pw>" (0600)
//     record, fault                  the stand-in's record and fault file
//
// Programs come from the build tree named by OVMQ_BUILD_DIR (set by
// ovmq_e2e_test): <build>/cluster/cli/tqcluster, <build>/methods/<prog>,
// <build>/testbroker/orvbrokerd. Every program runs without a shell, with
// the environment of env() (PATH, the sanitizer options, TQCLUSTER_ROOT),
// at most a time limit, its output captured.
//
// Typical use:
//   class ProbeE2E : public e2e::ClusterTest {};
//   TEST_F(ProbeE2E, Greets) {
//     e2e::Broker b = cluster().make_broker("b1");
//     auto *broker = cluster().keep(cluster().start_broker(b));  // waits for "ready"
//     ASSERT_EQ(cluster().create_resource("mq1", "mq-rg", b, {"Probe_timeout=2"}).status, 0);
//     e2e::Result r = cluster().method("ovmq_monitor_start", "mq1");
//     ...
//     nlohmann::json st = cluster().status("mq1");      // tqcluster status mq1 --json
//   }
// The teardown (destructor of Cluster) first kills the processes handed to
// keep() (the test's own brokers and probes: they write under <tmp>), then
// ends the root's tqclusterd (SIGTERM,
// then SIGKILL after 5 s), then kills every process left in the root's
// cgroup subtree (cgroup.kill) or, without cgroups, in the sessions its
// state files name, removes the subtree and the temporary directory. Every
// process is ended by its pid.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "standin_util.h"

namespace e2e {

// The build tree (OVMQ_BUILD_DIR, else the working directory).
std::string build_dir();
// build_dir() + "/" + relative.
std::string program(const std::string &relative);

struct Result {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not run
    std::string out;  // standard output
    std::string err;  // standard error
    bool timed_out = false;
};

// Runs argv (argv[0] a path, no shell) with exactly the environment env,
// for at most limit_ms; past it the process group is killed and timed_out
// set.
Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           int limit_ms = 60000);

// Polls cond every step_ms until it holds or limit_ms passes.
bool wait_for(const std::function<bool()> &cond, int limit_ms, int step_ms = 20);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A broker instance for the stand-in.
struct Broker {
    std::string name;
    std::string home;     // ORV_VARHOME
    std::string confdir;  // <home>/instances/<name>: Confdir_list
    std::string user, password;
    int port = 0;
    std::string props_file() const { return confdir + "/props/config.properties"; }
    std::string record_file() const { return confdir + "/record"; }
    std::string fault_file() const { return confdir + "/fault"; }
    // The record's lines.
    std::vector<std::string> record() const;
    // Replaces the fault file (by rename) with these words, one a line.
    void set_faults(const std::vector<std::string> &words) const;
    // Sets the faults and waits at most timeout_ms for the broker to
    // record the change (its "faults ..." line, counted from now).
    bool switch_faults(const std::vector<std::string> &words, int timeout_ms = 5000) const;
};

class Cluster {
public:
    // Creates the temporary directory, runs tqcluster init and registers
    // ORVT.ovmq and ORVT.Volwarden with --method-dir methods (default
    // <build>/methods; another directory need not exist yet).
    // error() says what failed, empty when all went well.
    explicit Cluster(std::string methods = {});
    ~Cluster();
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    const std::string &error() const { return error_; }
    const std::string &tmp() const { return tmp_->path(); }
    const std::string &root() const { return root_; }
    std::string home() const { return tmp() + "/var"; }
    // The method directory the types were registered with.
    const std::string &method_dir() const { return method_dir_; }
    std::string log_file() const { return root_ + "/log/messages"; }
    std::string socket_file() const { return root_ + "/run/tqclusterd.sock"; }

    // PATH, the sanitizer options, TQCLUSTER_ROOT, and extra ("K=V").
    std::vector<std::string> env(const std::vector<std::string> &extra = {}) const;

    // tqcluster with args.
    Result tqcluster(const std::vector<std::string> &args, int limit_ms = 30000) const;
    // <method dir>/<prog> -R resource -G <its group> -T <its type> extra...
    Result method(const std::string &prog, const std::string &resource,
                  const std::vector<std::string> &extra = {}, int limit_ms = 60000) const;
    // The standard method arguments of a resource created here.
    std::vector<std::string> standard_args(const std::string &resource) const;

    // A broker instance on a free loopback port with an admin user and
    // password and the password file; nothing is started.
    Broker make_broker(const std::string &name, const std::string &user = "admin",
                       const std::string &password = "s3cret") const;
    // Starts <build>/testbroker/orvbrokerd -silent -name NAME with
    // ORV_VARHOME and waits at most timeout_ms for its "ready" record line;
    // null when it did not get ready (the process is then gone).
    std::unique_ptr<standin::Child> start_broker(const Broker &b, int timeout_ms = 10000) const;

    // Takes a process the test started (e.g. start_broker's) so that the
    // teardown kills it before removing the files it writes; the pointer
    // stays valid until then.
    standin::Child *keep(std::unique_ptr<standin::Child> child);

    // Stores resource NAME of group GROUP and type ORVT.ovmq in the registry
    // (values checked as tqcluster checks them, the validate method not
    // run) with the defaults below; props ("Name=Value") replace defaults of the same
    // name and add others. Defaults: Network_resources_used=127.0.0.1,
    // Port_list=<port>/tcp, Confdir_list=<confdir>, Broker_Name, Broker_User,
    // Smooth_shutdown=TRUE, Probe_timeout=2, Thorough_probe_interval=1,
    // Retry_count=2, Retry_interval=60, Start_timeout=20, Stop_timeout=20,
    // Monitor_start_timeout/Monitor_stop_timeout/Update_timeout=20.
    Result create_resource(const std::string &name, const std::string &group, const Broker &b,
                           const std::vector<std::string> &props = {});
    // Stores resource NAME of ORVT.ovmq with exactly props, as above.
    Result store_resource(const std::string &name, const std::string &group,
                          const std::vector<std::string> &props);
    // Changes properties as tqcluster resource set NAME -p ... --unset ...
    // would, in the registry directly: no validate or update method runs.
    Result set_props(const std::string &name, const std::vector<std::string> &props,
                     const std::vector<std::string> &unset = {}) const;

    // tqcluster status NAME --json parsed; null when it fails.
    nlohmann::json status(const std::string &name) const;
    // Its last_probe object (sum, elapsed_ms, at); null when none.
    nlohmann::json last_probe(const std::string &name) const;

    // The framework log <root>/log/messages, whole and as lines.
    std::string log() const;
    std::vector<std::string> log_lines() const;
    // Waits at most timeout_ms until the log has a line with every one of
    // parts (substrings, in any place) after the first skip lines; the line.
    std::optional<std::string> wait_log(const std::vector<std::string> &parts, int timeout_ms,
                                        size_t skip = 0) const;

    // The state file of a process-monitor tag (<root>/run/pmf/<tag>) as
    // key=value pairs; empty when there is none.
    std::map<std::string, std::string> tag_state(const std::string &resource, int kind,
                                                 int instance = 0) const;
    // The tag's started process, 0 when the state file names none.
    pid_t tag_pid(const std::string &resource, int kind, int instance = 0) const;
    // The daemon's cgroup subtree of this root, empty when cgroups are not used.
    std::string cgroup_base() const;

    // Pids of the tqclusterd serving this root: the socket's peer and the
    // holders of its lock file.
    std::vector<pid_t> daemon_pids() const;
    // Ends the daemon (SIGTERM, SIGKILL after grace_ms); true when gone.
    bool stop_daemon(int grace_ms = 5000) const;
    // The teardown; safe to call twice.
    void teardown();

private:
    std::unique_ptr<standin::TempDir> tmp_;
    std::string root_, method_dir_, error_;
    std::map<std::string, std::pair<std::string, std::string>> resources_;  // group, type
    std::vector<std::unique_ptr<standin::Child>> kept_;
    bool torn_down_ = false;
};

// A GoogleTest fixture owning one Cluster; SetUp fails the test when the
// cluster cannot be set up.
class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Cluster &cluster() { return *cluster_; }

private:
    std::unique_ptr<Cluster> cluster_;
};

// /proc/<pid>/cmdline split at its NULs; empty when the process is gone.
std::vector<std::string> proc_cmdline(pid_t pid);
// True while the process exists and is not a zombie.
bool proc_alive(pid_t pid);

}  // namespace e2e

// SPDX-License-Identifier: GPL-2.0-or-later
// The node daemon killed with SIGKILL and started again, end to end: what
// it finds stored and running decides what it does, in every phase of an
// operation; a registry another process holds locked; storage across a
// restart; a restart of the machine (a new boot id).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "cluster_fixture.h"
#include "standin_util.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kProps = {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=2",
                                         "Retry_interval=300", "Smooth_shutdown=FALSE"};

class RestartE2E : public e2e::ClusterTest {
public:
    using e2e::ClusterTest::cluster;
    void make(const std::vector<std::string> &faults = {}, std::vector<std::string> props = kProps) {
        broker_ = cluster().make_broker("b1");
        broker_.set_faults(faults);
        e2e::Result r = cluster().create_resource("mq1", "mq-rg", broker_, props);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    nlohmann::json status() { return cluster().status("mq1"); }
    std::string state() {
        nlohmann::json j = status();
        return j.is_object() && j["state"].is_string() ? j["state"].get<std::string>() : "";
    }

    std::vector<pid_t> started() {
        std::vector<pid_t> out;
        for (const auto &l : broker_.record())
            if (l.rfind("started pid=", 0) == 0)
                out.push_back(static_cast<pid_t>(std::stol(l.substr(12))));
        return out;
    }
    size_t live_brokers() {
        size_t n = 0;
        for (pid_t p : started())
            n += e2e::proc_alive(p);
        return n;
    }

    void online() {
        e2e::Result r = cluster().tqcluster({"resource", "online", "mq1"});
        ASSERT_EQ(r.status, 0) << r.err << cluster().log();
        ASSERT_TRUE(healthy_report_since(0)) << cluster().log();
    }

    // A healthy report, newer than after_ms, as the daemon holds it.
    bool healthy_report_since(int64_t after_ms, int limit_ms = 15000) {
        return e2e::wait_for(
            [&] {
                nlohmann::json j = status();
                return j.is_object() && j["state_source"] == "daemon" && j["last_probe"].is_object() &&
                       j["last_probe"]["sum"] == 0 && report_ms(j) > after_ms;
            },
            limit_ms, 100);
    }
    static int64_t report_ms(const nlohmann::json &j) {
        return j["last_probe"].is_object() ? parse_ms(j["last_probe"]["at"].get<std::string>()) : 0;
    }
    // "2026-01-01T00:00:00.123Z" in ms since the epoch.
    static int64_t parse_ms(const std::string &at) {
        std::tm t{};
        int ms = 0;
        if (sscanf(at.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                   &t.tm_sec, &ms) != 7)
            return 0;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
    }
    static int64_t wall_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // SIGKILL to the daemon; waits for its end.
    void kill_daemon() {
        std::vector<pid_t> daemons = cluster().daemon_pids();
        ASSERT_EQ(daemons.size(), 1u);
        ASSERT_EQ(kill(daemons[0], SIGKILL), 0);
        ASSERT_TRUE(e2e::wait_for([&] { return !e2e::proc_alive(daemons[0]); }, 5000));
    }

    // A new daemon of the root, as a service manager would start it, with
    // extra environment; waits until it serves.
    void start_daemon(const std::vector<std::string> &extra = {}) {
        auto child = std::make_unique<standin::Child>(
            std::vector<std::string>{e2e::program("cluster/daemon/tqclusterd")}, cluster().env(extra));
        cluster().keep(std::move(child));
        ASSERT_TRUE(e2e::wait_for(
            [&] {
                e2e::Result r = cluster().tqcluster({"status", "--json"});
                nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
                return j.is_object() && j["state_source"] == "daemon";
            },
            10000, 50))
            << cluster().log();
    }

    // The row of mq1 in the registry itself, not the daemon's memory.
    std::string stored_state(const std::string &name = "mq1") {
        e2e::Result r = e2e::run({"/usr/bin/sqlite3", cluster().root() + "/registry.db",
                                  "SELECT state FROM resource_state WHERE resource='" + name + "'"},
                                 {}, 10000);
        std::string s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }

    // The event history of mq1, for failure messages.
    std::string events() {
        return e2e::run({"/usr/bin/sqlite3", cluster().root() + "/registry.db",
                         "SELECT kind, detail FROM events WHERE resource='mq1' ORDER BY id"},
                        {}, 10000)
            .out;
    }

    size_t count_log(const std::string &part) {
        size_t n = 0;
        for (const auto &l : cluster().log_lines())
            n += l.find(part) != std::string::npos;
        return n;
    }

    e2e::Broker broker_;
};

// ---- SIGKILL in each phase ----

struct Phase {
    const char *name;
    std::vector<std::string> faults;  // of the broker at the start
    // Brings the daemon to the phase; the daemon is killed right after.
    std::function<void(RestartE2E &, std::future<e2e::Result> &)> reach;
    const char *want_state;
    size_t want_brokers;  // live after the restart
    const char *logged;   // the restarted daemon's decision
};

class KilledIn : public RestartE2E, public ::testing::WithParamInterface<Phase> {};

TEST_P(KilledIn, RestartedDaemonFinishesWhatWasInterrupted) {
    const Phase &p = GetParam();
    make(p.faults);
    std::future<e2e::Result> pending;
    p.reach(*this, pending);
    size_t skip = cluster().log_lines().size();
    kill_daemon();
    if (pending.valid())
        (void)pending.get();
    const int64_t restarted_at = wall_ms();
    start_daemon();

    ASSERT_TRUE(e2e::wait_for([&] { return state() == p.want_state; }, 30000, 100))
        << status().dump() << cluster().log();
    ASSERT_TRUE(e2e::wait_for([&] { return live_brokers() == p.want_brokers; }, 15000)) << cluster().log();
    if (p.logged) {
        EXPECT_TRUE(cluster().wait_log({"[ORVT.ovmq,mq-rg,mq1,tqclusterd]", p.logged}, 10000, skip))
            << cluster().log();
        EXPECT_EQ(count_log(p.logged), 1u) << "each decision is logged once\n" << cluster().log();
    }
    EXPECT_TRUE(e2e::wait_for([&] { return status()["operation"].is_null(); }, 15000)) << status().dump();
    if (std::string(p.want_state) == "online") {
        // Watched again: the fault monitor reports to the new daemon...
        ASSERT_TRUE(healthy_report_since(restarted_at)) << status().dump() << cluster().log();
        EXPECT_TRUE(status()["fm_pid"].is_number()) << status().dump();
        EXPECT_EQ(status()["status"], 0) << status().dump() << events();
        // ...and a broker that hangs now is recovered.
        size_t from = cluster().log_lines().size();
        ASSERT_TRUE(broker_.switch_faults({"silent"}));
        EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart begun"}, 20000, from)) << cluster().log();
        broker_.set_faults({});
    } else {
        EXPECT_TRUE(status()["fm_pid"].is_null()) << status().dump();
        EXPECT_NE(status()["status"], 0) << status().dump();
    }
}

void wait_op(RestartE2E &t, const char *op) {
    ASSERT_TRUE(e2e::wait_for([&] { return t.status()["operation"] == op; }, 20000, 20)) << t.status().dump();
}

const Phase kPhases[] = {
    {"Healthy", {},
     [](RestartE2E &t, std::future<e2e::Result> &) { t.online(); },
     "online", 1, nullptr},
    {"MidOnline", {"slow-start 2500"},
     [](RestartE2E &t, std::future<e2e::Result> &f) {
         f = std::async(std::launch::async,
                        [&t] { return t.cluster().tqcluster({"resource", "online", "mq1"}); });
         ASSERT_TRUE(e2e::wait_for([&] { return !t.started().empty(); }, 10000));
         std::this_thread::sleep_for(1500ms);
     },
     "online", 1, "the daemon stopped during online; the broker runs and is adopted once it answers"},
    {"MidOffline", {"ignore-term"},
     [](RestartE2E &t, std::future<e2e::Result> &f) {
         t.online();
         f = std::async(std::launch::async,
                        [&t] { return t.cluster().tqcluster({"resource", "offline", "mq1"}); });
         wait_op(t, "offline");
         std::this_thread::sleep_for(300ms);
     },
     "offline", 0, "the daemon stopped during offline"},
    {"MidRecovery", {},
     [](RestartE2E &t, std::future<e2e::Result> &) {
         t.online();
         // The broker the recovery starts takes 2.5 s to listen (a stand-in
         // reads slow-start only when it starts, and the faults again
         // before it listens): the daemon is killed within the recovery
         // however fast its stop, and the first probes of the fault monitor
         // the restarted daemon starts fail before the broker answers,
         // which must cost no second recovery.
         ASSERT_TRUE(t.broker_.switch_faults({"silent", "slow-start 2500"}));
         ASSERT_TRUE(t.cluster().wait_log({"recovery restart begun"}, 20000)) << t.cluster().log();
         t.broker_.set_faults({"slow-start 2500"});
         std::this_thread::sleep_for(300ms);
     },
     "online", 1, "the daemon stopped during recovery"},
};

INSTANTIATE_TEST_SUITE_P(Phases, KilledIn, ::testing::ValuesIn(kPhases),
                         [](const auto &info) { return std::string(info.param.name); });

// Unmanaged means nothing automatic, across a restart of the daemon too:
// its broker died while no daemon ran, and the new daemon neither starts
// it nor counts a recovery; the audit tells of the difference. Managed
// again, the difference goes to the recovery policy.
TEST_F(RestartE2E, UnmanagedResourceIsNotRecoveredByARestartedDaemon) {
    make();
    online();
    ASSERT_EQ(cluster().tqcluster({"resource", "unmanage", "mq1"}).status, 0);
    std::vector<pid_t> tree = started();
    ASSERT_EQ(tree.size(), 1u);
    kill_daemon();
    for (pid_t p : tree)
        ASSERT_EQ(kill(p, SIGKILL), 0);
    ASSERT_TRUE(e2e::wait_for([&] { return std::none_of(tree.begin(), tree.end(), e2e::proc_alive); }, 5000));
    size_t skip = cluster().log_lines().size();
    start_daemon();
    EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] unmanaged: online, but its service tree does not run"}, 10000,
                                   skip))
        << cluster().log();
    // The audit, a few seconds on, finds it and leaves it to the operator.
    ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] the state and what runs differ: recorded online, found: its "
                                    "service tree does not run"},
                                   15000, skip))
        << cluster().log();
    // Once, with both sides: the next audit finds the same and says nothing.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(count_log("the state and what runs differ"), 1u) << cluster().log();
    EXPECT_EQ(started().size(), 1u) << cluster().log();
    EXPECT_EQ(count_log("recovery restart begun"), 0u) << cluster().log();
    EXPECT_EQ(status()["recoveries"], 0) << status().dump();

    ASSERT_EQ(cluster().tqcluster({"resource", "manage", "mq1"}).status, 0);
    EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart succeeded"}, 60000, skip)) << cluster().log();
    EXPECT_EQ(live_brokers(), 1u);
}

// A restarted daemon adopts an interrupted online only once the broker
// answers, within what is left of its Start_timeout; one that stays silent
// is taken back offline with nothing of it left.
TEST_F(RestartE2E, InterruptedOnlineWhoseBrokerNeverAnswersEndsOffline) {
    std::vector<std::string> props = kProps;
    props.push_back("Start_timeout=6");
    make({"slow-start 60000"}, props);
    auto f = std::async(std::launch::async, [&] { return cluster().tqcluster({"resource", "online", "mq1"}); });
    ASSERT_TRUE(e2e::wait_for([&] { return !started().empty(); }, 10000));
    std::this_thread::sleep_for(1s);  // well inside the start method
    kill_daemon();
    (void)f.get();
    size_t skip = cluster().log_lines().size();
    start_daemon();
    EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] state starting: the daemon stopped during online; the broker "
                                    "runs and is adopted once it answers"},
                                   10000, skip))
        << cluster().log();
    EXPECT_EQ(state(), "starting");
    ASSERT_TRUE(e2e::wait_for([&] { return state() == "offline"; }, 20000, 100)) << status().dump() << cluster().log();
    EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] the adopted broker did not answer within Start_timeout"}, 1000,
                                   skip))
        << cluster().log();
    EXPECT_TRUE(e2e::wait_for([&] { return live_brokers() == 0; }, 10000)) << cluster().log();
    EXPECT_TRUE(status()["fm_pid"].is_null()) << status().dump();
    EXPECT_EQ(count_log("state online"), 0u) << cluster().log();
}

// The interrupted recovery is the same recovery: counted once.
TEST_F(RestartE2E, InterruptedRecoveryCountsOnce) {
    make();
    online();
    ASSERT_TRUE(broker_.switch_faults({"silent"}));
    ASSERT_TRUE(cluster().wait_log({"recovery restart begun"}, 20000)) << cluster().log();
    broker_.set_faults({});
    kill_daemon();
    start_daemon();
    ASSERT_TRUE(e2e::wait_for([&] { return state() == "online" && status()["operation"].is_null(); }, 30000, 100))
        << cluster().log();
    EXPECT_EQ(status()["recoveries"], 1) << status().dump();
    EXPECT_EQ(count_log("recovery restart begun"), 1u) << cluster().log();
}

// ---- a registry held locked by another process ----

// A child holds the registry with BEGIN EXCLUSIVE past the busy timeout
// while the resource goes offline: the operation goes on and succeeds, the
// daemon tells the truth at once, and the state lands in the registry once the lock
// goes, with one warning when the writes begin to fail and one when they
// succeed again.
TEST_F(RestartE2E, StateWrittenWhileTheRegistryIsLockedLandsAfterwards) {
    make();
    online();
    ASSERT_EQ(stored_state(), "online");
    // sqlite3 reading from a pipe that stays open: the transaction holds
    // the lock for 7 s, past the 5 s busy timeout.
    std::string db = cluster().root() + "/registry.db";
    int st = 0;
    pid_t locker = fork();
    if (locker == 0) {
        execl("/bin/sh", "sh", "-c",
              ("{ echo 'BEGIN EXCLUSIVE;'; echo 'UPDATE types SET debug_level=debug_level;'; sleep 7; "
               "echo 'COMMIT;'; } | /usr/bin/sqlite3 " + db)
                  .c_str(),
              nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(500ms);
    // The broker goes down: the offline succeeded, and the command says
    // that the registry does not have it yet.
    e2e::Result r = cluster().tqcluster({"resource", "offline", "mq1"}, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("the state of mq1 is kept and written when the registry takes it"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(state(), "offline") << status().dump();
    EXPECT_EQ(stored_state(), "online") << "still locked";
    // A flag is taken at once too: the daemon's loop does not wait for the lock.
    const auto t0 = std::chrono::steady_clock::now();
    e2e::Result u = cluster().tqcluster({"resource", "unmanage", "mq1"}, 10000);
    EXPECT_EQ(u.status, 0) << u.out << u.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(status()["unmanaged"], true) << "status shows the daemon's flags\n" << status().dump();
    const std::string failing = "the registry of " + cluster().root() + " could not be written";
    const std::string again = "the registry of " + cluster().root() + " is written again";
    EXPECT_TRUE(cluster().wait_log({failing}, 5000)) << cluster().log();
    waitpid(locker, &st, 0);
    ASSERT_TRUE(e2e::wait_for([&] { return stored_state() == "offline"; }, 5000)) << cluster().log();
    EXPECT_TRUE(cluster().wait_log({again}, 3000)) << cluster().log();
    EXPECT_EQ(count_log(failing), 1u) << cluster().log();
    EXPECT_EQ(count_log(again), 1u) << cluster().log();
    EXPECT_EQ(status()["unmanaged"], true) << status().dump();
    EXPECT_EQ(live_brokers(), 0u);
}

// ---- storage ----

// Storage is what its mount points say when the daemon starts again: a
// file system still mounted keeps it online (and what depends on it can
// be validated); one unmounted meanwhile takes it offline, and it does not
// come online again while it is not mounted.
TEST_F(RestartE2E, StorageAcrossARestartIsWhatItsMountPointsSay) {
    std::string up = cluster().tmp() + "/up", gone = cluster().tmp() + "/gone";
    std::filesystem::create_directories(up);
    std::filesystem::create_directories(gone);
    ASSERT_EQ(mount(up.c_str(), up.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(gone.c_str(), gone.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    for (const auto &[name, point] : {std::pair{"vol1", up}, std::pair{"vol2", gone}}) {
        e2e::Result r = cluster().tqcluster({"resource", "create", name, "-g", "mq-rg", "-t", "ORVT.Volwarden",
                                             "-p", "Mount_points=" + point});
        ASSERT_EQ(r.status, 0) << r.err;
        r = cluster().tqcluster({"resource", "online", name});
        ASSERT_EQ(r.status, 0) << r.err << cluster().log();
    }
    kill_daemon();
    ASSERT_EQ(umount(gone.c_str()), 0) << strerror(errno);
    start_daemon();
    EXPECT_EQ(cluster().status("vol1")["state"], "online") << cluster().status("vol1").dump();
    EXPECT_EQ(cluster().status("vol1")["status"], 0);
    EXPECT_EQ(cluster().status("vol2")["state"], "offline") << cluster().status("vol2").dump();
    EXPECT_NE(cluster().status("vol2")["status"], 0);
    EXPECT_TRUE(cluster().wait_log({"vol2,tqclusterd] state offline: " + gone + " is not mounted"}, 3000))
        << cluster().log();
    e2e::Result r = cluster().tqcluster({"resource", "online", "vol2"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(gone + " is not mounted"), std::string::npos) << r.err;
    EXPECT_EQ(cluster().status("vol2")["state"], "offline");
    (void)umount(up.c_str());
}

// ---- a restart of the machine ----

// A daemon that starts in another boot than the one the states were
// stored in runs no method: nothing of the earlier boot runs any more, so
// every resource is offline.
TEST_F(RestartE2E, AfterARebootEveryResourceIsOfflineAndNoMethodRuns) {
    make();
    online();
    kill_daemon();
    size_t records = broker_.record().size();
    start_daemon({"TQCLUSTER_BOOT_ID=a-later-boot"});
    EXPECT_EQ(state(), "offline") << status().dump();
    EXPECT_NE(status()["status"], 0);
    EXPECT_TRUE(status()["operation"].is_null());
    EXPECT_TRUE(cluster().wait_log({"mq1,tqclusterd] state offline: the machine was restarted"}, 3000))
        << cluster().log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(broker_.record().size(), records) << "no method ran against the broker";
    e2e::Result r = e2e::run({"/usr/bin/sqlite3", cluster().root() + "/registry.db",
                              "SELECT boot_id FROM resource_state WHERE resource='mq1'"},
                             {}, 10000);
    EXPECT_EQ(r.out, "a-later-boot\n");
}

// A row left offline at the reboot is stamped with the new boot too: the
// next daemon of the same boot takes over what runs instead of taking the
// old row for another reboot and forgetting the trees.
TEST_F(RestartE2E, ASecondDaemonOfTheNewBootAdoptsWhatRuns) {
    make();
    e2e::Broker b2 = cluster().make_broker("b2");
    ASSERT_EQ(cluster().create_resource("mq2", "mq-rg", b2, kProps).status, 0);
    for (const char *op : {"online", "offline"}) {
        e2e::Result r = cluster().tqcluster({"resource", op, "mq2"});
        ASSERT_EQ(r.status, 0) << op << ": " << r.err << cluster().log();
    }
    kill_daemon();
    start_daemon({"TQCLUSTER_BOOT_ID=a-later-boot"});
    online();
    const std::vector<pid_t> brokers = started();
    ASSERT_EQ(live_brokers(), 1u);
    kill_daemon();
    start_daemon({"TQCLUSTER_BOOT_ID=a-later-boot"});
    EXPECT_EQ(state(), "online") << status().dump() << cluster().log();
    EXPECT_TRUE(healthy_report_since(0)) << cluster().log();
    EXPECT_EQ(started(), brokers) << "the running broker was adopted, not started again";
    EXPECT_EQ(live_brokers(), 1u);
    EXPECT_FALSE(status()["broker_pids"].empty()) << status().dump();
}

}  // namespace

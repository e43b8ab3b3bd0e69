// SPDX-License-Identifier: GPL-2.0-or-later
// A resource's story end to end: history and explain of a flapping broker,
// maintenance during a hang, alert programs (and their end with the
// daemon), the start of enabled resources after a boot, the probe shown
// after a new start, a broker killed by SIGKILL and what a create logs,
// with the real daemon, methods, probe and the stand-in broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cluster_fixture.h"

namespace {

// Defaults for add(). The 1 s probe interval keeps the waits short. Retry_count=2 lets two
// recoveries pass and makes the next complete failure the faulting one; the 300 s window is long,
// so that both still count when explain is read at the end of a test.
const std::vector<std::string> kProps = {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=2",
                                         "Retry_interval=300"};

// Shared steps for the tests below. A failed ASSERT_ inside a void helper such as online() or
// flap() returns from that helper only: the calling test is marked failed but runs on.
class story_e2e : public e2e::ClusterTest {
protected:
    e2e::Broker add(const std::string &name, const std::string &broker, const std::vector<std::string> &props = kProps) {
        e2e::Broker b = cluster().make_broker(broker);
        e2e::Result r = cluster().create_resource(name, "mq-rg", b, props);
        // EXPECT_ and not ASSERT_, because ASSERT_ needs a function returning void. The broker is
        // therefore returned even when the create failed.
        EXPECT_EQ(r.status, 0) << r.err;
        return b;
    }

    std::string state(const std::string &name) {
        nlohmann::json j = cluster().status(name);
        // Anything but an object with a string state gives "", which equals no state a test
        // compares with, so a missing status shows up as a mismatch rather than as a JSON type
        // exception.
        return j.is_object() && j["state"].is_string() ? j["state"].get<std::string>() : "";
    }

    bool healthy(const std::string &name, int limit_ms = 15000) {
        return e2e::wait_for(
            [&] {
                // A null probe, as seen after a new start until the fault monitor reports, counts
                // as not yet healthy, so the wait goes on instead of ending early.
                nlohmann::json p = cluster().last_probe(name);
                return p.is_object() && p["sum"] == 0;
            },
            limit_ms, 50);
    }

    // Exit status 0 of the command is not enough: the helper also waits for a probe with sum 0, so
    // a fault injected next hits a broker already seen healthy.
    void online(const std::string &name) {
        e2e::Result r = cluster().tqcluster({"resource", "online", name});
        ASSERT_EQ(r.status, 0) << r.err << cluster().log();
        ASSERT_TRUE(healthy(name)) << cluster().log();
    }

    std::vector<std::string> history(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"history"};
        // The extra words follow the subcommand, so {"mq1", "--since", "1h"} runs "history mq1
        // --since 1h". With no extra words the events of all resources come back in one list.
        args.insert(args.end(), extra.begin(), extra.end());
        e2e::Result r = cluster().tqcluster(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        // Empty output gives an empty vector, since getline then yields no line; the --since check
        // with a far future time relies on that.
        return lines;
    }

    // One hang of the broker: silent until the daemon began a recovery,
    // then greeting again until the recovery is done and a probe is healthy.
    void flap(const e2e::Broker &b, const std::string &name, size_t n) {
        // Log lines already present are skipped. Without this the second flap would match the
        // "begun" and "succeeded" lines of the first and go on before anything had happened.
        size_t skip = cluster().log_lines().size();
        ASSERT_TRUE(b.switch_faults({"silent"}));
        ASSERT_TRUE(cluster().wait_log({name + ",tqclusterd] recovery restart begun"}, 20000, skip)) << cluster().log();
        // The fault is cleared only once the recovery has begun. Cleared sooner, the broker could
        // answer the next probe and no recovery would start; left in place, the restarted broker
        // would still be silent.
        b.set_faults({});
        ASSERT_TRUE(cluster().wait_log({name + ",tqclusterd] recovery restart succeeded"}, 60000, skip))
            << cluster().log();
        // n is the total of recoveries so far, not those of this call: the first flap passes 1,
        // the second 2. The cast keeps the comparison between signed numbers.
        ASSERT_TRUE(e2e::wait_for([&] { return cluster().status(name)["recoveries"] == static_cast<int>(n); }, 5000));
        ASSERT_TRUE(healthy(name));
    }
};

// Each pattern matches a later line than the one before it.
void expect_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &patterns) {
    // Index of the first line not yet used up. It only grows, which is what makes the order count.
    size_t at = 0;
    for (const auto &p : patterns) {
        std::regex re(p);
        // Lines that do not match are passed over, so the history may hold others in between. With
        // lines A, B, A and patterns A, A, the first match is at index 0, the search resumes at 1
        // and the second match is at 2.
        while (at < lines.size() && !std::regex_search(lines[at], re))
            ++at;
        std::string all;
        for (const auto &l : lines)
            all += l + "\n";
        ASSERT_LT(at, lines.size()) << "no line for /" << p << "/ in order; history:\n" << all;
        // Step past the matched line, so that one line cannot satisfy two equal patterns, such as
        // the repeated "recovery restart succeeded".
        ++at;
    }
}

// Two flaps use up the whole Retry_count of 2. The same run is then read in three ways, as history
// text, as JSON and through explain, and these have to agree on two recoveries with probe sum 100.
TEST_F(story_e2e, FlappingBrokerHistoryAndExplain) {
    e2e::Broker b = add("mq1", "b1");
    online("mq1");
    flap(b, "mq1", 1);
    flap(b, "mq1", 2);

    std::vector<std::string> lines = history({"mq1"});
    // Start of each expected line: a UTC time with milliseconds, the resource name and two spaces.
    // As it is anchored and ends in those spaces, the event kind has to follow at once.
    const std::string t = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  mq1  )";
    // The first recovery is spelled out step by step, the second by three lines only. Since
    // matches move forward, the second "probe failed" must come after the first "succeeded" and so
    // belongs to the second hang.
    expect_in_order(lines, {
        t + "operator  online by root \\(uid 0\\)$",
        t + "state  offline -> starting: online by root \\(uid 0\\)$",
        t + "method  validate: exit 0 after \\d+ ms$",
        t + "method  start: exit 0 after \\d+ ms$",
        t + "method  monitor_start: exit 0 after \\d+ ms$",
        t + "state  starting -> online: online by root",
        t + "probe  \\d+ healthy probes? since ",
        t + "probe  probe failed: sum 100 after \\d+ ms$",
        t + "recovery  decided: complete failure \\(probe sum 100\\)",
        t + "state  online -> recovering: recovery: complete failure \\(probe sum 100\\)",
        t + "recovery  recovery restart begun: complete failure",
        t + "method  monitor_stop: exit 0",
        t + "method  stop: exit 0",
        t + "method  start: exit 0",
        t + "state  recovering -> online: recovery: complete failure",
        t + "recovery  recovery restart succeeded$",
        t + "probe  probe failed: sum 100",
        t + "state  online -> recovering",
        t + "recovery  recovery restart succeeded$",
    });
    // Other resources' and the daemon's events are left out; --json holds
    // the figures behind the text.
    for (const auto &l : lines)
        EXPECT_NE(l.find("  mq1  "), std::string::npos) << l;
    e2e::Result j = cluster().tqcluster({"history", "mq1", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    nlohmann::json arr = nlohmann::json::parse(j.out);
    ASSERT_TRUE(arr.is_array());
    int decided = 0;
    // e is const, and operator[] on a const JSON object requires the key to exist; hence
    // contains("sum") is asked before the value is read. One recovery event with a sum is expected
    // for each flap, so two flaps must count to 2.
    for (const auto &e : arr)
        if (e["kind"] == "recovery" && e.contains("sum")) {
            EXPECT_EQ(e["sum"], 100) << e.dump();
            EXPECT_TRUE(e["elapsed_ms"].is_number()) << e.dump();
            ++decided;
        }
    EXPECT_EQ(decided, 2);
    // --since a time after every event shows nothing; a duration back shows all.
    EXPECT_TRUE(history({"mq1", "--since", "2999-01-01T00:00:00Z"}).empty());
    // One hour reaches back before the test began. The equal sizes also need that no event of mq1
    // was added since lines was read.
    EXPECT_EQ(history({"mq1", "--since", "1h"}).size(), lines.size());

    e2e::Result x = cluster().tqcluster({"explain", "mq1"});
    ASSERT_EQ(x.status, 0) << x.err;
    // what names the row in a failure message. pattern is a std::string because the address row is
    // put together at run time from the port of the broker.
    struct Row {
        const char *what;
        std::string pattern;
    } rows[] = {
        {"identity", R"(^resource +mq1 \(group mq-rg, type ORVT\.ovmq\)$)"},
        {"state", R"(^state +online since \S+ \(\d+ s ago\)$)"},
        {"management", R"(^management +managed, not enabled after boot$)"},
        {"last failure", R"(^last failure +\S+ \(\d+ s ago\): complete failure \(probe sum 100\))"},
        {"budget", R"(^recoveries +2 of Retry_count 2 within 300 s \(0 left\)$)"},
        {"each recovery", R"(^ +recovery at \S+ \(\d+ s ago\)$)"},
        {"last probe", R"(^last probe +sum 0, \d+ ms, at )"},
        {"address", "^ +127\\.0\\.0\\.1:" + std::to_string(b.port) + ": answered$"},
        {"next", R"(^next +one more complete failure within (\d+) s makes it faulted)"},
    };
    for (const auto &row : rows) {
        // With multiline, ^ and $ match at each line of the output; without it they would match
        // only at the ends of the whole text. No grammar flag is given, so ECMAScript still
        // applies.
        std::regex re(row.pattern, std::regex::multiline);
        EXPECT_TRUE(std::regex_search(x.out, re)) << row.what << ":\n" << x.out;
    }
    std::smatch m;
    // m points into x.out, not into the temporary regex, so x has to stay unchanged while m is
    // read.
    ASSERT_TRUE(std::regex_search(x.out, m, std::regex(R"(within (\d+) s makes it faulted)")));
    int left = std::stoi(m[1]);
    // The time left shrinks from 300 s as the earlier recoveries age: 20 s after the first one,
    // 280 s would remain. The lower bound of 200 leaves room for a slow run and still shows that
    // the figure belongs to the 300 s window.
    EXPECT_GT(left, 200);
    EXPECT_LE(left, 300);
}

// Three phases on one resource: a hang and then a kill while unmanaged, neither of which may lead
// to a restart, and then manage, after which the recovery has to come.
TEST_F(story_e2e, UnmanagedHangIsWatchedNotStopped) {
    e2e::Broker b = add("mq1", "b1");
    online("mq1");
    // Kept for comparison with the later status: the same pid, still alive, shows that the hung
    // broker was neither stopped nor replaced.
    pid_t broker = cluster().status("mq1")["broker_pids"][0].get<pid_t>();
    e2e::Result r = cluster().tqcluster({"resource", "unmanage", "mq1"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t skip = cluster().log_lines().size();
    ASSERT_TRUE(b.switch_faults({"hang"}));
    // The fault monitor keeps reporting the hang, and status shows it.
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            nlohmann::json p = cluster().last_probe("mq1");
            return p.is_object() && p["sum"] == 100;
        },
        15000))
        << cluster().log();
    // That nothing happens cannot be waited for, so the test gives the daemon time to act wrongly
    // before it looks.
    std::this_thread::sleep_for(std::chrono::seconds(4));  // several more probe cycles
    nlohmann::json st = cluster().status("mq1");
    EXPECT_EQ(st["state"], "online");
    EXPECT_EQ(st["unmanaged"], true);
    EXPECT_EQ(st["last_probe"]["sum"], 100);
    EXPECT_TRUE(e2e::proc_alive(broker));
    EXPECT_EQ(st["broker_pids"][0], broker);
    // The whole log is searched, not just the part after skip, because no recovery is expected
    // earlier in this test either.
    for (const auto &l : cluster().log_lines())
        EXPECT_EQ(l.find("recovery restart begun"), std::string::npos) << l;
    e2e::Result plain = cluster().tqcluster({"status", "mq1"});
    EXPECT_NE(plain.out.find("  online (unmanaged)  "), std::string::npos) << plain.out;
    e2e::Result x = cluster().tqcluster({"explain", "mq1"});
    EXPECT_NE(x.out.find("management    unmanaged (maintenance)"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find("next          nothing automatic"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find("last probe    sum 100"), std::string::npos) << x.out;

    // A crash is not repaired while unmanaged either.
    std::vector<pid_t> tree;
    // The pids come from the status taken before the kill; afterwards the list has to be empty and
    // could no longer supply them.
    for (const auto &p : st["broker_pids"])
        tree.push_back(p.get<pid_t>());
    for (pid_t p : tree)
        ASSERT_EQ(kill(p, SIGKILL), 0);
    ASSERT_TRUE(e2e::wait_for([&] { return std::none_of(tree.begin(), tree.end(), e2e::proc_alive); }, 5000));
    // Time for an unwanted restart to show before the pid list is checked to be empty.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(cluster().status("mq1")["broker_pids"].empty()) << cluster().status("mq1").dump();
    std::vector<std::string> lines = history({"mq1"});
    expect_in_order(lines, {"operator  unmanage by root \\(uid 0\\): no recovery",
                            "probe  probe failed: sum 100",
                            "restart  service tree ended; not restarted: the resource is unmanaged"});

    // Managed again, the next probe decides: the broker is brought back.
    b.set_faults({});
    // The fault goes before manage, so that the broker started by the recovery can answer and the
    // recovery can succeed.
    r = cluster().tqcluster({"resource", "manage", "mq1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // skip dates from before the hang, but the match can only come from after manage: the loop
    // above found no recovery begun until then.
    ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] recovery restart succeeded"}, 60000, skip)) << cluster().log();
    EXPECT_TRUE(healthy("mq1"));
    EXPECT_EQ(cluster().status("mq1")["unmanaged"], false);
}

TEST_F(story_e2e, AlertProgramSeesTheChange) {
    // The output goes to the temporary directory rather than beside the programs, as the daemon
    // treats what lies in the alerts directory as programs to run.
    std::string dir = cluster().root() + "/alerts", out = cluster().tmp() + "/alerts.out";
    // tqcluster init made it, private.
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so exactly 0700 also means that
    // none of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    {
        // The inner block closes the stream, so the script is complete on disk before it is made
        // executable and before a state change can run it.
        std::ofstream s(dir + "/10-record");
        // The braces send the output of one run through a single append, so later runs add to the
        // file instead of replacing it. PATH is echoed apart because the grep keeps only names
        // that begin with TQCLUSTER_.
        s << "#!/bin/sh\n"
             "{ echo \"--- $TQCLUSTER_ALERT_KIND\"; env | grep '^TQCLUSTER_' | sort; echo \"PATH=$PATH\"; } >> '"
          << out << "'\n";
    }
    ASSERT_EQ(chmod((dir + "/10-record").c_str(), 0700), 0);
    // Writable by others: refused and logged, never run.
    {
        std::ofstream s(dir + "/20-open");
        s << "#!/bin/sh\ntouch '" << out << ".open'\n";
    }
    // The execute bits are set too, so that a missing execute permission cannot be what keeps it
    // from running. chmod, unlike file creation, is not subject to the umask.
    ASSERT_EQ(chmod((dir + "/20-open").c_str(), 0777), 0);

    add("mq1", "b1");
    online("mq1");
    // Reads the file anew at each call; a file not yet written gives an empty string, so the wait
    // below can simply poll it.
    auto text = [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(e2e::wait_for([&] { return text().find("NEW_STATE=online") != std::string::npos; }, 5000))
        << text() << cluster().log();
    std::string t = text();
    // The entries come from two runs in the same file: offline to starting, and starting to
    // online. The newline at the end of each makes the value match in full, not just as a prefix.
    const char *expected[] = {
        "TQCLUSTER_ALERT_KIND=state\n",
        "TQCLUSTER_ALERT_RESOURCE=mq1\n",
        "TQCLUSTER_ALERT_TYPE=ORVT.ovmq\n",
        "TQCLUSTER_ALERT_GROUP=mq-rg\n",
        "TQCLUSTER_ALERT_OLD_STATE=starting\n",
        "TQCLUSTER_ALERT_NEW_STATE=online\n",
        "TQCLUSTER_ALERT_REASON=online by root (uid 0)\n",
        "TQCLUSTER_ALERT_OLD_STATE=offline\n",
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n",
    };
    for (const char *e : expected)
        EXPECT_NE(t.find(e), std::string::npos) << e << " in\n" << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(TQCLUSTER_ALERT_TIME=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(TQCLUSTER_ALERT_TIME_MS=\d{13})"))) << t;
    // Only the variables documented: nothing of the daemon's own environment.
    EXPECT_EQ(t.find("TQCLUSTER_BOOT"), std::string::npos) << t;
    EXPECT_FALSE(std::ifstream(out + ".open").good());
    EXPECT_TRUE(cluster().wait_log({"alert " + dir + "/20-open refused"}, 2000)) << cluster().log();
    EXPECT_TRUE(cluster().wait_log({"alert " + dir + "/10-record (state of mq1: starting -> online): exit 0 after"},
                                   5000))
        << cluster().log();
}

// A simulated reboot: the daemon stops, every process of the resources is
// killed, and the next daemon sees a new boot id.
TEST_F(story_e2e, EnabledResourcesComeBackAfterABoot) {
    // The five resources differ in what the boot should do: mq1 and mq2 are enabled, mq2 depending
    // on mq1; mq3 is online but not enabled; mq4 is enabled but handed to Pacemaker; mq5 is
    // enabled but unmanaged. Only the first two may come back.
    add("mq1", "b1");
    add("mq2", "b2", {"Thorough_probe_interval=1", "Probe_timeout=2", "Resource_dependencies=mq1"});
    add("mq3", "b3");
    add("mq4", "b4");
    add("mq5", "b5");
    for (const char *n : {"mq1", "mq2", "mq3", "mq4", "mq5"})
        online(n);
    for (const char *n : {"mq1", "mq2", "mq4", "mq5"})
        ASSERT_EQ(cluster().tqcluster({"resource", "enable", n}).status, 0);
    // Unmanaged: nothing automatic, the start after a boot included.
    ASSERT_EQ(cluster().tqcluster({"resource", "unmanage", "mq5"}).status, 0);
    e2e::Result pm = cluster().tqcluster({"resource", "set", "mq4", "--managed-by", "pacemaker"});
    ASSERT_EQ(pm.status, 0) << pm.err;
    // Collected while the daemon still runs, since status is asked of it. The fault monitor's pid
    // is added because a reboot would end that process too; it is left out when status holds no
    // number.
    std::vector<pid_t> pids;
    for (const char *n : {"mq1", "mq2", "mq3", "mq4", "mq5"}) {
        nlohmann::json st = cluster().status(n);
        for (const auto &p : st["broker_pids"])
            pids.push_back(p.get<pid_t>());
        if (st["fm_pid"].is_number())
            pids.push_back(st["fm_pid"].get<pid_t>());
    }
    // The daemon has to go first: while running, it would take the kills below for failures and
    // could restart the brokers.
    ASSERT_TRUE(cluster().stop_daemon());
    // The result is ignored because a process may already be gone by its turn; the wait below
    // checks that all of them have ended.
    for (pid_t p : pids)
        (void)kill(p, SIGKILL);
    ASSERT_TRUE(e2e::wait_for([&] { return std::none_of(pids.begin(), pids.end(), e2e::proc_alive); }, 5000));

    // Any command that needs the daemon starts it.
    e2e::Result r = e2e::run({e2e::program("cluster/cli/tqcluster"), "resource", "disable", "mq3"},
                             cluster().env({"TQCLUSTER_BOOT_ID=story-test-boot-2"}));
    // Disabling mq3, which was not enabled, must succeed and changes nothing for the others; the
    // command serves to start a daemon under the new boot id.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *n : {"mq1", "mq2"})
        EXPECT_TRUE(e2e::wait_for(
            [&] {
                // History is searched rather than the state alone, because only the reason "online
                // by the boot" shows what caused the start.
                for (const auto &l : history({n}))
                    if (l.find("state  starting -> online: online by the boot") != std::string::npos)
                        return true;
                return false;
            },
            30000))
            << n << "\n" << cluster().log();
    EXPECT_TRUE(healthy("mq1"));
    EXPECT_EQ(state("mq1"), "online");
    EXPECT_EQ(state("mq2"), "online");
    EXPECT_EQ(state("mq3"), "offline");
    EXPECT_EQ(state("mq4"), "offline");
    EXPECT_EQ(state("mq5"), "offline");
    EXPECT_TRUE(cluster().status("mq5")["broker_pids"].empty()) << cluster().status("mq5").dump();
    EXPECT_TRUE(cluster().wait_log({"mq4,tqclusterd] enabled, but managed by Pacemaker"}, 1000)) << cluster().log();
    // What mq2 depends on came online first.
    std::vector<std::string> lines = history();
    // This takes the history of all resources, since the order between mq1 and mq2 shows only in a
    // common list. The two checks together cover both the start of the operation and its end.
    expect_in_order(lines, {"mq1  operator  online after the boot", "mq2  operator  online after the boot"});
    expect_in_order(lines, {"mq1  state  starting -> online: online by the boot", "mq2  state  starting -> online"});
}

// A run still going when the daemon stops ends with it, its process
// group included, rather than live on unsupervised.
TEST_F(story_e2e, AlertsStillRunningEndWithTheDaemon) {
    std::string dir = cluster().root() + "/alerts", pids = cluster().tmp() + "/alert.pids";
    {
        std::ofstream s(dir + "/10-slow");
        // Each run writes two pids, its shell and the sleep started in the background, and wait
        // keeps the shell alive. The sleep of 300 s far outlasts the test, so an end within 5 s
        // cannot be its natural one.
        s << "#!/bin/sh\nsleep 300 &\necho \"$$ $!\" >> '" << pids << "'\nwait\n";
    }
    ASSERT_EQ(chmod((dir + "/10-slow").c_str(), 0700), 0);
    add("mq1", "b1");
    online("mq1");
    std::vector<pid_t> running;
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            // Each poll reads the whole file again. Without the clear, the two pids of a single
            // run would be counted twice after two polls and reach 4 before the second run had
            // begun.
            running.clear();
            for (const auto &l : standin::read_lines(pids)) {
                std::istringstream in(l);
                for (pid_t p; in >> p;)
                    running.push_back(p);
            }
            return running.size() >= 4;  // offline -> starting, starting -> online
        },
        5000))
        << standin::read_file(pids);
    // Checked before the stop; otherwise programs that had ended by themselves would pass the
    // check after it.
    ASSERT_TRUE(std::all_of(running.begin(), running.end(), e2e::proc_alive));
    ASSERT_TRUE(cluster().stop_daemon());
    EXPECT_TRUE(e2e::wait_for([&] { return std::none_of(running.begin(), running.end(), e2e::proc_alive); }, 5000));
    EXPECT_TRUE(cluster().wait_log({"alert " + dir + "/10-slow (state of mq1: starting -> online) ended with the daemon"},
                                   1000))
        << cluster().log();
    // An empty or absent alerts directory is no news; this one was neither.
    EXPECT_EQ(standin::read_file(cluster().root() + "/log/tqclusterd.log").find("alerts directory"),
              std::string::npos);
}

// Probes of the broker an earlier start ran say nothing of the new one:
// until the new fault monitor reports, there is no probe to show.
TEST_F(story_e2e, ProbeOfAnEarlierStartIsNotShownAfterANewOne) {
    add("mq1", "b1");
    online("mq1");
    ASSERT_EQ(cluster().tqcluster({"resource", "offline", "mq1"}).status, 0);
    // The old probe is still shown while the resource is offline. This makes the null after the
    // new start meaningful: the start cleared it, not the stop.
    ASSERT_TRUE(cluster().last_probe("mq1").is_object());
    // No probe for a minute after this start.
    ASSERT_EQ(cluster().set_props("mq1", {"Thorough_probe_interval=60"}).status, 0);
    // The command is run directly because online() would wait up to 15 s for a healthy probe, and
    // the next one is 60 s away.
    e2e::Result r = cluster().tqcluster({"resource", "online", "mq1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(cluster().last_probe("mq1").is_null()) << cluster().status("mq1").dump();
}

// The broker's shell reports its SIGKILL as exit status 137: the daemon
// says which signal it was.
// The process monitor's restarts draw on Retry_count: after two of them
// with Retry_count 2, explain says the next failure faults, as the daemon
// would decide it.
TEST_F(story_e2e, ExplainCountsProcessMonitorRestarts) {
    e2e::Broker b = add("mq1", "b1");
    online("mq1");
    // Pid of the most recent start in the broker's record, or 0 if there is none. The prefix
    // "started pid=" is 12 characters long, so "started pid=4711" is read from offset 12 and gives
    // 4711.
    auto last_broker = [&] {
        pid_t pid = 0;
        for (const auto &l : b.record())
            if (l.rfind("started pid=", 0) == 0)
                pid = static_cast<pid_t>(std::atoi(l.c_str() + 12));
        return pid;
    };
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("restart " + std::to_string(n));
        const pid_t broker = last_broker();
        ASSERT_GT(broker, 0) << standin::read_file(b.record_file());
        // Taken anew in each round, so that the second one cannot be satisfied by the restart
        // logged in the first.
        size_t skip = cluster().log_lines().size();
        ASSERT_EQ(kill(broker, SIGKILL), 0);
        ASSERT_TRUE(cluster().wait_log({"mq1,tqclusterd] service tree (", "; restarted, pid"}, 10000, skip))
            << cluster().log();
        // The log line may appear before the new broker has written its record. Going on too soon,
        // the next round would read the old pid and try to kill a process already gone.
        ASSERT_TRUE(e2e::wait_for([&] { return last_broker() != broker; }, 10000));
    }
    ASSERT_TRUE(healthy("mq1")) << cluster().log();
    e2e::Result x = cluster().tqcluster({"explain", "mq1"});
    ASSERT_EQ(x.status, 0) << x.err;
    // The two raw strings are joined into one pattern. With two restarts counted against
    // Retry_count 2 nothing is left, so the text has to speak of any complete failure, not of one
    // more.
    EXPECT_TRUE(std::regex_search(
        x.out, std::regex(R"(^next +any complete failure makes it faulted \(Retry_count 2, besides 2 process-monitor )"
                          R"(restarts\))",
                          std::regex::multiline)))
        << x.out;
    EXPECT_EQ(state("mq1"), "online");
    // Two kills must give exactly two restarts, and the resource has to be online still: the limit
    // is reached but not passed.
    EXPECT_EQ(cluster().status("mq1")["pmf_restarts"], 2) << cluster().status("mq1").dump();
}

TEST_F(story_e2e, BrokerKilledBySignalNineIsLoggedSo) {
    e2e::Broker b = add("mq1", "b1");
    online("mq1");
    pid_t broker = 0;
    for (const auto &l : b.record())
        if (l.rfind("started pid=", 0) == 0)
            broker = static_cast<pid_t>(std::atoi(l.c_str() + 12));
    ASSERT_GT(broker, 0) << standin::read_file(b.record_file());
    size_t skip = cluster().log_lines().size();
    ASSERT_EQ(kill(broker, SIGKILL), 0);
    auto line = cluster().wait_log({"service tree (", "was killed by signal 9 (KILL)"}, 10000, skip);
    ASSERT_TRUE(line) << cluster().log();
    // A shell reports a child killed by signal 9 as 128 + 9 = 137. The line has to name the signal
    // and must not also present that number as an ordinary exit status.
    EXPECT_EQ(line->find("exited with status"), std::string::npos) << *line;
}

// The validation of a resource being created runs before the resource is
// in the registry: there is no state of it to keep, and no word about that.
TEST_F(story_e2e, CreateLogsNoStateOfAResourceNotYetStored) {
    e2e::Broker b = cluster().make_broker("b1");
    // The resource is only created, not brought online, so the validate run found in the log below
    // belongs to the create itself.
    e2e::Result r = cluster().tqcluster({"resource", "create", "mq1", "-g", "mq-rg", "-t", "ORVT.ovmq",
                                         "-p", "Network_resources_used=127.0.0.1",
                                         "-p", "Port_list=" + std::to_string(b.port) + "/tcp",
                                         "-p", "Confdir_list=" + b.confdir, "-p", "Broker_Name=" + b.name,
                                         "-p", "Broker_User=" + b.user});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(cluster().wait_log({"mq1", "validate"}, 5000)) << cluster().log();
    std::string daemon_log = standin::read_file(cluster().root() + "/log/tqclusterd.log");
    // This check gives the next one its worth: a missing message proves something only if the
    // validation is known to have been logged in the same file.
    EXPECT_NE(daemon_log.find("method validate of mq1 started"), std::string::npos) << daemon_log;
    EXPECT_EQ(daemon_log.find("is no resource any more"), std::string::npos) << daemon_log;
}

}  // namespace

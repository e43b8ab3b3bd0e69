// SPDX-License-Identifier: GPL-2.0-or-later
// Start, startup wait and stop end to end: the real start and stop methods,
// the real node daemon and the stand-in broker, inside the private mount
// namespace (the agent's fixed /usr/bin paths hold the stand-ins).
//
// Every scenario runs at debug level 9 with a canary password; at the end of
// each the canary must not appear in any file of the cluster root (framework
// log, daemon log, registry database and its WAL and shared-memory files,
// process-monitor state), nor in the system-log stream, nor in anything a
// program printed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "cluster_fixture.h"
#include "standin_util.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kType = "ORVT.ovmq";
constexpr const char *kStarted = "Successfully started the Orvant Message Queue.";
constexpr const char *kStopped = "Successfully stopped the Orvant Message Queue.";

struct Ran {
    int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
    std::string out, err;
    long long ms = 0;
};

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// Whether a pid names a live process (a zombie has ended).
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() &&
           text[close_paren + 2] != 'Z' && text[close_paren + 2] != 'X';
}

// The system-log stream of this mount namespace: /dev is overlaid (the
// host's /dev stays as it is) and /dev/log becomes a datagram socket that a
// thread of this test reads, so every syslog(3) line of the methods and of
// the node daemon they start is kept.
class SyslogCapture {
public:
    static SyslogCapture &get()
    {
        static SyslogCapture capture;
        return capture;
    }
    const std::string &error() const { return error_; }

    // Everything logged so far: a marker sent now is read back first, and
    // datagrams arrive in order.
    std::string text()
    {
        if (!error_.empty())
            return {};
        std::string marker = "syslog-capture-marker-" + std::to_string(++markers_);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        (void)sendto(fd, marker.data(), marker.size(), 0,
                     reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_);
        close(fd);
        for (int i = 0; i < 500; i++) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (text_.find(marker) != std::string::npos)
                    return text_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the system-log capture fell behind";
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    SyslogCapture()
    {
        addr_.sun_family = AF_UNIX;
        strcpy(addr_.sun_path, "/dev/log");
        // The overlay's upper layer lives on a tmpfs of this namespace.
        const char *layers = "/mnt";
        if (mount("tmpfs", layers, "tmpfs", 0, "mode=0700") != 0 ||
            mkdir("/mnt/upper", 0755) != 0 || mkdir("/mnt/work", 0700) != 0 ||
            mount("overlay", "/dev", "overlay", 0,
                  "lowerdir=/dev,upperdir=/mnt/upper,workdir=/mnt/work") != 0) {
            error_ = std::string("cannot overlay /dev: ") + strerror(errno);
            return;
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        (void)unlink(addr_.sun_path);
        if (bind(fd_, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_) != 0) {
            error_ = std::string("cannot bind /dev/log: ") + strerror(errno);
            return;
        }
        std::thread([this] {
            char buf[16384];
            for (;;) {
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return;
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buf, static_cast<size_t>(n));
                text_.push_back('\n');
            }
        }).detach();
    }

    sockaddr_un addr_{};
    int fd_ = -1;
    int markers_ = 0;
    std::string error_;
    std::mutex mutex_;
    std::string text_;
};

// Java-properties form of a value: every byte kept, leading blanks, '\' and
// control characters escaped.
std::string properties_value(const std::string &v)
{
    std::string out;
    for (char c : v) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case ' ': out += "\\ "; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// The shared cluster fixture with the broker type at debug level 9, broker
// instances laid out for these tests (any variable-data home and name), and
// everything the programs printed.
class startstop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(std::getenv("OVMQ_IN_NAMESPACE"), "1");
        ASSERT_EQ(SyslogCapture::get().error(), "");
        cluster_ = std::make_unique<e2e::Cluster>();
        ASSERT_EQ(cluster_->error(), "");
        base_ = cluster_->tmp();
        root_ = cluster_->root();
        canary_file_ = base_ + "/canary";
        // Injected commands refer to this variable (a value cannot carry a
        // '/'); every method has it, and so the node daemon they start.
        std::random_device rd;
        canary_ = "canary-pw-" + std::to_string(getpid()) + "-" + std::to_string(rd());
        ASSERT_EQ(tq({"type", "debug", kType, "9"}).status, 0);
    }

    void TearDown() override
    {
        if (!cluster_)
            return;
        kill_leftovers();
        EXPECT_TRUE(cluster_->stop_daemon());
        EXPECT_FALSE(fs::exists(canary_file_)) << "an injected command ran";
        if (check_canary_) {
            for (const auto &e : fs::recursive_directory_iterator(root_)) {
                if (e.is_regular_file()) {
                    EXPECT_FALSE(contains(standin::read_file(e.path()), canary_))
                        << "the password is in " << e.path();
                }
            }
            for (const std::string &text : printed_)
                EXPECT_FALSE(contains(text, canary_)) << "a program printed the password";
            std::string logged = SyslogCapture::get().text();
            EXPECT_TRUE(contains(logged, "Orvant Message Queue")) << "nothing reached syslog";
            EXPECT_FALSE(contains(logged, canary_)) << "the password reached syslog";
        }
        cluster_.reset();
    }

    // Runs a program with the cluster's environment and extra, at most
    // limit_ms; what it printed is kept for the canary check.
    Ran run(const std::vector<std::string> &argv, const std::vector<std::string> &extra = {},
            int limit_ms = 60000)
    {
        std::vector<std::string> env = extra;
        env.push_back("OVMQ_CANARY=" + canary_file_);
        long long t0 = standin::now_ms();
        e2e::Result res = e2e::run(argv, cluster_->env(env), limit_ms);
        Ran r;
        r.ms = standin::now_ms() - t0;
        r.status = res.timed_out ? -1 : res.status;
        r.out = res.out;
        r.err = res.err;
        printed_.push_back(r.out);
        printed_.push_back(r.err);
        return r;
    }

    Ran tq(std::vector<std::string> args)
    {
        args.insert(args.begin(), {e2e::program("cluster/cli/tqcluster"), "--root", root_});
        return run(args);
    }

    Ran method(const std::string &program, const std::vector<std::string> &env = {})
    {
        return run({cluster_->method_dir() + "/" + program, "-R", "mq", "-G", "mq-rg", "-T", kType},
                   env);
    }

    // The broker instance `name` under the variable-data home, listening on
    // a free port, with its administrator and the password file.
    struct Broker {
        std::string varhome, confdir, name, record;
        int port = 0;
    };
    Broker make_broker(const std::string &varhome, const std::string &name,
                       const std::string &user, const std::string &password,
                       const std::string &faults = "")
    {
        Broker b;
        b.varhome = varhome;
        b.name = name;
        b.confdir = varhome + "/etc/cfg";
        b.port = e2e::free_port();
        const std::string inst = varhome + "/instances/" + name;
        b.record = inst + "/record";
        const std::string config = "listen.host=127.0.0.1\nlisten.port=" +
                                   std::to_string(b.port) + "\nadmin.user=" +
                                   properties_value(user) + "\nadmin.password=" +
                                   properties_value(password) + "\n";
        standin::write_file(inst + "/props/config.properties", config);
        standin::write_file(b.confdir + "/props/config.properties", config);
        standin::write_file(b.confdir + "/tqovmqconfig", "Password " + password + "\n");
        if (!faults.empty())
            standin::write_file(inst + "/fault", faults);
        records_.push_back(b.record);
        return b;
    }

    // The resource for broker b; extra Name=Value properties override.
    void create_resource(const Broker &b, const std::map<std::string, std::string> &extra)
    {
        std::map<std::string, std::string> props = {
            {"Network_resources_used", "127.0.0.1"},
            {"Port_list", std::to_string(b.port) + "/tcp"},
            {"Confdir_list", b.confdir},
            {"Broker_Name", b.name},
            {"Start_timeout", "50"},  // an initial wait of 1 s
            {"Stop_timeout", "5"},
            {"Smooth_shutdown", "FALSE"},
        };
        for (const auto &[k, v] : extra)
            props[k] = v;
        std::vector<std::string> args;
        for (const auto &[k, v] : props)
            args.push_back(k + "=" + v);
        e2e::Result r = cluster_->store_resource("mq", "mq-rg", args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    Broker standard_broker(const std::string &faults = "",
                           const std::map<std::string, std::string> &extra = {})
    {
        Broker b = make_broker(base_ + "/var", "b1", "admin", canary_, faults);
        std::map<std::string, std::string> props = {{"Broker_User", "admin"}};
        for (const auto &[k, v] : extra)
            props[k] = v;
        create_resource(b, props);
        return b;
    }

    nlohmann::json status() { return cluster_->status("mq"); }

    std::string log() const { return cluster_->log(); }

    static pid_t recorded_pid(const std::string &record, const std::string &prefix)
    {
        pid_t pid = -1;
        for (const auto &l : standin::read_lines(record))
            if (l.rfind(prefix, 0) == 0)
                pid = static_cast<pid_t>(std::atoi(l.c_str() + prefix.size()));
        return pid;
    }

    static bool recorded(const std::string &record, const std::string &line)
    {
        auto lines = standin::read_lines(record);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Kills what a failed test may have left outside the root's process
    // tracking: recorded brokers, their grandchildren and orvcmd runs (only
    // while still those programs).
    void kill_leftovers()
    {
        std::vector<std::string> files = records_;
        files.push_back(orvcmd_record());
        for (const auto &f : files)
            for (const auto &l : standin::read_lines(f))
                for (const std::string prefix : {"started pid=", "daemon-child pid=", "orvcmd pid="})
                    if (l.rfind(prefix, 0) == 0) {
                        pid_t pid = std::atoi(l.c_str() + prefix.size());
                        std::string cmd = standin::read_file("/proc/" + std::to_string(pid) + "/cmdline");
                        if (e2e::proc_alive(pid) && (contains(cmd, "orvbrokerd") || contains(cmd, "orvcmd")))
                            (void)kill(pid, SIGKILL);
                    }
    }

    std::string orvcmd_record() const { return base_ + "/orvcmd.record"; }

    std::unique_ptr<e2e::Cluster> cluster_;
    std::string base_, root_, canary_, canary_file_;
    std::vector<std::string> printed_, records_;
    bool check_canary_ = true;
    int runs_ = 0;
};

// Start and wait return once the broker greets; the smooth stop shuts it
// down by command and the final kill finds nothing left.
TEST_F(startstop, StartReturnsOnceTheBrokerGreetsAndSmoothStopShutsItDownByCommand)
{
    Broker b = standard_broker("", {{"Smooth_shutdown", "TRUE"}});
    Ran start = method("ovmq_svc_start");
    ASSERT_EQ(start.status, 0) << log();
    EXPECT_TRUE(recorded(b.record, "ready"));
    pid_t broker = recorded_pid(b.record, "started pid=");
    ASSERT_TRUE(alive(broker));
    int fd = standin::connect_loopback(b.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(standin::read_some(fd, 5000), "ORVBROKER READY\n");
    close(fd);
    EXPECT_TRUE(contains(log(), "Returned from svc_wait"));
    nlohmann::json st = status();
    EXPECT_EQ(st["status"], 0);
    EXPECT_EQ(st["status_message"], kStarted);

    Ran stop = method("ovmq_svc_stop", {"ORVCMD_RECORD=" + orvcmd_record()});
    EXPECT_EQ(stop.status, 0) << log();
    EXPECT_LT(stop.ms, 4000);
    EXPECT_TRUE(recorded(b.record, "shutdown by command user=\"admin\""));
    auto lines = standin::read_lines(b.record);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "exit status=0");  // it ended on its own, before any signal
    EXPECT_FALSE(recorded(b.record, "signal 15"));
    EXPECT_FALSE(alive(broker));
    EXPECT_TRUE(contains(standin::read_file(orvcmd_record()), "result exit=0"));
    EXPECT_TRUE(contains(log(), "Shutting down OVMQ with the command: /usr/bin/orvcmd shutdown bkr "
                                "-s -b 127.0.0.1:" + std::to_string(b.port) +
                                " -u admin -p [pass] -f"));
    EXPECT_FALSE(contains(log(), "failed to stop the application"));
    EXPECT_TRUE(contains(log(), "Successfully stopped the application"));
    st = status();
    EXPECT_EQ(st["status"], 1);
    EXPECT_EQ(st["status_message"], kStopped);
}

TEST_F(startstop, SlowStartIsWaitedFor)
{
    Broker b = standard_broker("slow-start 3000\n");
    Ran start = method("ovmq_svc_start");
    ASSERT_EQ(start.status, 0) << log();
    EXPECT_GE(start.ms, 3000);
    EXPECT_TRUE(recorded(b.record, "slow-start ms=3000"));
    EXPECT_TRUE(recorded(b.record, "ready"));
    EXPECT_TRUE(contains(log(), "Waiting for Orvant Message Queue to startup"));
    EXPECT_EQ(status()["status_message"], kStarted);
    EXPECT_EQ(method("ovmq_svc_stop").status, 0);
}

// A broker that exits at once has used up its restarts (Retry_count 2)
// within milliseconds. The failure is reported where the wait first sees it:
// with no initial wait (Start_timeout 30) the first probe is held for its
// timeout by a listener that never accepts on the broker's port, and the
// status query after it finds the tag failed; with an initial wait of 1 s
// (Start_timeout 50) that wait reports it. Either way the start ends at once,
// without a further pause.
TEST_F(startstop, BrokerExitingAtStartFailsOnceTheMonitorGivesUp)
{
    Broker b = standard_broker("exit-at-start\n", {{"Retry_count", "2"}, {"Retry_interval", "60"},
                                                    {"Start_timeout", "30"}, {"Probe_timeout", "2"}});
    int hold = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(b.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(hold, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(hold, 8), 0);
    Ran start = method("ovmq_svc_start");
    close(hold);
    EXPECT_EQ(start.status, 1) << log();
    EXPECT_LT(start.ms, 3000);  // the 2 s probe, no pause after it
    EXPECT_TRUE(contains(log(), "Application failed to stay up. Start method Failure.")) << log();
    EXPECT_TRUE(recorded(b.record, "exit-at-start"));
    auto lines = standin::read_lines(b.record);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "exit-at-start"), 3);  // two restarts
    nlohmann::json st = status();
    EXPECT_EQ(st["status"], 2);
    EXPECT_EQ(st["status_message"], "Failed to start the Orvant Message Queue.");
    EXPECT_EQ(method("ovmq_svc_stop").status, 0) << log();
}

TEST_F(startstop, BrokerExitingAtStartFailsInTheInitialWait)
{
    standard_broker("exit-at-start\n", {{"Retry_count", "2"}, {"Retry_interval", "60"}});
    Ran start = method("ovmq_svc_start");
    EXPECT_EQ(start.status, 1) << log();
    EXPECT_LT(start.ms, 2000);  // no more than the 1 s initial wait
    EXPECT_TRUE(contains(log(), "Failed to start service.")) << log();
    EXPECT_EQ(status()["status_message"], "Failed to start the Orvant Message Queue.");
    EXPECT_EQ(method("ovmq_svc_stop").status, 0) << log();
}

TEST_F(startstop, StopWithoutSmoothShutdownSendsSigterm)
{
    Broker b = standard_broker();
    ASSERT_EQ(method("ovmq_svc_start").status, 0) << log();
    pid_t broker = recorded_pid(b.record, "started pid=");
    Ran stop = method("ovmq_svc_stop", {"ORVCMD_RECORD=" + orvcmd_record()});
    EXPECT_EQ(stop.status, 0) << log();
    EXPECT_LT(stop.ms, 3000);
    EXPECT_TRUE(recorded(b.record, "signal 15"));
    EXPECT_TRUE(recorded(b.record, "exit signal=15"));
    EXPECT_FALSE(alive(broker));
    EXPECT_FALSE(fs::exists(orvcmd_record()));  // the administration command never ran
    EXPECT_EQ(status()["status_message"], kStopped);
}

// Nothing runs before the first start or after a stop: the stop has
// nothing to do and logs no error.
TEST_F(startstop, StopOfAResourceThatIsNotRunningLogsNoError)
{
    standard_broker();
    const std::vector<std::pair<const char *, bool>> cases = {{"never started", false},
                                                              {"already stopped", true}};
    for (const auto &[what, start_first] : cases) {
        if (start_first) {
            ASSERT_EQ(method("ovmq_svc_start").status, 0) << log();
            ASSERT_EQ(method("ovmq_svc_stop").status, 0) << log();
        }
        size_t before = cluster_->log_lines().size();
        Ran stop = method("ovmq_svc_stop");
        EXPECT_EQ(stop.status, 0) << what << "\n" << log();
        auto lines = cluster_->log_lines();
        for (size_t i = before; i < lines.size(); ++i)
            EXPECT_FALSE(contains(lines[i], " err [")) << what << ": " << lines[i];
        EXPECT_EQ(status()["status_message"], kStopped) << what;
    }
}

TEST_F(startstop, BrokerIgnoringSigtermIsKilledWithinTheStopTimeout)
{
    Broker b = standard_broker("ignore-term\n");
    ASSERT_EQ(method("ovmq_svc_start").status, 0) << log();
    pid_t broker = recorded_pid(b.record, "started pid=");
    Ran stop = method("ovmq_svc_stop");
    EXPECT_EQ(stop.status, 0) << log();
    // SIGTERM waits 80 % of the 5 s stop timeout, then SIGKILL.
    EXPECT_GE(stop.ms, 3900);
    EXPECT_LT(stop.ms, 5000);
    EXPECT_TRUE(recorded(b.record, "signal 15 ignored"));
    EXPECT_TRUE(contains(log(), "Failed to stop Orvant Message Queue."));
    EXPECT_FALSE(alive(broker));
    nlohmann::json st = status();
    EXPECT_EQ(st["status"], 1);
    EXPECT_EQ(st["status_message"], kStopped);
}

TEST_F(startstop, DaemonisedGrandchildIsGoneAfterTheStop)
{
    Broker b = standard_broker("daemon-child\n");
    ASSERT_EQ(method("ovmq_svc_start").status, 0) << log();
    ASSERT_TRUE(standin::wait_line(b.record, "daemon-child pid=", 5000));
    pid_t grandchild = recorded_pid(b.record, "daemon-child pid=");
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(alive(grandchild));
    EXPECT_EQ(method("ovmq_svc_stop").status, 0) << log();
    EXPECT_FALSE(alive(grandchild));
    EXPECT_FALSE(alive(recorded_pid(b.record, "started pid=")));
}

// The hanging command is killed at 80 % of the stop timeout (4 of 5 s); the
// final kill then stops the broker and the stop succeeds.
TEST_F(startstop, HangingOrvcmdIsKilledAtEightyPercentOfTheStopTimeout)
{
    Broker b = standard_broker("", {{"Smooth_shutdown", "TRUE"}});
    ASSERT_EQ(method("ovmq_svc_start").status, 0) << log();
    pid_t broker = recorded_pid(b.record, "started pid=");
    Ran stop = method("ovmq_svc_stop", {"ORVCMD_FAULT=hang", "ORVCMD_RECORD=" + orvcmd_record()});
    EXPECT_EQ(stop.status, 0) << log();
    EXPECT_GE(stop.ms, 3900);
    EXPECT_LT(stop.ms, 4800);
    pid_t cmd = recorded_pid(orvcmd_record(), "orvcmd pid=");
    ASSERT_GT(cmd, 0);
    EXPECT_FALSE(alive(cmd));
    EXPECT_FALSE(alive(broker));
    EXPECT_FALSE(recorded(b.record, "shutdown by command user=\"admin\""));
    EXPECT_TRUE(contains(log(), "The stop command </usr/bin/orvcmd shutdown bkr -s -b 127.0.0.1:" +
                                    std::to_string(b.port) +
                                    " -u admin -p [pass] -f> failed to stop the application."));
    EXPECT_EQ(status()["status_message"], kStopped);
}

// The cluster root on a small tmpfs of this namespace, filled up while the
// broker runs.
class startstop_full_disk : public startstop {
protected:
    void SetUp() override
    {
        startstop::SetUp();
        if (HasFatalFailure())
            return;
        // The root's files so far move onto the tmpfs mounted over it.
        std::string saved = base_ + "/root.saved";
        fs::copy(root_, saved, fs::copy_options::recursive);
        ASSERT_EQ(mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << strerror(errno);
        mounted_ = true;
        fs::copy(saved, root_, fs::copy_options::recursive);
    }

    void TearDown() override
    {
        if (cluster_) {
            kill_leftovers();
            EXPECT_TRUE(cluster_->stop_daemon());
        }
        std::error_code ec;
        fs::remove(fill_, ec);
        if (mounted_) {
            EXPECT_EQ(umount2(root_.c_str(), MNT_DETACH), 0);
        }
        startstop::TearDown();
    }

    // Writes to the root's file system until it has no room left.
    void fill()
    {
        fill_ = root_ + "/fill";
        int fd = open(fill_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }

    bool mounted_ = false;
    std::string fill_;
};

// The offline takes the broker down but cannot record it yet: the command
// succeeds saying that the write is pending, and syslog has it.
TEST_F(startstop_full_disk, OfflineThatCannotBeRecordedYetSucceedsAndSaysSo)
{
    Broker b = standard_broker();
    Ran on = tq({"resource", "online", "mq"});
    ASSERT_EQ(on.status, 0) << on.err << log();
    pid_t broker = recorded_pid(b.record, "started pid=");
    ASSERT_TRUE(alive(broker));
    // The write-ahead log, emptied and truncated, has no space of its own
    // left to write into.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root_ + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    fill();
    Ran off = tq({"resource", "offline", "mq"});
    EXPECT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(contains(off.out, "the state of mq is kept and written when the registry takes it"))
        << off.out << off.err;
    EXPECT_TRUE(e2e::wait_for([&] { return !alive(broker); }, 5000));
    std::string logged = SyslogCapture::get().text();
    EXPECT_TRUE(contains(logged, "the registry of " + root_ + " could not be written")) << logged;
}

// Hostile values in the broker name, a component of the variable-data home
// (so of Confdir_list), the user and the password. The placeholders the
// medium cannot carry are replaced (see `carries`).
struct Hostile {
    const char *label;
    std::string value;
};

void PrintTo(const Hostile &h, std::ostream *os) { *os << h.label; }

const Hostile kHostile[] = {
    {"blank", "two words"},
    {"single quote", "it's"},
    {"double quote", "say \"hi\""},
    {"command substitution", "$(touch $OVMQ_CANARY)"},
    {"backticks", "`touch $OVMQ_CANARY`"},
    {"semicolon", "a;touch $OVMQ_CANARY"},
    {"pipe", "a|touch $OVMQ_CANARY"},
    {"ampersand", "a&touch $OVMQ_CANARY&"},
    {"newline", "a\ntouch $OVMQ_CANARY"},
    {"glob star", "*"},
    {"glob class", "b?[0-9]*"},
    {"leading dash", "-rf"},
    {"empty", ""},
    {"non-ASCII", "br\xc3\xb8ker-\xe6\x97\xa5\xe6\x9c\xac"},
    {"quote break-out", "'; touch $OVMQ_CANARY; '"},
    {"double-quote break-out", "\"; touch $OVMQ_CANARY; \""},
    {"quoted substitution", "'$(touch $OVMQ_CANARY)'"},
    {"variable", "$OVMQ_CANARY"},
    {"redirection", "x>$OVMQ_CANARY"},
    {"tilde", "~root"},
    {"backslash", "a\\b"},
    {"tab", "a\tb"},
    {"leading equals", "=x"},
};

class startstop_hostile : public startstop, public ::testing::WithParamInterface<Hostile> {};

TEST_P(startstop_hostile, StayOneInertArgumentEach)
{
    check_canary_ = false;  // the password is the hostile value here
    const std::string v = GetParam().value;
    // A path component cannot be empty; the password file is line-based.
    const std::string home_part = v.empty() ? "home" : "h" + v;
    std::string password = v;
    std::replace(password.begin(), password.end(), '\n', ' ');
    const std::string user = v;

    Broker b = make_broker(base_ + "/" + home_part, v, user, password);
    // Validation refuses an empty user; the stop reads it afresh.
    create_resource(b, {{"Broker_User", "placeholder"}, {"Smooth_shutdown", "TRUE"}});
    Ran start = method("ovmq_svc_start");
    EXPECT_EQ(start.status, 0) << log();
    auto args = standin::recorded_argv(standin::read_lines(b.record));
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<std::string>{"/usr/bin/orvbrokerd", "-silent", "-name", v}));
    std::string home_line;
    for (const auto &l : standin::read_lines(b.record))
        if (l.rfind("env ORV_VARHOME=", 0) == 0)
            home_line = l;
    EXPECT_EQ(standin::unquote(home_line.substr(16)), b.varhome);

    ASSERT_EQ(cluster_->set_props("mq", {"Broker_User=" + user}).status, 0);
    Ran stop = method("ovmq_svc_stop", {"ORVCMD_RECORD=" + orvcmd_record()});
    EXPECT_EQ(stop.status, 0) << log();
    auto cmd = standin::recorded_argv(standin::read_lines(orvcmd_record()));
    ASSERT_TRUE(cmd);
    EXPECT_EQ(*cmd, (std::vector<std::string>{"/usr/bin/orvcmd", "shutdown", "bkr", "-s", "-b",
                                              "127.0.0.1:" + std::to_string(b.port), "-u", user,
                                              "-p", password, "-f"}));
    // The broker took the exact user and password: the shutdown was accepted.
    EXPECT_TRUE(standin::wait_line(b.record, "shutdown by command", 0)) << standin::read_file(b.record);
    EXPECT_FALSE(fs::exists(canary_file_)) << "an injected command ran";
}

INSTANTIATE_TEST_SUITE_P(values, startstop_hostile, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile> &info) {
                             std::string n;
                             for (char c : std::string(info.param.label))
                                 n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                             return n;
                         });

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// The framework's log lines and the system log, end to end: a real rsyslogd
// listening on this mount namespace's own /dev/log, and no /dev/log at all.
//
// /dev is overlaid in the namespace (the host's stays as it is), so the
// socket the programs and the node daemon send to is the test's own. With a
// system-log daemon every framework log entry reaches it with facility
// daemon, its own severity, the program's name as tag and the file's text;
// without one every entry is still in the framework log, and an entry that
// cannot go to the file either is written to standard error.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <random>
#include <set>

#include "cluster_fixture.h"
#include "standin_util.h"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// Overlays /dev with an upper layer on a tmpfs of this namespace and removes
// any /dev/log there; "" or what failed.
std::string private_dev()
{
    if (mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0700") != 0 || mkdir("/mnt/upper", 0755) != 0 ||
        mkdir("/mnt/work", 0700) != 0 ||
        mount("overlay", "/dev", "overlay", 0,
              "lowerdir=/dev,upperdir=/mnt/upper,workdir=/mnt/work") != 0)
        return std::string("cannot overlay /dev: ") + strerror(errno);
    if (unlink("/dev/log") != 0 && errno != ENOENT)
        return std::string("cannot remove /dev/log: ") + strerror(errno);
    return "";
}

// One entry as rsyslogd wrote it with the template below.
struct Entry {
    std::string facility, severity, tag, text;
};

// rsyslogd in the foreground with a configuration of its own: imuxsock on
// /dev/log without rate limiting, every message to one file as
// "facility|severity|tag|message". Started and stopped by pid.
class Rsyslog {
public:
    explicit Rsyslog(const std::string &dir) : dir_(dir)
    {
        standin::write_file(conf(), "global(workDirectory=\"" + dir_ + "\")\n"
                                    "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\"\n"
                                    "       SysSock.RateLimit.Interval=\"0\")\n"
                                    "template(name=\"line\" type=\"string\" string=\""
                                    "%syslogfacility-text%|%syslogseverity-text%|"
                                    "%programname%|%msg%\\n\")\n"
                                    "*.* action(type=\"omfile\" file=\"" +
                                        out() + "\" template=\"line\")\n");
        child_ = std::make_unique<standin::Child>(
            std::vector<std::string>{"/usr/sbin/rsyslogd", "-n", "-f", conf(), "-i",
                                     dir_ + "/rsyslogd.pid"},
            standin::base_env());
        // Its own start message shows that the output is open.
        ready_ = standin::wait_line(out(), "syslog|info|rsyslogd|", 10000).has_value() &&
                 fs::is_socket("/dev/log");
    }
    ~Rsyslog() { (void)stop(); }

    bool ready() const { return ready_; }
    std::string out() const { return dir_ + "/messages"; }

    // SIGTERM, at most 10 s for rsyslogd to write what it holds and exit;
    // true when it exited.
    bool stop()
    {
        if (!child_ || !child_->running())
            return true;
        child_->signal(SIGTERM);
        return child_->wait(10000).has_value();
    }

    // Waits at most timeout_ms for an entry of tag whose message contains
    // text: rsyslogd reads its socket asynchronously, and what is still in
    // the socket when it is stopped is never written.
    bool wait_entry(const std::string &tag, const std::string &text, int timeout_ms = 10000) const
    {
        return e2e::wait_for(
            [&] {
                for (const Entry &e : entries())
                    if (e.tag == tag && e.text.find(text) != std::string::npos)
                        return true;
                return false;
            },
            timeout_ms);
    }

    // Every entry written so far, the message's leading blank dropped.
    std::vector<Entry> entries() const
    {
        std::vector<Entry> got;
        for (const std::string &line : standin::read_lines(out())) {
            Entry e;
            size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
            if (c == std::string::npos)
                continue;
            e.facility = line.substr(0, a);
            e.severity = line.substr(a + 1, b - a - 1);
            e.tag = line.substr(b + 1, c - b - 1);
            e.text = line.substr(c + 1);
            if (!e.text.empty() && e.text[0] == ' ')
                e.text.erase(0, 1);
            got.push_back(e);
        }
        return got;
    }

private:
    std::string conf() const { return dir_ + "/rsyslog.conf"; }
    std::string dir_;
    std::unique_ptr<standin::Child> child_;
    bool ready_ = false;
};

// The framework log's entries as (severity, text): "debug9" counts as the
// system log's "debug".
std::multiset<std::pair<std::string, std::string>> file_entries(const std::vector<std::string> &lines)
{
    std::multiset<std::pair<std::string, std::string>> got;
    for (const std::string &l : lines) {
        size_t a = l.find(' '), b = l.find(' ', a + 1);
        if (b == std::string::npos)
            continue;
        std::string sev = l.substr(a + 1, b - a - 1);
        if (sev.rfind("debug", 0) == 0)
            sev = "debug";
        got.emplace(sev, l.substr(b + 1));
    }
    return got;
}

class syslog_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(std::getenv("OVMQ_IN_NAMESPACE"), "1");
        ASSERT_EQ(private_dev(), "");
        std::random_device rd;
        canary_ = "canary-pw-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    }

    // A cluster with the broker type at debug level 9 and one resource
    // "mq" over a stand-in broker with smooth shutdown and the canary as
    // the administrator's password.
    void make_cluster()
    {
        cluster_ = std::make_unique<e2e::Cluster>();
        ASSERT_EQ(cluster_->error(), "");
        ASSERT_EQ(cluster_->tqcluster({"type", "debug", "ORVT.ovmq", "9"}).status, 0);
        broker_ = cluster_->make_broker("b1", "admin", canary_);
        e2e::Result r = cluster_->create_resource("mq", "mq-rg", broker_);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // online then offline through the node daemon (start, then a smooth
    // stop that runs the shutdown command with the password).
    void start_and_stop()
    {
        e2e::Result on = cluster_->tqcluster({"resource", "online", "mq"}, 60000);
        ASSERT_EQ(on.status, 0) << on.out << on.err << cluster_->log();
        e2e::Result off = cluster_->tqcluster({"resource", "offline", "mq"}, 60000);
        ASSERT_EQ(off.status, 0) << off.out << off.err << cluster_->log();
        EXPECT_TRUE(contains(standin::read_file(broker_.record_file()), "shutdown by command"))
            << "the smooth stop did not run: " << standin::read_file(broker_.record_file());
        printed_ += on.out + on.err + off.out + off.err;
        ASSERT_TRUE(cluster_->stop_daemon());
    }

    std::string daemon_stderr() const
    {
        return standin::read_file(cluster_->root() + "/log/tqclusterd.log");
    }

    std::string canary_;
    std::unique_ptr<e2e::Cluster> cluster_;
    e2e::Broker broker_;
    std::string printed_;
};

TEST_F(syslog_e2e, RsyslogGetsEveryEntryWithFacilitySeverityTagAndText)
{
    standin::TempDir dir;
    Rsyslog rsyslog(dir.path());
    ASSERT_TRUE(rsyslog.ready()) << standin::read_file(rsyslog.out());
    make_cluster();
    start_and_stop();
    // The daemon's last entry; everything before it was sent before it.
    EXPECT_TRUE(rsyslog.wait_entry("tqclusterd", "[,,,tqclusterd] stopped"));
    ASSERT_TRUE(rsyslog.stop());

    std::multiset<std::pair<std::string, std::string>> logged;
    std::set<std::string> tags;
    for (const Entry &e : rsyslog.entries()) {
        if (e.tag == "rsyslogd")
            continue;
        EXPECT_EQ(e.facility, "daemon") << e.tag << ": " << e.text;
        logged.emplace(e.severity, e.text);
        tags.insert(e.tag);
        // The tag is the program that logged, named in the entry's context.
        if (e.tag != "tqclusterd") {
            EXPECT_TRUE(contains(e.text, "," + e.tag + "] ")) << e.tag << ": " << e.text;
        }
    }
    // Exactly the framework log's entries, each with its severity and text.
    EXPECT_EQ(logged, file_entries(cluster_->log_lines())) << cluster_->log();
    for (const char *tag : {"ovmq_validate", "ovmq_svc_start", "ovmq_monitor_start",
                            "ovmq_monitor_stop", "ovmq_svc_stop", "tqclusterd"})
        EXPECT_TRUE(tags.count(tag)) << "nothing from " << tag;
    for (const auto &want : std::vector<std::pair<std::string, std::string>>{
             {"notice", "[ORVT.ovmq,mq-rg,mq,ovmq_svc_start] Starting Orvant Message Queue."},
             {"notice", "[ORVT.ovmq,mq-rg,mq,ovmq_svc_stop] Stopping Orvant Message Queue."},
             {"notice", "[,,,tqclusterd] serving " + cluster_->socket_file()},
             {"notice", "[,,,tqclusterd] stopped"}})
        EXPECT_EQ(logged.count(want), 1u) << want.first << " " << want.second;
    // The shutdown command is logged masked.
    bool masked = false;
    for (const auto &[sev, text] : logged)
        masked = masked || (contains(text, "orvcmd shutdown") && contains(text, "-p [pass]"));
    EXPECT_TRUE(masked) << "no masked shutdown command in the system log";

    std::string everything = standin::read_file(rsyslog.out());
    EXPECT_FALSE(contains(everything, canary_)) << "the password reached the system log";
    EXPECT_FALSE(contains(printed_, canary_));
    EXPECT_FALSE(contains(cluster_->log(), canary_));
    // With the system log taking them, the daemon's entries are not copied
    // to its standard error.
    EXPECT_FALSE(contains(daemon_stderr(), "[,,,tqclusterd] serving")) << daemon_stderr();
}

TEST_F(syslog_e2e, WithoutASyslogSocketNoEntryIsLost)
{
    ASSERT_FALSE(fs::exists("/dev/log"));
    make_cluster();
    start_and_stop();

    std::string log = cluster_->log();
    for (const char *part : {"notice [ORVT.ovmq,mq-rg,mq,ovmq_svc_start] Starting Orvant Message Queue.",
                             "notice [ORVT.ovmq,mq-rg,mq,ovmq_svc_stop] Stopping Orvant Message Queue.",
                             "notice [,,,tqclusterd] stopped"})
        EXPECT_TRUE(contains(log, part)) << part << "\n" << log;
    // The daemon's own entries also reach its standard error.
    std::string err = daemon_stderr();
    EXPECT_TRUE(contains(err, "tqclusterd: notice [,,,tqclusterd] serving " + cluster_->socket_file()))
        << err;
    EXPECT_TRUE(contains(err, "tqclusterd: notice [,,,tqclusterd] stopped")) << err;
    EXPECT_FALSE(contains(log + err + printed_, canary_));
}

// A method whose framework log cannot be written (a root that does not
// exist) puts its entries on standard error unless the system log takes
// them; while the framework log can be written, standard error stays the
// program's own.
TEST_F(syslog_e2e, AnEntryNoLogTakesGoesToStandardError)
{
    make_cluster();
    std::string missing = cluster_->tmp() + "/no-such-root";
    std::vector<std::string> argv{cluster_->method_dir() + "/ovmq_monitor_check", "-R", "mq",
                                  "-G", "mq-rg", "-T", "ORVT.ovmq"};
    std::vector<std::string> env = standin::base_env();
    env.push_back("TQCLUSTER_ROOT=" + missing);
    const std::string text = "[ORVT.ovmq,mq-rg,mq,ovmq_monitor_check] tqds_initialize: no registry at " +
                             missing + "/registry.db";
    const std::string entry = "ovmq_monitor_check: err " + text;

    e2e::Result alone = e2e::run(argv, env);
    EXPECT_EQ(alone.status, 1);
    EXPECT_TRUE(contains(alone.err, entry)) << alone.err;
    EXPECT_FALSE(fs::exists(missing));

    e2e::Result rooted = e2e::run(argv, cluster_->env());
    EXPECT_EQ(rooted.status, 0) << rooted.err;
    EXPECT_EQ(rooted.err, "");

    standin::TempDir dir;
    Rsyslog rsyslog(dir.path());
    ASSERT_TRUE(rsyslog.ready()) << standin::read_file(rsyslog.out());
    e2e::Result heard = e2e::run(argv, env);
    EXPECT_EQ(heard.status, 1);
    EXPECT_EQ(heard.err, "");
    EXPECT_TRUE(rsyslog.wait_entry("ovmq_monitor_check", text)) << standin::read_file(rsyslog.out());
    ASSERT_TRUE(rsyslog.stop());
    bool found = false;
    for (const Entry &e : rsyslog.entries())
        found = found || (e.tag == "ovmq_monitor_check" && e.severity == "err" &&
                          contains(e.text, text));
    EXPECT_TRUE(found) << standin::read_file(rsyslog.out());
}

}  // namespace

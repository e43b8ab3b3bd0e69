// SPDX-License-Identifier: GPL-2.0-or-later
// A temporary cluster root with the registry initialised, both shipped
// types added and one broker resource, for the framework tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_conn.h"
#include "proto.h"
#include "registry.h"
#include "tqds.h"

namespace tqtest {

// Takes a registry back from version 4 to 3 (run before faking an older
// version): what the revision upgrade added goes.
inline constexpr const char *kUndoRevisions =
    "DROP TRIGGER resources_rev_insert; DROP TRIGGER resources_rev_update;"
    "DROP TRIGGER resources_rev_delete; DROP TRIGGER resource_props_rev_insert;"
    "DROP TRIGGER resource_props_rev_update; DROP TRIGGER resource_props_rev_delete;"
    "DROP TRIGGER resource_state_rev_insert; DROP TRIGGER resource_state_rev_update;"
    "DROP TABLE registry_rev; DROP TABLE removed_resources; DROP INDEX resources_by_rev;"
    "DROP INDEX resources_by_group;"
    "ALTER TABLE resources DROP COLUMN rev;";

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits at most limit_ms for the process to end (a zombie has ended).
inline bool wait_gone(pid_t pid, int limit_ms = 5000)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    bool r = poll(&p, 1, limit_ms) == 1;
    close(fd);
    return r;
}

// What one tqcluster command did.
struct CliRun {
    int status;
    std::string out, err;
};

// argv for tqds_initialize, owning its strings.
class Argv {
public:
    Argv(std::initializer_list<std::string> args) : args_(args)
    {
        for (auto &a : args_)
            ptrs_.push_back(a.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args_.size()); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char *> ptrs_;
};

// The node daemon of a root, started by the test and stopped (SIGTERM, a
// bounded wait) when the holder goes.
// A process that exists and is no zombie (the daemon is no child of ours,
// so whoever adopted it reaps it).
inline bool alive(int pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class NodeDaemon {
public:
    explicit NodeDaemon(const std::string &root) : root_(root) { start(); }
    ~NodeDaemon() { stop(); }
    NodeDaemon(const NodeDaemon &) = delete;
    NodeDaemon &operator=(const NodeDaemon &) = delete;

    void start()
    {
        ASSERT_EQ(pid_, 0);
        ASSERT_EQ(tqc::daemon_start(root_), 0);
        ASSERT_EQ(tqc::daemon_call(root_, tqc::proto::Writer(tqc::proto::Msg::Ping).frame(),
                                   &pid_),
                  0);
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        (void)kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && alive(pid_); ++i)
            usleep(10000);
        pid_ = 0;
    }
    int pid() const { return pid_; }

private:
    std::string root_;
    int pid_ = 0;
};

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tqcluster-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        root_ = tmp_ + "/root";
        setenv("TQCLUSTER_ROOT", root_.c_str(), 1);
        tqc::Registry::initialize(root_);
        tqc::Registry reg(root_, tqc::Registry::Mode::read_write);
        for (const char *t : {"ORVT.ovmq", "ORVT.Volwarden"})
            reg.add_type(tqc::parse_type_file(read_file(std::string(TQ_TYPES_DIR) + "/" + t)));
        tqc::Resource r;
        r.name = "mq1";
        r.group = "mq-rg";
        r.type = "ORVT.ovmq";
        r.props = {{"Network_resources_used", "hostA,127.0.0.1"},
                   {"Port_list", "7676/tcp,7677/tcp"},
                   {"Confdir_list", "/srv/mq/instances/b1"},
                   {"Broker_Name", "b1"},
                   {"Probe_timeout", "12"}};
        reg.add_resource(r);
    }

    void TearDown() override
    {
        tqds_close(&handle_);
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }

    tqc::Registry registry() { return tqc::Registry(root_, tqc::Registry::Mode::read_write); }
    std::string dump() { return registry().dump(); }
    std::string log() { return read_file(tqc::log_file(root_)); }

    // Runs tqcluster with args (each one word, quoted for the shell), env
    // prefixed to the command.
    CliRun tq(const std::vector<std::string> &args, const std::string &env = {})
    {
        std::string cmd = env + " " + TQCLUSTER_BIN;
        for (const auto &a : args) {
            std::string q;
            for (char c : a)
                q += c == '\'' ? std::string("'\\''") : std::string(1, c);
            cmd += " '" + q + "'";
        }
        const std::string n = std::to_string(++runs_);
        const std::string out = tmp_ + "/out" + n, err = tmp_ + "/err" + n;
        int rc = std::system((cmd + " >" + out + " 2>" + err).c_str());
        return CliRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(out), read_file(err)};
    }

    // Ends the node daemon of the root, if one runs (a command may have
    // started it on demand); false when it did not go within 5 s.
    bool stop_daemon()
    {
        std::string reply;
        if (tqc::daemon_request(root_, tqc::proto::Writer(tqc::proto::Msg::Ping).frame(), reply, {},
                                false) != 0)
            return true;
        tqc::proto::Reader r(reply);
        int pid = 0;
        if (r.i32() != 0 || (pid = r.i32()) <= 1)
            return true;
        kill(pid, SIGTERM);
        return wait_gone(pid);
    }

    int init(Argv args) { return tqds_initialize(&handle_, args.argc(), args.argv()); }
    int init_mq1() { return init({"ovmq_probe", "-R", "mq1", "-G", "mq-rg", "-T", "ORVT.ovmq"}); }

    std::string tmp_, root_;
    tqds_handle_t handle_ = nullptr;
    int runs_ = 0;
};

}  // namespace tqtest

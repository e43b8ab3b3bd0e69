// SPDX-License-Identifier: GPL-2.0-or-later
// tqclusterd in a delegated cgroup (TQCLUSTER_CGROUP=delegate), as the
// systemd unit runs it: the daemon leaves the unit's top group for a leaf,
// each tag's group is inside the unit's subtree, and a new daemon started in
// the top group again (a service restart) takes the running tree over.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto.h"
#include "test_handle.h"
#include "tqds.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Where the unified hierarchy is mounted and this process's group in it.
bool unified(std::string *mount, std::string *own) {
    std::ifstream m("/proc/self/mountinfo");
    std::string line;
    while (std::getline(m, line)) {
        if (line.find(" - cgroup2 ") == std::string::npos)
            continue;
        std::istringstream f(line);
        std::string field;
        for (int i = 0; i < 5; ++i)
            f >> field;
        *mount = field;
    }
    std::string cg = slurp("/proc/self/cgroup");
    size_t at = cg.find("0::");
    if (mount->empty() || at == std::string::npos)
        return false;
    *own = cg.substr(at + 3, cg.find('\n', at) - at - 3);
    if (*own == "/")
        own->clear();
    return access((*mount + *own + "/cgroup.procs").c_str(), W_OK) == 0;
}

std::string group_of(pid_t pid) {
    std::string cg = slurp("/proc/" + std::to_string(pid) + "/cgroup");
    size_t at = cg.find("0::");
    return at == std::string::npos ? "" : cg.substr(at + 3, cg.find('\n', at) - at - 3);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 && slurp("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; }

class DelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string mount, own;
        if (geteuid() != 0 || !unified(&mount, &own))
            GTEST_SKIP() << "needs root and a writable cgroup v2 hierarchy";
        char tmpl[] = "/tmp/tqdeleg.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        unit_rel_ = own + "/tqtest-" + std::to_string(getpid()) + ".service";
        unit_ = mount + unit_rel_;
        ASSERT_EQ(mkdir(unit_.c_str(), 0755), 0) << unit_;
        h_.root = root_;
        h_.resource = "web";
        h_.group = "web-rg";
        h_.type = "TEST.svc";
        h_.method_dir = root_;
        h_.ints = {{"Retry_count", 3}, {"Retry_interval", 60}};
        setenv("TQCLUSTERD", TQCLUSTERD_BIN, 1);
    }

    void TearDown() override {
        if (unit_.empty())
            return;
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        stop_daemon();
        // Groups go bottom-up once the kernel has released their members.
        for (int i = 0; i < 100 && fs::exists(unit_); ++i) {
            std::error_code ec;
            std::vector<fs::path> dirs;
            for (auto &e : fs::recursive_directory_iterator(unit_, ec))
                if (e.is_directory())
                    dirs.push_back(e.path());
            std::sort(dirs.rbegin(), dirs.rend());
            for (auto &d : dirs)
                (void)rmdir(d.c_str());
            (void)rmdir(unit_.c_str());
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(fs::exists(unit_));
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts the daemon in the unit's top group, as the service manager does.
    void start_daemon() {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        std::string procs = unit_ + "/cgroup.procs", err = root_ + "/daemon.err";
        daemon_ = fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            close(ready[0]);
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 2);
            std::ofstream(procs) << getpid() << '\n';
            setenv("TQCLUSTER_CGROUP", "delegate", 1);
            std::string rfd = std::to_string(ready[1]);
            execl(TQCLUSTERD_BIN, "tqclusterd", "--root", root_.c_str(), "--ready-fd", rfd.c_str(), nullptr);
            _exit(127);
        }
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        close(ready[0]);
    }

    void stop_daemon() {
        if (daemon_ <= 0)
            return;
        kill(daemon_, SIGTERM);
        int st = 0;
        waitpid(daemon_, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        daemon_ = 0;
    }

    std::string root_, unit_, unit_rel_;
    tqds_handle h_;
    pid_t daemon_ = 0, pid_ = 0;
};

TEST_F(DelegateTest, GroupsStayInTheUnitsSubtreeAndARestartedDaemonTakesThemOver) {
    start_daemon();
    EXPECT_EQ(group_of(daemon_), unit_rel_ + "/daemon");
    EXPECT_EQ(slurp(unit_ + "/cgroup.procs"), "");  // the top group holds no process

    std::string pidfile = root_ + "/main.pid";
    ASSERT_EQ(tqds_pmf_start(&h_, 0, 0, ("echo $$ > " + pidfile + "; exec sleep 300").c_str(), -1), 0);
    for (int i = 0; i < 500 && slurp(pidfile).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    pid_ = std::stoi(slurp(pidfile));
    EXPECT_EQ(group_of(pid_).rfind(unit_rel_ + "/resources/", 0), 0u) << group_of(pid_);

    // A service restart: the broker's tree outlives the daemon ...
    stop_daemon();
    EXPECT_TRUE(alive(pid_));
    // ... and the next daemon, started in the top group again, moves to
    // its leaf and supervises the same tree.
    start_daemon();
    EXPECT_EQ(group_of(daemon_), unit_rel_ + "/daemon");
    int s = -1;
    ASSERT_EQ(tqds_pmf_get_status(&h_, 0, 0, &s), 0);
    EXPECT_EQ(s, tqc::proto::kStatusRunning);
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGKILL, 10), 0);
    for (int i = 0; i < 500 && alive(pid_); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(pid_));
    pid_ = 0;
}

}  // namespace

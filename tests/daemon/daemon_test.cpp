// SPDX-License-Identifier: GPL-2.0-or-later
// tqclusterd and the process-monitor calls of libtqds, with real processes:
// each test gets a temporary root and a daemon of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "daemon_conn.h"
#include "proto.h"
#include "test_handle.h"
#include "tqds.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tqc::proto::Msg;
using tqc::proto::Writer;

namespace {

using Clock = std::chrono::steady_clock;

// Polls pred every 10 ms for at most limit.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 5000ms) {
    // The condition is tested once more after the deadline, so a change during the last 10 ms
    // sleep still counts. Tests also use this the other way round: EXPECT_FALSE(eventually(...))
    // waits out the whole limit to show that something does not happen.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A missing file gives an empty string, not an error, so callers can poll a path before the
// process that writes it has created it.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reading stops at the first word that is not a number. A missing or still empty file gives no
// pids, which is why tests wait for an exact size() before they index the result.
std::vector<pid_t> pids_in(const std::string &path) {
    std::vector<pid_t> out;
    std::ifstream f(path);
    long p;
    while (f >> p)
        out.push_back(static_cast<pid_t>(p));
    return out;
}

// Returns -1 when the process no longer exists. An open pidfd keeps naming the same process even
// if the kernel gives its number to another one, which a bare pid does not.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// True when the process has exited (a zombie counts as gone).
bool gone(int pidfd) {
    // A pidfd becomes readable when its process ends. poll ignores a negative descriptor and would
    // return 0 here, so a caller whose pidfd_open may have failed has to test for that first.
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// With a limit of 0ms this asks whether the process is gone right now. Tests use that form
// straight after a call that must not return before the process has ended.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 5000ms) {
    int fd = pidfd_open(pid);
    if (fd < 0)
        return true;  // already reaped
    pollfd p{fd, POLLIN, 0};
    bool r = poll(&p, 1, static_cast<int>(limit.count())) == 1;
    close(fd);
    return r;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A raw connection to the control socket.
int raw_connect(const std::string &root) {
    // This path goes around the client library, so it does not start a daemon when none is
    // listening; it gives a negative value instead.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = root + "/run/tqclusterd.sock";
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -errno;
    }
    // A reply that takes longer than 5 seconds makes read() fail, so a silent daemon cannot hang
    // the test. raw_exchange then returns -1, as it does for a closed connection.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends bytes and reads one reply frame's code; -1 when the connection ended.
int raw_exchange(int fd, const std::string &bytes) {
    // A refusing daemon may answer and close before the request is sent;
    // its answer is still there to read.
    if (!bytes.empty())
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The buffer lives for one call, so each call must match one request to one reply. Empty bytes
    // send nothing and only read, which is how a test sees that the daemon has closed the
    // connection. A frame of another type than Reply gives -2.
    std::string buf, payload;
    char c[512];
    while (tqc::proto::take_frame(buf, payload) != 1) {
        ssize_t n = read(fd, c, sizeof c);
        if (n <= 0)
            return -1;
        buf.append(c, static_cast<size_t>(n));
    }
    tqc::proto::Reader r(payload);
    return r.type() == Msg::Reply ? r.i32() : -2;
}

std::string ping() { return Writer(Msg::Ping).frame(); }

// Runs a real daemon on a temporary root and talks to it through the handle h_. SetUp creates the
// root before the daemon starts, since the daemon's stderr goes to a file in it; TearDown stops
// the recorded tags while a daemon can still do so, then the daemon, then removes the root. Tests
// may stop and start the daemon in between: root_, h_ and the trees it supervises stay as they
// are. Settings for the daemon have to be in place before start_daemon() runs.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal. The
        // directory gets mode 0700, which the test with another uid relies on and later loosens.
        char tmpl[] = "/tmp/tqd.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        methods_ = root_ + "/methods";
        fs::create_directories(methods_);
        setenv("TQCLUSTERD", TQCLUSTERD_BIN, 1);
        start_daemon();
        h_.root = root_;
        h_.resource = "web";
        h_.group = "web-rg";
        h_.type = "TEST.svc";
        h_.method_dir = methods_;
        // The defaults for the tests. A test that needs another limit changes h_.ints before it
        // calls start().
        h_.ints = {{"Retry_count", 3}, {"Retry_interval", 60}};
    }

    // Results are ignored because many tests have already stopped their tags, and stopping an
    // absent tag succeeds anyway. The trees have to go first: they can outlive their daemon, as
    // the restart tests show.
    void TearDown() override {
        for (auto [kind, inst] : tags_)
            (void)tqds_pmf_stop(&h_, kind, inst, SIGKILL, 10);
        stop_daemon();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts the daemon and returns only once it has reported ready through a pipe, so a test can
    // connect at once. It may be called again after stop_daemon() to put a new daemon on the same
    // root.
    void start_daemon() {
        int ready[2];
        bool sessions = session_tracking_;
        int nofile = nofile_limit_;
        ASSERT_EQ(pipe(ready), 0);
        std::string err = root_ + "/daemon.err";
        daemon_ = fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            close(ready[0]);
            // O_APPEND keeps the messages of an earlier daemon when a test restarts it on the same
            // root.
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 2);
            if (sessions)
                setenv("TQCLUSTER_CGROUP", "off", 1);
            // The limit is lowered in the child only, so the test process keeps its own and can
            // hold more connections than the daemon can.
            if (nofile > 0) {
                rlimit rl{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            // pipe() sets no close-on-exec flag, so the write end stays open across execl under
            // the same number, and that number can be passed as text.
            std::string rfd = std::to_string(ready[1]);
            execl(TQCLUSTERD_BIN, "tqclusterd", "--root", root_.c_str(), "--ready-fd", rfd.c_str(), nullptr);
            _exit(127);
        }
        // The parent must drop its copy of the write end. Only then does the pipe report a hangup
        // when the child dies before it is ready.
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        // If execl fails, the child exits with 127 and the pipe closes: poll still returns 1 for
        // the hangup, but read returns 0, so this assertion fails at once instead of after 10
        // seconds.
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        close(ready[0]);
    }

    // SIGTERM asks for an orderly end, and the exit status must then be 0. Another signal, SIGKILL
    // in these tests, stands for a crash, so the status is not checked. Clearing daemon_ makes a
    // second call, such as the one in TearDown, do nothing.
    void stop_daemon(int sig = SIGTERM) {
        if (daemon_ <= 0)
            return;
        kill(daemon_, sig);
        int st;
        waitpid(daemon_, &st, 0);
        if (sig == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
        }
        daemon_ = 0;
    }

    // The tag is recorded before the start is tried, so TearDown also covers a start that fails
    // halfway. A repeated entry only leads to a second stop, which finds nothing to do.
    int start(int kind, const std::string &command, int depth = -1) {
        tags_.push_back({kind, 0});
        return tqds_pmf_start(&h_, kind, 0, command.c_str(), depth);
    }

    // Folds two results into one number: a tag's status is returned as it is, and a library error
    // rc becomes -100 - rc. A tag that does not exist therefore reads as -100 - TQDS_ENOTAG and
    // cannot be taken for a status such as 0.
    int status(int kind = 0) {
        int s = -1;
        int rc = tqds_pmf_get_status(&h_, kind, 0, &s);
        return rc ? -100 - rc : s;
    }

    // A script in the method directory.
    void method(const std::string &name, const std::string &body) {
        std::string p = methods_ + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0755);
    }

    std::string root_, methods_;
    // start_daemon() reads this and nofile_limit_, so a derived fixture has to set them before it
    // calls DaemonTest::SetUp().
    bool session_tracking_ = false;
    int nofile_limit_ = 0;  // the daemon's RLIMIT_NOFILE when above 0
    // 0 means that this fixture has no daemon child to signal or reap.
    pid_t daemon_ = 0;
    tqds_handle h_;
    // Kind and instance of the tags begun through start(). A test that calls tqds_pmf_start
    // directly has to stop those tags itself.
    std::vector<std::pair<int, int>> tags_;
};

TEST_F(DaemonTest, StopEndsTheWholeTreeIncludingADaemonisedGrandchild) {
    // setsid moves the inner shell to a new session, and the shells around the grandchild exit, so
    // neither session nor parentage links it to the main process any more. The main shell records
    // $$ and then execs sleep, which keeps that pid.
    std::string gc = root_ + "/gc.pid", mp = root_ + "/main.pid";
    ASSERT_EQ(start(0, "(setsid sh -c 'sleep 300 & echo $! > " + gc + "' &); echo $$ > " + mp + "; exec sleep 300"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(gc).size() == 1 && pids_in(mp).size() == 1; }));
    // The pidfds are opened before the stop so that the checks after it concern these very
    // processes, even if their pids have been reaped or reused by then.
    int gfd = pidfd_open(pids_in(gc)[0]), mfd = pidfd_open(pids_in(mp)[0]);
    ASSERT_GE(gfd, 0);
    ASSERT_FALSE(gone(gfd));
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGTERM, 10), 0);
    EXPECT_TRUE(gone(gfd));
    EXPECT_TRUE(mfd < 0 || gone(mfd));
    close(gfd);
    close(mfd);
    // The tag is gone with its tree; a second stop has nothing to do.
    EXPECT_EQ(status(), -100 - TQDS_ENOTAG);
    // A limit of INT_MAX would hang the test if the call waited for anything here.
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGKILL, INT_MAX), 0);
}

TEST_F(DaemonTest, CrashedTreeIsRestarted) {
    // Each run appends its pid, so the number of pids in the file is the number of runs so far.
    std::string f = root_ + "/pids";
    ASSERT_EQ(start(0, "echo $$ >> " + f + "; exec sleep 300"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 1; }));
    ASSERT_EQ(kill(pids_in(f)[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 2; }));
    EXPECT_NE(pids_in(f)[0], pids_in(f)[1]);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(start(0, "exec sleep 300"), TQDS_EEXIST);
}

TEST_F(DaemonTest, PastRetryCountTheTagFailsAndSvcWaitSaysSoAtOnce) {
    // With a count of 2 the tag may run three times. Each run lasts about 0.2 seconds, so all
    // three end in well under a second, inside the 60-second Retry_interval, and count together.
    h_.ints["Retry_count"] = 2;
    std::string f = root_ + "/runs";
    ASSERT_EQ(start(0, "echo x >> " + f + "; sleep 0.2; exit 1"), 0);
    auto t0 = Clock::now();
    // The wait ends as soon as the tag fails, long before its 30 seconds.
    EXPECT_EQ(tqds_svc_wait(&h_, 30), TQDS_EFAILED);
    EXPECT_LT(since(t0), 10.0);
    EXPECT_EQ(pids_in(f).size(), 0u);  // the file holds words, not pids
    EXPECT_EQ(slurp(f), "x\nx\nx\n");   // the first run and two restarts
    EXPECT_EQ(status(), tqc::proto::kStatusFailed);
    EXPECT_EQ(tqds_svc_wait(&h_, 1), TQDS_EFAILED);
}

TEST_F(DaemonTest, SvcWaitOnAHealthyTagSleepsAndSucceeds) {
    ASSERT_EQ(start(0, "exec sleep 300"), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(tqds_svc_wait(&h_, 1), 0);
    // The bound is a little under the 1 second asked for, to leave room for rounding in timers.
    EXPECT_GE(since(t0), 0.95);
    EXPECT_LT(since(t0), 3.0);
}

TEST_F(DaemonTest, IgnoredTermTimesOutAtTheLimitThenKillSucceeds) {
    std::string ready = root_ + "/ready", mp = root_ + "/main.pid";
    // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM just as the shell
    // did, and only SIGKILL can end it.
    ASSERT_EQ(start(0, "trap '' TERM; echo $$ > " + mp + "; exec sleep 300"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(mp).size() == 1; }));
    auto t0 = Clock::now();
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGTERM, 1), TQDS_ETIMEDOUT);
    EXPECT_GE(since(t0), 0.95);
    EXPECT_LT(since(t0), 2.5);
    // The timed-out stop must not have resorted to SIGKILL on its own: the process has to be alive
    // still.
    EXPECT_FALSE(wait_gone(pids_in(mp)[0], 0ms));
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGKILL, INT_MAX), 0);
    EXPECT_TRUE(wait_gone(pids_in(mp)[0], 0ms));
}

TEST_F(DaemonTest, AfterStopMonitoringADeathIsNotRestarted) {
    std::string f = root_ + "/pids";
    ASSERT_EQ(start(0, "echo $$ >> " + f + "; exec sleep 300"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 1; }));
    EXPECT_EQ(tqds_pmf_stop_monitoring(&h_, 0, 0), 0);
    // The tag still exists at this point. Only its supervision has ended, so the status is a value
    // of its own rather than TQDS_ENOTAG.
    EXPECT_EQ(status(), tqc::proto::kStatusUnwatched);
    ASSERT_EQ(kill(pids_in(f)[0], SIGKILL), 0);
    // Waiting for the death first makes the 500 ms below count from a moment when a restart would
    // be due.
    ASSERT_TRUE(wait_gone(pids_in(f)[0]));
    // A restart would have come within milliseconds.
    EXPECT_FALSE(eventually([&] { return pids_in(f).size() > 1; }, 500ms));
}

// A tag that was never started, or whose tree was stopped, leaves nothing
// to take out of control or to stop: both calls succeed.
TEST_F(DaemonTest, StopAndStopMonitoringOfAnAbsentTagSucceed) {
    ASSERT_EQ(start(0, "exec sleep 300"), 0);
    ASSERT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGKILL, 10), 0);
    // Kind 0 was started and stopped above; kind 1 has not been used in this test. Both must
    // behave alike.
    const std::vector<std::pair<const char *, int>> cases = {{"stopped", 0}, {"never started", 1}};
    for (const auto &[what, kind] : cases) {
        EXPECT_EQ(tqds_pmf_stop_monitoring(&h_, kind, 0), 0) << what;
        EXPECT_EQ(tqds_pmf_stop(&h_, kind, 0, SIGTERM, 1), 0) << what;
        EXPECT_EQ(tqds_pmf_stop(&h_, kind, 0, SIGKILL, INT_MAX), 0) << what;
        EXPECT_EQ(status(kind), -100 - TQDS_ENOTAG) << what;
    }
}

TEST_F(DaemonTest, DepthZeroWatchesOnlyTheStartedProcess) {
    // f is appended to and so counts the runs, while bg is rewritten and holds only the latest
    // background child.
    std::string f = root_ + "/pids", bg = root_ + "/bg.pid";
    ASSERT_EQ(start(0, "sleep 300 & echo $! > " + bg + "; echo $$ >> " + f + "; wait", 0), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 1 && pids_in(bg).size() == 1; }));
    ASSERT_EQ(kill(pids_in(bg)[0], SIGKILL), 0);  // the shell's wait ends, so does the shell
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 2; }));
    pid_t second = pids_in(f)[1];
    ASSERT_TRUE(eventually([&] { return pids_in(bg).size() == 1 && pids_in(bg)[0] != 0; }));
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGKILL, 10), 0);
    EXPECT_TRUE(wait_gone(second, 0ms));
}

TEST_F(DaemonTest, FaultMonitorRunsFromTheMethodDirectoryWithStandardArguments) {
    std::string args = root_ + "/args";
    // The probe writes its pid and its arguments on one line and then becomes sleep under the same
    // pid, so each line of the file identifies one run.
    method("probe", "echo $$ \"$@\" >> " + args + "\nexec sleep 300");
    ASSERT_EQ(start(1, "probe", 0), 0);
    ASSERT_TRUE(eventually([&] { return slurp(args).size() > 0; }));
    std::string first = slurp(args);
    EXPECT_NE(first.find(" -R web -G web-rg -T TEST.svc\n"), std::string::npos) << first;
    EXPECT_EQ(tqds_pmf_restart_fm(&h_, 0), 0);
    // Two newlines mean that the second probe has written its whole line. Waiting for mere growth
    // could catch the file too early.
    ASSERT_TRUE(eventually([&] {
        std::string s = slurp(args);
        return std::count(s.begin(), s.end(), '\n') == 2;
    }));
    // Each line is a pid followed by the arguments. The pid is read as a number and getline drops
    // the rest, which leaves the stream at the next run's pid.
    std::istringstream in(slurp(args));
    pid_t a = 0, b = 0;
    std::string rest;
    in >> a;
    std::getline(in, rest);
    in >> b;
    EXPECT_NE(a, b);
    // The restart call must have ended the old probe before it returned, hence no waiting here.
    EXPECT_TRUE(wait_gone(a, 0ms));
    EXPECT_EQ(status(1), 0);
    EXPECT_EQ(tqds_pmf_stop(&h_, 1, 0, SIGKILL, INT_MAX), 0);
    EXPECT_TRUE(wait_gone(b, 0ms));
}

TEST_F(DaemonTest, FailedExecIsReportedAsSuch) {
    EXPECT_EQ(tqds_pmf_start(&h_, 1, 0, "no_such_probe", 0), TQDS_EEXEC);
    std::string p = methods_ + "/not_executable";
    // The file is created without execute permission, so it exists but exec fails. The caller gets
    // the same code as for a missing program.
    std::ofstream(p) << "#!/bin/sh\n";
    EXPECT_EQ(tqds_pmf_start(&h_, 1, 0, "not_executable", 0), TQDS_EEXEC);
    // A name that leads out of the method directory is turned down as an invalid argument, not as
    // a failed exec.
    EXPECT_EQ(tqds_pmf_start(&h_, 1, 0, "../escape", 0), TQDS_EINVAL);
    // The failed starts above must not leave a tag behind that could be restarted.
    EXPECT_EQ(tqds_pmf_restart_fm(&h_, 0), TQDS_ENOTAG);
}

TEST_F(DaemonTest, ClientOfAnotherUidIsRefused) {
    // Runs body in a child under uid and gid 65534 and returns its result as the exit status, so
    // the result must fit in 0 to 255. The groups change before the uid, because without root's
    // uid the child could no longer change them. Status 99 means the ids could not be changed, as
    // when the tests do not run as root. _exit keeps the child from running the test process's
    // exit handlers.
    auto as_nobody = [&](std::function<int()> body) {
        pid_t c = fork();
        if (c == 0) {
            if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
                _exit(99);
            _exit(body());
        }
        int st = 0;
        waitpid(c, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    int dummy = 0;
    // The socket's mode keeps others out before the daemon sees them.
    EXPECT_EQ(as_nobody([&] { return tqds_pmf_get_status(&h_, 0, 0, &dummy); }), TQDS_EPERM);
    // With the file modes opened up, the daemon's own check refuses.
    chmod(root_.c_str(), 0711);
    // Execute permission for others lets them pass through a directory to a known name without
    // listing it. Both directories and the socket have to be opened up, or connect() would fail
    // before the daemon is asked.
    chmod((root_ + "/run").c_str(), 0711);
    chmod((root_ + "/run/tqclusterd.sock").c_str(), 0666);
    EXPECT_EQ(as_nobody([&] {
        int fd = raw_connect(root_);
        return fd < 0 ? 98 : raw_exchange(fd, ping());
    }), TQDS_EPERM);
    EXPECT_EQ(as_nobody([&] { return tqds_pmf_start(&h_, 0, 0, "exec sleep 300", -1); }), TQDS_EPERM);
    // The refused start must not have created the tag.
    EXPECT_EQ(status(), -100 - TQDS_ENOTAG);
    // A client refused in a loop is logged once per interval, not once per
    // connection.
    EXPECT_EQ(as_nobody([&] {
        for (int i = 0; i < 200; ++i) {
            int fd = raw_connect(root_);
            if (fd < 0 || raw_exchange(fd, ping()) != TQDS_EPERM)
                return 1;
            close(fd);
        }
        return 0;
    }), 0);
    std::string log = slurp(root_ + "/log/messages");
    // The refused ping above counts too, so a single line has to stand for more than 200 refused
    // connections.
    size_t lines = 0;
    for (size_t at = log.find("refused a client of uid 65534"); at != std::string::npos;
         at = log.find("refused a client of uid 65534", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

TEST_F(DaemonTest, MalformedRequestsGetAnErrorAndTheDaemonKeepsServing) {
    // Puts a 4-byte length in host byte order before the payload. The length is always right, so a
    // case is wrong only inside the message and the stream stays in step.
    auto raw = [](std::string payload) {
        uint32_t n = static_cast<uint32_t>(payload.size());
        return std::string(reinterpret_cast<char *>(&n), 4) + payload;
    };
    tqc::proto::PmfStartReq start{};
    start.tag.resource = "web";
    start.group = "g";
    start.type = "t";
    start.command = "true";
    start.retry_count = start.retry_interval = 1;
    // A valid request to cut short. substr(4, size - 8) drops the 4-byte length in front and the
    // last 4 bytes: a 60-byte frame has a 56-byte payload, of which 52 bytes remain. raw() then
    // adds a length that matches what is left.
    std::string start_req = tqc::proto::encode(start);
    // Strings with NUL bytes are given an explicit size, since the constructor would otherwise
    // stop at the first NUL. The last literal is split because a hex escape takes in every hex
    // digit that follows, so the letter a would become part of it.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"unknown type", raw("\x7f")},
        {"fields missing", raw("\x02")},
        {"string longer than the message", raw(std::string("\x07\xff\x00\x00\x00", 5))},
        {"trailing bytes", raw(std::string("\x01\x00", 2))},
        {"truncated start", raw(start_req.substr(4, start_req.size() - 8))},
        {"NUL inside a string", raw(std::string("\x07\x03\x00\x00\x00" "a\0b" "\x01\x00\x00\x00", 12))},
    };
    // All cases share one connection. The ping after each shows that the daemon consumed exactly
    // the bad message and still finds the start of the next one.
    int fd = raw_connect(root_);
    ASSERT_GE(fd, 0);
    for (const auto &[what, bytes] : cases) {
        EXPECT_EQ(raw_exchange(fd, bytes), TQDS_EPROTO) << what;
        EXPECT_EQ(raw_exchange(fd, ping()), 0) << "after " << what;
    }
    // A length the stream cannot recover from ends the connection only.
    EXPECT_EQ(raw_exchange(fd, std::string(4, '\0')), TQDS_EPROTO);
    // Nothing is sent here: the read must find the connection closed after the error reply.
    EXPECT_EQ(raw_exchange(fd, ""), -1);
    close(fd);
    fd = raw_connect(root_);
    EXPECT_EQ(raw_exchange(fd, ping()), 0);
    close(fd);
}

TEST_F(DaemonTest, RestartedDaemonKeepsSupervisingItsTrees) {
    std::string f = root_ + "/pids";
    ASSERT_EQ(start(0, "echo $$ >> " + f + "; exec sleep 300"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 1; }));
    // SIGKILL gives the daemon no chance to save or clean up anything, so the next one has only
    // what was already on disk and in the kernel.
    stop_daemon(SIGKILL);
    // The tree dies while no daemon runs: the next daemon restarts it.
    ASSERT_EQ(kill(pids_in(f)[0], SIGKILL), 0);
    ASSERT_TRUE(wait_gone(pids_in(f)[0]));
    start_daemon();
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 2; }));
    // And it watches the new tree as its own.
    stop_daemon(SIGKILL);
    // The second daemon started this tree, so the third is not its parent and cannot learn of its
    // death by waiting for a child.
    start_daemon();
    ASSERT_EQ(kill(pids_in(f)[1], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 3; }));
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGTERM, 10), 0);
    EXPECT_TRUE(wait_gone(pids_in(f)[2], 0ms));
}

// CPU seconds (user and system) a process has used.
double cpu_seconds(pid_t pid) {
    // The second field of the stat line is the program name in parentheses, which may itself hold
    // spaces or parentheses. Parsing therefore starts after the last ')', two characters on, where
    // field 3 begins. Fields 14 and 15 are user and system time in clock ticks: 30 and 20 ticks at
    // 100 per second give 0.5 seconds.
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string f;
    long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14)
            ut = std::atoll(f.c_str());
        if (i == 15)
            st = std::atoll(f.c_str());
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class OpenFileLimitTest : public DaemonTest {
protected:
    void SetUp() override {
        nofile_limit_ = 24;
        DaemonTest::SetUp();
    }
};

// Past the limit, pending connections are shed instead of left readable
// for the loop to spin on; the daemon serves again once descriptors free.
TEST_F(OpenFileLimitTest, ConnectionsPastTheLimitAreShedWithoutSpinning) {
    std::vector<int> held;
    for (int i = 0; i < 30; ++i) {
        int fd = raw_connect(root_);
        ASSERT_GE(fd, 0);
        timeval tv{0, 300 * 1000};  // a shed connection ends at once
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        held.push_back(fd);
    }
    // Each connection is served or ends without an answer, none waits:
    // idle connections are closed to make room, so how many of each
    // depends on the order the daemon sees them in.
    int served = 0, shed = 0;
    for (int fd : held) {
        int rc = raw_exchange(fd, ping());
        served += rc == 0;
        shed += rc == -1;
    }
    EXPECT_GT(served, 0);
    EXPECT_EQ(served + shed, static_cast<int>(held.size()));
    // One more pending connection past the limit: the daemon stays idle.
    int extra = raw_connect(root_);
    double cpu0 = cpu_seconds(daemon_);
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(cpu_seconds(daemon_) - cpu0, 0.2);
    if (extra >= 0)
        close(extra);
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(eventually([&] {
        int fd = raw_connect(root_);
        int rc = fd < 0 ? -3 : raw_exchange(fd, ping());
        if (fd >= 0)
            close(fd);
        return rc == 0;
    }));
    std::string err = slurp(root_ + "/daemon.err");
    size_t first = err.find("at the open-file limit");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("at the open-file limit", first + 1), std::string::npos) << err;
}

// Asks for all tags, or for those of one resource when a name is given; the name is left out of
// the request when empty. A failed request, an error reply or a record that cannot be read gives
// an empty list, not a partial one, so callers cannot tell a failure from having no tags.
std::vector<tqc::proto::TagInfo> list_tags(const std::string &root, const std::string &resource = {}) {
    std::string reply;
    std::vector<tqc::proto::TagInfo> out;
    Writer w(Msg::List);
    if (!resource.empty())
        w.str(resource);
    if (tqc::daemon_request(root, w.frame(), reply) != 0)
        return out;
    tqc::proto::Reader r(reply);
    if (r.i32() != 0)
        return out;
    // The reply holds the result code, then the number of tags, then that many records, and has to
    // be read in this order.
    int n = r.i32();
    for (int i = 0; i < n; ++i) {
        tqc::proto::TagInfo t;
        if (!get_info(r, t))
            return {};
        out.push_back(t);
    }
    return out;
}

TEST_F(DaemonTest, ListShowsProgramNamesAndTreesNobodySupervises) {
    std::string mp = root_ + "/main.pid";
    // The shell stays in wait, so the tree has two members: the shell and the sleep. The reported
    // name comes from the first program in the command, without its directory, and not from the
    // shell.
    ASSERT_EQ(start(0, "/bin/sleep 299 1 & echo $! > " + mp + "; wait"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(mp).size() == 1; }));
    auto tags = list_tags(root_);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].program, "sleep");
    EXPECT_EQ(tags[0].pids.size(), 2u);
    EXPECT_TRUE(tags[0].supervised && tags[0].monitored && !tags[0].failed);
    // A tree whose state file is lost is still found, and shown as such.
    stop_daemon(SIGKILL);
    // The state file's name joins resource, kind and instance. Without the file the daemon cannot
    // split them again, which is why the whole name shows up as the resource below.
    fs::remove(root_ + "/run/pmf/web.0.0");
    start_daemon();
    tags = list_tags(root_);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_FALSE(tags[0].supervised);
    EXPECT_EQ(tags[0].tag.resource, "web.0.0");
    EXPECT_NE(std::find(tags[0].pids.begin(), tags[0].pids.end(), pids_in(mp)[0]), tags[0].pids.end());
    // It is ended here, by the pids this test started, and its group
    // removed once the kernel has released every member.
    std::string cg = slurp("/proc/" + std::to_string(pids_in(mp)[0]) + "/cgroup");
    // Cuts the group's path out of the line: "0::/a/b" gives "/a/b". It has to be read before the
    // kill, as the entry in /proc goes away with the process.
    std::string group = cg.substr(cg.find("::") + 2, cg.find('\n') - cg.find("::") - 2);
    for (pid_t p : tags[0].pids)
        kill(p, SIGKILL);
    EXPECT_TRUE(wait_gone(pids_in(mp)[0]));
    // rmdir fails while the group still has members, so it is retried. The hierarchy may be
    // mounted at either path, and ENOENT means that the group is already gone.
    EXPECT_TRUE(eventually([&] {
        return rmdir(("/sys/fs/cgroup/unified" + group).c_str()) == 0 ||
               rmdir(("/sys/fs/cgroup" + group).c_str()) == 0 || errno == ENOENT;
    }));
}

// A list asked for by resource holds that resource's tags only, with the
// same members as the full list.
void check_list_by_resource(const std::string &root, tqds_handle &web, tqds_handle &db) {
    // Needs a method named probe in the method directory of db. The first command leaves a
    // background sleep beside the one it execs, so web has 2 processes in one tag and db has 1 in
    // each of two tags: 4 in all, which the wait below looks for.
    ASSERT_EQ(tqds_pmf_start(&web, 0, 0, "sleep 300 & exec sleep 300", -1), 0);
    ASSERT_EQ(tqds_pmf_start(&db, 0, 0, "exec sleep 300", -1), 0);
    ASSERT_EQ(tqds_pmf_start(&db, 1, 0, "probe", 0), 0);
    auto pid_count = [](const std::vector<tqc::proto::TagInfo> &tags) {
        size_t n = 0;
        for (const auto &t : tags)
            n += t.pids.size();
        return n;
    };
    ASSERT_TRUE(eventually([&] { return pid_count(list_tags(root)) == 4; }));
    // Each case gives a name, the tags expected and the pids expected. "we" is the start of "web"
    // and must match nothing: names are compared whole.
    const std::vector<std::tuple<std::string, size_t, size_t>> cases = {
        {"web", 1, 2}, {"db", 2, 2}, {"nosuch", 0, 0}, {"we", 0, 0}};
    for (const auto &[name, tags, pids] : cases) {
        auto got = list_tags(root, name);
        EXPECT_EQ(got.size(), tags) << name;
        EXPECT_EQ(pid_count(got), pids) << name;
        for (const auto &t : got)
            EXPECT_EQ(t.tag.resource, name);
    }
    EXPECT_EQ(list_tags(root).size(), 3u);
    // These tags were started past start(), so TearDown does not know them.
    for (auto [h, kind] : {std::pair{&web, 0}, {&db, 0}, {&db, 1}})
        EXPECT_EQ(tqds_pmf_stop(h, kind, 0, SIGKILL, 10), 0);
}

TEST_F(DaemonTest, ListByResourceHoldsOnlyItsTags) {
    method("probe", "exec sleep 300");
    tqds_handle db = h_;
    db.resource = "db";
    check_list_by_resource(root_, h_, db);
}

// The list follows a tree as it changes between two lists, also when its
// pids take more than one read of the group (a page of them). The tree's
// shell waits on a FIFO, so no short-lived child of its own comes and goes.
TEST_F(DaemonTest, ListFollowsATreeLargerThanAPageAsItShrinksAndGrows) {
    // The counts, traced: 1200 children and the shell make 1201. Killing 600 leaves 601, and the
    // child started after the FIFO is read makes it 602.
    constexpr size_t kChildren = 1200;
    std::string mp = root_ + "/main.pid", more = root_ + "/more";
    ASSERT_EQ(mkfifo(more.c_str(), 0600), 0);
    ASSERT_EQ(start(0, "echo $$ > " + mp + "; i=0; while [ $i -lt " + std::to_string(kChildren) +
                           " ]; do sleep 300 & i=$((i+1)); done; "
                           "read go < " + more + "; sleep 300 & wait"),
              0);
    // Gives an empty list unless there is exactly one tag, so a failed request simply makes the
    // polling go on.
    auto pids = [&] {
        auto tags = list_tags(root_);
        return tags.size() == 1 ? tags[0].pids : std::vector<int32_t>{};
    };
    ASSERT_TRUE(eventually([&] { return pids().size() == kChildren + 1; }, 30000ms)) << pids().size();
    ASSERT_EQ(pids_in(mp).size(), 1u);
    const pid_t main = pids_in(mp)[0];
    std::vector<int32_t> all = pids();
    EXPECT_NE(std::find(all.begin(), all.end(), main), all.end());
    // After sorting, a pid reported twice, for instance at the border between two reads, would
    // stand next to itself.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a pid listed twice";
    size_t killed = 0;
    // The shell is spared because it must live to read the FIFO. Only kills that succeed are
    // counted, so the expected sizes below stay right.
    for (int32_t p : all)
        if (p != main && killed < kChildren / 2 && kill(p, SIGKILL) == 0)
            ++killed;
    ASSERT_TRUE(eventually([&] { return pids().size() == kChildren + 1 - killed; }, 10000ms)) << pids().size();
    // Opening without blocking fails until the shell has it open to read.
    ASSERT_TRUE(eventually([&] {
        int fd = open(more.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        bool sent = fd >= 0 && write(fd, "go\n", 3) == 3;
        if (fd >= 0)
            close(fd);
        return sent;
    }));
    EXPECT_TRUE(eventually([&] { return pids().size() == kChildren + 2 - killed; }, 10000ms)) << pids().size();
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGKILL, 10), 0);
}

TEST_F(DaemonTest, ClientStartsTheDaemonOnDemand) {
    stop_daemon();
    int s = -1;
    // TQDS_ENOTAG is an answer from a daemon, so one must have been started by this call.
    // raw_connect then confirms that it is listening.
    EXPECT_EQ(tqds_pmf_get_status(&h_, 0, 0, &s), TQDS_ENOTAG);
    int fd = raw_connect(root_);
    ASSERT_GE(fd, 0);
    close(fd);
    int pid = 0;
    ASSERT_EQ(tqc::daemon_call(root_, ping(), &pid), 0);
    // Guards the kill below: a pid of 0 or less would signal a whole group of processes, and 1 is
    // init.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // This daemon is not a child of the fixture, so stop_daemon() knows nothing of it and the test
    // has to end it itself.
    EXPECT_TRUE(wait_gone(pid));
}

// A root that is gone (removed while a method of its daemon still ran,
// say) is not made again, nor served by a daemon started on demand.
TEST_F(DaemonTest, NoDaemonIsStartedOnDemandForARootThatIsGone) {
    const std::string gone = root_ + "/gone";
    std::string why;
    EXPECT_EQ(tqc::daemon_start(gone, &why), TQDS_EDAEMON);
    EXPECT_EQ(why, "no cluster root at " + gone);
    EXPECT_EQ(tqc::daemon_call(gone, ping()), TQDS_EDAEMON);
    EXPECT_FALSE(fs::exists(gone));
}

TEST_F(DaemonTest, TimerunReportsTheExitStatus) {
    // The call itself returns 0 whenever the command ended within its limit; how it ended is in
    // the code. Death by a signal is 128 plus its number, so kill -9 gives 137, and 127 is the
    // shell's code for a command it cannot find.
    const std::vector<std::pair<std::string, int>> cases = {
        {"true", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}, {"/no/such/program", 127}};
    for (const auto &[cmd, want] : cases) {
        int code = -5;
        EXPECT_EQ(tqds_timerun(&h_, cmd.c_str(), 5, SIGKILL, &code), 0) << cmd;
        EXPECT_EQ(code, want) << cmd;
    }
}

TEST_F(DaemonTest, TimerunSignalsTheWholeGroupAtTheLimitAndLogsNoCommand) {
    std::string bg = root_ + "/bg.pid";
    // The marker is a shell comment: it changes nothing in what runs but would show up if the
    // command text were logged.
    std::string cmd = "sleep 100 & echo $! > " + bg + "; sleep 100 # SECRET-PASSWORD-41";
    int code = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(tqds_timerun(&h_, cmd.c_str(), 1, SIGKILL, &code), TQDS_ETIMEDOUT);
    EXPECT_LT(since(t0), 1.5);
    EXPECT_GE(since(t0), 0.95);
    EXPECT_EQ(code, 128 + SIGKILL);
    ASSERT_EQ(pids_in(bg).size(), 1u);
    EXPECT_TRUE(wait_gone(pids_in(bg)[0]));
    // A supervised command is not logged either.
    ASSERT_EQ(start(0, "exec sleep 300 # SECRET-PASSWORD-42"), 0);
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGTERM, 10), 0);
    std::string logs = slurp(root_ + "/daemon.err");
    for (auto &e : fs::recursive_directory_iterator(root_ + "/log"))
        logs += slurp(e.path());
    // Finding the tag's name first proves that the start was logged and the right files were read.
    // Without that, the missing marker would prove nothing.
    EXPECT_NE(logs.find("tag web.0.0"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("SECRET-PASSWORD"), std::string::npos) << logs;
}

// What the command leaves in its process group does not outlive the call:
// neither after the shell exits nor, when a member ignores the signal, at
// the limit.
TEST_F(DaemonTest, TimerunEndsEveryMemberOfTheCommandsGroup) {
    struct Case {
        const char *what, *command;
        int timeout, sig, rc, code;
    };
    // A non-interactive shell gives background jobs no process group of their own, so these
    // members stay in the command's group even when orphaned. In the last case the sleep inherits
    // the ignored SIGTERM, so that signal alone cannot end it, yet the code still reports 128 + 15
    // = 143.
    const std::vector<Case> cases = {
        {"background child after the exit", "sleep 100 & echo $! > P", 10, SIGKILL, 0, 0},
        {"orphaned grandchild after the exit", "(sleep 100 & echo $! > P)", 10, SIGKILL, 0, 0},
        {"member ignoring the signal at the limit",
         "(trap '' TERM; sleep 100 & echo $! > P; wait) & sleep 100", 1, SIGTERM, TQDS_ETIMEDOUT, 128 + SIGTERM},
    };
    for (const auto &c : cases) {
        std::string p = root_ + "/member.pid";
        // Removes the pid left by the previous case, which would otherwise satisfy the check
        // below.
        fs::remove(p);
        std::string cmd = c.command;
        cmd.replace(cmd.find("> P"), 3, "> " + p);
        int code = -5;
        EXPECT_EQ(tqds_timerun(&h_, cmd.c_str(), c.timeout, c.sig, &code), c.rc) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        ASSERT_EQ(pids_in(p).size(), 1u) << c.what;
        // No waiting: the member must already be dead when the call returns.
        EXPECT_TRUE(wait_gone(pids_in(p)[0], 0ms)) << c.what;
    }
}

// Without a usable cgroup v2 hierarchy the daemon follows the tag's session.
class SessionTrackingTest : public DaemonTest {
protected:
    void SetUp() override {
        // Has to come before the base SetUp, which starts the daemon with cgroups switched off in
        // its environment.
        session_tracking_ = true;
        DaemonTest::SetUp();
    }
};

TEST_F(SessionTrackingTest, CrashedTreeIsRestartedAndStopEndsEveryMember) {
    std::string f = root_ + "/pids", bg = root_ + "/bg.pid";
    ASSERT_EQ(start(0, "sleep 300 & echo $! > " + bg + "; echo $$ >> " + f + "; exec sleep 300"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 1 && pids_in(bg).size() == 1; }));
    // Makes sure that the daemon really fell back to sessions; otherwise the test would just
    // repeat the cgroup case.
    EXPECT_NE(slurp(root_ + "/daemon.err").find("by session"), std::string::npos);
    // The main process dies; its background child keeps the tree alive.
    pid_t first_bg = pids_in(bg)[0];
    ASSERT_EQ(kill(pids_in(f)[0], SIGKILL), 0);
    // With the default depth the tree counts as alive while one member lives, so the death of the
    // main process alone must not bring a restart.
    EXPECT_FALSE(eventually([&] { return pids_in(f).size() > 1; }, 300ms));
    ASSERT_EQ(kill(first_bg, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 2; }));
    // The file still holds the old child's pid until the new run rewrites it, so the test waits
    // for a different one.
    ASSERT_TRUE(eventually([&] { return pids_in(bg).size() == 1 && pids_in(bg)[0] != first_bg; }));
    pid_t main2 = pids_in(f)[1], bg2 = pids_in(bg)[0];
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGTERM, 10), 0);
    EXPECT_TRUE(wait_gone(main2, 0ms));
    EXPECT_TRUE(wait_gone(bg2, 0ms));
}

TEST_F(SessionTrackingTest, ListByResourceHoldsOnlyItsTags) {
    method("probe", "exec sleep 300");
    tqds_handle db = h_;
    db.resource = "db";
    check_list_by_resource(root_, h_, db);
}

TEST_F(SessionTrackingTest, RestartedDaemonKeepsSupervisingItsTrees) {
    std::string f = root_ + "/pids";
    ASSERT_EQ(start(0, "echo $$ >> " + f + "; exec sleep 300"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 1; }));
    stop_daemon(SIGKILL);
    start_daemon();
    // The new daemon did not start this process, so it has to find the session again and notice
    // its death without being the parent.
    ASSERT_EQ(kill(pids_in(f)[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 2; }));
    EXPECT_EQ(tqds_pmf_stop(&h_, 0, 0, SIGKILL, 10), 0);
    EXPECT_TRUE(wait_gone(pids_in(f)[1], 0ms));
}

}  // namespace

namespace {

// The group of a process in the unified hierarchy, as a directory.
std::string cgroup_dir_of(pid_t pid) {
    // On a system with both hierarchies the file has several lines, and the one starting with
    // "0::" belongs to the unified one. "0::/a/b" becomes "/sys/fs/cgroup/a/b"; without such a
    // line the result is empty.
    std::string line = slurp("/proc/" + std::to_string(pid) + "/cgroup");
    size_t at = line.find("0::");
    if (at == std::string::npos)
        return {};
    std::string rel = line.substr(at + 3);
    rel.erase(rel.find('\n'));
    return "/sys/fs/cgroup" + rel;
}

}  // namespace

// A daemon (started on demand, say, for a test's root) whose root is
// removed ends what it supervises, which nobody could take over, removes
// its groups and exits.
TEST_F(DaemonTest, DaemonWhoseRootIsRemovedEndsItsTreesAndExits) {
    std::string f = root_ + "/pid";
    ASSERT_EQ(start(0, "echo $$ > " + f + "; exec sleep 300"), 0);
    ASSERT_TRUE(eventually([&] { return pids_in(f).size() == 1; }));
    pid_t p = pids_in(f)[0];
    // Read while the process lives, because its /proc entry is needed to find the group.
    std::string group = cgroup_dir_of(p);
    tags_.clear();  // nothing to stop in the teardown: no root to start a daemon in
    fs::remove_all(root_);
    int st = 0;
    // waitpid with WNOHANG both tests for the exit and reaps the daemon. daemon_ is cleared
    // afterwards so that TearDown does not signal a pid that may by then belong to another
    // process.
    ASSERT_TRUE(eventually([&] { return waitpid(daemon_, &st, WNOHANG) == daemon_; }));
    daemon_ = 0;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(wait_gone(p));
    // The group checks apply only when the daemon tracks by cgroup. The parent directory has to go
    // as well, so nothing of this daemon stays behind in the hierarchy.
    if (group.find("/tqcluster/") != std::string::npos) {
        EXPECT_FALSE(fs::exists(group)) << group;
        EXPECT_FALSE(fs::exists(fs::path(group).parent_path())) << group;
    }
}

// SPDX-License-Identifier: LGPL-2.1-or-later
#include "daemon_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proto.h"
#include "deadline.h"
#include "tqds.h"

extern char **environ;

namespace tqc {

namespace {

// Connects to the daemon's socket: the fd, or -errno.
int connect_socket(const std::string &root) {
    std::string path = root + "/run/tqclusterd.sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
        return -ENAMETOOLONG;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int e = errno;
        (void)close(fd);
        return -e;
    }
    return fd;
}

bool executable(const std::string &p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

}  // namespace

std::string cluster_root(std::string_view root) {
    if (!root.empty())
        return std::string(root);
    const char *env = getenv("TQCLUSTER_ROOT");
    return env && *env ? env : "/var/lib/tqcluster";
}

std::string daemon_program() {
    const char *env = getenv("TQCLUSTERD");
    if (env && *env)
        return env;
    if (executable(TQCLUSTERD_INSTALLED))
        return TQCLUSTERD_INSTALLED;
    return TQCLUSTERD_BUILT;
}

namespace {

// The last line the daemon wrote to its log after offset: why it ended.
std::string last_log_line(const std::string &path, off_t offset) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char chunk[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = pread(fd, chunk, sizeof chunk, offset)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    (void)close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

int start_failed(std::string *why, const std::string &text) {
    if (why)
        *why = text;
    return TQDS_EDAEMON;
}

}  // namespace

bool served_by_the_unit(const std::string &root) {
    struct stat unit {}, ours {}, theirs {};
    return stat(TQCLUSTERD_UNIT_FILE, &unit) == 0 && stat(root.c_str(), &ours) == 0 &&
           stat(TQCLUSTERD_UNIT_ROOT, &theirs) == 0 && ours.st_dev == theirs.st_dev &&
           ours.st_ino == theirs.st_ino;
}

int daemon_start(const std::string &root, std::string *why) {
    // A daemon started here would run outside the unit: the unit could not
    // start its own, and the system's shutdown would not stop its
    // resources through their stop methods.
    if (served_by_the_unit(root))
        return start_failed(why, "the tqclusterd service is not running; start it with "
                                 "'systemctl start tqclusterd'");
    std::string prog = daemon_program();
    if (prog.empty() || access(prog.c_str(), X_OK) != 0)
        return start_failed(why, "cannot run " + prog + ": " + strerror(prog.empty() ? ENOENT : errno));
    // A root that is not there is not made here: one just removed (its
    // daemon ending what it ran) would otherwise come back, with a daemon
    // that runs whatever a method of the old one asks for next.
    if (struct stat st {}; stat(root.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
        return start_failed(why, "no cluster root at " + root);
    if (std::string d = root + "/log"; mkdir(d.c_str(), 0700) < 0 && errno != EEXIST)
        return start_failed(why, "cannot create " + d + ": " + strerror(errno));
    // Everything the child needs is prepared before fork: only
    // async-signal-safe calls happen between fork and exec.
    std::string root_env = "TQCLUSTER_ROOT=" + root;
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "TQCLUSTER_ROOT=", 15) != 0)
            envp.push_back(*e);
    envp.push_back(root_env.data());
    envp.push_back(nullptr);
    std::string fd_arg = "3";
    std::vector<char *> argv = {prog.data(), const_cast<char *>("--ready-fd"), fd_arg.data(), nullptr};
    std::string log_path = root + "/log/tqclusterd.log";
    // What the daemon writes from here on says why it did not get ready.
    struct stat log_st {};
    off_t log_start = stat(log_path.c_str(), &log_st) == 0 ? log_st.st_size : 0;

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0)
        return start_failed(why, std::string("cannot start ") + prog + ": " + strerror(errno));
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        (void)close(ready[0]);
        (void)close(ready[1]);
        return start_failed(why, std::string("cannot start ") + prog + ": " + strerror(e));
    }
    if (child == 0) {
        // The middle process exits at once, so the daemon belongs to no
        // caller's session and is not a child the caller has to reap.
        if (setsid() < 0 || fork() != 0)
            _exit(0);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        int logfd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0 ||
            dup2(logfd >= 0 ? logfd : devnull, 2) < 0 || dup2(ready[1], 3) < 0)
            _exit(127);
        syscall(SYS_close_range, 4U, ~0U, 0U);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
            signal(s, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    (void)close(ready[1]);
    int st;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    // One byte when the daemon serves; end of file when it exited, e.g.
    // because another daemon won the race for the root.
    char b = 0;
    short revents = 0;
    ssize_t got = -1;
    int polled = poll_until(ready[0], POLLIN, deadline_after(10), &revents);
    if (polled == 1) {
        while ((got = read(ready[0], &b, 1)) < 0 && errno == EINTR) {
        }
    }
    (void)close(ready[0]);
    if (got == 1)
        return 0;
    // Not ready in time, or it ended before it served (its last log line
    // says why). The caller still tries to connect: a slow daemon may yet
    // serve, and another one may have won the race for the root.
    if (polled == 0) {
        if (why)
            *why = prog + " did not get ready within 10 s (see " + log_path + ")";
        return 0;
    }
    std::string line = last_log_line(log_path, log_start);
    if (line.rfind("tqclusterd: ", 0) == 0)
        line.erase(0, 12);
    if (why)
        *why = prog + " exited at start" + (line.empty() ? " (see " + log_path + ")" : ": " + line);
    return 0;
}

int daemon_request(const std::string &root, const std::string &frame, std::string &reply,
                   const std::function<void(std::string_view)> &on_output, bool start,
                   const std::function<void(const std::string &, int)> &on_progress,
                   std::string *why) {
    int fd = connect_socket(root);
    std::string start_why;
    if (start && (fd == -ENOENT || fd == -ECONNREFUSED)) {
        (void)daemon_start(root, &start_why);
        fd = connect_socket(root);
    }
    if (fd == -EACCES || fd == -EPERM)
        return TQDS_EPERM;
    if (fd < 0) {
        if (why)
            *why = !start_why.empty() ? start_why
                   : start ? "no node daemon serves " + root + ": " + strerror(-fd)
                           : std::string();
        return TQDS_EDAEMON;
    }
    size_t off = 0;
    while (off < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // a refusing daemon closes early: its answer is still there
        off += static_cast<size_t>(n);
    }
    // Frames are taken in place from what was read, the consumed part
    // dropped only when a read needs the room: a long answer (a status
    // snapshot of thousands) costs few reads and no copying per frame.
    constexpr size_t kRead = 65536;
    std::string buf;
    size_t pos = 0;
    std::string_view payload;
    int rc = TQDS_EDAEMON;
    for (;;) {
        int t = proto::next_frame(buf, pos, payload);
        if (t < 0) {
            rc = TQDS_EPROTO;
            break;
        }
        if (t > 0) {
            proto::Reader r(payload);
            if (r.type() == proto::Msg::Output) {
                std::string_view text = r.view();
                if (!r.done()) {
                    rc = TQDS_EPROTO;
                    break;
                }
                if (on_output)
                    on_output(text);
                continue;
            }
            if (r.type() == proto::Msg::Progress) {
                proto::MethodProgress p;
                if (!decode(r, p)) {
                    rc = TQDS_EPROTO;
                    break;
                }
                if (on_progress)
                    on_progress(p.method, p.waits);
                continue;
            }
            if (r.type() != proto::Msg::Reply) {
                rc = TQDS_EPROTO;
                break;
            }
            reply.assign(payload);
            rc = 0;
            break;
        }
        if (pos > 0) {
            buf.erase(0, pos);
            pos = 0;
        }
        const size_t have = buf.size();
        buf.resize(have + kRead);
        ssize_t n = ::read(fd, buf.data() + have, kRead);
        buf.resize(have + static_cast<size_t>(n > 0 ? n : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
    (void)close(fd);
    return rc;
}

int daemon_call(const std::string &root, const std::string &frame, int *value) {
    std::string payload;
    if (int rc = daemon_request(root, frame, payload); rc != 0)
        return rc;
    proto::Reader r(payload);
    int32_t code = r.i32();
    if (!r.ok())
        return TQDS_EPROTO;
    if (value && code == 0) {
        *value = r.i32();
        if (!r.done())
            return TQDS_EPROTO;
    }
    return code;
}

namespace {

// One request on an open connection. 0 with the reply; -1 when the
// connection is dead before any byte of a reply came (worth one retry on a
// fresh one); else a framework error.
int request_on(int fd, const std::string &frame, std::string &reply, int64_t deadline) {
    size_t off = 0;
    while (off < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        off += static_cast<size_t>(n);
    }
    std::string buf, payload;
    char chunk[512];
    for (;;) {
        short revents = 0;
        int ready = poll_until(fd, POLLIN, deadline, &revents);
        if (ready == 0)
            return TQDS_ETIMEDOUT;
        if (ready < 0)
            return TQDS_EDAEMON;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return buf.empty() ? -1 : TQDS_EDAEMON;
        buf.append(chunk, static_cast<size_t>(n));
        int t = proto::take_frame(buf, payload);
        if (t < 0)
            return TQDS_EPROTO;
        if (t == 0)
            continue;
        if (proto::Reader(payload).type() != proto::Msg::Reply || !buf.empty())
            return TQDS_EPROTO;
        reply = std::move(payload);
        return 0;
    }
}

}  // namespace

void KeptConnection::close() {
    if (fd_ >= 0)
        (void)::close(fd_);
    fd_ = -1;
}

int KeptConnection::request(const std::string &root, const std::string &frame,
                            std::string &reply, int timeout) {
    const int64_t deadline = deadline_after(timeout);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = fd_ < 0;
        if (fresh) {
            int fd = connect_socket(root);
            if (fd == -EACCES || fd == -EPERM)
                return TQDS_EPERM;
            if (fd < 0)
                return TQDS_EDAEMON;
            fd_ = fd;
            ++connects_;
        }
        int rc = request_on(fd_, frame, reply, deadline);
        if (rc == 0)
            return 0;
        close();
        // A kept connection may have died with an earlier daemon; a fresh
        // one that dies at once is a daemon going away.
        if (rc != -1)
            return rc;
        if (fresh)
            return TQDS_EDAEMON;
    }
    return TQDS_EDAEMON;
}

}  // namespace tqc

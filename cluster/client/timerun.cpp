// SPDX-License-Identifier: LGPL-2.1-or-later
// tqds_timerun runs in the calling process: the command line carries the
// administrator's password, so it never crosses the daemon's socket and is
// kept nowhere but in this process's memory for the call's duration.
//
// A line of plain words and quoting whose first word is a path (the
// broker's shutdown command) is split here and run with execve directly, so
// no shell process holds the password in its argv; the program itself still
// gets it there. Any other line (expansions, operators, redirections,
// assignments, a bare program name) goes to /bin/sh -c as before, so the
// call keeps its generic meaning; see plain_command_words. Both ways give
// the same exit status for the same line: a program that cannot be run
// ends with 127 (not found) or 126, as under the shell, and a file the
// kernel cannot execute (ENOEXEC) is run as a shell script.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command_words.h"
#include "deadline.h"
#include "tqds.h"

namespace {

// Waits until fd is readable or the deadline passes; true when readable.
bool wait_readable(int fd, int64_t deadline) {
    short revents = 0;
    return tqc::poll_until(fd, POLLIN, deadline, &revents) == 1;
}

int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Grace a catchable signal gets before the group is killed outright.
constexpr int kGraceS = 2;

// True while any process, a zombie included, is in the group.
bool group_exists(pid_t pgid) { return kill(-pgid, 0) == 0 || errno == EPERM; }

// Sends sig to the group, with SIGCONT so that stopped members can act on
// a catchable one.
void signal_group(pid_t pgid, int sig) {
    (void)kill(-pgid, sig);
    if (sig != SIGKILL)
        (void)kill(-pgid, SIGCONT);
}

// Ends every process left in the group once its leader is reaped: sig
// unless the group was signalled already (kill_at set), SIGKILL at kill_at,
// reaping the members that became this process's children. Returns once the
// group is empty or, for a process stuck in the kernel, a few seconds after
// the SIGKILL.
void end_group(pid_t pgid, int sig, int64_t kill_at) {
    if (!group_exists(pgid))
        return;
    if (kill_at == 0) {
        signal_group(pgid, sig);
        kill_at = sig == SIGKILL ? tqc::mono_ms() : tqc::deadline_after(kGraceS);
    }
    int64_t give_up = kill_at + 3000;
    bool killed = false;
    for (;;) {
        while (waitpid(-pgid, nullptr, WNOHANG) > 0) {
        }
        if (!group_exists(pgid))
            return;
        if (!killed && tqc::mono_ms() >= kill_at) {
            (void)kill(-pgid, SIGKILL);
            killed = true;
        }
        if (tqc::mono_ms() >= give_up)
            return;
        timespec pause{0, 10 * 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
    }
}

// While the command runs this process is a child subreaper, so members
// orphaned inside the group are reaped here; the caller's setting is
// restored afterwards.
class Subreaper {
public:
    Subreaper() {
        (void)prctl(PR_GET_CHILD_SUBREAPER, &before_);
        (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~Subreaper() { (void)prctl(PR_SET_CHILD_SUBREAPER, before_); }
    Subreaper(const Subreaper &) = delete;
    Subreaper &operator=(const Subreaper &) = delete;

private:
    int before_ = 0;
};

constexpr const char *kShell = "/bin/sh";

// The words of a plain command line, wiped when no longer needed: one of
// them may be the administrator's password.
struct Words {
    std::vector<std::string> list;
    void wipe() {
        for (std::string &w : list)
            explicit_bzero(w.data(), w.size());
        list.clear();
    }
    ~Words() { wipe(); }
};

bool plain_words(const char *command, Words &words) {
    try {
        return tqc::plain_command_words(command, words.list);
    } catch (...) {
        // Out of memory while splitting: the shell can still run the line.
        words.wipe();
        return false;
    }
}

// In the child, after a failed execve of a split line: says so on standard
// error and ends with the shell's status for it (127 not found, 126 found
// but not runnable). Only async-signal-safe calls.
[[noreturn]] void cannot_run(const char *program, int e) {
    const char *what = e == ENOENT || e == ENOTDIR ? ": not found\n" : ": cannot be executed\n";
    (void)!write(STDERR_FILENO, program, strlen(program));
    (void)!write(STDERR_FILENO, what, strlen(what));
    _exit(e == ENOENT || e == ENOTDIR ? 127 : 126);
}

}  // namespace

extern "C" int tqds_timerun(tqds_handle_t, const char *command, int timeout, int sig, int *exit_code) {
    if (exit_code)
        *exit_code = -1;
    if (!command || !exit_code || timeout < 0 || sig <= 0 || sig >= NSIG)
        return TQDS_EINVAL;
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) < 0)
        return TQDS_EEXEC;
    // Everything the child needs is built before the fork: after it only
    // async-signal-safe calls are made.
    Words words;
    std::vector<char *> argv, script_argv;
    if (plain_words(command, words)) {
        for (std::string &w : words.list)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // How the shell runs a file without a known format: as a script.
        script_argv.push_back(const_cast<char *>(kShell));
        script_argv.insert(script_argv.end(), argv.begin(), argv.end());
    } else {
        argv = {const_cast<char *>(kShell), const_cast<char *>("-c"), const_cast<char *>(command), nullptr};
    }
    Subreaper reaper;
    pid_t pid = fork();
    if (pid < 0) {
        (void)close(err_pipe[0]);
        (void)close(err_pipe[1]);
        return TQDS_EEXEC;
    }
    if (pid == 0) {
        (void)setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        int e = errno;
        if (!script_argv.empty()) {
            if (e == ENOEXEC)
                execv(kShell, script_argv.data());
            cannot_run(argv[0], e);
        }
        (void)!write(err_pipe[1], &e, sizeof e);
        _exit(127);
    }
    // The child has its copy; this process keeps the words no longer.
    words.wipe();
    // Both sides set the group, so it exists before either goes on.
    (void)setpgid(pid, pid);
    (void)close(err_pipe[1]);
    int e = 0;
    ssize_t n;
    do {
        n = read(err_pipe[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    (void)close(err_pipe[0]);
    int st = 0;
    if (n == static_cast<ssize_t>(sizeof e)) {
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return TQDS_EEXEC;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int64_t deadline = tqc::deadline_after(timeout);
    bool done = pidfd >= 0 && wait_readable(pidfd, deadline);
    int rc = 0;
    int64_t kill_at = 0;  // once signalled: when what is left gets SIGKILL
    if (!done) {
        // The limit bounds the whole group, not only its leader.
        signal_group(pid, sig);
        rc = TQDS_ETIMEDOUT;
        kill_at = sig == SIGKILL ? tqc::mono_ms() : tqc::deadline_after(kGraceS);
        if (sig != SIGKILL && !(pidfd >= 0 && wait_readable(pidfd, kill_at)))
            (void)kill(-pid, SIGKILL);
    }
    if (pidfd >= 0)
        (void)close(pidfd);
    pid_t w;
    do {
        w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w == pid)
        *exit_code = exit_status(st);
    // What the command left running in its group ends with it. The id
    // names no other group meanwhile: members left keep it in use.
    end_group(pid, sig, kill_at);
    return rc;
}

// tqds_timerun runs in the calling process: the command line carries the
// administrator's password, so it never crosses the daemon's socket and is
// kept nowhere but in this process's memory for the call's duration.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "deadline.h"
#include "tqds.h"

namespace {

// Waits until fd is readable or the deadline passes; true when readable.
bool wait_readable(int fd, int64_t deadline) {
    short revents = 0;
    return tqc::poll_until(fd, POLLIN, deadline, &revents) == 1;
}

int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

extern "C" int tqds_timerun(tqds_handle_t, const char *command, int timeout, int sig, int *exit_code) {
    if (exit_code)
        *exit_code = -1;
    if (!command || !exit_code || timeout < 0 || sig <= 0 || sig >= NSIG)
        return TQDS_EINVAL;
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) < 0)
        return TQDS_EEXEC;
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(command), nullptr};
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
        execv(argv[0], argv);
        int e = errno;
        (void)!write(err_pipe[1], &e, sizeof e);
        _exit(127);
    }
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
    if (!done) {
        (void)kill(-pid, sig);
        rc = TQDS_ETIMEDOUT;
        // A catchable signal may be ignored; the group is killed outright
        // if the shell still runs a few seconds on.
        if (sig != SIGKILL && !(pidfd >= 0 && wait_readable(pidfd, tqc::deadline_after(5))))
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
    return rc;
}

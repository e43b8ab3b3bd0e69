// SPDX-License-Identifier: GPL-2.0-or-later
// A connectionless client of the local system-log socket.
#include "syslog_send.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace tqc {

std::string syslog_datagram(int facility_priority, std::string_view tag, long pid,
                            std::string_view message)
{
    time_t now = time(nullptr);
    tm local{};
    char stamp[32] = "Jan  1 00:00:00";
    if (localtime_r(&now, &local))
        (void)strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    // Appended piece by piece, as in logfile.cpp (GCC 12's false -Wrestrict).
    std::string d(1, '<');
    d += std::to_string(facility_priority);
    d += '>';
    d += stamp;
    d += ' ';
    d += tag;
    d += '[';
    d += std::to_string(pid);
    d += "]: ";
    d += message;
    return d;
}

namespace {

// Set when a wait for room ran out; cleared by the next message that goes
// through.
std::atomic<bool> stalled{false};

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One message over a socket of the given type; 0 or an errno value.
int send_once(int type, const sockaddr_un &addr, const std::string &datagram)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        rc = errno;
    } else {
        // A stream socket needs a terminator between messages; the
        // daemons that listen that way split at NUL, as syslog(3) sends.
        size_t len = datagram.size() + (type == SOCK_STREAM ? 1 : 0);
        const int64_t deadline = monotonic_ms() + (stalled ? 0 : kSyslogWaitMs);
        for (;;) {
            ssize_t n = send(fd, datagram.c_str(), len, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                rc = static_cast<size_t>(n) == len ? 0 : EAGAIN;
                break;
            }
            rc = errno;
            if (rc == EINTR)
                continue;
            if (rc != EAGAIN)
                break;
            // A connected datagram socket polls writable once the peer's
            // queue has room again.
            int64_t left = deadline - monotonic_ms();
            pollfd p{fd, POLLOUT, 0};
            if (left <= 0 || (poll(&p, 1, static_cast<int>(left)) <= 0 && errno != EINTR)) {
                stalled = true;
                break;
            }
        }
        if (rc == 0)
            stalled = false;
    }
    (void)close(fd);
    return rc;
}

}  // namespace

int syslog_send(int facility_priority, std::string_view tag, std::string_view message,
                const char *socket_path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!socket_path || strlen(socket_path) >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    strcpy(addr.sun_path, socket_path);
    std::string datagram = syslog_datagram(facility_priority, tag, getpid(), message);
    int rc = send_once(SOCK_DGRAM, addr, datagram);
    if (rc == EPROTOTYPE)
        rc = send_once(SOCK_STREAM, addr, datagram);
    return rc;
}

}  // namespace tqc

// Fault-monitor services: timed TCP calls on non-blocking sockets, the
// sleep between cycles and the report of each cycle.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "error.h"
#include "deadline.h"
#include "handle.h"
#include "registry.h"

namespace {

using tqc::deadline_after;
using tqc::mono_ms;
using tqc::poll_until;

// One connect attempt to one address within the deadline: 0 connected,
// else the framework error.
int connect_one(const addrinfo *ai, int64_t deadline, int *sock)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    ai->ai_protocol);
    if (fd < 0)
        return TQDS_ECONNECT;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        *sock = fd;
        return 0;
    }
    int rc = TQDS_ECONNECT;
    if (errno == EINPROGRESS) {
        short revents = 0;
        int ready = poll_until(fd, POLLOUT, deadline, &revents);
        int err = 0;
        socklen_t len = sizeof err;
        if (ready == 0) {
            rc = TQDS_ETIMEDOUT;
        } else if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                   err == 0) {
            *sock = fd;
            return 0;
        }
    }
    close(fd);
    return rc;
}

}  // namespace

extern "C" {

int tqds_fm_tcp_connect(tqds_handle_t, int *sock, const char *host, int port,
                        int timeout)
{
    if (!sock || !host || port < 0 || port > 65535)
        return TQDS_EINVAL;
    *sock = -1;
    const int64_t deadline = deadline_after(timeout);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    std::string service = std::to_string(port);
    addrinfo *res = nullptr;
    // A numeric address is converted without the resolver; only a name
    // goes through it (whose time the deadline cannot bound).
    int gai = getaddrinfo(host, service.c_str(), &hints, &res);
    if (gai == EAI_NONAME) {
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        gai = getaddrinfo(host, service.c_str(), &hints, &res);
    }
    if (gai != 0)
        return TQDS_ERESOLVE;
    int rc = TQDS_ECONNECT;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        rc = connect_one(ai, deadline, sock);
        if (rc == 0 || mono_ms() >= deadline)
            break;
    }
    freeaddrinfo(res);
    return rc;
}

int tqds_fm_tcp_read(tqds_handle_t, int sock, char *buffer, size_t *size, int timeout)
{
    if (!size)
        return TQDS_EINVAL;
    size_t capacity = *size;
    *size = 0;
    if (!buffer || sock < 0)
        return TQDS_EINVAL;
    const int64_t deadline = deadline_after(timeout);
    for (;;) {
        short revents = 0;
        int ready = poll_until(sock, POLLIN, deadline, &revents);
        if (ready == 0)
            return 0;  // nothing came within the timeout: no error
        if (ready < 0)
            return TQDS_EIO;
        ssize_t n = recv(sock, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) {
            *size = static_cast<size_t>(n);
            return 0;
        }
        if (n == 0)
            return capacity == 0 ? 0 : TQDS_ECLOSED;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return TQDS_EIO;
    }
}

// Closing a socket without SO_LINGER does not block, so the timeout is
// always kept.
int tqds_fm_tcp_disconnect(tqds_handle_t, int sock, int)
{
    if (sock < 0)
        return TQDS_EINVAL;
    return close(sock) == 0 ? 0 : TQDS_EIO;
}

// The fault monitor spends its life here: before it sleeps, what start-up
// and the last report left resident (SQLite, start-up code, freed heap) is
// given back, so the idle process keeps only what its probe loop touches.
// Short-lived method programs never sleep here and do not pay for it.
int tqds_fm_sleep(tqds_handle_t, int seconds)
{
    tqc::release_registry_memory();
    if (seconds <= 0)
        return 0;
    timespec left{seconds, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    return 0;
}

// Records the report in the registry over a short connection of its own, so
// that no connection is held between two cycles; what it leaves resident is
// given back before the next sleep.
int tqds_fm_action(tqds_handle_t h, int status, int elapsed_ms)
{
    if (!h)
        return TQDS_EINVAL;
    try {
        {
            tqc::Registry reg(h->root, tqc::Registry::Mode::read_write, 64);
            reg.add_fm_report(h->ctx.resource, status, elapsed_ms);
        }
        return 0;
    } catch (const tqc::Error &e) {
        tqc::log_message(LOG_ERR, std::string("tqds_fm_action: ") + e.what());
        return e.code();
    } catch (const std::exception &) {
        return TQDS_ENOMEM;
    }
}

}  // extern "C"

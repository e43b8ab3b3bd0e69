// SPDX-License-Identifier: LGPL-2.1-or-later
// Fault-monitor services: timed TCP calls on non-blocking sockets, the
// sleep between cycles and the report of each cycle.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "error.h"
#include "deadline.h"
#include "handle.h"
#include "proto.h"
#include "registry.h"

namespace {

using tqc::deadline_after;
using tqc::mono_ms;
using tqc::poll_until;

// How long a report waits for the daemon's answer.
constexpr int report_timeout = 10;
// The shortest sleep between two cycles.
constexpr long min_sleep_ms = 100;
// Sleeps of at least this many seconds give memory back first.
constexpr int long_sleep = 10;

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

// A name lookup on a helper thread. The thread holds its own reference, so
// a lookup given up at the deadline finishes (the resolver's own timeouts
// bound it) without anyone waiting for it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int gai = 0;
    addrinfo *res = nullptr;
    std::string host, service;

    ~Lookup()
    {
        if (res)
            freeaddrinfo(res);
    }
};

// Lookups that may run at once in this process; past that a dead resolver
// would only pile up threads, so a further lookup fails at once.
constexpr int max_lookups = 8;
std::atomic<int> lookups_running{0};

// Resolves host within the deadline: 0 and the addresses, TQDS_ERESOLVE, or
// TQDS_ETIMEDOUT when the resolver has not answered by then. A numeric
// address is converted without the resolver.
int resolve(const char *host, int port, int64_t deadline, addrinfo **res)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    int gai = getaddrinfo(host, service.c_str(), &hints, res);
    if (gai != EAI_NONAME)
        return gai == 0 ? 0 : TQDS_ERESOLVE;

    if (lookups_running.fetch_add(1) >= max_lookups) {
        --lookups_running;
        return TQDS_ETIMEDOUT;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = service;
    try {
        std::thread([lookup] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
            addrinfo *found = nullptr;
            int rc = getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &found);
            {
                std::lock_guard<std::mutex> hold(lookup->mutex);
                lookup->gai = rc;
                lookup->res = found;
                lookup->done = true;
            }
            lookup->done_cv.notify_all();
            --lookups_running;
        }).detach();
    } catch (const std::system_error &) {
        --lookups_running;
        return TQDS_ERESOLVE;
    }
    std::unique_lock<std::mutex> hold(lookup->mutex);
    const auto until =
        std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline));
    if (!lookup->done_cv.wait_until(hold, until, [&] { return lookup->done; }))
        return TQDS_ETIMEDOUT;
    if (lookup->gai != 0)
        return TQDS_ERESOLVE;
    *res = std::exchange(lookup->res, nullptr);
    return 0;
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
    addrinfo *res = nullptr;
    if (int rc = resolve(host, port, deadline, &res); rc != 0)
        return rc;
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

// The fault monitor spends its life here. Before a long sleep, and before
// any sleep after SQLite was used (start-up, properties read again, a report
// written directly), what is resident but idle (SQLite, start-up code, freed
// heap) is given back, so the idle process keeps only what its cycle
// touches. Short sleeps after an ordinary cycle keep its pages: giving them
// back would cost each cycle more than its probe. A sleep is never shorter
// than min_sleep_ms, so an interval of 0 cannot spin.
int tqds_fm_sleep(tqds_handle_t h, int seconds)
{
    if (seconds >= long_sleep || (h && h->registry_touched)) {
        if (h) {
            h->release_cache();
            h->registry_touched = false;
        }
        tqc::release_registry_memory();
    }
    timespec left{seconds, 0};
    if (seconds <= 0)
        left = {0, min_sleep_ms * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    return 0;
}

// Hands the report to the node daemon over the connection kept in the
// handle; when no daemon serves the root, records it in the registry over a
// short connection of its own.
int tqds_fm_action(tqds_handle_t h, int status, int elapsed_ms)
{
    if (!h)
        return TQDS_EINVAL;
    try {
        std::string reply;
        const uint64_t connects = h->daemon.connects();
        int rc = h->daemon.request(
            h->root,
            tqc::proto::Writer(tqc::proto::Msg::FmReport)
                .str(h->ctx.resource)
                .i32(status)
                .i32(elapsed_ms)
                .frame(),
            reply, report_timeout);
        std::optional<int32_t> generation;
        if (rc == 0) {
            tqc::proto::Reader r(reply);
            rc = r.i32();
            if (rc == 0)
                generation = r.i32();
            if (!r.done())
                rc = TQDS_EPROTO;
        }
        // A generation from another connection is no continuation of the
        // one known.
        if (h->daemon.connects() != connects)
            h->note_generation(std::nullopt);
        h->note_generation(rc == 0 ? generation : std::nullopt);
        if (rc != TQDS_EDAEMON) {
            if (rc != 0)
                tqc::log_message(LOG_ERR, std::string("tqds_fm_action: ") +
                                              tqds_error_string(rc));
            return rc;
        }
        h->registry_touched = true;
        {
            tqc::Registry reg(h->root, tqc::Registry::Mode::read_write, 64);
            (void)reg.add_fm_report(h->ctx.resource, status, elapsed_ms);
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

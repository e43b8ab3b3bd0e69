// SPDX-License-Identifier: GPL-2.0-or-later
// server.h - the daemon's control socket: accepting clients, framing their
// requests and answers, and keeping the daemon reachable at the open-file
// limit.
//
// Owns the listening socket and the connections: their buffers, their
// peers' credentials, whether a request of each is being served. Owns the
// open-file accounting: the soft limit, the count of descriptors held, the
// reserve kept free for offline and status, the spare descriptor given up
// to accept a client at the limit, the eviction of idle connections, the
// idle limit for a client that sent part of a frame, the pausing of the
// listener, and the logging of refused clients. The descriptors it counts
// are the whole process's (read from /proc at most once a second and
// followed in between), so the rest of the daemon's are in the count
// without being told.
//
// Tells its owner, through Hooks, each whole request of a connection and
// when a connection's answers have all been written. Everything it logs
// goes to the framework log of its root or to standard error itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base.h"

namespace tqc::daemon {

class Server {
public:
    struct Hooks {
        // A whole request of conn. The owner answers it with send (done),
        // at once or later; until then no further request of conn comes.
        std::function<void(uint64_t conn, const std::string &payload)> dispatch;
        // conn's output buffer emptied: what was held back for it may go.
        std::function<void(uint64_t conn)> drained;
    };
    struct Options {
        // How long a client may take to send a whole request, from
        // connecting or from the first byte of a frame: a request is one
        // small write, so only a stalled or hostile client takes longer,
        // and it holds a descriptor.
        int64_t idle_request_ms = 5000;
        // The clock of connections' ages and of the descriptor recount.
        std::function<int64_t()> clock = now_ms;
    };
    // A connection's peer, from SO_PEERCRED.
    struct Peer {
        uid_t uid = 0;
        pid_t pid = 0;
    };

    // root: whose framework log takes the server's lines.
    Server(Loop &loop, std::string root, Hooks hooks);
    Server(Loop &loop, std::string root, Hooks hooks, Options opts);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Reads the soft open-file limit and logs it.
    void read_fd_limit();
    // The open-file limit the reserve is kept under; 0: none.
    void set_fd_limit(long limit) { fd_limit_ = limit; }
    // Listens on a socket at path (a stale file there is replaced), open
    // to the daemon's own user and root only; 0, or TQDS_EINVAL (the path
    // is too long) or TQDS_EIO, logged.
    int listen(const std::string &path);

    // Queues frame for conn and writes what it can; nothing when conn is
    // gone. done: the last frame of its request, so the next is served.
    void send(uint64_t conn, const std::string &frame, bool done = true);
    [[nodiscard]] bool is_open(uint64_t conn) const { return conns_.count(conn) != 0; }
    // Bytes waiting in conn's output buffer; nullopt when it is gone.
    [[nodiscard]] std::optional<size_t> backlog(uint64_t conn) const;
    // nullopt when conn is gone.
    [[nodiscard]] std::optional<Peer> peer(uint64_t conn) const;
    // Empty while an online of resource fits under the open-file limit with
    // the reserve that offline and status need kept free; otherwise the
    // refusal, naming the limit.
    [[nodiscard]] std::string online_refusal(const std::string &resource) const;

private:
    struct Conn {
        Fd fd;
        uint64_t token = 0;
        std::string in, out;
        bool busy = false;          // a request is being served
        bool closing = false;       // close once out is written
        bool watching_out = false;  // EPOLLOUT is in its watch
        Peer peer;
        // The clock at the connection, then at its latest whole request;
        // at the first byte of a frame still incomplete (0: none). A client
        // that stalls before a whole request is closed past the idle limit.
        int64_t last_request = 0, partial_since = 0;
        bool requested = false;  // a whole request came
    };

    void on_accept();
    void on_conn(uint64_t id, uint32_t ev);
    void serve(uint64_t id);
    void flush(uint64_t id);
    void close_conn(uint64_t id);
    void shed_connection();
    // A connection accepted as fd: checked, then served.
    void add_conn(int fd);
    // Descriptors held, as last counted and followed since (close to exact).
    long fds_held();
    // Fewer than the reserve left under the open-file limit.
    bool in_reserve();
    // Closes the idle connection whose loss costs least (one stalled
    // inside a frame, then one that never asked, then the longest idle);
    // false when every connection is at work. except is never chosen.
    bool evict_idle_connection(uint64_t except);
    // Closes connections stalled before a whole request; runs while any
    // connection may be one.
    void sweep_idle();
    void log_refusal(unsigned uid, pid_t pid);

    Loop &loop_;
    std::string root_;
    Hooks hooks_;
    Options opts_;
    Fd listen_;
    uint64_t listen_token_ = 0;
    // Held in reserve to accept a connection at the open-file limit.
    Fd spare_;
    long fd_limit_ = 0;     // the soft open-file limit; 0: none
    long fds_counted_ = 0;  // fds_held()'s count
    int64_t fds_counted_at_ = -1;
    uint64_t idle_timer_ = 0;
    uint64_t evicted_ = 0;  // connections closed to free a descriptor, not yet logged
    int64_t evicted_logged_ms_ = 0;
    bool shedding_ = false, listen_paused_ = false, shed_announced_ = false;
    int64_t shed_logged_ms_ = 0;  // the clock at the last open-file-limit line
    uint64_t next_conn_ = 1;
    std::unordered_map<uint64_t, Conn> conns_;
    // Refused clients by uid: the first refusal is logged at once, the
    // rest of its interval as one count when the interval ends.
    struct Refusals {
        uint64_t more = 0;
        uint64_t timer = 0;
    };
    std::unordered_map<unsigned, Refusals> refusals_;
};

}  // namespace tqc::daemon

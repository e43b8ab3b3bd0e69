// SPDX-License-Identifier: GPL-2.0-or-later
// The control socket and its connections (server.h).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "server.h"
#include "tqds.h"

namespace tqc::daemon {

namespace {

// What an online may need while it runs (a method's pipe, pidfd and group,
// the connections of its programs) and keeps afterwards (the pidfds,
// cgroup.events and cgroup.procs of two trees, the fault monitor's
// connection), with room to spare.
constexpr long kFdsPerOnline = 10;
// Kept free at all times for what must always work: offline (its methods'
// pipes, pidfds and groups, and their own connections), status and the
// registry's files. Connections past the rest of the limit are made room
// for by closing idle ones (evict_idle_connection).
constexpr long kFdReserve = 32;

// What a connection's output buffer may hold.
constexpr size_t kConnOutLimit = 4 * 1024 * 1024;

// Descriptors this process holds now; -1 when /proc cannot tell.
long open_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    long n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory stream's own
}

// Bytes a client sent that are not read yet: a connection accepted a
// moment ago, its request still in the socket, is not idle.
bool input_waiting(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

Server::Server(Loop &loop, std::string root, Hooks hooks)
    : Server(loop, std::move(root), std::move(hooks), Options{}) {}

Server::Server(Loop &loop, std::string root, Hooks hooks, Options opts)
    : loop_(loop), root_(std::move(root)), hooks_(std::move(hooks)), opts_(std::move(opts)) {}

void Server::read_fd_limit() {
    if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        log("open-file limit %llu", static_cast<unsigned long long>(rl.rlim_cur));
        if (rl.rlim_cur != RLIM_INFINITY)
            fd_limit_ = static_cast<long>(rl.rlim_cur);
    }
}

int Server::listen(const std::string &path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        log("socket path too long: %s", path.c_str());
        return TQDS_EINVAL;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    (void)::unlink(path.c_str());
    listen_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_ || bind(listen_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        chmod(path.c_str(), 0600) < 0 || ::listen(listen_.get(), 64) < 0) {
        log("cannot listen on %s: %s", path.c_str(), strerror(errno));
        return TQDS_EIO;
    }
    listen_token_ = loop_.add(listen_.get(), EPOLLIN, [this](uint32_t) { on_accept(); });
    spare_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return 0;
}

std::optional<size_t> Server::backlog(uint64_t conn) const {
    auto c = conns_.find(conn);
    if (c == conns_.end())
        return std::nullopt;
    return c->second.out.size();
}

std::optional<Server::Peer> Server::peer(uint64_t conn) const {
    auto c = conns_.find(conn);
    if (c == conns_.end())
        return std::nullopt;
    return c->second.peer;
}

std::string Server::online_refusal(const std::string &resource) const {
    rlimit rl{};
    long held = open_fds();
    if (held < 0 || getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY)
        return {};
    if (static_cast<rlim_t>(held + kFdsPerOnline + kFdReserve) <= rl.rlim_cur)
        return {};
    return "online of " + resource + " refused: open-file limit " + std::to_string(rl.rlim_cur) +
           " reached (" + std::to_string(held) + " open; raise LimitNOFILE)";
}

void Server::on_accept() {
    for (;;) {
        int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                if (evict_idle_connection(0))
                    continue;
                shed_connection();
            }
            return;
        }
        if (shedding_) {
            shedding_ = false;
            if (shed_announced_)
                log("accepting connections again");
            shed_announced_ = false;
        }
        add_conn(fd);
    }
}

void Server::add_conn(int fd) {
    ++fds_counted_;
    Fd c(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || (cred.uid != 0 && cred.uid != geteuid())) {
        log_refusal(static_cast<unsigned>(cred.uid), cred.pid);
        std::string r = proto::reply(TQDS_EPERM);
        (void)!::write(fd, r.data(), r.size());
        --fds_counted_;
        return;
    }
    uint64_t id = next_conn_++;
    Conn &conn = conns_[id];
    conn.fd = std::move(c);
    conn.peer = {cred.uid, cred.pid};
    conn.last_request = opts_.clock();
    conn.token = loop_.add(fd, EPOLLIN | EPOLLRDHUP, [this, id](uint32_t ev) { on_conn(id, ev); });
    if (idle_timer_ == 0)
        idle_timer_ = loop_.after(opts_.idle_request_ms, [this] {
            idle_timer_ = 0;
            sweep_idle();
        });
    if (in_reserve()) {
        // Within the reserve: another connection makes room for this one,
        // which is read at once. A client that sent its request with the
        // connection is then served before any later accept could choose
        // it in turn.
        (void)evict_idle_connection(id);
        on_conn(id, EPOLLIN);
    }
}

long Server::fds_held() {
    // Counted again at most once a second: a count reads every entry of
    // /proc/self/fd. Connections are followed in between.
    constexpr int64_t kRecountMs = 1000;
    const int64_t now = opts_.clock();
    if (fds_counted_at_ < 0 || now - fds_counted_at_ >= kRecountMs) {
        fds_counted_ = open_fds();
        fds_counted_at_ = now;
    }
    return fds_counted_;
}

bool Server::in_reserve() { return fd_limit_ > 0 && fds_held() + kFdReserve > fd_limit_; }

bool Server::evict_idle_connection(uint64_t except) {
    // Ranks: 0 inside a frame, 1 never asked, 2 idle after a request; the
    // oldest first within a rank.
    uint64_t pick = 0;
    std::pair<int, int64_t> best{3, 0};
    for (const auto &[id, c] : conns_) {
        if (id == except || c.busy || c.closing || !c.out.empty() || input_waiting(c.fd.get()))
            continue;
        std::pair<int, int64_t> rank = !c.in.empty() ? std::pair{0, c.partial_since}
                                       : !c.requested ? std::pair{1, c.last_request}
                                                      : std::pair{2, c.last_request};
        if (rank < best) {
            best = rank;
            pick = id;
        }
    }
    if (pick == 0)
        return false;
    close_conn(pick);
    ++evicted_;
    // One line for a stretch at the limit, at most one each 10 s.
    const int64_t now = opts_.clock();
    if (evicted_logged_ms_ == 0 || now - evicted_logged_ms_ >= 10 * 1000) {
        evicted_logged_ms_ = now;
        log_event_in(root_, LOG_WARNING, "", "", "",
                     "at the open-file limit (" + std::to_string(fd_limit_) + "): closed " +
                         std::to_string(evicted_) + " idle connection(s) to serve new ones");
        evicted_ = 0;
    }
    return true;
}

void Server::sweep_idle() {
    const int64_t now = opts_.clock();
    std::vector<uint64_t> stalled;
    bool pending = false;
    for (const auto &[id, c] : conns_) {
        if (c.busy || c.closing)
            continue;
        const int64_t since = !c.in.empty() ? c.partial_since : !c.requested ? c.last_request : 0;
        if (since == 0)
            continue;
        if (now - since >= opts_.idle_request_ms)
            stalled.push_back(id);
        else
            pending = true;
    }
    if (!stalled.empty())
        log("closed %zu connection(s) that sent no whole request within %lld ms", stalled.size(),
            static_cast<long long>(opts_.idle_request_ms));
    for (uint64_t id : stalled)
        close_conn(id);
    if (pending)
        idle_timer_ = loop_.after(opts_.idle_request_ms / 2, [this] {
            idle_timer_ = 0;
            sweep_idle();
        });
}

// A client that connects in a loop must not flood the logs: one line per
// uid and interval, and a count of the others at its end.
void Server::log_refusal(unsigned uid, pid_t pid) {
    constexpr int64_t kIntervalMs = 60 * 1000;
    auto [it, fresh] = refusals_.try_emplace(uid);
    if (!fresh) {
        ++it->second.more;
        return;
    }
    log_event(root_, LOG_WARNING, "", "refused a client of uid %u (pid %d)", uid, static_cast<int>(pid));
    it->second.timer = loop_.after(kIntervalMs, [this, uid] {
        auto i = refusals_.find(uid);
        if (i == refusals_.end())
            return;
        if (i->second.more > 0)
            log_event(root_, LOG_WARNING, "", "refused %llu more connections of uid %u in the last %lld s",
                      static_cast<unsigned long long>(i->second.more), uid,
                      static_cast<long long>(kIntervalMs / 1000));
        refusals_.erase(i);
    });
}

// At the descriptor limit with no idle connection to close, the pending
// connection keeps the socket readable, so the loop would turn without
// end. The spare descriptor is given up to accept and serve that
// connection; without a spare the socket is left unwatched for a moment
// instead.
void Server::shed_connection() {
    // A daemon that hovers at the limit frees and takes a descriptor now
    // and then: one line for the whole stretch, at most one each 10 s.
    if (!shedding_) {
        shedding_ = true;
        int64_t now = opts_.clock();
        if (shed_logged_ms_ == 0 || now - shed_logged_ms_ >= 10 * 1000) {
            shed_logged_ms_ = now;
            shed_announced_ = true;
            log("at the open-file limit (%s): refusing connections until descriptors are free",
                strerror(errno));
        }
    }
    if (spare_) {
        // The spare becomes the connection, which is read and served; the
        // spare is taken again once a descriptor is free (close_conn).
        spare_.reset();
        int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            --fds_counted_;  // the spare's, counted already
            add_conn(fd);
            return;
        }
        spare_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (spare_)
            return;
    }
    if (listen_paused_)
        return;
    listen_paused_ = true;
    loop_.modify(listen_token_, listen_.get(), 0);
    loop_.after(100, [this] {
        listen_paused_ = false;
        if (!spare_)
            spare_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        loop_.modify(listen_token_, listen_.get(), EPOLLIN);
        on_accept();
    });
}

void Server::on_conn(uint64_t id, uint32_t ev) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    if (ev & EPOLLOUT)
        flush(id);
    if (!conns_.count(id))
        return;
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(it->second.fd.get(), buf, sizeof buf);
            if (n > 0) {
                it->second.in.append(buf, static_cast<size_t>(n));
                if (it->second.in.size() > 4 * proto::kMaxPayload) {
                    close_conn(id);
                    return;
                }
                // A short read drained the socket; the watch is level
                // triggered, so more bytes are another event.
                if (static_cast<size_t>(n) < sizeof buf)
                    break;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The peer is gone; what it waited for goes on without it.
                close_conn(id);
                return;
            }
            if (errno == EAGAIN)
                break;
        }
        serve(id);
    }
}

void Server::serve(uint64_t id) {
    for (;;) {
        auto it = conns_.find(id);
        if (it == conns_.end() || it->second.busy || it->second.closing)
            return;
        std::string payload;
        int r = proto::take_frame(it->second.in, payload);
        if (r == 0) {
            if (it->second.in.empty())
                it->second.partial_since = 0;
            else if (it->second.partial_since == 0)
                it->second.partial_since = opts_.clock();
            return;
        }
        if (r < 0) {
            log("malformed frame from a client");
            it->second.closing = true;
            send(id, proto::reply(TQDS_EPROTO));
            return;
        }
        it->second.busy = true;
        it->second.requested = true;
        it->second.last_request = opts_.clock();
        it->second.partial_since = 0;
        hooks_.dispatch(id, payload);
    }
}

void Server::send(uint64_t id, const std::string &frame, bool done) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;  // the requester went away
    if (it->second.out.size() + frame.size() > kConnOutLimit) {
        // Method output holds itself back well below this: only a client
        // that asks without ever reading gets here.
        log("a client does not read its answers (%zu bytes waiting): connection closed", it->second.out.size());
        close_conn(id);
        return;
    }
    it->second.out += frame;
    flush(id);
    if (done) {
        it = conns_.find(id);
        if (it == conns_.end())
            return;
        it->second.busy = false;
        // Further requests may be queued behind an answer given later.
        if (!it->second.in.empty())
            loop_.after(0, [this, id] { serve(id); });
    }
}

void Server::flush(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    Conn &c = it->second;
    while (!c.out.empty()) {
        ssize_t n = ::write(c.fd.get(), c.out.data(), c.out.size());
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!c.watching_out)
                loop_.modify(c.token, c.fd.get(), EPOLLIN | EPOLLRDHUP | EPOLLOUT);
            c.watching_out = true;
            return;
        }
        close_conn(id);
        return;
    }
    if (c.watching_out)
        loop_.modify(c.token, c.fd.get(), EPOLLIN | EPOLLRDHUP);
    c.watching_out = false;
    if (c.closing) {
        close_conn(id);
        return;
    }
    // The requester caught up: what its methods held back goes now.
    hooks_.drained(id);
}

void Server::close_conn(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    loop_.remove(it->second.token, it->second.fd.get());
    conns_.erase(it);
    --fds_counted_;
    if (!spare_ && !listen_paused_) {
        spare_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        fds_counted_ += spare_ ? 1 : 0;
    }
}

}  // namespace tqc::daemon

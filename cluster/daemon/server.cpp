// SPDX-License-Identifier: GPL-2.0-or-later
// The control socket, connections, signals and start-up of tqclusterd.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "registry.h"
#include "tqds.h"
#include "trust.h"

namespace tqc::daemon {

Daemon::Daemon(Config cfg)
    : cfg_(std::move(cfg)),
      runner_(loop_, cg_,
              {
                  .send = [this](uint64_t conn, const std::string &frame, bool done) { send(conn, frame, done); },
                  .backlog = [this](uint64_t conn) -> std::optional<size_t> {
                      auto c = conns_.find(conn);
                      if (c == conns_.end())
                          return std::nullopt;
                      return c->second.out.size();
                  },
                  .registry = [this]() -> Registry & { return kept_registry(); },
                  .registry_failed = [this] { writer_.drop_connection(); },
                  .event = [this](const std::string &resource, const std::string &kind,
                                  const std::string &detail) { writer_.event(resource, kind, detail); },
                  .status = [this](const std::string &resource, int status,
                                   const std::string &message) { writer_.status(resource, status, message); },
                  .story = [this](const std::string &resource, const std::string &kind, const std::string &text,
                                  nlohmann::json data) { pub_.story(resource, kind, text, std::move(data)); },
                  .step_pid = [this](const std::string &resource, pid_t pid) { note_method_pid(resource, pid); },
                  .kill_trees = [this](const std::string &resource) { return pm_.kill_trees(resource); },
                  .run_ended = [this] { notify_status(); },
              }),
      pm_(loop_, cg_, cfg_.root,
          {
              .send = [this](uint64_t conn, const std::string &frame) { send(conn, frame); },
              .unmanaged = [this](const std::string &resource) { return unmanaged(resource); },
              .stop_comes = [this](const std::string &resource) { return stop_comes(resource); },
              .recoveries_within = [this](const std::string &resource,
                                          int interval_s) { return recoveries_within(resource, interval_s); },
              .service_starting = [this](const std::string &resource) { service_starting(resource); },
              .failure = [this](const std::string &resource,
                                const std::string &what) { record_tree_failure(resource, what); },
              .story = [this](const std::string &resource, const std::string &kind,
                              const std::string &text) { pub_.story(resource, kind, text); },
              .given_up = [this](const TagState &t) { on_tag_failed(t); },
              .restarted = [this](const TagState &t) { on_tag_restarted(t); },
              .waited = [this](const std::string &resource) { runner_.waits(resource); },
              .release_group = [this](const std::string &dir) { runner_.release_group(dir); },
          }),
      writer_(cfg_.root, loop_, [this](int priority, const std::string &text) { say(priority, "", text); }),
      pub_(loop_,
           {
               .root = cfg_.root,
               .metrics_dir = cfg_.metrics_dir,
               .metrics_interval_ms = cfg_.metrics_interval_ms,
               .history = cfg_.history,
               .alerts_dir = cfg_.alerts_dir,
               .alert_timeout_ms = cfg_.alert_timeout_ms,
           },
           {
               .metrics_rows = [this](std::vector<ResourceMetrics> &rs) { metrics_rows(rs); },
               .describe =
                   [this](AlertEvent &e) {
                       if (const ResourceEntry *r = table_.find(e.resource)) {
                           e.type = r->type;
                           e.group = r->group;
                           e.old_state = e.new_state = r->st.state;
                       }
                   },
               .say = [this](int priority, const std::string &resource,
                             const std::string &text) { say(priority, resource, text); },
           }) {}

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

// How long a client may take to send a whole request, from connecting or
// from the first byte of a frame: a request is one small write, so only a
// stalled or hostile client takes longer, and it holds a descriptor.
constexpr int64_t kIdleRequestMs = 5000;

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

}  // namespace

std::string Daemon::online_refusal(const std::string &resource) const {
    rlimit rl{};
    long held = open_fds();
    if (held < 0 || getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY)
        return {};
    if (static_cast<rlim_t>(held + kFdsPerOnline + kFdReserve) <= rl.rlim_cur)
        return {};
    return "online of " + resource + " refused: open-file limit " + std::to_string(rl.rlim_cur) +
           " reached (" + std::to_string(held) + " open; raise LimitNOFILE)";
}

int Daemon::init() {
    umask(077);
    const std::string &root = cfg_.root;
    std::vector<std::string> dirs = {root, root + "/run", root + "/run/pmf", root + "/log"};
    // The default alerts directory too, so that linking an alert program
    // into a root made by an older tqcluster init just works.
    if (cfg_.alerts_dir.empty())
        dirs.push_back(root + "/alerts");
    for (const std::string &d : dirs) {
        if (::mkdir(d.c_str(), 0700) < 0 && errno != EEXIST) {
            log("cannot create %s: %s", d.c_str(), strerror(errno));
            return 1;
        }
    }
    // The daemon runs what the registry names, as its own user: nobody else
    // may be able to change the root or the registry.
    for (const std::string &p : {root, registry_file(root)}) {
        if (p != root && access(p.c_str(), F_OK) != 0)
            continue;  // no registry yet
        if (std::string why = untrusted_path(p, geteuid()); !why.empty()) {
            log("refusing to serve %s: %s", root.c_str(), why.c_str());
            return 1;
        }
    }
    sock_path_ = root + "/run/tqclusterd.sock";
    setenv("TQCLUSTER_ROOT", root.c_str(), 1);

    // One daemon per root: the lock is held for the daemon's life, so a
    // socket file found while holding it is stale.
    lock_ = Fd(::open((root + "/run/tqclusterd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock_ || flock(lock_.get(), LOCK_EX | LOCK_NB) < 0) {
        log("another tqclusterd serves %s", root.c_str());
        return 2;
    }

    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGHUP})
        sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigfd_ = Fd(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    loop_.add(sigfd_.get(), EPOLLIN, [this](uint32_t) { on_signal(); });

    // Orphans of every tree are reparented here, so they are reaped here and
    // never linger as zombies under init.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    cg_ = cgroups_open(root);
    if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        log("open-file limit %llu", static_cast<unsigned long long>(rl.rlim_cur));
        if (rl.rlim_cur != RLIM_INFINITY)
            fd_limit_ = static_cast<long>(rl.rlim_cur);
    }
    log("tracking processes by %s", cg_.base.empty() ? "session (no writable cgroup v2)" : "cgroup v2");

    inotify_ = Fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (inotify_)
        loop_.add(inotify_.get(), EPOLLIN, [this](uint32_t) { on_inotify(); });
    else
        log("inotify: %s; the root is looked at every few seconds only", strerror(errno));
    watch_registry();
    // A daemon whose root is removed or moved away serves nobody: the
    // socket is gone with it (or elsewhere) and no client can reach it.
    root_wd_ = inotify_add_watch(inotify_.get(), root.c_str(), IN_DELETE_SELF | IN_MOVE_SELF);
    if (struct stat st{}; ::stat(root.c_str(), &st) == 0) {
        root_dev_ = st.st_dev;
        root_ino_ = st.st_ino;
    }
    watch_root();

    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (sock_path_.size() >= sizeof sa.sun_path) {
        log("socket path too long: %s", sock_path_.c_str());
        return 1;
    }
    memcpy(sa.sun_path, sock_path_.c_str(), sock_path_.size() + 1);
    (void)::unlink(sock_path_.c_str());
    listen_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_ || bind(listen_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        chmod(sock_path_.c_str(), 0600) < 0 || listen(listen_.get(), 64) < 0) {
        log("cannot listen on %s: %s", sock_path_.c_str(), strerror(errno));
        return 1;
    }
    listen_token_ = loop_.add(listen_.get(), EPOLLIN, [this](uint32_t) { on_accept(); });
    spare_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    pub_.open();
    load_flags();
    pub_.story("", "daemon", "tqclusterd started, pid " + std::to_string(getpid()));
    forget_earlier_boot();
    pm_.adopt();
    reconcile();
    if (cfg_.ready_fd >= 0) {
        (void)!::write(cfg_.ready_fd, "1", 1);
        (void)::close(cfg_.ready_fd);
        cfg_.ready_fd = -1;
    }
    log_event(cfg_.root, LOG_NOTICE, "", "serving %s", sock_path_.c_str());
    return 0;
}

// Not every file system reports its directories' removal to inotify
// (overlayfs does not): a look every few seconds as well, at no cost of a
// descriptor. A root no longer at its path was removed when the lock file
// in it went too (its descriptor, held, has no links left), else moved.
void Daemon::watch_root() {
    loop_.after(2000, [this] {
        struct stat named{}, lock{};
        if (::stat(cfg_.root.c_str(), &named) == 0 && named.st_dev == root_dev_ && named.st_ino == root_ino_)
            return watch_root();
        on_root_removed(fstat(lock_.get(), &lock) == 0 && lock.st_nlink == 0);
    });
}

void Daemon::on_root_removed(bool removed) {
    // A root moved away keeps its state files: the trees are left for a
    // daemon of the new place to take over. One removed has none.
    root_removed_ = removed;
    log("the root %s was %s: exiting", cfg_.root.c_str(), root_removed_ ? "removed" : "moved");
    if (root_removed_)
        pm_.kill_all();
    loop_.stop();
}

void Daemon::on_inotify() {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(inotify_.get(), buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            if (e->wd == root_wd_ && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
                on_root_removed((e->mask & IN_DELETE_SELF) != 0);
                return;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
}

int Daemon::run() {
    loop_.run();
    // Figures still waiting for their write reach the file before the exit.
    if (!root_removed_)
        pub_.write_pending_metrics();
    if (root_removed_)
        pm_.drop_all();
    // An alert left running would be nobody's: it ends with the daemon.
    pub_.end_alerts();
    // Supervised trees stay up; their state files let the next daemon take
    // them over. Methods in flight cannot report to anyone: end them.
    runner_.kill_all();
    (void)::unlink(sock_path_.c_str());
    pm_.remove_empty_groups();
    log_event(cfg_.root, LOG_NOTICE, "", "stopped");
    return 0;
}

void Daemon::on_signal() {
    signalfd_siginfo si;
    while (::read(sigfd_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
            log("signal %u, exiting", si.ssi_signo);
            loop_.stop();
        } else if (si.ssi_signo == SIGCHLD) {
            reap();
        }
    }
}

void Daemon::on_accept() {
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

void Daemon::add_conn(int fd) {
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
    conn.uid = cred.uid;
    conn.pid = cred.pid;
    conn.last_request = now_ms();
    conn.token = loop_.add(fd, EPOLLIN | EPOLLRDHUP, [this, id](uint32_t ev) { on_conn(id, ev); });
    if (idle_timer_ == 0)
        idle_timer_ = loop_.after(kIdleRequestMs, [this] {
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

long Daemon::fds_held() {
    // Counted again at most once a second: a count reads every entry of
    // /proc/self/fd. Connections are followed in between.
    constexpr int64_t kRecountMs = 1000;
    const int64_t now = now_ms();
    if (fds_counted_at_ < 0 || now - fds_counted_at_ >= kRecountMs) {
        fds_counted_ = open_fds();
        fds_counted_at_ = now;
    }
    return fds_counted_;
}

bool Daemon::in_reserve() { return fd_limit_ > 0 && fds_held() + kFdReserve > fd_limit_; }

bool Daemon::evict_idle_connection(uint64_t except) {
    // Ranks: 0 inside a frame, 1 never asked, 2 idle after a request; the
    // oldest first within a rank.
    uint64_t pick = 0;
    std::pair<int, int64_t> best{3, 0};
    for (const auto &[id, c] : conns_) {
        if (id == except || c.busy || c.closing || !c.out.empty())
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
    const int64_t now = now_ms();
    if (evicted_logged_ms_ == 0 || now - evicted_logged_ms_ >= 10 * 1000) {
        evicted_logged_ms_ = now;
        say(LOG_WARNING, "",
            "at the open-file limit (" + std::to_string(fd_limit_) + "): closed " + std::to_string(evicted_) +
                " idle connection(s) to serve new ones");
        evicted_ = 0;
    }
    return true;
}

void Daemon::sweep_idle() {
    const int64_t now = now_ms();
    std::vector<uint64_t> stalled;
    bool pending = false;
    for (const auto &[id, c] : conns_) {
        if (c.busy || c.closing)
            continue;
        const int64_t since = !c.in.empty() ? c.partial_since : !c.requested ? c.last_request : 0;
        if (since == 0)
            continue;
        if (now - since >= kIdleRequestMs)
            stalled.push_back(id);
        else
            pending = true;
    }
    if (!stalled.empty())
        log("closed %zu connection(s) that sent no whole request within %lld ms", stalled.size(),
            static_cast<long long>(kIdleRequestMs));
    for (uint64_t id : stalled)
        close_conn(id);
    if (pending)
        idle_timer_ = loop_.after(kIdleRequestMs / 2, [this] {
            idle_timer_ = 0;
            sweep_idle();
        });
}

// A client that connects in a loop must not flood the logs: one line per
// uid and interval, and a count of the others at its end.
void Daemon::log_refusal(unsigned uid, pid_t pid) {
    constexpr int64_t kIntervalMs = 60 * 1000;
    auto [it, fresh] = refusals_.try_emplace(uid);
    if (!fresh) {
        ++it->second.more;
        return;
    }
    log_event(cfg_.root, LOG_WARNING, "", "refused a client of uid %u (pid %d)", uid, static_cast<int>(pid));
    it->second.timer = loop_.after(kIntervalMs, [this, uid] {
        auto i = refusals_.find(uid);
        if (i == refusals_.end())
            return;
        if (i->second.more > 0)
            log_event(cfg_.root, LOG_WARNING, "", "refused %llu more connections of uid %u in the last %lld s",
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
void Daemon::shed_connection() {
    // A daemon that hovers at the limit frees and takes a descriptor now
    // and then: one line for the whole stretch, at most one each 10 s.
    if (!shedding_) {
        shedding_ = true;
        int64_t now = now_ms();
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

void Daemon::on_conn(uint64_t id, uint32_t ev) {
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

void Daemon::serve(uint64_t id) {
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
                it->second.partial_since = now_ms();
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
        it->second.last_request = now_ms();
        it->second.partial_since = 0;
        dispatch(id, payload);
    }
}

void Daemon::dispatch(uint64_t id, const std::string &payload) {
    proto::Reader r(payload);
    switch (r.type()) {
    case proto::Msg::Ping:
        if (r.done())
            return send(id, proto::reply(0, static_cast<int32_t>(getpid())));
        break;
    case proto::Msg::PmfStart: return pm_.start(id, r);
    case proto::Msg::PmfStop: return pm_.stop(id, r);
    case proto::Msg::PmfStopMonitoring: return pm_.stop_monitoring(id, r);
    case proto::Msg::PmfStatus: return pm_.status(id, r);
    case proto::Msg::PmfRestartFm: return pm_.restart_fm(id, r);
    case proto::Msg::SvcWait: return pm_.svc_wait(id, r);
    case proto::Msg::List: {
        if (r.done())
            return pm_.list(id, {});
        std::string resource = r.str();
        if (r.done() && !resource.empty())
            return pm_.list(id, resource);
        break;
    }
    case proto::Msg::RunMethod: return run_method(id, r);
    case proto::Msg::FmReport: return fm_report(id, r);
    case proto::Msg::StatusSnapshot: return status_snapshot(id, r);
    case proto::Msg::ResourceFlag: return resource_flag(id, r);
    case proto::Msg::ResourceStatus: return resource_status(id, r);
    case proto::Msg::ResourceDelete: return resource_delete(id, r);
    default:
        break;
    }
    log("malformed request from a client");
    send(id, proto::reply(TQDS_EPROTO));
}

void Daemon::send(uint64_t id, const std::string &frame, bool done) {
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

void Daemon::flush(uint64_t id) {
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
    runner_.drained(id);
}

void Daemon::close_conn(uint64_t id) {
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

void Daemon::reap() {
    int st = 0;
    pid_t p;
    while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
        (void)runner_.reaped(p, st);
        pm_.exited(p, st);
        child_exited(p, st);
    }
    pm_.after_exits();
}

}  // namespace tqc::daemon

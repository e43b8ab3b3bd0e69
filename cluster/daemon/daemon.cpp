// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's wiring: its start-up, signals, the root's watch, the request
// switch and the reaping of children.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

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
      server_(loop_, cfg_.root,
              {
                  .dispatch = [this](uint64_t conn, const std::string &payload) { dispatch(conn, payload); },
                  .drained = [this](uint64_t conn) { runner_.drained(conn); },
              }),
      runner_(loop_, cg_,
              {
                  .send = [this](uint64_t conn, const std::string &frame,
                                 bool done) { server_.send(conn, frame, done); },
                  .backlog = [this](uint64_t conn) { return server_.backlog(conn); },
                  .registry = [this]() -> Registry & { return lc_.kept_registry(); },
                  .registry_failed = [this] { lc_.writer().drop_connection(); },
                  .event = [this](const std::string &resource, const std::string &kind,
                                  const std::string &detail) { lc_.writer().event(resource, kind, detail); },
                  .status = [this](const std::string &resource, int status,
                                   const std::string &message) { lc_.writer().status(resource, status, message); },
                  .story = [this](const std::string &resource, const std::string &kind, const std::string &text,
                                  nlohmann::json data) { pub_.story(resource, kind, text, std::move(data)); },
                  .step_pid = [this](const std::string &resource, pid_t pid) { lc_.note_method_pid(resource, pid); },
                  .kill_trees = [this](const std::string &resource) { return pm_.kill_trees(resource); },
                  .run_ended = [this] { lc_.notify_status(); },
              }),
      pm_(loop_, cg_, cfg_.root,
          {
              .send = [this](uint64_t conn, const std::string &frame) { server_.send(conn, frame); },
              .unmanaged = [this](const std::string &resource) { return lc_.unmanaged(resource); },
              .stop_comes = [this](const std::string &resource) { return lc_.stop_comes(resource); },
              .recoveries_within = [this](const std::string &resource,
                                          int interval_s) { return lc_.recoveries_within(resource, interval_s); },
              .service_starting = [this](const std::string &resource) { lc_.service_starting(resource); },
              .failure = [this](const std::string &resource,
                                const std::string &what) { lc_.record_tree_failure(resource, what); },
              .story = [this](const std::string &resource, const std::string &kind,
                              const std::string &text) { pub_.story(resource, kind, text); },
              .given_up = [this](const TagState &t) { lc_.on_tag_failed(t); },
              .restarted = [this](const TagState &t) { lc_.on_tag_restarted(t); },
              .waited = [this](const std::string &resource) { runner_.waits(resource); },
              .release_group = [this](const std::string &dir) { runner_.release_group(dir); },
          }),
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
               .metrics_rows = [this](std::vector<ResourceMetrics> &rs) { lc_.metrics_rows(rs); },
               .describe = [this](AlertEvent &e) { lc_.describe(e); },
               .say = [this](int priority, const std::string &resource,
                             const std::string &text) { lc_.say(priority, resource, text); },
           }),
      lc_(cfg_, loop_, server_, runner_, pm_, pub_) {}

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
    server_.read_fd_limit();
    log("tracking processes by %s", cg_.base.empty() ? "session (no writable cgroup v2)" : "cgroup v2");

    inotify_ = Fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (inotify_)
        loop_.add(inotify_.get(), EPOLLIN, [this](uint32_t) { on_inotify(); });
    else
        log("inotify: %s; the root is looked at every few seconds only", strerror(errno));
    lc_.watch_registry();
    // A daemon whose root is removed or moved away serves nobody: the
    // socket is gone with it (or elsewhere) and no client can reach it.
    root_wd_ = inotify_add_watch(inotify_.get(), root.c_str(), IN_DELETE_SELF | IN_MOVE_SELF);
    // The root's directory is reported removed only once nothing holds a
    // file of it open, and the daemon holds several: the removal of its
    // socket or lock file is the earlier sign, after which the root is
    // looked at closely for a while.
    run_wd_ = inotify_add_watch(inotify_.get(), (root + "/run").c_str(), IN_DELETE);
    if (struct stat st{}; ::stat(root.c_str(), &st) == 0) {
        root_dev_ = st.st_dev;
        root_ino_ = st.st_ino;
    }
    watch_root();

    if (server_.listen(sock_path_) != 0)
        return 1;

    pub_.open();
    lc_.load_flags();
    pub_.story("", "daemon", "tqclusterd started, pid " + std::to_string(getpid()));
    lc_.forget_earlier_boot();
    pm_.adopt();
    lc_.reconcile();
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
        if (int gone = root_gone(); gone != 0)
            return on_root_removed(gone == 2);
        watch_root();
    });
}

int Daemon::root_gone() const {
    struct stat named{}, lock{};
    if (::stat(cfg_.root.c_str(), &named) == 0 && named.st_dev == root_dev_ && named.st_ino == root_ino_)
        return 0;
    return fstat(lock_.get(), &lock) == 0 && lock.st_nlink == 0 ? 2 : 1;
}

// Every 50 ms for two seconds: a removal under way takes the root itself
// soon after its socket.
void Daemon::watch_root_closely(int looks) {
    if (closely_)
        return;
    if (looks <= 0) {
        // The root stayed: a SIGTERM held back for the look ends the daemon
        // as any other does.
        if (term_pending_ && !exiting_) {
            exiting_ = true;
            log("the root %s stayed: exiting", cfg_.root.c_str());
            loop_.stop();
        }
        return;
    }
    closely_ = loop_.after(50, [this, looks] {
        closely_ = 0;
        if (int gone = root_gone(); gone != 0)
            return on_root_removed(gone == 2);
        watch_root_closely(looks - 1);
    });
}

void Daemon::on_root_removed(bool removed) {
    if (exiting_)
        return;
    exiting_ = true;
    // A root moved away keeps its state files: the trees are left for a
    // daemon of the new place to take over. One removed has none. Methods
    // go first: one that finds the socket gone would start another daemon
    // for the root, which would run what it asks for next.
    root_removed_ = removed;
    log("the root %s was %s: exiting", cfg_.root.c_str(), root_removed_ ? "removed" : "moved");
    if (root_removed_) {
        runner_.kill_all();
        pm_.kill_all();
    }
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
            if (e->wd == run_wd_ && (e->mask & IN_DELETE) && e->len > 0 &&
                (strcmp(e->name, "tqclusterd.sock") == 0 || strcmp(e->name, "tqclusterd.lock") == 0))
                watch_root_closely(40);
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
            // Trees are left running for the next daemon only where it
            // could find them: not when the root went before the signal
            // came, ahead of the daemon's own look.
            if (int gone = root_gone(); gone != 0)
                return on_root_removed(gone == 2);
            if (exiting_ || term_pending_)
                continue;
            // Its lock file unlinked, the root is being removed: whether
            // the trees stay for a successor waits for the outcome.
            if (struct stat lock{}; fstat(lock_.get(), &lock) == 0 && lock.st_nlink == 0) {
                log("signal %u while the root is being removed: exiting once that is settled", si.ssi_signo);
                term_pending_ = true;
                watch_root_closely(40);
                continue;
            }
            exiting_ = true;
            log("signal %u, exiting", si.ssi_signo);
            loop_.stop();
        } else if (si.ssi_signo == SIGCHLD) {
            reap();
        }
    }
}

void Daemon::dispatch(uint64_t id, const std::string &payload) {
    proto::Reader r(payload);
    switch (r.type()) {
    case proto::Msg::Ping:
        if (r.done())
            return server_.send(id, proto::reply(0, static_cast<int32_t>(getpid())));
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
    case proto::Msg::RunMethod: return lc_.run_method(id, r);
    case proto::Msg::FmReport: return lc_.fm_report(id, r);
    case proto::Msg::StatusSnapshot: return lc_.status_snapshot(id, r);
    case proto::Msg::ResourceFlag: return lc_.resource_flag(id, r);
    case proto::Msg::ResourceStatus: return lc_.resource_status(id, r);
    case proto::Msg::ResourceDelete: return lc_.resource_delete(id, r);
    default:
        break;
    }
    log("malformed request from a client");
    server_.send(id, proto::reply(TQDS_EPROTO));
}

void Daemon::reap() {
    int st = 0;
    pid_t p;
    while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
        (void)runner_.reaped(p, st);
        pm_.exited(p, st);
        lc_.child_exited(p, st);
    }
    pm_.after_exits();
}

}  // namespace tqc::daemon

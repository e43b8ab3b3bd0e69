// The method runner: one method program of a resource, with the standard
// arguments, the root's environment and the method's time limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon.h"
#include "tqds.h"

namespace tqc::daemon {

void Daemon::run_method(uint64_t conn, proto::Reader &r) {
    proto::RunMethodReq q;
    if (!decode(r, q))
        return send(conn, proto::reply(TQDS_EPROTO));
    if (q.resource.empty() || q.method.empty() || q.method.find('/') != std::string::npos ||
        q.method_dir.empty() || q.timeout < 0)
        return send(conn, proto::reply(TQDS_EINVAL, -1));
    std::string path = q.method_dir + "/" + q.method;
    struct stat st{};
    if (::stat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) < 0)
        return send(conn, proto::reply(TQDS_EEXEC, -1));
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return send(conn, proto::reply(TQDS_EEXEC, -1));
    Fd rd(p[0]), wr(p[1]);
    MethodRun m;
    // TQCLUSTER_ROOT is in the daemon's own environment, which the method
    // inherits. A process group of its own lets the limit end all of it.
    int rc = spawn({path, "-R", q.resource, "-G", q.group, "-T", q.type}, false, "", wr.get(), &m.pid, &m.pidfd);
    wr.reset();
    if (rc != 0)
        return send(conn, proto::reply(rc, -1));
    (void)fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    m.conn = conn;
    m.out = std::move(rd);
    m.resource = q.resource;
    m.method = q.method;
    std::string key = std::to_string(m.pid) + "." + std::to_string(now_ms());
    m.out_token = loop_.add(m.out.get(), EPOLLIN, [this, key](uint32_t) {
        auto it = methods_.find(key);
        if (it == methods_.end())
            return;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(it->second.out.get(), buf, sizeof buf)) > 0)
            send(it->second.conn, proto::Writer(proto::Msg::Output).str(std::string_view(buf, static_cast<size_t>(n))).frame(), false);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            loop_.remove(it->second.out_token, it->second.out.get());
            it->second.out_token = 0;
            it->second.out_done = true;
        }
    });
    m.timer = loop_.after(static_cast<int64_t>(q.timeout) * 1000, [this, key] {
        auto it = methods_.find(key);
        if (it == methods_.end() || it->second.exited)
            return;
        it->second.timed_out = true;
        it->second.timer = 0;
        log("method %s of %s passed its time limit; killed", it->second.method.c_str(), it->second.resource.c_str());
        (void)kill(-it->second.pid, SIGKILL);
    });
    methods_.emplace(key, std::move(m));
}

void Daemon::method_check(const std::string &key) {
    auto it = methods_.find(key);
    if (it == methods_.end() || !it->second.exited)
        return;
    MethodRun &m = it->second;
    // Whatever the method wrote before it ended still goes out; a
    // background process holding the pipe does not hold up the answer.
    char buf[4096];
    ssize_t n;
    while (m.out && (n = ::read(m.out.get(), buf, sizeof buf)) > 0)
        send(m.conn, proto::Writer(proto::Msg::Output).str(std::string_view(buf, static_cast<size_t>(n))).frame(), false);
    if (m.out_token)
        loop_.remove(m.out_token, m.out.get());
    loop_.cancel(m.timer);
    int exit_status = WIFEXITED(m.status) ? WEXITSTATUS(m.status) : 128 + WTERMSIG(m.status);
    int code = m.timed_out ? TQDS_ETIMEDOUT : 0;
    // The last outcome of each method of a resource.
    std::string rec = cfg_.root + "/run/method/" + tag_name({m.resource, 0, 0}) + "." + m.method;
    std::string line = std::to_string(exit_status) + " " + std::to_string(code) + "\n";
    Fd f(::open(rec.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!f || ::write(f.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        log("cannot record the outcome of method %s: %s", m.method.c_str(), strerror(errno));
    log("method %s of %s ended: exit %d%s", m.method.c_str(), m.resource.c_str(), exit_status,
        m.timed_out ? " (time limit)" : "");
    uint64_t conn = m.conn;
    methods_.erase(it);
    send(conn, proto::reply(code, exit_status));
}

}  // namespace tqc::daemon

// SPDX-License-Identifier: GPL-2.0-or-later
// Stand-in broker daemon: `orvbrokerd -silent -name NAME`.
//
// Reads $ORV_VARHOME/instances/NAME/props/config.properties, listens on the
// configured host and ports and greets every accepted connection at once.
// Behaviour is switched live through the fault file of the instance
// directory, and everything that happens to the process is appended to its
// record file (see README.md). One thread, one poll loop; signals arrive
// through a signalfd and fault-file changes through inotify, so the loop
// sleeps only until the next event or the next due greeting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace tb = testbroker;

namespace {

// A connection that arrives while this many are open is accepted and closed at once, so the 513th
// peer sees an immediate end of stream.
constexpr size_t kMaxConnections = 512;
// Limit on the unprocessed bytes of one connection; serve_input drops a peer that exceeds it.
constexpr size_t kMaxInput = 64 * 1024;
constexpr int kRetryMs = 100;           // relisten after a failed bind, or fault poll without inotify
constexpr int kGrandchildLifeS = 3600;  // a leaked daemonised grandchild ends by itself

// Uses the steady clock, so greeting times and wait deadlines do not move when the wall clock is
// set.
long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// State of one accepted connection. The descriptor has no destructor to close it: run closes it
// and erases the entry when serve_input returns false.
struct Conn {
  int fd = -1;
  long long greet_at = -1;  // monotonic ms of the pending greeting; -1: none pending
  bool greeted = false;
  bool mute = false;  // accepted in silent mode: never greets, input discarded
  bool held = false;  // a shutdown request taken under shutdown-hang: never answered
  // Received bytes not yet taken as whole lines; bytes that arrive before the greeting are kept
  // here too.
  std::string in;
};

struct Broker {
  std::string name;
  std::string record;
  std::string fault_path;
  std::string host;
  std::vector<int> ports;      // after the first bind, the kernel's choice replaces 0
  std::vector<int> listeners;  // one per port while listening; empty while refusing
  // Makes run wake after kRetryMs to try the ports again instead of sleeping until an event.
  bool relisten_failed = false;
  // Stays empty when the property is missing; without both user and password, a shutdown command
  // is answered with an authentication failure.
  std::optional<std::string> user;
  std::optional<std::string> password;
  tb::Faults faults;
  // Set on the first attempt, even a failed one, so run does not fork again in each round.
  bool child_started = false;
  int sigfd = -1;
  int inotify = -1;
  std::vector<Conn> conns;
};

void rec(const Broker& b, const std::string& line) { tb::append_record(b.record, line); }

// Leaves through _Exit, so no destructors or atexit handlers run; the exit line must be recorded
// before it.
[[noreturn]] void exit_status(const Broker& b, int status) {
  rec(b, "exit status=" + std::to_string(status));
  std::_Exit(status);
}

// Ends the process by the signal itself, so the parent sees the same wait
// status as for a broker without a handler.
[[noreturn]] void die_by_signal(const Broker& b, int sig) {
  rec(b, "exit signal=" + std::to_string(sig));
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // main blocks SIGTERM, SIGINT and SIGHUP, so without unblocking, the raised signal would stay
  // pending and the process would reach the _Exit fallback instead.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

// A non-zero status ends the process by a normal exit, so crash=3 gives exit status 3; a status of
// 0 ends it by SIGABRT.
[[noreturn]] void crash(const Broker& b, int status) {
  rec(b, "crash");
  if (status != 0) exit_status(b, status);
  // No core file: a crash test must not leave files in the working directory.
  rlimit none{0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
  die_by_signal(b, SIGABRT);
}

// Builds the text in a fixed order, whatever the order in the fault file. With silent set and a
// greeting delay of 200 it gives "silent slow-greeting=200"; with nothing set it gives "none".
std::string describe(const tb::Faults& f) {
  std::string s;
  auto add = [&s](const std::string& w) { s += s.empty() ? w : " " + w; };
  if (f.silent) add("silent");
  if (f.slow_greeting_ms > 0) add("slow-greeting=" + std::to_string(f.slow_greeting_ms));
  if (f.refuse) add("refuse");
  if (f.hang) add("hang");
  if (f.close) add("close");
  if (f.crash) add("crash=" + std::to_string(f.crash_status));
  if (f.exit_at_start) add("exit-at-start");
  if (f.slow_start_ms > 0) add("slow-start=" + std::to_string(f.slow_start_ms));
  if (f.ignore_term) add("ignore-term");
  if (f.daemon_child) add("daemon-child");
  if (f.shutdown_hang) add("shutdown-hang");
  if (f.shutdown_fail) add("shutdown-fail");
  if (!f.unknown.empty()) add("unknown=" + tb::quote(f.unknown));
  return s.empty() ? "none" : s;
}

// Re-reads the fault file; a change is recorded as "faults ..." so a test can
// wait until the broker has taken a new mode into account.
void reload_faults(Broker* b) {
  tb::Faults f = tb::read_faults(b->fault_path);
  if (f == b->faults) return;
  b->faults = f;
  rec(*b, "faults " + describe(f));
}

// Reloads the faults first, so an ignore-term written just before the signal already counts. Only
// SIGTERM can be ignored; SIGINT and SIGHUP still end the process.
void handle_signal(Broker* b, int sig) {
  reload_faults(b);
  if (sig == SIGTERM && b->faults.ignore_term) {
    rec(*b, "signal 15 ignored");
    return;
  }
  rec(*b, "signal " + std::to_string(sig));
  die_by_signal(*b, sig);
}

void drain_signals(Broker* b) {
  signalfd_siginfo si;
  // The descriptor is non-blocking, so the loop ends when no signal is left. It reaches a second
  // one only if the first was an ignored SIGTERM.
  while (read(b->sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
    handle_signal(b, static_cast<int>(si.ssi_signo));
}

// Sleeps ms while still answering signals.
void wait_ms(Broker* b, long long ms) {
  long long deadline = now_ms() + ms;
  // The remaining time is worked out anew after each wake-up, so an ignored signal does not
  // shorten the wait. The cap keeps the value within int: 150000 ms is slept as about 60000, 60000
  // and 30000.
  for (long long left = ms; left > 0; left = deadline - now_ms()) {
    pollfd p{b->sigfd, POLLIN, 0};
    int timeout = static_cast<int>(std::min<long long>(left, 60000));
    if (poll(&p, 1, timeout) > 0) drain_signals(b);
  }
}

// A process that leaves the broker's session and process tree (setsid and a
// second fork), as daemonising helpers of real brokers do, and lives until it
// is killed. Its pid is recorded as "daemon-child pid=N".
void start_daemon_child(Broker* b) {
  b->child_started = true;
  int pipefd[2];
  // The grandchild is not a child of the broker, so fork cannot tell the broker its pid; the
  // grandchild sends it through this pipe.
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    rec(*b, "daemon-child failed");
    return;
  }
  pid_t mid = fork();
  if (mid == 0) {
    (void)setsid();
    pid_t g = fork();
    // The middle process exits at once, which orphans the grandchild and leaves it without the
    // role of session leader.
    if (g != 0) _exit(g > 0 ? 0 : 1);
    // The blocked signals and the ignored SIGPIPE are inherited through fork. They are reset so
    // that a plain SIGTERM kills the grandchild.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    pid_t self = getpid();
    (void)!write(pipefd[1], &self, sizeof self);
    // Replaces the inherited standard streams, so a caller reading the broker's output does not
    // wait for the grandchild to end.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // Drops all other inherited descriptors. An inherited listening socket would keep the port in
    // use after the broker is gone. This must follow the write of the pid, since it closes the
    // pipe as well.
    close_range(3, ~0U, 0);
    (void)!chdir("/");
    for (int i = 0; i < kGrandchildLifeS; ++i) sleep(1);
    _exit(0);
  }
  // Without closing this copy of the write end, the read below would never see end of file if the
  // grandchild failed to start.
  close(pipefd[1]);
  pid_t grandchild = -1;
  if (mid > 0) {
    ssize_t n;
    do {
      n = read(pipefd[0], &grandchild, sizeof grandchild);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof grandchild)) grandchild = -1;
    int st;
    // Reaps the middle process, which would otherwise remain as a zombie; the wait is short
    // because that process exits right after its fork.
    while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  close(pipefd[0]);
  rec(*b, grandchild > 0 ? "daemon-child pid=" + std::to_string(grandchild) : "daemon-child failed");
}

// Binds the first address that getaddrinfo returns and gives back a non-blocking listening socket,
// or -1 with the reason in err. An empty host means the wildcard address, through AI_PASSIVE.
int open_listener(const std::string& host, int port, int* bound, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    *err = gai_strerror(rc);
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR allows the same port to be bound again after refuse mode, while old connections
  // may still linger in TIME_WAIT.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    *err = std::strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket for its real port, which matters when port 0 let the kernel choose one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Opens every port, all or nothing, and records each as "listening".
bool listen_all(Broker* b) {
  std::vector<int> fds;
  for (int& port : b->ports) {
    std::string err;
    int bound = 0;
    int fd = open_listener(b->host, port, &bound, &err);
    if (fd < 0) {
      rec(*b, "listen failed host=" + tb::quote(b->host) + " port=" + std::to_string(port) +
                  " error=" + tb::quote(err));
      // Closes the ports already opened in this attempt. b->listeners is still empty then, which
      // is how run knows that it must try again.
      for (int f : fds) close(f);
      return false;
    }
    // port is a reference into b->ports, so a port the kernel chose for 0 is asked for again on a
    // later relisten and clients can return to it.
    port = bound;
    fds.push_back(fd);
    rec(*b, "listening host=" + tb::quote(b->host) + " port=" + std::to_string(bound));
  }
  b->listeners = fds;
  return true;
}

// Only new connections are refused from here on; those already accepted stay open and are still
// served.
void close_listeners(Broker* b) {
  for (int fd : b->listeners) close(fd);
  b->listeners.clear();
  rec(*b, "listeners closed");
}

// Makes one attempt apart from interrupted calls and drops the result: a peer that has gone is
// noticed by serve_input. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void send_line(int fd, std::string_view line) {
  ssize_t n;
  do {
    n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  (void)n;
}

void accept_all(Broker* b, int lfd) {
  // A fault written just before a client connects thus applies to that client, even though run's
  // own copy is older.
  reload_faults(b);
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // In close mode the client's connect succeeds and the stream then ends, unlike refuse mode,
    // where nothing listens.
    if (b->faults.close || b->conns.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    Conn c;
    c.fd = fd;
    // Silent wins over slow-greeting when both are set. A delayed greeting is only scheduled here
    // and sent later by greet_due.
    if (b->faults.silent) {
      c.mute = true;
    } else if (b->faults.slow_greeting_ms > 0) {
      c.greet_at = now_ms() + b->faults.slow_greeting_ms;
    } else {
      send_line(fd, tb::kGreeting);
      c.greeted = true;
    }
    b->conns.push_back(std::move(c));
  }
}

// "SHUTDOWN u=<hex> p=<hex>": the credentials are compared with
// admin.user and admin.password of the instance's configuration.
void handle_command(Broker* b, Conn* c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = line;
  if (!rest.starts_with(tb::kShutdownVerb)) {
    send_line(c->fd, "ERR unknown command\n");
    return;
  }
  rest.remove_prefix(tb::kShutdownVerb.size());
  std::optional<std::string> user, password;
  // For example, "SHUTDOWN u=61 p=62" gives the user "a" and the password "b". A missing part or a
  // failed decoding leaves a value empty and ends in the syntax error below.
  if (rest.starts_with(" u=")) {
    rest.remove_prefix(3);
    size_t sp = rest.find(" p=");
    if (sp != std::string_view::npos) {
      user = tb::hex_decode(rest.substr(0, sp));
      password = tb::hex_decode(rest.substr(sp + 3));
    }
  }
  if (!user || !password) {
    send_line(c->fd, "ERR syntax\n");
    return;
  }
  reload_faults(b);
  // The records name the user only; the password is not written to them.
  std::string who = " user=" + tb::quote(*user);
  // Both shutdown faults are tested before the credentials, so they apply to a wrong password as
  // well, and hang wins over fail.
  if (b->faults.shutdown_hang) {
    rec(*b, "shutdown held" + who);
    c->held = true;
    return;
  }
  if (b->faults.shutdown_fail) {
    rec(*b, "shutdown refused" + who);
    send_line(c->fd, "ERR shutdown refused\n");
    return;
  }
  if (!b->user || !b->password || *user != *b->user || *password != *b->password) {
    rec(*b, "shutdown rejected" + who);
    send_line(c->fd, "ERR authentication failed\n");
    return;
  }
  // The reply has to go out first, because exit_status does not return and the end of the process
  // closes the connection.
  send_line(c->fd, "OK shutting down\n");
  rec(*b, "shutdown by command" + who);
  exit_status(*b, 0);
}

// Reads what the peer sent; false when the connection is to be closed.
bool serve_input(Broker* b, Conn* c) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(c->fd, buf, sizeof buf);
    if (n == 0) return false;
    // EAGAIN means everything available has been read, and the connection stays open; errors other
    // than EAGAIN and EINTR close it.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    // The input is still read although it is discarded; left in the socket, it would make poll
    // return at once in every round.
    if (c->mute || c->held) continue;
    c->in.append(buf, static_cast<size_t>(n));
    if (c->in.size() > kMaxInput) return false;
    if (!c->greeted) continue;
    size_t nl;
    // One read can bring several commands, or a part of one; an incomplete line waits for more
    // bytes. A held shutdown stops the loop, so later lines get no answer.
    while (!c->held && (nl = c->in.find('\n')) != std::string::npos) {
      std::string line = c->in.substr(0, nl);
      c->in.erase(0, nl + 1);
      handle_command(b, c, line);
    }
  }
}

// Sends each delayed greeting whose time has come and clears it, so that it goes out once and no
// longer shortens the poll timeout.
void greet_due(Broker* b) {
  long long now = now_ms();
  for (Conn& c : b->conns) {
    if (c.greet_at >= 0 && c.greet_at <= now) {
      send_line(c.fd, tb::kGreeting);
      c.greet_at = -1;
      c.greeted = true;
    }
  }
}

// Each round first applies the faults to the process and its listeners, then builds the poll set
// in a fixed order: signals, inotify if present, listeners, connections. After the wait it handles
// signals, empties inotify, serves connections, accepts new ones and sends due greetings. The
// later steps find their slots by position, so neither list may change between building the set
// and reading it.
[[noreturn]] void run(Broker* b) {
  for (;;) {
    reload_faults(b);
    // A copy for the whole round: signal handling and accepting can reload b->faults, but the
    // checks after poll must match the set built before it.
    const tb::Faults f = b->faults;
    if (f.crash) crash(*b, f.crash_status);
    if (f.daemon_child && !b->child_started) start_daemon_child(b);
    if (f.refuse && !b->listeners.empty()) close_listeners(b);
    if (!f.refuse && b->listeners.empty()) b->relisten_failed = !listen_all(b);

    std::vector<pollfd> fds;
    fds.push_back({b->sigfd, POLLIN, 0});
    if (b->inotify >= 0) fds.push_back({b->inotify, POLLIN, 0});
    size_t first_listener = fds.size();
    // Without inotify, or after a failed bind, the loop wakes every 100 ms; otherwise -1 lets it
    // sleep until an event.
    int timeout = (b->inotify < 0 || b->relisten_failed) ? kRetryMs : -1;
    // In hang mode the sockets are left out of the set, so clients may still connect through the
    // kernel's backlog but get no service. Signals and fault changes still wake the loop.
    if (!f.hang) {
      for (int l : b->listeners) fds.push_back({l, POLLIN, 0});
      long long now = now_ms();
      for (const Conn& c : b->conns) {
        fds.push_back({c.fd, POLLIN, 0});
        if (c.greet_at >= 0) {
          int wait = static_cast<int>(std::max<long long>(0, c.greet_at - now));
          // The earliest pending greeting sets the timeout: with 100 ms set and a greeting due in
          // 40 ms, poll waits 40; with -1 it also becomes 40.
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
      }
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) exit_status(*b, 1);
    if (fds[0].revents) drain_signals(b);
    if (b->inotify >= 0 && fds[1].revents) {
      char buf[4096];
      // The events serve only to wake the loop and their content is dropped; the reload at the top
      // of the next round finds what changed.
      while (read(b->inotify, buf, sizeof buf) > 0) {
      }
    }
    // A timeout or an interrupted poll leaves no socket to serve, but a delayed greeting may be
    // due.
    if (f.hang || n <= 0) {
      if (!f.hang) greet_due(b);
      continue;
    }
    size_t nl = b->listeners.size();
    // Ready listeners are only noted here, because accepting appends to conns.
    std::vector<int> ready;
    for (size_t i = 0; i < nl; ++i)
      if (fds[first_listener + i].revents) ready.push_back(b->listeners[i]);
    // Connections first: their pollfd slots refer to the current list.
    std::vector<size_t> closing;
    for (size_t i = 0; i < b->conns.size() && first_listener + nl + i < fds.size(); ++i) {
      if (fds[first_listener + nl + i].revents && !serve_input(b, &b->conns[i])) closing.push_back(i);
    }
    // Erases from the back so that the remaining indexes stay valid: with 1 and 3 closing, 3 goes
    // first and 1 still names the same connection.
    for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
      close(b->conns[*it].fd);
      b->conns.erase(b->conns.begin() + static_cast<long>(*it));
    }
    for (int l : ready) accept_all(b, l);
    greet_due(b);
  }
}

// Splits at commas and trims spaces, so "5672, 5673" gives two ports; 0 is allowed and leaves the
// choice to the kernel. On false, out may hold the ports before the bad item.
bool parse_ports(std::string_view text, std::vector<int>* out) {
  out->clear();
  size_t pos = 0;
  // The comparison includes the end, so the text after a trailing comma is also tested, as an
  // empty item.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    long long p = 0;
    if (!tb::parse_int(item, 0, 65535, &p)) return false;
    out->push_back(static_cast<int>(p));
    pos = comma + 1;
  }
  return !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, s);
  // Blocked signals stay pending for the signalfd instead of killing the process unrecorded. This
  // comes before the rest of the start, so one that arrives early is handled once wait_ms or run
  // reads the descriptor.
  sigprocmask(SIG_BLOCK, &handled, nullptr);

  Broker b;
  bool have_name = false;
  bool bad_args = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-silent") continue;
    if (a == "-name" && i + 1 < argc) {
      b.name = argv[++i];
      have_name = true;
    } else {
      bad_args = true;
    }
  }
  const char* varhome = std::getenv("ORV_VARHOME");
  std::string instance_dir =
      varhome ? std::string(varhome) + "/instances/" + b.name : std::string();
  const char* record_env = std::getenv("ORVBROKERD_RECORD");
  // A non-empty ORVBROKERD_RECORD wins, then the record file in the instance directory; with
  // neither, the path is empty.
  b.record = record_env && *record_env ? record_env
             : varhome                 ? instance_dir + "/record"
                                       : std::string();
  b.fault_path = varhome ? instance_dir + "/fault" : std::string();

  // Written before the arguments are checked, so that a start refused for bad usage is recorded
  // too.
  rec(b, "started pid=" + std::to_string(getpid()));
  tb::record_argv(b.record, argc, argv);
  rec(b, varhome ? "env ORV_VARHOME=" + tb::quote(varhome) : std::string("env ORV_VARHOME unset"));
  if (bad_args || !have_name) {
    std::fprintf(stderr, "usage: orvbrokerd -silent -name NAME\n");
    exit_status(b, 2);
  }
  if (!varhome) {
    std::fprintf(stderr, "orvbrokerd: ORV_VARHOME is not set\n");
    exit_status(b, 1);
  }

  b.sigfd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (b.sigfd < 0) exit_status(b, 1);
  // Faults are read before the configuration, so exit-at-start works even when that file is
  // unreadable.
  reload_faults(&b);
  if (b.faults.exit_at_start) {
    rec(b, "exit-at-start");
    exit_status(b, 1);
  }

  std::string config_path = instance_dir + "/props/config.properties";
  std::string text;
  if (!tb::read_whole_file(config_path, &text)) {
    rec(b, "config unreadable path=" + tb::quote(config_path));
    std::fprintf(stderr, "orvbrokerd: cannot read the instance configuration\n");
    exit_status(b, 1);
  }
  auto props = tb::parse_properties(text);
  b.host = props.contains("listen.host") ? props["listen.host"] : "127.0.0.1";
  if (!parse_ports(props["listen.port"], &b.ports)) {
    rec(b, "config bad listen.port=" + tb::quote(props["listen.port"]));
    exit_status(b, 1);
  }
  if (props.contains("admin.user")) b.user = props["admin.user"];
  if (props.contains("admin.password")) b.password = props["admin.password"];

  if (b.faults.daemon_child) start_daemon_child(&b);
  if (b.faults.slow_start_ms > 0) {
    rec(b, "slow-start ms=" + std::to_string(b.faults.slow_start_ms));
    // Nothing listens yet during this delay, so clients cannot connect, but a signal can still end
    // the process.
    wait_ms(&b, b.faults.slow_start_ms);
  }

  // The directory is watched instead of the fault file, which may not exist yet or may be replaced
  // by a rename. If the watch fails, run falls back to checking every 100 ms.
  b.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (b.inotify >= 0 &&
      inotify_add_watch(b.inotify, instance_dir.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE) < 0) {
    close(b.inotify);
    b.inotify = -1;
  }
  // Read again after the watch is in place: a change made during the slow start caused no event,
  // and would otherwise be missed by the refuse check below.
  reload_faults(&b);
  if (!b.faults.refuse) {
    // A failed bind is fatal here, whereas run keeps retrying after a later one.
    if (!listen_all(&b)) exit_status(b, 1);
  }
  // Also recorded in refuse mode, when no port is open.
  rec(b, "ready");
  run(&b);
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Stand-in administration command:
//   orvcmd shutdown bkr -s -b HOST:PORT -u USER -p PASSWORD -f
// Connects to the broker, waits for its greeting, asks it to shut down with
// the given credentials and exits 0 only when the broker confirmed.
// Exit statuses: 0 confirmed, 1 refused by the broker (or the fail fault),
// 2 bad arguments, 3 connection or protocol failure.
// It never prints the password. There is no timeout of its own: a broker that
// does not answer keeps it waiting, and the caller's time limit ends it.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support.h"

namespace tb = testbroker;

namespace {

constexpr int kHangLifeS = 3600;  // the hang fault ends by itself if nobody kills it

struct Args {
  std::string host;
  int port = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool silent = false;
};

bool parse_args(int argc, char** argv, Args* a) {
  if (argc < 3 || std::string_view(argv[1]) != "shutdown" || std::string_view(argv[2]) != "bkr")
    return false;
  bool have_broker = false;
  for (int i = 3; i < argc; ++i) {
    std::string_view opt = argv[i];
    if (opt == "-s") {
      a->silent = true;
    } else if (opt == "-f") {
      // force: no confirmation question; the stand-in never asks one
    } else if ((opt == "-b" || opt == "-u" || opt == "-p") && i + 1 < argc) {
      std::string value = argv[++i];
      if (opt == "-b") {
        if (have_broker || !tb::split_host_port(value, &a->host, &a->port)) return false;
        have_broker = true;
      } else if (opt == "-u") {
        if (a->user) return false;
        a->user = value;
      } else {
        if (a->password) return false;
        a->password = value;
      }
    } else {
      return false;
    }
  }
  return have_broker && a->user && a->password;
}

int connect_to(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc;
    do {
      rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// One line without its '\n'; nullopt on end of stream before a newline.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 4096) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The fault: $ORVCMD_FAULT, else the words of the file named by
// $ORVCMD_FAULT_FILE (read on every run, so a test can switch it while the
// caller's environment stays fixed).
std::string fault_word() {
  const char* direct = std::getenv("ORVCMD_FAULT");
  std::string text = direct ? direct : "";
  const char* file = std::getenv("ORVCMD_FAULT_FILE");
  if (text.empty() && file && *file && !tb::read_whole_file(file, &text)) text.clear();
  if (text.find("hang") != std::string::npos) return "hang";
  if (text.find("fail") != std::string::npos) return "fail";
  return "";
}

int finish(const std::string& record, int status, const std::string& why) {
  tb::append_record(record, "result exit=" + std::to_string(status) + " " + why);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record_env = std::getenv("ORVCMD_RECORD");
  std::string record = record_env ? record_env : "";
  tb::append_record(record, "orvcmd pid=" + std::to_string(getpid()));
  tb::record_argv(record, argc, argv);

  std::string fault = fault_word();
  if (fault == "hang") {
    tb::append_record(record, "hang");
    for (int i = 0; i < kHangLifeS; ++i) sleep(1);
    return finish(record, 1, "hang-ended");
  }
  if (fault == "fail") return finish(record, 1, "fault-fail");

  Args a;
  if (!parse_args(argc, argv, &a)) {
    std::fprintf(stderr, "usage: orvcmd shutdown bkr -s -b HOST:PORT -u USER -p PASSWORD -f\n");
    return finish(record, 2, "usage");
  }
  int fd = connect_to(a.host, a.port);
  if (fd < 0) {
    std::fprintf(stderr, "orvcmd: cannot connect to the broker\n");
    return finish(record, 3, "connect-failed");
  }
  std::optional<std::string> greeting = read_line(fd);
  if (!greeting || *greeting + "\n" != tb::kGreeting) {
    close(fd);
    std::fprintf(stderr, "orvcmd: the broker did not greet\n");
    return finish(record, 3, "no-greeting");
  }
  std::string request = std::string(tb::kShutdownVerb) + " u=" + tb::hex_encode(*a.user) +
                        " p=" + tb::hex_encode(*a.password) + "\n";
  std::optional<std::string> reply;
  if (write_all(fd, request)) reply = read_line(fd);
  close(fd);
  if (!reply) {
    std::fprintf(stderr, "orvcmd: no answer from the broker\n");
    return finish(record, 3, "no-reply");
  }
  if (reply->starts_with("OK")) {
    if (!a.silent) std::printf("The broker is shutting down.\n");
    return finish(record, 0, "reply=" + tb::quote(*reply));
  }
  std::fprintf(stderr, "orvcmd: the broker refused: %s\n", tb::quote(*reply).c_str());
  return finish(record, 1, "reply=" + tb::quote(*reply));
}

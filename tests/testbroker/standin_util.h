// SPDX-License-Identifier: GPL-2.0-or-later
// Test helpers for running the stand-in broker programs as real processes:
// temporary directories, execve without a shell, bounded waits on pidfds,
// loopback connections and the record file.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace standin {

inline long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// True when the process behind pidfd has exited within timeout_ms.
inline bool pidfd_wait(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "standin-test.XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the file by rename, so a reader sees the old or the new text,
// never a truncated one.
inline void replace_file(const std::string& path, const std::string& text) {
  write_file(path + ".new", text);
  std::filesystem::rename(path + ".new", path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A child started with execve (no shell), killed with SIGKILL and reaped on
// destruction if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    pidfd_ = pidfd_open(pid_);
  }
  ~Child() {
    if (!reaped_ && pid_ > 0) {
      pidfd_send_signal(pidfd_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !reaped_; }
  void signal(int sig) const { pidfd_send_signal(pidfd_, sig); }

  // The wait status once the child has ended within timeout_ms.
  std::optional<int> wait(int timeout_ms) {
    if (reaped_) return status_;
    if (!pidfd_wait(pidfd_, timeout_ms)) return std::nullopt;
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

inline std::vector<std::string> base_env() {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  return env;
}

// Polls the file until a line starts with prefix; returns that line.
inline std::optional<std::string> wait_line(const std::string& path, const std::string& prefix,
                                            int timeout_ms, size_t nth = 1) {
  long long deadline = now_ms() + timeout_ms;
  for (int i = 0; i < 100000; ++i) {
    size_t seen = 0;
    for (const auto& l : read_lines(path))
      if (l.rfind(prefix, 0) == 0 && ++seen == nth) return l;
    if (now_ms() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Polls until the path exists.
inline bool wait_path(const std::string& path, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (int i = 0; i < 100000; ++i) {
    if (std::filesystem::exists(path)) return true;
    if (now_ms() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Blocking connect to 127.0.0.1:port; -1 with errno on failure.
inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// What the peer sent within timeout_ms: the bytes, "" for end of stream
// before any byte, nullopt when nothing came in time.
inline std::optional<std::string> read_some(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// Inverse of the record's quoting, written independently of the programs:
// "..." with \" \\ \n \t \r and \xHH.
inline std::optional<std::string> unquote(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  const std::string in = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c != '\\') {
      if (c == '"' || c < 0x20 || c >= 0x7f) return std::nullopt;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= in.size()) return std::nullopt;
    switch (in[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'x':
        if (i + 2 >= in.size()) return std::nullopt;
        if (!std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
          return std::nullopt;
        out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The arguments recorded as argc=N and argv[i]="..." lines, in order.
inline std::optional<std::vector<std::string>> recorded_argv(const std::vector<std::string>& lines) {
  std::vector<std::string> args;
  for (const auto& l : lines) {
    std::string key = "argv[" + std::to_string(args.size()) + "]=";
    if (l.rfind(key, 0) != 0) continue;
    auto v = unquote(l.substr(key.size()));
    if (!v) return std::nullopt;
    args.push_back(*v);
  }
  return args;
}

}  // namespace standin

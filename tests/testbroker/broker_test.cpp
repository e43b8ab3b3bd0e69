// SPDX-License-Identifier: GPL-2.0-or-later
// The stand-in broker and orvcmd as real processes on loopback: the greeting,
// every fault mode switched live, the administration side and the exact
// recording of argv.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "standin_util.h"

using standin::Child;
using standin::TempDir;

namespace {

// Passing runs return as soon as the awaited event shows up, so this long bound costs time only
// when something fails.
constexpr int kWaitMs = 5000;  // upper bound of every wait for something that must happen
// Each wait that expects silence lasts this long in full. It must stay well below the 600 ms of
// the slow-greeting test, which relies on silence for this span.
constexpr int kQuietMs = 300;  // how long "nothing happens" is watched

// Compared with everything one read returns, so extra bytes arriving with the greeting fail the
// test too.
const std::string kGreeting = "ORVBROKER READY\n";

// Runs one broker per test in its own temporary home. A test steers the broker by replacing the
// fault file and observes it through the record file, which also tells the port. Modes that matter
// at start are set with set_fault before start(); modes changed on a running broker go through
// switch_fault, which waits for the matching record line.
class Broker : public ::testing::Test {
 protected:
  std::string inst() const { return home_.path() + "/instances/b1"; }
  std::string record() const { return inst() + "/record"; }

  void SetUp() override {
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. Tests
    // that need other settings overwrite this file before start().
    standin::write_file(inst() + "/props/config.properties",
                        "# stand-in\nlisten.host=127.0.0.1\nlisten.port=0\n"
                        "admin.user=admin\nadmin.password=pw\n");
  }

  void set_fault(const std::string& text) { standin::replace_file(inst() + "/fault", text); }

  // Writes the fault file and waits until the broker has taken it in.
  void switch_fault(const std::string& text, const std::string& recorded) {
    set_fault(text);
    // The record keeps its old lines, so the wait is for the nth "faults " line, not just one of
    // them. In ConnectionFaultsSwitchLive, silent is the first, slow-greeting the second, close
    // the third and none the fourth. set_fault does not count, so a test that calls it on a
    // running broker and then switch_fault would look for the wrong line.
    ++fault_changes_;
    auto line = standin::wait_line(record(), "faults ", kWaitMs, fault_changes_);
    ASSERT_TRUE(line) << "broker did not notice " << text;
    ASSERT_EQ(*line, "faults " + recorded);
  }

  // Starts the broker and waits until it listens; the port is that of the
  // first "listening" line.
  void start(bool wait_listening = true) {
    broker_ = std::make_unique<Child>(
        std::vector<std::string>{ORVBROKERD_PATH, "-silent", "-name", "b1"}, env());
    // A fault file that exists at start counts as the first "faults " line, so a later
    // switch_fault waits for the second.
    if (std::filesystem::exists(inst() + "/fault")) fault_changes_ = 1;
    if (!wait_listening) return;
    auto line = standin::wait_line(record(), "listening ", kWaitMs);
    ASSERT_TRUE(line) << standin::read_file(record());
    // The port is the number after the last "=" of the line. Everything that connects uses port_,
    // so it works only after a start() that waited.
    port_ = std::stoi(line->substr(line->rfind('=') + 1));
    ASSERT_TRUE(standin::wait_line(record(), "ready", kWaitMs));
  }

  // The child sees only PATH, the sanitizer options and this variable, not the rest of the test's
  // environment.
  std::vector<std::string> env() const {
    auto e = standin::base_env();
    e.push_back("ORV_VARHOME=" + home_.path());
    return e;
  }

  // Connects and returns what arrives within ms (see read_some).
  std::optional<std::string> first_bytes(int ms, int* keep_fd = nullptr) {
    // A failed connect returns nullopt as silence does; the expectation on fd is what tells the
    // two apart.
    int fd = standin::connect_loopback(port_);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0) return std::nullopt;
    auto got = standin::read_some(fd, ms);
    // With keep_fd the open socket passes to the caller, who must close it. After a failed connect
    // *keep_fd is left as it was.
    if (keep_fd) *keep_fd = fd;
    else close(fd);
    return got;
  }

  // Folds the outcome into one int: -1 for still running after timeout_ms, 0 to 255 for an exit
  // status, and 1000 plus the signal number for a death by signal, so SIGKILL gives 1009.
  int orvcmd(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
             int timeout_ms = kWaitMs) {
    std::vector<std::string> argv{ORVCMD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = standin::base_env();
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    Child c(argv, e);
    auto st = c.wait(timeout_ms);
    if (!st) return -1;  // still running; the destructor kills it
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : 1000 + WTERMSIG(*st);
  }

  std::vector<std::string> shutdown_args(const std::string& user, const std::string& pw) const {
    return {"shutdown", "bkr", "-s", "-b", "127.0.0.1:" + std::to_string(port_), "-u", user, "-p",
            pw, "-f"};
  }

  // Declared before broker_ and therefore destroyed after it: the broker is killed and reaped
  // before its directory is removed.
  TempDir home_;
  std::unique_ptr<Child> broker_;
  int port_ = 0;
  // How many "faults " lines the current record should hold. A test that removes the record and
  // goes on to use switch_fault must reset it.
  size_t fault_changes_ = 0;
};

TEST_F(Broker, GreetsAtOnceOnEveryConfiguredPortAndRecordsItsStart) {
  standin::write_file(inst() + "/props/config.properties",
                      "listen.port = 0, 0\nadmin.user=admin\nadmin.password=pw\n");
  start();
  // Two ports are configured, so there must be a second "listening " line; start() has read only
  // the first.
  auto second = standin::wait_line(record(), "listening ", kWaitMs, 2);
  ASSERT_TRUE(second);
  for (int port : {port_, std::stoi(second->substr(second->rfind('=') + 1))}) {
    int fd = standin::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // The clock starts after the connect, so only the wait for the greeting is measured.
    long long t0 = standin::now_ms();
    EXPECT_EQ(standin::read_some(fd, kWaitMs), kGreeting);
    EXPECT_LT(standin::now_ms() - t0, 200);
    close(fd);
  }
  auto lines = standin::read_lines(record());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "started pid=" + std::to_string(broker_->pid()));
  // The program path, -silent, -name and b1.
  EXPECT_EQ(lines[1], "argc=4");
  EXPECT_EQ(lines[6], "env ORV_VARHOME=\"" + home_.path() + "\"");
}

TEST_F(Broker, ListensOnIpv6Loopback) {
  // Binding ::1 is the test for IPv6 support, as a socket alone can be created on a host without
  // that address. The address in sa is used again for the connect below, with the port filled in.
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (probe >= 0) close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback";
  standin::write_file(inst() + "/props/config.properties", "listen.host=::1\nlisten.port=0\n");
  start();
  // connect_loopback speaks IPv4 only, so this connection is made by hand.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sa.sin6_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(standin::read_some(fd, kWaitMs), kGreeting);
  close(fd);
}

// Connection-level modes, each switched live on one running broker.
TEST_F(Broker, ConnectionFaultsSwitchLive) {
  start();
  switch_fault("silent\n", "silent");
  int silent_fd = -1;
  EXPECT_EQ(first_bytes(kQuietMs, &silent_fd), std::nullopt);  // open, but nothing comes
  close(silent_fd);

  switch_fault("slow-greeting 600\n", "slow-greeting=600");
  int fd = -1;
  long long t0 = standin::now_ms();
  // The 300 ms of silence lie inside the 600 ms delay. The same connection is then read on, which
  // shows that the greeting was late and not lost.
  EXPECT_EQ(first_bytes(kQuietMs, &fd), std::nullopt);
  EXPECT_EQ(standin::read_some(fd, kWaitMs), kGreeting);
  // Counted from before the connect, with 50 ms of slack below the configured delay.
  EXPECT_GE(standin::now_ms() - t0, 550);
  close(fd);

  switch_fault("close\n", "close");
  // An empty string means end of stream, whereas nullopt would mean that the connection stayed
  // open and silent.
  EXPECT_EQ(first_bytes(kWaitMs), "");  // end of stream, no greeting

  switch_fault("", "none");
  EXPECT_EQ(first_bytes(kWaitMs), kGreeting);
}

TEST_F(Broker, RefuseClosesTheListenerUntilTheModeGoes) {
  start();
  switch_fault("refuse\n", "refuse");
  // The "faults " line shows only that the mode was read. The connect below needs the listener to
  // be gone, which is what this line reports.
  ASSERT_TRUE(standin::wait_line(record(), "listeners closed", kWaitMs));
  EXPECT_EQ(standin::connect_loopback(port_), -1);
  // connect_loopback restores errno after closing its socket, so this is the error of the connect
  // itself.
  EXPECT_EQ(errno, ECONNREFUSED);
  switch_fault("# back\n", "none");
  // The first "listening " line is from start(), hence the second. port_ is not read again, so the
  // broker must come back on the same port although its configuration says 0.
  ASSERT_TRUE(standin::wait_line(record(), "listening ", kWaitMs, 2));
  EXPECT_EQ(first_bytes(kWaitMs), kGreeting);
}

TEST_F(Broker, HangQueuesConnectionsThatAreGreetedOnlyAfterwards) {
  start();
  switch_fault("hang\n", "hang");
  int fd = -1;
  EXPECT_EQ(first_bytes(kQuietMs, &fd), std::nullopt);  // the kernel completed the connect
  switch_fault("", "none");
  // Read from the connection made during the hang: it waited in the kernel's queue and must still
  // be served.
  EXPECT_EQ(standin::read_some(fd, kWaitMs), kGreeting);
  close(fd);
}

TEST_F(Broker, CrashEndsTheProcessAbnormally) {
  struct Row {
    const char* fault;
    // Chooses how code is read: as the signal number if true, as the exit status if false.
    bool by_signal;
    int code;
  };
  for (const Row& r : {Row{"crash\n", true, SIGABRT}, Row{"crash 3\n", false, 3}}) {
    SCOPED_TRACE(r.fault);
    // Each round starts from nothing. A leftover fault file would apply to the new broker from its
    // start, and a leftover record would give start() the old broker's port.
    std::filesystem::remove(inst() + "/fault");
    std::filesystem::remove(record());
    fault_changes_ = 0;
    start();
    set_fault(r.fault);
    auto st = broker_->wait(kWaitMs);
    ASSERT_TRUE(st);
    if (r.by_signal) {
      ASSERT_TRUE(WIFSIGNALED(*st));
      EXPECT_EQ(WTERMSIG(*st), r.code);
    } else {
      ASSERT_TRUE(WIFEXITED(*st));
      EXPECT_EQ(WEXITSTATUS(*st), r.code);
    }
    // A timeout of 0 looks once. That is enough here, since the process has ended and will write
    // nothing more.
    EXPECT_TRUE(standin::wait_line(record(), "crash", 0));
  }
}

TEST_F(Broker, ExitAtStartExitsOneWithoutListening) {
  set_fault("exit-at-start\n");
  // No wait for listening, because in this mode that line must not appear.
  start(false);
  auto st = broker_->wait(kWaitMs);
  ASSERT_TRUE(st && WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  EXPECT_TRUE(standin::wait_line(record(), "exit status=1", 0));
  // The absence proves something only because the process has already ended.
  EXPECT_FALSE(standin::wait_line(record(), "listening", 0));
}

TEST_F(Broker, SlowStartListensOnlyAfterTheDelay) {
  set_fault("slow-start 700\n");
  long long t0 = standin::now_ms();
  start();
  // start() returns after the "ready" line, so the time covers the whole delay, with 50 ms of
  // slack.
  EXPECT_GE(standin::now_ms() - t0, 650);
  EXPECT_EQ(first_bytes(kWaitMs), kGreeting);
}

TEST_F(Broker, SigtermEndsItUnlessIgnored) {
  start();
  broker_->signal(SIGTERM);
  auto st = broker_->wait(kWaitMs);
  // The broker records the signal and must still die by it; an ordinary exit would fail here.
  ASSERT_TRUE(st && WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);
  EXPECT_TRUE(standin::wait_line(record(), "signal 15", 0));
  EXPECT_TRUE(standin::wait_line(record(), "exit signal=15", 0));

  // Without this, start() would find the first broker's "listening " line and take its port.
  std::filesystem::remove(record());
  set_fault("ignore-term\n");
  start();
  broker_->signal(SIGTERM);
  // Wait until the signal has been handled before watching for survival; otherwise the quiet time
  // could pass before the broker had even seen it.
  ASSERT_TRUE(standin::wait_line(record(), "signal 15 ignored", kWaitMs));
  EXPECT_EQ(broker_->wait(kQuietMs), std::nullopt);
  EXPECT_EQ(first_bytes(kWaitMs), kGreeting);
  broker_->signal(SIGKILL);
  auto killed = broker_->wait(kWaitMs);
  ASSERT_TRUE(killed && WIFSIGNALED(*killed));
  EXPECT_EQ(WTERMSIG(*killed), SIGKILL);
}

TEST_F(Broker, DaemonChildOutlivesTheBrokerInItsOwnSession) {
  set_fault("daemon-child\n");
  start();
  auto line = standin::wait_line(record(), "daemon-child pid=", kWaitMs);
  ASSERT_TRUE(line);
  pid_t g = std::stoi(line->substr(line->find('=') + 1));
  // The pidfd keeps referring to this process even if its number is used again. It is also the
  // only way to wait here, as waitpid works just for the test's own children.
  int gfd = standin::pidfd_open(g);
  ASSERT_GE(gfd, 0);
  // Session and group are compared while the broker still runs, as its pid cannot be looked up
  // once it has been reaped.
  EXPECT_NE(getsid(g), getsid(broker_->pid()));
  EXPECT_NE(getpgid(g), getpgid(broker_->pid()));
  broker_->signal(SIGKILL);
  ASSERT_TRUE(broker_->wait(kWaitMs));
  EXPECT_FALSE(standin::pidfd_wait(gfd, kQuietMs));  // still alive
  // Child kills only the broker, so the test has to end this process itself.
  standin::pidfd_send_signal(gfd, SIGKILL);
  EXPECT_TRUE(standin::pidfd_wait(gfd, kWaitMs));
  close(gfd);
}

TEST_F(Broker, ShutdownByCommandWithTheRightCredentials) {
  start();
  std::string cmd_record = home_.path() + "/orvcmd.record";
  EXPECT_EQ(orvcmd(shutdown_args("admin", "pw"), {"ORVCMD_RECORD=" + cmd_record}), 0);
  auto st = broker_->wait(kWaitMs);
  ASSERT_TRUE(st && WIFEXITED(*st));
  // A shutdown by command is an ordinary exit with status 0, unlike the death by signal after
  // SIGTERM.
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  EXPECT_TRUE(standin::wait_line(record(), "shutdown by command user=\"admin\"", 0));
  EXPECT_TRUE(standin::wait_line(record(), "exit status=0", 0));
  EXPECT_TRUE(standin::wait_line(cmd_record, "result exit=0", 0));
}

TEST_F(Broker, RefusedShutdownsLeaveTheBrokerRunning) {
  start();
  struct Row {
    const char* fault;
    const char* user;
    const char* pw;
    const char* recorded;
  };
  // Wrong password, wrong user and empty password are recorded as rejected. The last row has the
  // right credentials, and the fault alone makes the broker refuse.
  for (const Row& r : {Row{"", "admin", "wrong", "shutdown rejected"},
                       Row{"", "root", "pw", "shutdown rejected"},
                       Row{"", "admin", "", "shutdown rejected"},
                       Row{"shutdown-fail\n", "admin", "pw", "shutdown refused"}}) {
    SCOPED_TRACE(std::string(r.user) + "/" + r.pw + "/" + r.fault);
    set_fault(r.fault);
    // The first three rows leave the same text in the record, so only lines added after this point
    // count for the current row.
    size_t before = standin::read_lines(record()).size();
    EXPECT_EQ(orvcmd(shutdown_args(r.user, r.pw)), 1);
    auto lines = standin::read_lines(record());
    bool recorded = false;
    for (size_t i = before; i < lines.size(); ++i) recorded |= lines[i].rfind(r.recorded, 0) == 0;
    EXPECT_TRUE(recorded);
    EXPECT_EQ(broker_->wait(0), std::nullopt);
    EXPECT_EQ(first_bytes(kWaitMs), kGreeting);
  }
}

TEST_F(Broker, OrvcmdWaitsWithoutEndWhenTheBrokerHoldsTheRequest) {
  set_fault("shutdown-hang\n");
  start();
  // Here -1 is the expected result: orvcmd was still waiting after 300 ms and was then killed.
  EXPECT_EQ(orvcmd(shutdown_args("admin", "pw"), {}, kQuietMs), -1);
  EXPECT_TRUE(standin::wait_line(record(), "shutdown held user=\"admin\"", kWaitMs));
  EXPECT_EQ(broker_->wait(0), std::nullopt);
}

TEST_F(Broker, BrokerWithoutAdminUserRejectsEveryShutdown) {
  standin::write_file(inst() + "/props/config.properties", "listen.port=0\n");
  start();
  // Empty credentials must not pass as a match for an admin user that is not configured.
  EXPECT_EQ(orvcmd(shutdown_args("", "")), 1);
  EXPECT_EQ(broker_->wait(0), std::nullopt);
}

TEST(Orvcmd, BadArgumentsAndUnreachableBroker) {
  TempDir tmp;
  // A port that was free a moment ago: nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is 0, so the kernel assigns one and getsockname reads it back.
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string closed = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  close(s);
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  };
  // Status 3 means that the broker could not be reached, 2 that the arguments were bad. The rows
  // with 2 are, in order: no password, no user, no port in the address, an unknown option, an
  // unknown command, -p without its value, and no arguments.
  const std::vector<Row> rows{
      {{"shutdown", "bkr", "-s", "-b", closed, "-u", "a", "-p", "b", "-f"}, {}, 3},
      {{"shutdown", "bkr", "-b", closed, "-u", "a", "-f"}, {}, 2},
      {{"shutdown", "bkr", "-b", closed, "-p", "b"}, {}, 2},
      {{"shutdown", "bkr", "-b", "127.0.0.1", "-u", "a", "-p", "b"}, {}, 2},
      {{"shutdown", "bkr", "-b", closed, "-u", "a", "-p", "b", "-x"}, {}, 2},
      {{"restart", "bkr", "-b", closed, "-u", "a", "-p", "b"}, {}, 2},
      {{"shutdown", "bkr", "-b", closed, "-u", "a", "-p"}, {}, 2},
      {{}, {}, 2},
      // The fail fault exits 1 without contacting anybody (3 would mean it tried).
      {{"shutdown", "bkr", "-s", "-b", closed, "-u", "a", "-p", "b", "-f"}, {"ORVCMD_FAULT=fail"}, 1},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv{ORVCMD_PATH};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto env = standin::base_env();
    env.insert(env.end(), r.env.begin(), r.env.end());
    Child c(argv, env);
    auto st = c.wait(kWaitMs);
    ASSERT_TRUE(st && WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), r.status) << testing::PrintToString(r.args);
  }
}

TEST(Orvcmd, HangFaultFromTheEnvironmentOrAFile) {
  TempDir tmp;
  std::string fault_file = tmp.path() + "/orvcmd.fault";
  standin::write_file(fault_file, "hang\n");
  // The same fault comes once straight from the environment and once from the named file.
  for (const std::string& e : {std::string("ORVCMD_FAULT=hang"), "ORVCMD_FAULT_FILE=" + fault_file}) {
    SCOPED_TRACE(e);
    auto env = standin::base_env();
    env.push_back(e);
    env.push_back("ORVCMD_RECORD=" + tmp.path() + "/record");
    Child c({ORVCMD_PATH, "shutdown", "bkr", "-s", "-b", "127.0.0.1:1", "-u", "a", "-p", "b", "-f"},
            env);
    EXPECT_EQ(c.wait(kQuietMs), std::nullopt);
    // A hang has no end of its own. The death by this signal confirms that orvcmd was still
    // running until now.
    c.signal(SIGKILL);
    auto st = c.wait(kWaitMs);
    ASSERT_TRUE(st && WIFSIGNALED(*st));
  }
  // The file is read on every run: emptied, it no longer hangs.
  standin::write_file(fault_file, "");
  auto env = standin::base_env();
  env.push_back("ORVCMD_FAULT_FILE=" + fault_file);
  Child c({ORVCMD_PATH, "shutdown", "bkr", "-b", "127.0.0.1:1", "-u", "a", "-p", "b"}, env);
  auto st = c.wait(kWaitMs);
  ASSERT_TRUE(st && WIFEXITED(*st));
  // With the fault gone orvcmd tries the address and finds nobody there, which gives 3 as in the
  // table above.
  EXPECT_EQ(WEXITSTATUS(*st), 3);
}

// Values a shell would act on: each must reach the program as one argument,
// byte for byte, and be recorded so that the bytes can be recovered.
const std::vector<std::string> kHostile{
    "plain",       " ",           "two words",   "'",          "\"",        "it's \"x\"",
    "$(touch x)",  "`touch x`",   "a;b",         "a|b",        "a&b",       "line\nnext",
    "*",           "?[a-z]",      "-f",          "--",         "",          "\xc3\xa9t\xc3\xa9",
    "\\",          "\t\r\x01\x7f\xff", "${HOME}",  "a=b",        "~root",
};

TEST(Record, BrokerArgvAndEnvironmentBytesAreExact) {
  for (const std::string& v : kHostile) {
    SCOPED_TRACE(testing::PrintToString(v));
    TempDir tmp;
    std::string rec = tmp.path() + "/record";
    auto env = standin::base_env();
    env.push_back("ORVBROKERD_RECORD=" + rec);
    // The value goes in twice, as an environment variable here and as the broker's name below, to
    // check both kinds of record line.
    env.push_back("ORV_VARHOME=" + v);
    Child c({ORVBROKERD_PATH, "-silent", "-name", v}, env);
    ASSERT_TRUE(c.wait(kWaitMs));  // no configuration there: it exits at once
    // Lines are split at newlines, so "line\nnext" comes back whole only if the record escaped its
    // newline.
    auto lines = standin::read_lines(rec);
    auto args = standin::recorded_argv(lines);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<std::string>{ORVBROKERD_PATH, "-silent", "-name", v}));
    ASSERT_TRUE(standin::wait_line(rec, "argc=4", 0));
    auto env_line = standin::wait_line(rec, "env ORV_VARHOME=", 0);
    ASSERT_TRUE(env_line);
    // unquote returns nullopt for raw control or non-ASCII bytes, so a value recorded without
    // escapes fails as well.
    EXPECT_EQ(standin::unquote(env_line->substr(std::string("env ORV_VARHOME=").size())), v);
  }
}

TEST(Record, OrvcmdArgvBytesAreExact) {
  for (const std::string& v : kHostile) {
    SCOPED_TRACE(testing::PrintToString(v));
    TempDir tmp;
    std::string rec = tmp.path() + "/record";
    auto env = standin::base_env();
    env.push_back("ORVCMD_RECORD=" + rec);
    // The fault ends orvcmd before it contacts anybody, so the odd host names built below are
    // recorded but not used.
    env.push_back("ORVCMD_FAULT=fail");
    std::vector<std::string> argv{ORVCMD_PATH, "shutdown", "bkr", "-s", "-b", v + ":1",
                                  "-u", v, "-p", v, "-f"};
    Child c(argv, env);
    ASSERT_TRUE(c.wait(kWaitMs));
    auto args = standin::recorded_argv(standin::read_lines(rec));
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, argv);
    // The program path and ten arguments, counted apart from the argv lines; a value split in two
    // would raise the number.
    EXPECT_TRUE(standin::wait_line(rec, "argc=11", 0));
  }
}

}  // namespace

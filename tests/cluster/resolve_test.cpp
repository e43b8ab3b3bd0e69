// SPDX-License-Identifier: GPL-2.0-or-later
// Name resolution within the connect deadline, against a resolver that
// never answers: a UDP socket on 127.0.0.1:53 that reads and drops, named in
// a private resolv.conf, all inside a private mount and network namespace of
// a child process (needs root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tqds.h"

namespace {

// One row is one connect call made in the child and checked in the parent. Both walk the table in
// the same order, and the order alone ties a result line to its row. With a 1 s timeout the 2.5 s
// limit leaves room for a slow machine, yet stays below the 5 s the resolver itself would wait.
struct Case {
    const char *host;
    int timeout;
    int rc;           // expected result
    double at_most;   // seconds
};

// Rows share one dead resolver; a refused loopback port stands for "the
// address was used at once".
const Case cases[] = {
    {"broker.example", 1, TQDS_ETIMEDOUT, 2.5},
    {"broker.example", 0, TQDS_ETIMEDOUT, 0.5},
    {"127.0.0.1", 1, TQDS_ECONNECT, 0.5},
    {"::1", 0, TQDS_ECONNECT, 0.5},
};

// In the child: a private namespace whose only resolver is a silent socket.
// Empty on success, else what failed.
std::string isolate(const std::string &dir)
{
    // Needs privilege, and changes the calling process for good, so only the forked child may run
    // it.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + strerror(errno);
    // Without this, the bind mounts below could propagate to the host's /etc where / is a shared
    // mount.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("make / private: ") + strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr)) != 0)
        return std::string("lo up: ") + strerror(errno);
    close(s);
    // One attempt of 5 s outlasts every limit in cases, so a lookup that ignores the deadline
    // shows up as too slow. Listing only dns keeps other name sources out.
    for (const auto &[name, text] :
         std::vector<std::pair<std::string, std::string>>{
             {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"},
             {"nsswitch.conf", "hosts: dns\n"}}) {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "cannot write " + path;
        close(fd);
        if (mount(path.c_str(), ("/etc/" + name).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind " + name + ": " + strerror(errno);
    }
    return "";
}

TEST(FmTcpResolve, LookupThatNeverAnswersEndsAtTheConnectDeadline)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for the namespaces";
    char tmpl[] = "/tmp/resolve-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        std::ostringstream report;
        std::string failed = isolate(tmpl);
        if (!failed.empty()) {
            report << "setup " << failed << "\n";
        } else {
            // Opened after isolate(), so the socket belongs to the new network namespace and port
            // 53 there is free of any host resolver.
            int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(dns, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                report << "setup bind 53: " << strerror(errno) << "\n";
            // Reads every query and drops it.
            std::thread([dns] {
                char buf[512];
                while (recv(dns, buf, sizeof buf, 0) >= 0) {
                }
            }).detach();
            for (const Case &c : cases) {
                auto t0 = std::chrono::steady_clock::now();
                int sock = -1;
                // Nothing listens on port 9 in this namespace, so a numeric address is refused at
                // once.
                int rc = tqds_fm_tcp_connect(nullptr, &sock, c.host, 9, c.timeout);
                double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                report << rc << " " << took << " " << sock << "\n";
            }
        }
        std::string text = report.str();
        (void)!write(out[1], text.data(), text.size());
        // Leaves without running the exit handlers and test teardown inherited through fork, and
        // ends the detached reader with the process.
        _exit(0);
    }
    // While the parent held this end open, read would never report end of file.
    close(out[1]);
    std::string text;
    char buf[256];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // Bounds each wait to 30 s, so a hung child ends in the kill below.
        if (poll(&p, 1, 30000) != 1)
            break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    (void)kill(child, SIGKILL);
    (void)waitpid(child, nullptr, 0);
    std::filesystem::remove_all(tmpl);
    // A namespace or port that cannot be set up skips the test; only connect results can fail it.
    if (text.rfind("setup ", 0) == 0)
        GTEST_SKIP() << text;
    std::istringstream in(text);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " within " + std::to_string(c.timeout) + " s");
        int rc = 0, sock = 0;
        double took = 0;
        // A child that died or hung early leaves too few lines, and the extraction fails here.
        ASSERT_TRUE(in >> rc >> took >> sock) << text;
        EXPECT_EQ(rc, c.rc);
        EXPECT_LT(took, c.at_most);
        EXPECT_EQ(sock, -1);
    }
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// greet_wait TIMEOUT_MS HOST:PORT... - probes every address once a
// millisecond until each has sent its greeting, and prints for each the
// milliseconds from the program's start to its first greeting ("-" when the
// time limit passed first). Exit 0 when all greeted, 1 otherwise, 64 on bad
// arguments. The burst benchmark uses it to see when killed brokers are back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
    sockaddr_in addr{};
    double at_ms = -1;
};

bool greets(const sockaddr_in &a)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char c;
        ok = poll(&p, 1, 1000) == 1 && recv(fd, &c, 1, 0) == 1;
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    const int timeout_ms = std::atoi(argv[1]);
    std::vector<Target> targets;
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        auto colon = s.rfind(':');
        Target t;
        t.addr.sin_family = AF_INET;
        if (colon == std::string::npos || inet_pton(AF_INET, s.substr(0, colon).c_str(), &t.addr.sin_addr) != 1)
            return 64;
        t.addr.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
        targets.push_back(t);
    }
    const auto start = Clock::now();
    size_t left = targets.size();
    while (left > 0) {
        for (Target &t : targets)
            if (t.at_ms < 0 && greets(t.addr)) {
                t.at_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                --left;
            }
        if (left == 0 || Clock::now() - start > std::chrono::milliseconds(timeout_ms))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const Target &t : targets)
        if (t.at_ms < 0)
            std::printf("-\n");
        else
            std::printf("%.3f\n", t.at_ms);
    return left == 0 ? 0 : 1;
}

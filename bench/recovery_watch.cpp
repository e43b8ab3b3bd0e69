// SPDX-License-Identifier: GPL-2.0-or-later
// recovery_watch INSTANCE_DIR HOST:PORT TIMEOUT_MS - hangs a running stand-in
// broker and times its recovery by the node daemon.
//
// Writes "hang" to the instance's fault file (by rename) and waits for the
// broker to record it: from then on it accepts nothing and greets nobody.
// When the broker records the SIGTERM of the recovery's stop, the fault file
// is removed, so that the broker started next serves again. Prints the
// milliseconds from the hang taking effect to the stop's signal and to the
// first greeting on HOST:PORT of a broker started after it, and how many
// brokers were started meanwhile ("STOP_MS BACK_MS STARTS"). Exit 0 when it came back within TIMEOUT_MS,
// 1 otherwise, 64 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The record's lines from line `from` on: whether one equals `text`
// (prefix: starts with it), and how many lines it has.
bool record_has(const std::string &record, size_t from, const std::string &text, bool prefix,
                size_t *lines = nullptr, int *count = nullptr)
{
    std::ifstream in(record);
    size_t n = 0;
    bool found = false;
    int c = 0;
    for (std::string l; std::getline(in, l); ++n) {
        if (n < from)
            continue;
        if (prefix ? l.rfind(text, 0) == 0 : l == text) {
            found = true;
            ++c;
        }
    }
    if (lines)
        *lines = n;
    if (count)
        *count = c;
    return found;
}

bool greets(const sockaddr_in &a)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char c;
        ok = poll(&p, 1, 100) == 1 && recv(fd, &c, 1, 0) == 1;
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 64;
    const std::string dir = argv[1], record = dir + "/record", fault = dir + "/fault";
    const std::string hostport = argv[2];
    const int timeout_ms = std::atoi(argv[3]);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    const auto colon = hostport.rfind(':');
    if (colon == std::string::npos ||
        inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr.sin_addr) != 1)
        return 64;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1)));

    size_t base = 0;
    (void)record_has(record, 0, "", false, &base);
    std::ofstream(fault + ".new") << "hang\n";
    if (std::rename((fault + ".new").c_str(), fault.c_str()) != 0)
        return 1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!record_has(record, base, "faults hang", false)) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "recovery_watch: the broker did not take the hang\n");
            (void)std::remove(fault.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto hung = Clock::now();
    double stop_ms = -1, back_ms = -1;
    size_t stopped_at = 0;
    while (Clock::now() < deadline) {
        if (stop_ms < 0 && record_has(record, base, "signal ", true, &stopped_at)) {
            (void)std::remove(fault.c_str());
            stop_ms = ms_since(hung);
        }
        // Only the broker started after the stop counts: the old one may
        // still greet between the fault's removal and its exit.
        if (stop_ms >= 0 && record_has(record, stopped_at, "started pid=", true) && greets(addr)) {
            back_ms = ms_since(hung);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)std::remove(fault.c_str());
    int starts = 0;
    (void)record_has(record, base, "started pid=", true, nullptr, &starts);
    std::printf("%.3f %.3f %d\n", stop_ms, back_ms, starts);
    return back_ms >= 0 ? 0 : 1;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster daemon [--ready-fd N]: the node daemon in the foreground, for
// service managers and tests. The command becomes tqclusterd (the program
// libtqds starts on demand), so signals reach the daemon itself.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "daemon_conn.h"
#include "error.h"

namespace tqcli {
namespace {

struct DaemonArgs {
    int ready_fd = -1;
};

[[noreturn]] void exec_daemon(const Options &opts, const DaemonArgs &a)
{
    std::string prog = tqc::daemon_program();
    std::string root = std::filesystem::absolute(root_of(opts)).lexically_normal();
    std::vector<std::string> args = {prog, "--root", root};
    if (a.ready_fd >= 0) {
        args.push_back("--ready-fd");
        args.push_back(std::to_string(a.ready_fd));
    }
    std::vector<char *> argv;
    for (auto &s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    throw tqc::Error(TQDS_EDAEMON, "cannot run " + prog + ": " + strerror(errno));
}

}  // namespace

void register_daemon(CLI::App &app, Options &opts)
{
    auto a = std::make_shared<DaemonArgs>();
    auto *cmd = app.add_subcommand("daemon", "run the node daemon tqclusterd in the foreground");
    cmd->add_option("--ready-fd", a->ready_fd,
                    "write one byte to this descriptor once the daemon serves")
        ->check(whole_number("--ready-fd takes a descriptor number"));
    cmd->callback([&opts, a] { exec_daemon(opts, *a); });
}

}  // namespace tqcli

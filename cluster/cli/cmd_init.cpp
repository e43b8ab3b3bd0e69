// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster init
#include <iostream>

#include "commands.h"

namespace tqcli {

// Creates the root and its registry through Registry::initialize, then prints the root; if
// initialize throws, the success line is not printed.
void register_init(CLI::App &app, Options &opts)
{
    auto *cmd = app.add_subcommand("init", "create the root and the registry");
    cmd->callback([&opts] {
        std::string root = root_of(opts);
        tqc::Registry::initialize(root);
        std::cout << "initialized " << root << "\n";
    });
}

}  // namespace tqcli

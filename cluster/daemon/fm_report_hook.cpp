// What the daemon does with a recorded fault-monitor report: nothing yet.
#include "daemon.h"

namespace tqc::daemon {

void Daemon::on_fm_report(const std::string &, int, int, int64_t) {}

}  // namespace tqc::daemon

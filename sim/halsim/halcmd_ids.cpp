/*
 * Draws ids from the host's counter at the points where the real halcmd and its programs would,
 * and keeps the second of each pair as halcmd's own: 2 after a fresh start.
 */
#include "halcmd_ids.h"

#include <halhost/host.h>
#include <unistd.h>

namespace halsim {

void HalcmdIds::start() {
    pid_ = static_cast<int>(getpid());
    name_ = "halcmd" + std::to_string(pid_);
    id_ = halhost::take_component_ids(2) + 1;
    realtime_host_runs_ = false;
}

void HalcmdIds::program_starts(bool realtime) {
    if (realtime_host_runs_) {
        id_ = halhost::take_component_ids(2) + 1;
    } else if (realtime) {
        realtime_host_runs_ = true;
        halhost::take_component_ids(1);
    }
}

void HalcmdIds::program_joins() {
    halhost::take_component_ids(2);
}

}  // namespace halsim

// halcmd's own component in the real host, and the component ids its way of working uses
// up, so that the components halsim loads get the ids, and their pins and parameters the
// owners, that the real host gives them.
//
// The real host hands out one id to each process's HAL library and one to each component,
// from one counter. halcmd joins at its start (ids 1 and 2), and each time it starts a
// program (loadusr; loadrt and unloadrt, which run rtapi_app once per module) it leaves
// HAL for the fork and joins again right after: two ids more, its component's the second.
// The first loadrt starts the realtime host process, whose library takes one id before
// the module's components. Before that process runs, halcmd alone holds HAL, which ends
// when it leaves and starts afresh when it joins: its ids stay 1 and 2. A program that
// joins HAL itself (halsampler, halstreamer) takes two ids after halcmd's.
#pragma once

#include <string>

namespace halsim {

class HalcmdIds {
public:
    // halcmd joins a host that has just been reset.
    void start();
    // halcmd starts a program or runs rtapi_app for one module; realtime: a loadrt.
    void program_starts(bool realtime);
    // The program started last joins HAL.
    void program_joins();
    int id() const { return id_; }
    const std::string &name() const { return name_; }  // halcmdPID, as halcmd names itself
    int pid() const { return pid_; }

private:
    int id_ = 0;
    int pid_ = 0;
    std::string name_;
    bool realtime_host_runs_ = false;
};

}  // namespace halsim

// Where the simulator's programs look for HAL modules when the user names no folder:
// first the installed module folder next to the running program (bin/../lib/vantor_hal/
// modules under the prefix), then the build's module folder. An installed tree therefore
// runs its own modules, and a program in the build tree runs the freshly built ones.
// Last, where LinuxCNC is installed, its own module folder, for its stock components.
#pragma once

#include <string>
#include <vector>

namespace vantor_sim {

std::vector<std::string> default_module_dirs();

}  // namespace vantor_sim

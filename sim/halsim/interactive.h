// halsim's interactive mode: commands typed at a prompt with line editing, Tab completion
// and a history kept between sessions; Ctrl-C stops the running command (or clears the
// line) and returns to the prompt, Ctrl-D at an empty prompt leaves.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace halsim {

// Reads and runs commands until Ctrl-D, exit or quit. Without a terminal on standard
// input the lines are read plainly, one command each.
void interact(Session &session, const std::vector<std::string> &module_dirs);

// $HOME/.halsim_history, or empty without a HOME.
std::string history_path();

}  // namespace halsim

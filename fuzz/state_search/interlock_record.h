// The parts of the interlock's record of state (g_interlock) the search sets.
#pragma once

namespace state_search {

// The time since machine on back to 0.
void forget_power_up_time(void *interlock_record);

}  // namespace state_search

// The floor a gearbox cycle is measured against: the pin reads and writes that a
// following cycle makes, in its order, with no decision between them.
#pragma once

namespace bench {

// Same signature as a HAL function; arg is the gearbox's instance record.
void cycle_floor(void *arg, long period);

}  // namespace bench

// The interlock's record of state, seen by the search where it knows a part of it to be
// unobservable (machine.cpp says where). A file of its own: the interlock's header and
// the gearbox's each define the record a HAL component calls __comp_state.
#include "interlock_record.h"

#include <vantor_interlock.h>

namespace state_search {

void forget_power_up_time(void *interlock_record) {
    static_cast<interlock_state_t *>(interlock_record)->machine_on_time.elapsed_ns = 0;
}

}  // namespace state_search

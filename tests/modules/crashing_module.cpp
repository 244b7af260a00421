// A module that crashes in its registration (CRASH_IN_MAIN), in its function
// (CRASH_IN_FUNCT, ABORT_IN_FUNCT, EXIT_IN_FUNCT) or in its exit, or that never says it is
// ready (NEVER_READY): for the tests of what halsim says when a module's code brings it
// down.
#include <hal.h>
#include <module_support.h>
#include <rtapi.h>
#include <rtapi_app.h>

#include <cstdlib>

namespace {

int comp_id = 0;
// Read at run time, so that the write below is a real fault, not code the compiler drops.
[[maybe_unused]] int *volatile nowhere = nullptr;

void crash() {
#if defined(ABORT_IN_FUNCT)
    std::abort();
#elif defined(EXIT_IN_FUNCT)
    std::exit(0);
#else
    *nowhere = 1;
#endif
}

[[maybe_unused]] void crash_when_called(void *, long) {
    crash();
}

}  // namespace

extern "C" MODULE_EXPORTED int rtapi_app_main(void) {
    comp_id = hal_init(CRASHING_MODULE_NAME);
    if (comp_id < 0) {
        return comp_id;
    }
#ifdef CRASH_IN_MAIN
    crash();
#endif
#if defined(CRASH_IN_FUNCT) || defined(ABORT_IN_FUNCT) || defined(EXIT_IN_FUNCT)
    if (hal_export_funct(CRASHING_MODULE_NAME, crash_when_called, nullptr, 0, 0, comp_id) != 0) {
        return -1;
    }
#endif
#ifndef NEVER_READY
    hal_ready(comp_id);
#endif
    return 0;
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
#ifdef CRASH_IN_EXIT
    crash();
#endif
    hal_exit(comp_id);
}

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_EXPORT_LIST("")

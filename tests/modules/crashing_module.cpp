// A module that crashes in its registration (CRASH_IN_MAIN) or in its exit: for the tests
// of what halsim says when a module's code brings it down.
#include <hal.h>
#include <module_support.h>
#include <rtapi.h>
#include <rtapi_app.h>

namespace {

int comp_id = 0;
// Read at run time, so that the write below is a real fault, not code the compiler drops.
int *volatile nowhere = nullptr;

void crash() {
    *nowhere = 1;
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
    hal_ready(comp_id);
    return 0;
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
    crash();
    hal_exit(comp_id);
}

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_EXPORT_LIST("")

// A gear change driven only through the pins, with the plants in the loop: the spindle
// is stopped, the shafts move to the requested gear, and the spindle runs again at it.
#include <vantor_common.h>

#include "gearbox_rig.h"

namespace {

class GearChange : public test_support::GearboxRig {};

TEST_F(GearChange, From100To630RpmWithTheSpindleRunning) {
    spindle_in_loop = true;
    engage(vantor_gears[1].value);
    gb_set("spindle-enable", true);
    gb_set("spindle-fwd", true);
    gb_set("estop-in", false);
    gb_set("spindle-speed-in-abs", 100.0);
    run(2000);  // spin up in the 100 rpm gear
    ASSERT_EQ(gbf("spindle-speed-out"), 100.0);
    ASSERT_FALSE(spindle.stopped());
    ASSERT_TRUE(gb("spindle-at-speed"));

    gb_set("spindle-speed-in-abs", 630.0);
    const long taken = run_until(
        [&] { return gb("spindle-at-speed") && gbf("spindle-speed-out") == 630.0; }, 20000);
    ASSERT_GT(taken, 0);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[9].value);
    EXPECT_FALSE(gb("estop-out"));
    EXPECT_FALSE(gb("start-gear-shift"));
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_EQ(messages_with("vantor_gearbox FATAL ERROR: detected running spindle while "
                            "shifting, triggering emergency stop!\n"),
              0);
    run(3000);
    EXPECT_GT(spindle.speed_rpm(), 600.0);
}

}  // namespace

// The sequencers' guards that the control cycle never lets the pins reach, called directly
// on the module's objects with an instance record of local pin cells: a shift start that
// finds the spindle turning after all, and handling with no state function installed.
#include <vantor_gears.h>
#include <vantor_twitch.h>

#include <type_traits>

#include "host_fixture.h"

namespace {

const std::string running_spindle_message =
    "vantor_gearbox FATAL ERROR: detected running spindle while shifting, triggering "
    "emergency stop!\n";

class SequencerFunctions : public test_support::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        int next_bit = 0;
        int next_float = 0;
        auto bind = [&](auto *&field) {
            if constexpr (std::is_same_v<decltype(field), hal_bit_t *&>) {
                field = &bits[next_bit++];
            } else {
                field = &floats[next_float++];
            }
        };
#define BIND_PIN(record, field, type, dir, start, description) bind(inst.field);
        VANTOR_GEARBOX_PINS(BIND_PIN)
#undef BIND_PIN
    }

    void setup_records() {
        gearbox_setup(&inst, period_ns);
        twitch_setup(&inst, period_ns);
    }

    static int messages_with(const std::string &text) {
        int count = 0;
        for (const auto &m : halhost::messages()) {
            count += m.text == text ? 1 : 0;
        }
        return count;
    }

    static constexpr std::int64_t period_ns = 1000000;
    hal_bit_t bits[30] = {};
    real_t floats[2] = {};
    __comp_state inst{};
};

TEST_F(SequencerFunctions, StartWithTheSpindleTurningIsRefusedWithAnEstop) {
    setup_records();
    *inst.spindle_stopped = false;
    gearshift_start(&vantor_gears[9], period_ns);

    EXPECT_EQ(messages_with(running_spindle_message), 1);
    EXPECT_TRUE(*inst.estop_out);
    EXPECT_FALSE(gearshift_in_progress());
    EXPECT_FALSE(*inst.start_gear_shift);
    EXPECT_FALSE(*inst.kusapin);  // the twitch did not start
    EXPECT_TRUE(twitch_stop_completed());
}

TEST_F(SequencerFunctions, HandlingWithNoShiftInstalledRaisesEstopAfterTheTwitchStep) {
    setup_records();
    *inst.spindle_stopped = true;
    gearshift_handle(period_ns);

    EXPECT_EQ(messages_with("vantor_gearbox FATAL ERROR: gearshift function not set up, "
                            "triggering E-Stop!\n"),
              1);
    EXPECT_EQ(halhost::messages().size(), 1u);  // the twitch step (its stop) ran quietly
    EXPECT_TRUE(*inst.estop_out);
}

// Before its setup the twitch has no state function and no pin to raise: it reports the
// fault and writes nothing.
TEST_F(SequencerFunctions, TwitchWithoutSetupReportsAndWritesNothing) {
    twitch_handle(period_ns);
    EXPECT_EQ(messages_with("vantor_gearbox FATAL ERROR: twitch function not set up, "
                            "triggering emergency stop!\n"),
              1);
    for (const auto &b : bits) {
        EXPECT_FALSE(b);
    }
}

}  // namespace

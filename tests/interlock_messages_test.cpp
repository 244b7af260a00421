// The interlock's messages to the operator: each fault's text once per cause, the
// gearbox's fault in the machinist's words, and what a start that ran out of time names
// as its cause, every shaft stuck in turn.
#include <rtapi.h>

#include <string>
#include <vector>

#include "interlock_rig.h"
#include "vantor_interlock.h"

namespace {

using test_support::InterlockRig;
using vantor_interlock::Message;

std::string text_of(Message m) {
    return vantor_interlock::message_texts[static_cast<int>(m)];
}

int printed(Message m) {
    int count = 0;
    for (const auto &message : halhost::messages()) {
        count += message.text == text_of(m) + "\n" && message.level == RTAPI_MSG_ERR ? 1 : 0;
    }
    return count;
}

class InterlockMessages : public ::testing::Test {
protected:
    void SetUp() override {
        halhost::reset();
        halhost::set_log_echo(false);
        std::string error;
        ASSERT_EQ(rig.load(&error), 0) << error;
        rig.machine_on();
        rig.set("shift-timeout", 0.010);
        rig.set("motor-timeout", 0.010);
        rig.set("pressure-timeout", 0.010);
        rig.set("start-timeout", 0.010);
    }
    void TearDown() override { halhost::reset(); }

    // The latch takes the e-stop, motion switches off, the operator resets and switches on.
    void estop_and_back() {
        rig.set("estop-active", true);
        rig.set("estop-ok", false);
        rig.period();
        rig.set("machine-on", false);
        rig.period(5);
        rig.set("estop-active", false);
        rig.set("estop-ok", true);
        rig.period();
        rig.set("machine-on", true);
        rig.period();
    }

    InterlockRig rig;
};

// A cause that stays prints once; the same cause again after it has gone prints again.
TEST_F(InterlockMessages, EachFaultIsToldOncePerCause) {
    struct Case {
        const char *input;
        Message message;
    };
    const Case cases[] = {{"gearbox-shifting", Message::shift_overdue},
                          {"backgear-motor", Message::motor_overdue},
                          {"lube-pump-request", Message::lube_fault}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        halhost::clear_messages();
        rig.set(c.input, true);
        rig.period(200);
        EXPECT_EQ(printed(c.message), 1);
        estop_and_back();  // the cause is still there: it counts anew from machine on
        rig.period(200);
        EXPECT_EQ(printed(c.message), 2);
        rig.set(c.input, false);
        estop_and_back();
    }
}

// An S word past a limit: told when it takes effect, once however long it stays, again
// for the next S word or start that brings one; the override past a limit is not told.
TEST_F(InterlockMessages, AClampedSWordIsToldOncePerLine) {
    const std::string top = "Spindle: S99999 limited to 4000 rpm, the machine's maximum.\n";
    const std::string low = "Spindle: S20 raised to 50 rpm, the machine's minimum.\n";
    auto told = [](const std::string &text) {
        int count = 0;
        for (const auto &m : halhost::messages()) {
            count += m.text == text && m.level == RTAPI_MSG_ERR ? 1 : 0;
        }
        return count;
    };
    auto s_word = [this](double rpm, double override) {
        rig.set("spindle-speed-word", rpm / 60.0);
        rig.set("spindle-speed-cmd", rpm * override);
        rig.period(100);
    };
    rig.set("spindle-on", true);
    s_word(99999.0, 1.0);
    EXPECT_EQ(told(top), 1);
    s_word(99999.0, 0.5);  // the override moved: the same S word
    EXPECT_EQ(told(top), 1);
    s_word(800.0, 1.0);
    s_word(99999.0, 1.0);
    EXPECT_EQ(told(top), 2);
    s_word(20.0, 1.0);
    EXPECT_EQ(told(low), 1);
    // The limits themselves, as the S word comes back from revolutions per second.
    rig.set("spindle-speed-word", 4000.0 / 60.0);
    rig.period(10);
    rig.set("spindle-speed-word", 50.0 / 60.0);
    rig.period(10);
    s_word(800.0, 0.01);  // 8 rpm by the override: raised, not told
    // M5 (the S word reads 0 with the spindle off), then M3 with the S word of before.
    rig.set("spindle-on", false);
    s_word(0.0, 1.0);
    rig.set("spindle-on", true);
    s_word(20.0, 1.0);
    EXPECT_EQ(told(low), 2);
    EXPECT_EQ(InterlockRig::printed("Spindle: S"), 4);
}

// The gearbox's e-stop request: a spindle that turns, else a fault of the gear change.
TEST_F(InterlockMessages, TheGearboxFaultNamesATurningSpindle) {
    for (const bool standstill : {false, true}) {
        SCOPED_TRACE(standstill ? "standing" : "turning");
        halhost::clear_messages();
        rig.set("spindle-standstill", standstill);
        rig.set("gearbox-estop-request", true);
        rig.period(50);
        EXPECT_EQ(printed(Message::spindle_turned), standstill ? 0 : 1);
        EXPECT_EQ(printed(Message::gearbox_internal), standstill ? 1 : 0);
        EXPECT_TRUE(rig.bit("estop-fault"));
        EXPECT_TRUE(rig.bit("fault-gearbox-seen"));
        rig.set("gearbox-estop-request", false);
        estop_and_back();
    }
}

// Every reset tried during one fault: told once; a new fault is told again.
TEST_F(InterlockMessages, ARefusedResetIsToldOncePerFault) {
    rig.set("gearbox-estop-request", true);
    for (int i = 0; i < 3; ++i) {
        rig.set("estop-reset", true);
        rig.period();
        rig.set("estop-reset", false);
        rig.period(5);
    }
    EXPECT_EQ(printed(Message::reset_refused), 1);
    rig.set("gearbox-estop-request", false);
    rig.period();
    rig.set("gearbox-estop-request", true);
    rig.set("estop-reset", true);
    rig.period();
    EXPECT_EQ(printed(Message::reset_refused), 2);
}

// What a start past its limit waits for, one message each.
TEST_F(InterlockMessages, AnOverdueStartNamesWhatItWaitsFor) {
    struct Case {
        const char *what;
        void (*arrange)(InterlockRig &);
        Message message;
    };
    auto spindle_on = [](InterlockRig &r) {
        r.set("spindle-speed-cmd", 800.0);
        r.set("spindle-forward", true);
        r.set("spindle-on", true);
    };
    static auto start = spindle_on;
    const Case cases[] = {
        {"lube hold",
         [](InterlockRig &r) {
             r.set("lube-pump-request", true);
             r.period(20);
             start(r);
         },
         Message::start_lube_hold},
        {"a start from before machine on",
         [](InterlockRig &r) {
             r.set("machine-on", false);
             start(r);
             r.period();
             r.set("machine-on", true);
         },
         Message::start_restart_needed},
        {"the spindle does not stop",
         [](InterlockRig &r) {
             start(r);
             r.set("spindle-standstill", false);
             r.set("gearbox-stop-spindle", true);
         },
         Message::start_not_stopping},
        {"the input stage's motor runs",
         [](InterlockRig &r) {
             start(r);
             r.set("gearbox-shifting", true);
             r.set("input-stage-motor", true);
             r.set("motor-timeout", 100.0);
         },
         Message::start_no_gear_input},
        {"the midrange's motor runs",
         [](InterlockRig &r) {
             start(r);
             r.set("gearbox-shifting", true);
             r.set("midrange-motor", true);
             r.set("motor-timeout", 100.0);
         },
         Message::start_no_gear_midrange},
        {"the backgear's motor runs",
         [](InterlockRig &r) {
             start(r);
             r.set("gearbox-shifting", true);
             r.set("backgear-motor", true);
             r.set("motor-timeout", 100.0);
         },
         Message::start_no_gear_backgear},
        {"the input stage between its sensors",
         [](InterlockRig &r) {
             start(r);
             r.set("gearbox-stop-spindle", true);
             r.shafts('-', 'C', 'L');
         },
         Message::start_no_gear_input},
        {"the midrange between its sensors",
         [](InterlockRig &r) {
             start(r);
             r.set("gearbox-stop-spindle", true);
             r.shafts('R', '-', 'L');
         },
         Message::start_no_gear_midrange},
        {"the backgear between its sensors",
         [](InterlockRig &r) {
             start(r);
             r.set("gearbox-stop-spindle", true);
             r.shafts('R', 'C', '-');
         },
         Message::start_no_gear_backgear},
        {"a shift that does not start",
         [](InterlockRig &r) {
             start(r);
             r.set("gearbox-stop-spindle", true);
         },
         Message::start_no_shift},
        {"neutral that is not shifted to", [](InterlockRig &r) { r.set("neutral-request", true); },
         Message::start_no_shift},
        {"the drive not at speed",
         [](InterlockRig &r) {
             start(r);
             r.gearbox_runs_forward();
         },
         Message::start_not_at_speed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        halhost::reset();
        halhost::set_log_echo(false);
        InterlockRig fresh;
        std::string error;
        ASSERT_EQ(fresh.load(&error), 0) << error;
        fresh.machine_on();
        fresh.set("pressure-timeout", 0.010);
        fresh.set("start-timeout", 0.050);
        c.arrange(fresh);
        fresh.period(49);
        EXPECT_FALSE(fresh.bit("start-overdue"));
        fresh.period(200);
        EXPECT_TRUE(fresh.bit("start-overdue"));
        int start_messages = 0;
        for (const auto &m : halhost::messages()) {
            start_messages += m.text.rfind("Spindle: start not finished", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(start_messages, 1);
        EXPECT_EQ(printed(c.message), 1);
        EXPECT_FALSE(fresh.bit("estop-fault"));
        EXPECT_TRUE(fresh.bit("feed-hold") || c.message == Message::start_no_shift);
    }
}

// The start that finishes ends the report; a start that is withdrawn too.
TEST_F(InterlockMessages, TheReportEndsWithTheStart) {
    rig.set("start-timeout", 0.050);
    rig.set("spindle-speed-cmd", 800.0);
    rig.set("spindle-forward", true);
    rig.set("spindle-on", true);
    rig.gearbox_runs_forward();
    rig.period(100);
    ASSERT_TRUE(rig.bit("start-overdue"));
    rig.set("drive-at-speed", true);
    rig.set("gearbox-at-speed", true);
    rig.period();
    EXPECT_FALSE(rig.bit("start-overdue"));
    rig.set("drive-at-speed", false);
    rig.period(100);
    ASSERT_TRUE(rig.bit("start-overdue"));
    rig.set("spindle-on", false);
    rig.period();
    EXPECT_FALSE(rig.bit("start-overdue"));
    EXPECT_EQ(printed(Message::start_not_at_speed), 2);
}

}  // namespace

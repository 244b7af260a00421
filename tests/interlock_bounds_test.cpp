// The interlock's time limits against the bounds worked out from the gearbox's timing
// (vantor_interlock(9), TIME LIMITS AND THEIR BOUNDS): the defaults it loads with, and the
// limits each machine configuration sets, where it sets one. The bounds are computed here
// from the timing, never read from the configuration under test.
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "interlock_rig.h"
#include "vantor_interlock_bounds.h"

namespace {

using test_support::InterlockRig;
namespace bounds = vantor_interlock::bounds;

struct Limits {
    double motor, shift, start, pressure;
};

// Every limit within its band, each band from the limit it builds on.
void expect_within_bounds(const Limits &l) {
    EXPECT_GE(l.motor, bounds::MOTOR_MIN_S);
    EXPECT_LE(l.motor, bounds::MOTOR_MAX_S);
    EXPECT_GE(l.shift, bounds::shift_min_s(l.motor));
    EXPECT_LE(l.shift, bounds::shift_max_s(l.motor));
    EXPECT_GE(l.start, bounds::start_min_s(l.shift));
    EXPECT_LE(l.start, bounds::start_max_s(l.shift));
    EXPECT_GE(l.pressure, bounds::PRESSURE_MIN_S);
    EXPECT_LE(l.pressure, bounds::PRESSURE_MAX_S);
}

// The value of KEY in SECTION of an INI file, when it has one.
std::optional<double> ini_value(const std::string &path, const std::string &section,
                                const std::string &key) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind('[', 0) == 0) {
            current = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto equals = line.find('=');
        if (current != section || equals == std::string::npos || line[0] == '#') {
            continue;
        }
        std::string name = line.substr(0, equals);
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name == key) {
            return std::stod(line.substr(equals + 1));
        }
    }
    return std::nullopt;
}

class InterlockBounds : public ::testing::Test {
protected:
    void SetUp() override {
        halhost::reset();
        halhost::set_log_echo(false);
        std::string error;
        ASSERT_EQ(rig.load(&error), 0) << error;
        defaults = {rig.flt("motor-timeout"), rig.flt("shift-timeout"), rig.flt("start-timeout"),
                    rig.flt("pressure-timeout")};
    }
    void TearDown() override { halhost::reset(); }
    InterlockRig rig;
    Limits defaults{};
};

// The bounds themselves, as the page gives them: a shift with every motor at its limit
// after the coast-down from the top speed.
TEST_F(InterlockBounds, TheBoundsFollowFromTheGearboxTiming) {
    EXPECT_NEAR(bounds::COAST_S, 2.667, 0.001);
    EXPECT_NEAR(bounds::shift_s(3.0), 2.667 + 0.1 + 3 * (3.0 + 0.1 + 0.2 + 0.005) + 0.5, 0.001);
    EXPECT_NEAR(bounds::start_s(15.0), 0.005 + 0.0025 + 15.0 + 0.010 + 2.0, 1e-9);
}

TEST_F(InterlockBounds, TheDefaultsLieWithinTheirBounds) {
    expect_within_bounds(defaults);
}

// Each configuration's limits, with the defaults where it sets none.
TEST_F(InterlockBounds, EachMachineConfigurationsLimitsLieWithinTheirBounds) {
    for (const char *ini : {"vantor.ini", "sim.ini"}) {
        SCOPED_TRACE(ini);
        const std::string path = std::string(VANTOR_MACHINE_DIR) + "/" + ini;
        const Limits set = {
            ini_value(path, "GEARBOX", "MOTOR_TIMEOUT").value_or(defaults.motor),
            ini_value(path, "GEARBOX", "SHIFT_TIMEOUT").value_or(defaults.shift),
            ini_value(path, "GEARBOX", "START_TIMEOUT").value_or(defaults.start),
            ini_value(path, "LUBE", "PRESSURE_TIMEOUT").value_or(defaults.pressure),
        };
        expect_within_bounds(set);
    }
}

// A limit ten times its setting is out of its band: the check sees a watchdog made blind.
TEST_F(InterlockBounds, ALimitTenfoldIsOutOfItsBand) {
    EXPECT_GT(10 * defaults.motor, bounds::MOTOR_MAX_S);
    EXPECT_GT(10 * defaults.shift, bounds::shift_max_s(defaults.motor));
    EXPECT_GT(10 * defaults.start, bounds::start_max_s(defaults.shift));
    EXPECT_GT(10 * defaults.pressure, bounds::PRESSURE_MAX_S);
}

}  // namespace

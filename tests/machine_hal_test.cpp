// The LinuxCNC configurations in machine/ against the modules' real pins: the module file
// wires every gearbox and lubrication pin once, the logic file every interlock pin but
// the settings, which the settings file sets from keys both INI files have (and halsim's
// copy of them to sim.ini's values); each configuration (the HAL files its INI lists, in
// order) drives every module input, the machine and the simulator share everything but
// their core and their I/O file, and in neither does the gearbox's stop request reach the
// motion controller's spindle inhibit.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

// Parses the HAL and INI files as plain text and checks the resulting signal map with assertions.
// An INI gives its ordered list of HAL files, and their lines are split into words and merged into
// one Wiring per configuration. The fixture loads both modules first, so the tests based on it can
// compare that text with the pins the host really holds. The two plain tests at the end need no
// loaded module and look at the text alone.
const std::string machine_dir = VANTOR_MACHINE_DIR;

std::vector<std::string> lines_of(const std::string &file) {
    std::ifstream in(machine_dir + "/" + file);
    // A non-fatal check, since gtest's ASSERT macros need a function returning void. An unreadable
    // file marks the test failed and yields an empty list.
    EXPECT_TRUE(in.good()) << "cannot read " << file;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> words_of(const std::string &line, char comment = '#') {
    // Without a comment character, find returns npos and substr keeps the whole line. "net a b #
    // c" gives net, a, b.
    std::istringstream in(line.substr(0, line.find(comment)));
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// The HALFILE entries of an INI's [HAL] section, in order.
std::vector<std::string> hal_files_of(const std::string &ini) {
    std::vector<std::string> files;
    std::string section;
    for (const auto &line : lines_of(ini)) {
        const auto words = words_of(line);
        // Words are split at blanks only, so "HALFILE = x.hal" is three words and is taken, while
        // "HALFILE=x.hal" is one word and is passed over.
        if (words.size() == 1 && words[0].front() == '[') {
            section = words[0];
        } else if (section == "[HAL]" && words.size() == 3 && words[0] == "HALFILE" &&
                   words[1] == "=") {
            files.push_back(words[2]);
        }
    }
    return files;
}

// Signal name -> the pins its `net` lines link, and the signals given a value by `sets`.
struct Wiring {
    std::map<std::string, std::vector<std::string>> pins_of_signal;
    std::set<std::string> set_signals;
};

void add_wiring(Wiring &wiring, const std::vector<std::string> &lines) {
    for (const auto &line : lines) {
        const auto words = words_of(line);
        if (words.size() >= 2 && words[0] == "net") {
            // Further net lines for the same signal, even from a later file, append to its list.
            // Duplicates stay in, which lets the once-only test count them.
            auto &pins = wiring.pins_of_signal[words[1]];
            for (std::size_t i = 2; i < words.size(); ++i) {
                if (words[i] != "=>" && words[i] != "<=" && words[i] != "<=>") {
                    pins.push_back(words[i]);
                }
            }
        } else if (words.size() == 3 && words[0] == "sets") {
            wiring.set_signals.insert(words[1]);
        }
    }
}

Wiring wiring_of_configuration(const std::string &ini) {
    Wiring wiring;
    for (const auto &file : hal_files_of(ini)) {
        add_wiring(wiring, lines_of(file));
    }
    return wiring;
}

bool is_gearbox_or_lube_pin(const std::string &pin) {
    return pin.rfind("vantor-gearbox.", 0) == 0 || pin.rfind("lubrication-ostrel.", 0) == 0;
}

bool is_module_pin(const std::string &pin) {
    return is_gearbox_or_lube_pin(pin) || pin.rfind("vantor-interlock.", 0) == 0;
}

// The values of an INI file by "[SECTION]KEY".
std::map<std::string, std::string> ini_values_of(const std::string &ini) {
    std::map<std::string, std::string> values;
    std::string section;
    for (const auto &line : lines_of(ini)) {
        const auto words = words_of(line);
        if (words.size() == 1 && words[0].front() == '[') {
            section = words[0];
        } else if (words.size() >= 2 && words[1] == "=") {
            values[section + words[0]] = words.size() == 3 ? words[2] : "";
        }
    }
    return values;
}

// The pins the settings file sets, each with the INI key it takes.
std::vector<std::pair<std::string, std::string>> settings() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto &line : lines_of("machine-settings.hal")) {
        const auto words = words_of(line);
        if (!words.empty()) {
            EXPECT_EQ(words.size(), 3u) << line;
            EXPECT_EQ(words[0], "setp") << line;
            if (words.size() == 3) {
                found.emplace_back(words[1], words[2]);
            }
        }
    }
    return found;
}

const char *const configurations[] = {"vantor.ini", "sim.ini"};

class MachineConfiguration : public test_support::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
        ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
        ASSERT_EQ(load("vantor_interlock"), 0) << load_error;
    }
};

TEST_F(MachineConfiguration, TheModuleFileWiresEveryModulePinOnce) {
    Wiring wiring;
    add_wiring(wiring, lines_of("gearbox.hal"));
    std::map<std::string, int> links;
    for (const auto &[signal, pins] : wiring.pins_of_signal) {
        for (const auto &pin : pins) {
            EXPECT_TRUE(halhost::find_pin(pin)) << "signal " << signal << ": no pin " << pin;
            ++links[pin];
        }
    }
    for (const auto &pin : module_pins()) {
        if (is_gearbox_or_lube_pin(pin.name())) {
            EXPECT_EQ(links[pin.name()], 1) << pin.name();
        }
    }
}

TEST_F(MachineConfiguration, TheLogicFileWiresEveryInterlockPinOnceAndTheSettingsTheRest) {
    Wiring wiring;
    add_wiring(wiring, lines_of("machine-logic.hal"));
    std::map<std::string, int> links;
    for (const auto &[signal, pins] : wiring.pins_of_signal) {
        for (const auto &pin : pins) {
            // The stock components' pins (the latch's) are LinuxCNC's, not loaded here.
            if (is_module_pin(pin)) {
                EXPECT_TRUE(halhost::find_pin(pin)) << "signal " << signal << ": no pin " << pin;
            }
            ++links[pin];
        }
    }
    std::map<std::string, int> set;
    for (const auto &[pin, value] : settings()) {
        EXPECT_TRUE(halhost::find_pin(pin)) << "machine-settings.hal: no pin " << pin;
        ++set[pin];
    }
    EXPECT_FALSE(set.empty());
    for (const auto &pin : module_pins()) {
        if (pin.name().rfind("vantor-interlock.", 0) == 0) {
            EXPECT_EQ(links[pin.name()] + set[pin.name()], 1) << pin.name();
        }
    }
}

TEST(MachineConfigurations, EverySettingIsAKeyOfBothIniFiles) {
    const auto machine = ini_values_of("vantor.ini");
    const auto simulator = ini_values_of("sim.ini");
    for (const auto &[pin, value] : settings()) {
        EXPECT_EQ(machine.count(value), 1u) << "vantor.ini has no " << value << " for " << pin;
        EXPECT_EQ(simulator.count(value), 1u) << "sim.ini has no " << value << " for " << pin;
    }
}

// halsim reads no INI file: its examples set the settings' pins to sim.ini's values in a
// file of their own, which must set the same pins to the same numbers.
TEST(MachineConfigurations, TheSimulatorExampleSetsSimIniValues) {
    const auto simulator = ini_values_of("sim.ini");
    std::map<std::string, std::string> example;
    for (const auto &line : lines_of("../examples/machine-settings.hal")) {
        const auto words = words_of(line);
        if (!words.empty()) {
            ASSERT_EQ(words.size(), 3u) << line;
            ASSERT_EQ(words[0], "setp") << line;
            EXPECT_TRUE(example.emplace(words[1], words[2]).second) << "set twice: " << line;
        }
    }
    std::set<std::string> pins;
    for (const auto &[pin, key] : settings()) {
        pins.insert(pin);
        ASSERT_EQ(example.count(pin), 1u) << "the example does not set " << pin;
        const auto in_ini = simulator.find(key);
        ASSERT_NE(in_ini, simulator.end()) << key;
        EXPECT_EQ(std::stod(example.at(pin)), std::stod(in_ini->second))
            << pin << ": the example sets " << example.at(pin) << ", sim.ini has " << key << " = "
            << in_ini->second;
    }
    for (const auto &[pin, value] : example) {
        EXPECT_EQ(pins.count(pin), 1u) << "the example sets " << pin << ", the machine does not";
    }
}

TEST_F(MachineConfiguration, EveryModuleInputIsDrivenInEachConfiguration) {
    for (const char *ini : configurations) {
        const Wiring wiring = wiring_of_configuration(ini);
        ASSERT_FALSE(wiring.pins_of_signal.empty()) << ini << ": no HAL files";
        for (const auto &[signal, pins] : wiring.pins_of_signal) {
            bool feeds_module_input = false;
            bool driven = wiring.set_signals.count(signal) != 0;
            for (const auto &pin : pins) {
                if (!is_module_pin(pin)) {
                    driven = true;  // a card, motion, latch or plant pin faces the module
                } else if (halhost::find_pin(pin).dir() == halhost::Dir::In) {
                    feeds_module_input = true;
                } else {
                    driven = true;  // another module's output
                }
            }
            EXPECT_TRUE(!feeds_module_input || driven)
                << ini << ": nothing drives signal " << signal;
        }
    }
}

TEST(MachineConfigurations, TheSimulatorSharesEverythingButTheCoreAndTheCard) {
    auto machine = hal_files_of("vantor.ini");
    auto simulator = hal_files_of("sim.ini");
    // Guards the iterator arithmetic below: with three files, begin + 1 to end - 1 leaves one
    // shared file. The comparison covers order as well as names.
    ASSERT_GE(machine.size(), 3u);
    ASSERT_EQ(machine.size(), simulator.size());
    EXPECT_EQ(machine.front(), "vantor.hal");
    EXPECT_EQ(simulator.front(), "sim.hal");
    EXPECT_EQ(machine.back(), "gearbox-card.hal");
    EXPECT_EQ(simulator.back(), "gearbox-plants.hal");
    EXPECT_EQ(std::vector<std::string>(machine.begin() + 1, machine.end() - 1),
              std::vector<std::string>(simulator.begin() + 1, simulator.end() - 1));
}

TEST(MachineConfigurations, TheStopRequestNeverReachesTheSpindleInhibit) {
    for (const char *ini : configurations) {
        const auto wiring = wiring_of_configuration(ini);
        const auto found = wiring.pins_of_signal.find("gb-stop-spindle");
        ASSERT_NE(found, wiring.pins_of_signal.end()) << ini;
        std::set<std::string> pins(found->second.begin(), found->second.end());
        // Shows that the signal really carries the gearbox's request, so the absence of the
        // inhibit pin below means something.
        EXPECT_EQ(pins.count("vantor-gearbox.stop-spindle"), 1u) << ini;
        EXPECT_EQ(pins.count("spindle.0.inhibit"), 0u) << ini;
    }
}

}  // namespace

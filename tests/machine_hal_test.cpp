// The example machine files against the modules' real pins: the shared module part of
// machine.hal and machine-sim.hal is the same text, names only pins that exist, wires
// each pin once, and every input of a module is driven by something in each file.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

const std::string examples_dir = VANTOR_EXAMPLES_DIR;

std::vector<std::string> lines_of(const std::string &file) {
    std::ifstream in(examples_dir + "/" + file);
    EXPECT_TRUE(in.good()) << "cannot read " << file;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The lines from the BEGIN MODULES marker to the END MODULES marker.
std::vector<std::string> module_part(const std::vector<std::string> &lines) {
    std::vector<std::string> part;
    bool inside = false;
    for (const auto &line : lines) {
        if (line.rfind("# ==== BEGIN MODULES", 0) == 0) {
            inside = true;
        }
        if (inside) {
            part.push_back(line);
        }
        if (line.rfind("# ==== END MODULES", 0) == 0) {
            break;
        }
    }
    return part;
}

std::vector<std::string> words_of(const std::string &line) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// Signal name -> the pins its `net` lines link, and the signals given a value by `sets`.
struct Wiring {
    std::map<std::string, std::vector<std::string>> pins_of_signal;
    std::set<std::string> set_signals;
};

Wiring wiring_of(const std::vector<std::string> &lines) {
    Wiring wiring;
    for (const auto &line : lines) {
        const auto words = words_of(line);
        if (words.size() >= 2 && words[0] == "net") {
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
    return wiring;
}

bool is_module_pin(const std::string &pin) {
    return pin.rfind("vantor-gearbox.", 0) == 0 || pin.rfind("lubrication-ostrel.", 0) == 0;
}

class MachineHal : public test_support::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
        ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
    }
};

TEST_F(MachineHal, TheSimulationKeepsTheMachinesModulePartWordForWord) {
    const auto machine = module_part(lines_of("machine.hal"));
    ASSERT_GT(machine.size(), 2u) << "no module part in machine.hal";
    EXPECT_EQ(module_part(lines_of("machine-sim.hal")), machine);
}

TEST_F(MachineHal, TheModulePartWiresEveryModulePinOnce) {
    std::map<std::string, int> links;
    for (const auto &[signal, pins] :
         wiring_of(module_part(lines_of("machine.hal"))).pins_of_signal) {
        for (const auto &pin : pins) {
            EXPECT_TRUE(halhost::find_pin(pin)) << "signal " << signal << ": no pin " << pin;
            ++links[pin];
        }
    }
    for (const auto &pin : module_pins()) {
        EXPECT_EQ(links[pin.name()], 1) << pin.name();
    }
}

TEST_F(MachineHal, EveryModuleInputIsDrivenInEachFile) {
    for (const char *file : {"machine.hal", "machine-sim.hal"}) {
        const Wiring wiring = wiring_of(lines_of(file));
        for (const auto &[signal, pins] : wiring.pins_of_signal) {
            bool feeds_module_input = false;
            bool driven = wiring.set_signals.count(signal) != 0;
            for (const auto &pin : pins) {
                if (!is_module_pin(pin)) {
                    driven = true;  // a card, motion or plant pin faces the module
                } else if (halhost::find_pin(pin).dir() == halhost::Dir::In) {
                    feeds_module_input = true;
                }
            }
            EXPECT_TRUE(!feeds_module_input || driven)
                << file << ": nothing drives signal " << signal;
        }
    }
}

}  // namespace

// The pin tables of the machine's page (doc/machine.md) against the modules' pins: same
// names, types and directions, in creation order, nothing missing and nothing extra.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

class ReadmePins : public test_support::HostFixture {};

std::string lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trimmed(const std::string &text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// "name type dir" for each table row whose first cell is a pin name in backquotes.
std::vector<std::string> page_rows() {
    std::ifstream in(VANTOR_MACHINE_PAGE);
    EXPECT_TRUE(in.good());
    std::vector<std::string> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| `vantor-gearbox.", 0) != 0 &&
            line.rfind("| `lubrication-ostrel.", 0) != 0) {
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream cells_in(line.substr(1));
        std::string cell;
        while (std::getline(cells_in, cell, '|')) {
            cells.push_back(trimmed(cell));
        }
        if (cells.size() >= 3) {
            const std::string name = cells[0].substr(1, cells[0].size() - 2);
            rows.push_back(name + " " + cells[1] + " " + lower(cells[2]));
        }
    }
    return rows;
}

TEST_F(ReadmePins, TablesMatchTheModulesPins) {
    ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
    ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
    std::vector<std::string> pins;
    for (const auto &pin : module_pins()) {
        pins.push_back(pin.name() + " " + halhost::type_name(pin.type()) + " " +
                       lower(halhost::dir_name(pin.dir())));
    }
    EXPECT_EQ(page_rows(), pins);
}

}  // namespace

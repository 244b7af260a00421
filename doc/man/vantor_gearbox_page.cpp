// Writes the manual page of vantor_gearbox from its pin table and gear table, with the
// prose of vantor_gearbox.prose.
#include <cstdio>
#include <sstream>
#include <string>

#include "man_page.h"
#include "vantor_common.h"
#include "vantor_gearbox.h"

namespace {

constexpr bool START_ZERO = true;
constexpr bool START_NONE = false;

const char *position_name(std::uint32_t shaft_mask) {
    switch (shaft_mask) {
        case SHAFT_LEFT:
            return "left";
        case SHAFT_RIGHT:
            return "right";
        case SHAFT_CENTER:
            return "center";
        default:
            return "any";  // a shaft that the row does not involve
    }
}

// The gear table as the shafts show it: rpm, then the position of each shaft.
std::string gear_table() {
    std::ostringstream out;
    out << ".PP\n.nf\n";
    out << "   rpm   input stage  midrange  backgear\n";
    for (const pair_t &row : vantor_gears) {
        char line[96];
        std::snprintf(line, sizeof line, "%6u   %-11s  %-8s  %s\n", row.key,
                      position_name((row.value >> 6) & 7), position_name((row.value >> 3) & 7),
                      position_name(row.value & 7));
        out << line;
    }
    out << ".fi\n";
    return out.str();
}

}  // namespace

int main(int argc, char **argv) {
    man_page::ComponentFacts facts;
    facts.component = "vantor_gearbox";
    facts.version = VANTOR_VERSION;
#define VANTOR_PIN_FACTS(record, field, type, dir, start, description) \
    facts.pins.push_back({#field, #type, man_page::lower_case(#dir), start, description});
    VANTOR_GEARBOX_PINS(VANTOR_PIN_FACTS)
#undef VANTOR_PIN_FACTS
    facts.generated["gears"] = gear_table();
    return man_page::page_main(facts, argc, argv);
}

// Writes the manual page of vantor_interlock from its pin, rule and message tables and the
// bounds of its time limits, with the prose of vantor_interlock.prose.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "man_page.h"
#include "vantor_interlock.h"
#include "vantor_interlock_bounds.h"

namespace {

namespace il = vantor_interlock;
namespace bounds = vantor_interlock::bounds;

// The rules as a table: the build switch's name and what the rule does.
std::string rule_table() {
    std::ostringstream out;
    // The tab(|) option makes the bar the column separator, so each row below must have exactly
    // one bar between its cells. The x in the format lets the second column take the width left on
    // the line.
    out << ".TS\ntab(|);\nlB lB\nl lx.\nRule|What it does\n_\n";
#define VANTOR_INTERLOCK_RULE_ROW(id, name, summary) \
    out << man_page::roff_text(name) << "|T{\n" << man_page::roff_text(summary) << "\nT}\n";
    // Each rule expands to one row. Its summary sits in a T{ ... T} text block, which tbl wraps
    // within the column, and the closing T} counts only at the start of a line, hence the newline
    // before it.
    VANTOR_INTERLOCK_RULES(VANTOR_INTERLOCK_RULE_ROW)
#undef VANTOR_INTERLOCK_RULE_ROW
    out << ".TE\n";
    return out.str();
}

std::string message_list() {
    std::ostringstream out;
    for (const char *text : il::message_texts) {
        out << ".IP \\(bu 2\n" << man_page::roff_text(text) << "\n";
    }
    return out.str();
}

std::string seconds(double s) {
    char text[32];
    // Three significant digits without trailing zeros: 0.25 gives "0.25 s" and 12.345 gives "12.3
    // s", while 1000 or more turns to exponent form.
    std::snprintf(text, sizeof text, "%.3g s", s);
    return text;
}

// The bounds of the limits, worked out from the gearbox's timing with the defaults.
std::string bound_table(double motor_default, double shift_default, double start_default,
                        double pressure_default) {
    std::ostringstream out;
    out << ".TS\ntab(|);\nlB lB lB lB\nl l l l.\nLimit|Default|At least|At most\n_\n";
    out << "MOTOR_TIMEOUT|" << seconds(motor_default) << "|" << seconds(bounds::MOTOR_MIN_S) << "|"
        << seconds(bounds::MOTOR_MAX_S) << "\n";
    // These bounds depend on the motor limit, so they hold for its default only; the START_TIMEOUT
    // row builds on the shift default in the same way.
    out << "SHIFT_TIMEOUT|" << seconds(shift_default) << "|"
        << seconds(bounds::shift_min_s(motor_default)) << "|"
        << seconds(bounds::shift_max_s(motor_default)) << "\n";
    out << "START_TIMEOUT|" << seconds(start_default) << "|"
        << seconds(bounds::start_min_s(shift_default)) << "|"
        << seconds(bounds::start_max_s(shift_default)) << "\n";
    out << "PRESSURE_TIMEOUT|" << seconds(pressure_default) << "|"
        << seconds(bounds::PRESSURE_MIN_S) << "|" << seconds(bounds::PRESSURE_MAX_S) << "\n";
    out << ".TE\n";
    return out.str();
}

}  // namespace

int main(int argc, char **argv) {
    man_page::ComponentFacts facts;
    facts.component = "vantor_interlock";
    facts.version = VANTOR_VERSION;
    // Start values by pin field name, so that the bounds table uses the pin table's own defaults.
    std::map<std::string, double> limits;
#define VANTOR_INTERLOCK_PIN_FACTS(record, field, type, dir, start, description)              \
    {                                                                                         \
        man_page::PinFacts pin{#field, #type, man_page::lower_case(#dir), true, description}; \
        if (std::string(#type) == "float" && (start) != 0) {                                  \
            pin.start_value = #start;                                                         \
        }                                                                                     \
        facts.pins.push_back(pin);                                                            \
        limits[#field] = start;                                                               \
    }
    // Each pin expands to its own block, which keeps the local pin variable separate. A float with
    // a non-zero start is shown as spelled in the pin table, because #start stringizes the
    // argument unexpanded.
    VANTOR_INTERLOCK_PINS(VANTOR_INTERLOCK_PIN_FACTS)
#undef VANTOR_INTERLOCK_PIN_FACTS
    facts.functions = {"vantor-interlock.before-gearbox", "vantor-interlock.after-gearbox"};
    facts.generated["rules"] = rule_table();
    facts.generated["messages"] = message_list();
    // The keys must match the pin field names: operator[] inserts 0 for an absent one, and the
    // table would then be worked out from 0.
    facts.generated["bounds"] = bound_table(limits["motor_timeout"], limits["shift_timeout"],
                                            limits["start_timeout"], limits["pressure_timeout"]);
    return man_page::page_main(facts, argc, argv);
}

// Writes a component's section-9 manual page in roff. The facts (pins, functions, generated
// tables) come from the module's own headers through the page program; the prose comes from
// a hand-written file next to it. The writer refuses a page whose prose and pin table
// disagree, so the page cannot drift from the code that registers the pins.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace man_page {

struct PinFacts {
    std::string field;             // instance field, "spindle_speed_in_abs"
    std::string type;              // "bit" or "float"
    std::string dir;               // "in" or "out"
    bool start_written;            // registration writes false / 0.0 right after creation
    std::string record_text;       // the description in the pin's module-information record
    std::string start_value = {};  // what registration writes, when not FALSE or 0.0
};

// A plant model's pin from a row of its table (type, direction, field, start value).
PinFacts plant_pin(const char *field, const char *type, const char *dir, double start);

struct ComponentFacts {
    std::string component;  // "vantor_gearbox"
    std::string version;    // of the project, for the page footer
    std::vector<PinFacts> pins;
    // The functions' names, in the order the thread runs them; none: one named as the prefix.
    std::vector<std::string> functions;
    // Blocks of roff that the prose places with "@generated NAME"; "pins" is always there.
    std::map<std::string, std::string> generated;
};

// The HAL prefix: the component name with hyphens for underscores.
std::string hal_prefix(const std::string &component);
// A pin's full HAL name: prefix, '.', field with hyphens for underscores.
std::string hal_name(const std::string &component, const std::string &field);

std::string lower_case(std::string text);

// Text for a roff input line: backslashes escaped, hyphens as \- so that names copy and
// paste as typed, and a leading '.' or '\'' guarded.
std::string roff_text(const std::string &text);

// Reads the prose (see the .prose files for its directives) and writes the whole page.
// Returns false with *error ("FILE:LINE: what") when the prose is malformed, names a pin
// the table lacks, or leaves a pin without its meaning.
bool write_page(const ComponentFacts &facts, const std::string &prose_path, std::ostream &out,
                std::string *error);

// The page program's main: argv[1] the prose file, argv[2] the page to write.
int page_main(const ComponentFacts &facts, int argc, char **argv);

}  // namespace man_page

// Writes the manual page of lubrication_ostrel from its pin table, with the prose of
// lubrication_ostrel.prose.
#include <string>

#include "lubrication_ostrel.h"
#include "man_page.h"

int main(int argc, char **argv) {
    man_page::ComponentFacts facts;
    facts.component = "lubrication_ostrel";
    facts.version = VANTOR_VERSION;
    // Every pin of this module is a bit pin written false right after its creation.
#define LUBRICATION_PIN_FACTS(record, field, dir, description) \
    facts.pins.push_back({#field, "bit", man_page::lower_case(#dir), true, description});
    LUBRICATION_OSTREL_PINS(LUBRICATION_PIN_FACTS)
#undef LUBRICATION_PIN_FACTS
    return man_page::page_main(facts, argc, argv);
}

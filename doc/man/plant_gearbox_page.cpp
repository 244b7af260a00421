// Writes the manual page of plant_gearbox from its pin table, with the prose of
// plant_gearbox.prose.
#include "man_page.h"
#include "plant_gearbox_pins.h"

int main(int argc, char **argv) {
    man_page::ComponentFacts facts;
    facts.component = "plant_gearbox";
    facts.version = VANTOR_VERSION;
#define PLANT_PIN_FACTS(type, dir, field, start) \
    facts.pins.push_back(man_page::plant_pin(#field, #type, #dir, start));
    PLANT_GEARBOX_PINS(PLANT_PIN_FACTS)
#undef PLANT_PIN_FACTS
    return man_page::page_main(facts, argc, argv);
}

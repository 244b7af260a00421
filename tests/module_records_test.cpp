// The module-information records, the export list and the dynamic symbols, read from the
// built module files as the host's loader sees them.
#include <dlfcn.h>
#include <halhost/elf.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

// Checks each built module against a hand-written expectation: which symbols it exports, what its
// information records say and which libraries it needs. A ModuleCase holds one module's
// expectation, and every TEST_P below runs once per case from the instantiation at the end. Two of
// the tests read the module file by its path through the halhost::elf helpers; the record test
// loads it with dlopen and follows the symbols to their text. The cases are only read, so the
// tests share no changing state and can run in any order.
struct ModuleCase {
    const char *module;
    // Only the records listed here are compared in full. A number left out is still required by
    // the export list test, but its text goes unchecked: the interlock list steps from 17 to 58,
    // so 18 to 57 are checked by name alone.
    std::vector<std::pair<std::string, std::string>> records;  // symbol, exact text
    // Has to move with the module: one more record makes the last number one higher, and both the
    // expected export list and the expected symbol set grow by that name.
    int last_record;  // the export list names rtapi_info_linuxcnc_14 to this one
};

std::vector<std::pair<std::string, std::string>> gearbox_records() {
    // The order matters, since a record's number comes from its place in this array. Neighbouring
    // literals without a comma between them join into one text, as in the first two entries; a
    // comma lost between two pins would merge them and shift every later number down by one.
    const char *pins[] = {
        "pin:spindle_speed_in_abs:float:0:in:Desired spindle speed in rotations per minute, "
        "always positive regardless of spindle direction.:0:None",
        "pin:spindle_speed_out:float:0:out:Actual spindle speed feedback in rotations per "
        "minute:0:None",
        "pin:reducer_left:bit:0:in:MESA 7i84 INPUT  0: 28X2-11:None:None",
        "pin:reducer_right:bit:0:in:MESA 7i84 INPUT  1: 28X2-12:None:None",
        "pin:reducer_center:bit:0:in:MESA 7i84 INPUT  2: 28X2-13:None:None",
        "pin:middle_left:bit:0:in:MESA 7i84 INPUT  4: 28X2-15:None:None",
        "pin:middle_right:bit:0:in:MESA 7i84 INPUT  5: 28X2-16:None:None",
        "pin:middle_center:bit:0:in:MESA 7i84 INPUT  6: 28X2-17:None:None",
        "pin:input_left:bit:0:in:MESA 7i84 INPUT  8: 28X2-19:None:None",
        "pin:input_right:bit:0:in:MESA 7i84 INPUT  9: 28X2-20:None:None",
        "pin:input_center:bit:0:in:MESA 7i84 INPUT 10: 28X2-21:None:None",
        "pin:spindle_stopped:bit:0:in:MESA 7i84 INPUT 19: TB2-4:0:None",
        "pin:stop_spindle:bit:0:out:Start or stop spindle:0:None",
        "pin:spindle_at_speed:bit:0:out::0:None",
        "pin:motor_lowspeed:bit:0:out:MESA 7i84 OUTPUT 0: 28X1-8:0:None",
        "pin:reducer_motor:bit:0:out:MESA 7i84 OUTPUT 1: 28X1-9:0:None",
        "pin:midrange_motor:bit:0:out:MESA 7i84 OUTPUT 2: 28X1-10:0:None",
        "pin:input_stage_motor:bit:0:out:MESA 7i84 OUTPUT 3: 28X1-11:0:None",
        "pin:reverse_direction:bit:0:out:MESA 7i84 OUTPUT 4: 28X1-12:0:None",
        "pin:start_gear_shift:bit:0:out:MESA 7i84 OUTPUT 5: 28X1-13:0:None",
        "pin:twitch_cw:bit:0:out:MESA 7i84 OUTPUT 6: 28X1-14:0:None",
        "pin:twitch_ccw:bit:0:out:MESA 7i84 OUTPUT 7: 28X1-15:0:None",
        "pin:estop_out:bit:0:out:This pin will trigger emergency stop in case of an "
        "unrecoverably fatal error.:0:None",
        "pin:estop_in:bit:0:in:This pin notifies us that an emergency stop was triggered "
        "outside the component.:None:None",
        "pin:kusapin:bit:0:out:MESA 7i66 Output 1 C1:0:None",
        "pin:spindle_enable:bit:0:in:Input for Gearbox control:0:None",
        "pin:spindle_fwd:bit:0:in::0:None",
        "pin:spindle_rev:bit:0:in::0:None",
        "pin:spindle_fwd_out:bit:0:out::0:None",
        "pin:spindle_rev_out:bit:0:out::0:None",
        "pin:spindle_fast_out:bit:0:out::0:None",
        "pin:spindle_slow_out:bit:0:out::0:None",
    };
    // Records 14 and 15 are absent on purpose: the record test checks them by prefix for every
    // module.
    std::vector<std::pair<std::string, std::string>> list = {
        {"rtapi_info_license", "GPL"}, {"rtapi_info_linuxcnc_16", "license:GPL"}};
    int number = 17;
    // Numbers the 32 pins from 17 to 48, which leaves 49 for the function record added after the
    // loop.
    for (const char *text : pins) {
        list.emplace_back("rtapi_info_linuxcnc_" + std::to_string(number++), text);
    }
    list.emplace_back("rtapi_info_linuxcnc_49", "funct:_:1:");
    return list;
}

// Complete from 16 to 21, so the last number here must agree with the 21 given in the
// instantiation.
const std::vector<std::pair<std::string, std::string>> lubrication_records = {
    {"rtapi_info_license", "GPL"},
    {"rtapi_info_linuxcnc_16", "license:GPL"},
    {"rtapi_info_linuxcnc_17", "pin:machine_enable:bit:0:in:Linux_cnc machine enable:false:None"},
    {"rtapi_info_linuxcnc_18", "pin:lub_out:bit:0:out:Lubrication pin:false:None"},
    {"rtapi_info_linuxcnc_19",
     "pin:lub_pressure_reached:bit:0:in:Lubrication pressure reached:false:None"},
    {"rtapi_info_linuxcnc_20", "pin:last_machine_enable:bit:0:out::false:None"},
    {"rtapi_info_linuxcnc_21", "funct:_:1:"},
};

// The interlock's records: a pin of each kind (a start value other than 0 included) and
// its two functions.
const std::vector<std::pair<std::string, std::string>> interlock_records = {
    {"rtapi_info_license", "GPL"},
    {"rtapi_info_linuxcnc_16", "license:GPL"},
    {"rtapi_info_linuxcnc_17", "pin:machine_on:bit:0:in:motion.motion-enabled:0:None"},
    {"rtapi_info_linuxcnc_58", "pin:shift_timeout:float:0:in:[GEARBOX]SHIFT_TIMEOUT, s:15:None"},
    {"rtapi_info_linuxcnc_86",
     "pin:restart_needed:bit:0:out:the spindle is on but needs a new start command:0:None"},
    {"rtapi_info_linuxcnc_93",
     "pin:shift_pending:bit:0:out:a shift is decided and its shafts do not move yet:0:None"},
    {"rtapi_info_linuxcnc_97",
     "pin:card_watchdog_bit:bit:0:io:the card's watchdog.has_bit, cleared at a reset:0:None"},
    {"rtapi_info_linuxcnc_99",
     "pin:sserial_run_state:u32:0:in:the card's "
     "sserial.port-0.run_state: 3 when running:3:None"},
    {"rtapi_info_linuxcnc_101",
     "pin:sserial_run:bit:0:out:the card's sserial.port-0.run: low a moment at a reset:0:None"},
    {"rtapi_info_linuxcnc_102",
     "pin:spindle_speed_word:float:0:in:spindle.0.speed-cmd-rps: before the override:0:None"},
    {"rtapi_info_linuxcnc_103",
     "pin:spindle_override:float:0:in:halui.spindle.0.override.value:1:None"},
    {"rtapi_info_linuxcnc_112", "funct:before_gearbox:1:"},
    {"rtapi_info_linuxcnc_113", "funct:after_gearbox:1:"},
};

// Builds the expected names in the order the export list must have them: three fixed names, then
// the numbered records from 14 up to and including last_record. For 21 that gives 3 + 8 = 11
// names.
std::vector<std::string> export_names(int last_record) {
    std::vector<std::string> names = {"rtapi_app_main", "rtapi_app_exit", "rtapi_info_license"};
    for (int n = 14; n <= last_record; ++n) {
        names.push_back("rtapi_info_linuxcnc_" + std::to_string(n));
    }
    return names;
}

class ModuleRecords : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleRecords, ExportListNamesExactlyTheDefinedDynamicSymbols) {
    const auto &param = GetParam();
    const std::string path = test_support::module_path(param.module);
    const int last = param.last_record;
    std::string error;
    const auto section = halhost::elf::section(path, ".rtapi_export", &error);
    // A failed ASSERT leaves the test body, so the empty result is not dereferenced below.
    ASSERT_TRUE(section) << error;
    const auto listed = halhost::elf::strings_of(*section);
    // Compares two vectors, so a wrong order or a repeated name fails here; the set comparison at
    // the end would miss both.
    EXPECT_EQ(listed, export_names(last));

    const auto symbols = halhost::elf::dynamic_symbols(path, &error);
    ASSERT_TRUE(symbols) << error;
    std::set<std::string> defined;
    for (const auto &sym : *symbols) {
        // Symbols the module merely imports from other libraries are left out, as the export list
        // does not name them.
        if (sym.defined) {
            defined.insert(sym.name);
        }
        if (sym.name.starts_with("rtapi_info_")) {
            EXPECT_EQ(sym.section, ".modinfo") << sym.name;
        }
    }
    // Works in both directions: a listed name without a definition fails, and so does a defined
    // symbol that is missing from the list.
    EXPECT_EQ(defined, std::set<std::string>(listed.begin(), listed.end()));
}

TEST_P(ModuleRecords, RecordsReadLetterByLetter) {
    const auto &param = GetParam();
    // RTLD_NOW makes an unresolved function fail here, not at its first call. RTLD_LOCAL keeps the
    // module's symbols from serving later loads, which matters because the modules define the same
    // names, such as rtapi_app_main.
    void *handle = dlopen(test_support::module_path(param.module).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto text_of = [&](const std::string &symbol) -> std::string {
        // The symbol is a pointer variable, so dlsym returns the address of that pointer and one
        // more dereference reaches the text. A missing symbol or a null pointer reads as
        // "<missing>", which shows up as a failed comparison instead of a crash.
        auto *record = static_cast<const char *const *>(dlsym(handle, symbol.c_str()));
        return record != nullptr && *record != nullptr ? *record : "<missing>";
    };
    for (const auto &[symbol, text] : param.records) {
        EXPECT_EQ(text_of(symbol), text) << symbol;
    }
    const std::string component = std::string("component:") + param.module + ":";
    EXPECT_TRUE(text_of("rtapi_info_linuxcnc_14").starts_with(component));
    // The prefix alone would satisfy starts_with, so the length shows that some text follows it.
    EXPECT_GT(text_of("rtapi_info_linuxcnc_14").size(), component.size());
    EXPECT_TRUE(text_of("rtapi_info_linuxcnc_15").starts_with("author:"));
    EXPECT_GT(text_of("rtapi_info_linuxcnc_15").size(), std::string("author:").size());
    // Comes after the last text_of call, because the records live in the module's memory.
    dlclose(handle);
}

// A module needs nothing at run time but the host library, libm and libc: no C++
// runtime. (The sanitizer runtimes come along in the sanitizer build.)
TEST_P(ModuleRecords, NeedsOnlyTheHostLibraryAndTheCLibraries) {
    std::string error;
    const auto needed =
        halhost::elf::needed_libraries(test_support::module_path(GetParam().module), &error);
    ASSERT_TRUE(needed) << error;
    // The loop below only rejects strangers; without this check a module that needs libc alone
    // would pass.
    EXPECT_NE(std::find(needed->begin(), needed->end(), "libhalhost.so"), needed->end());
    for (const auto &lib : *needed) {
        const bool allowed = lib == "libhalhost.so" || lib == "libm.so.6" || lib == "libc.so.6" ||
                             lib.starts_with("libasan") || lib.starts_with("libubsan");
        EXPECT_TRUE(allowed) << lib;
    }
}

// The lambda makes the module name the test's suffix, so it must be unique among the cases and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleRecords,
                         ::testing::Values(ModuleCase{"vantor_gearbox", gearbox_records(), 49},
                                           ModuleCase{"lubrication_ostrel", lubrication_records,
                                                      21},
                                           ModuleCase{"vantor_interlock", interlock_records, 113}),
                         [](const auto &info) { return std::string(info.param.module); });

}  // namespace

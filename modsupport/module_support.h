// Compile-time helpers shared by the modules' registration code. Header only and
// constexpr: nothing here exists at run time, so the modules still share no code.
#ifndef MODULE_SUPPORT_H
#define MODULE_SUPPORT_H

#include <cstddef>

// Marks a module's symbol as one the host may see; everything else stays hidden.
#define MODULE_EXPORTED __attribute__((visibility("default"), used))

// A module-information record: a pointer to its text, exported under its own name and
// placed in .modinfo for the host's loader.
#define MODULE_INFO_RECORD(symbol, text) \
    extern "C" MODULE_EXPORTED __attribute__((section(".modinfo"))) const char *const symbol = text;

// The export list, read by the host's loader: the entry points and the license record
// that every module has, then the module's own record names, each ended by a NUL except
// the last (the array's own terminator ends it). Not const: LinuxCNC's rtapi_app.h puts
// writable entries of its own into the same section, and a section holds one kind of
// data. A name listed twice is harmless to either host.
#define MODULE_EXPORT_LIST(own_names)                                                  \
    __attribute__((used, section(".rtapi_export"))) static char rtapi_export_names[] = \
        "rtapi_app_main\0"                                                             \
        "rtapi_app_exit\0"                                                             \
        "rtapi_info_license\0" own_names;

namespace module_support {

// The name format of a pin, "%s." followed by the record field's name with its
// underscores written as hyphens: "spindle_speed_in_abs" gives
// "%s.spindle-speed-in-abs". The pin's HAL name is thus derived from its field.
template <std::size_t N>
struct pin_name_format {
    char text[N + 3];
};

template <std::size_t N>
constexpr pin_name_format<N> make_pin_name_format(const char (&field)[N]) {
    pin_name_format<N> format{};
    format.text[0] = '%';
    format.text[1] = 's';
    format.text[2] = '.';
    for (std::size_t i = 0; i < N; ++i) {
        format.text[3 + i] = field[i] == '_' ? '-' : field[i];
    }
    return format;
}

}  // namespace module_support

#endif

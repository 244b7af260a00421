/*
 * Converts script text to durations, bits, integers and floats, and writes values back as text.
 * Each parser must consume its whole input and returns an empty optional otherwise, so a caller
 * never gets a value read from only the front of a word. Times stay in integer nanoseconds as far
 * as possible. The printable functions share one escape format and differ in which bytes they let
 * through.
 */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace halsim {
namespace {

struct Unit {
    std::string_view name;
    std::int64_t ns;
};

// Must stay in ascending order: format_duration walks down from largest_written_unit by index, so
// min and h, which lie past it, are read but not written.
constexpr Unit units[] = {{"ns", 1},         {"us", 1000},         {"ms", 1000000},
                          {"s", 1000000000}, {"min", 60000000000}, {"h", 3600000000000}};
// format_duration writes seconds and below: "90s" reads better than "1.5min".
constexpr int largest_written_unit = 3;

}  // namespace

const char *const duration_forms =
    "a number and a unit with no space between: 2h, 1.5min, 2.5s, 100ms, 300us, 1000ns";

// Splits the text at the first character that is neither digit nor point, then adds whole and
// fractional parts as integers. For 1.5min the whole part gives 60000000000, the first fractional
// digit is worth 6000000000, and five of those make 90000000000 ns. A leading sign leaves the
// number empty, so negative durations are refused.
std::optional<std::int64_t> parse_duration_ns(std::string_view text) {
    std::size_t digits_end = 0;
    while (digits_end < text.size() &&
           ((text[digits_end] >= '0' && text[digits_end] <= '9') || text[digits_end] == '.')) {
        ++digits_end;
    }
    const std::string_view number = text.substr(0, digits_end);
    const std::string_view unit_name = text.substr(digits_end);
    const Unit *unit = nullptr;
    for (const auto &u : units) {
        if (u.name == unit_name) {
            unit = &u;
        }
    }
    const std::size_t point = number.find('.');
    // A point may lead or trail, so .5s and 5.s both pass; only a lone point or a second one is
    // refused.
    if (unit == nullptr || number.empty() || number == "." ||
        (point != std::string_view::npos &&
         number.find('.', point + 1) != std::string_view::npos)) {
        return std::nullopt;
    }
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    // Exact integer arithmetic: 2.5s is 2500000000 ns, never 2499999999.
    std::int64_t result = 0;
    for (const char c : whole) {
        if (__builtin_mul_overflow(result, 10, &result) ||
            __builtin_add_overflow(result, c - '0', &result)) {
            return std::nullopt;
        }
    }
    if (__builtin_mul_overflow(result, unit->ns, &result)) {
        return std::nullopt;
    }
    std::int64_t scale = unit->ns;
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        const int digit = fraction[i] - '0';
        // The scale can no longer be divided by ten exactly: for s it has reached 1 after nine
        // digits, for min it stops at 6 after ten. Further zeros change nothing and are accepted.
        if (scale % 10 != 0) {
            if (digit != 0) {
                return std::nullopt;  // finer than a nanosecond
            }
            continue;
        }
        scale /= 10;
        if (__builtin_add_overflow(result, digit * scale, &result)) {
            return std::nullopt;
        }
    }
    return result;
}

namespace {
// Only text is folded to lower case, so word must be given in lower case. Texts of different
// length compare unequal.
bool equal_in_any_case(std::string_view text, std::string_view word) {
    return std::equal(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}
}  // namespace

std::optional<bool> parse_bit(std::string_view text) {
    if (text == "1" || equal_in_any_case(text, "true")) {
        return true;
    }
    if (text == "0" || equal_in_any_case(text, "false")) {
        return false;
    }
    return std::nullopt;
}

std::optional<double> parse_float(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    // strtod needs a terminating NUL, which a string_view does not promise.
    const std::string copy(text);
    char *end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // strtod skips leading blanks by itself, so they are refused here. A NUL inside the text stops
    // it early, and the end check then fails.
    if (end != copy.c_str() + copy.size() || std::isspace(static_cast<unsigned char>(copy[0]))) {
        return std::nullopt;
    }
    return value;
}

namespace {
// The whole text as strtoll or strtoull reads it with base 0; nothing may follow.
template <typename T, typename Read>
std::optional<T> parse_integer(std::string_view text, Read read) {
    if (text.empty() || text.size() > 64 || std::isspace(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    const std::string copy(text);
    char *end = nullptr;
    // strtoll and strtoull set errno on overflow but do not clear it on success, so an old ERANGE
    // would reject a good number.
    errno = 0;
    const auto value = read(copy.c_str(), &end, 0);
    if (end != copy.c_str() + copy.size() || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}
}  // namespace

std::optional<std::int32_t> parse_s32(std::string_view text) {
    const auto value = parse_integer<long long>(text, std::strtoll);
    if (!value) {
        return std::nullopt;
    }
    // Going through uint32 keeps the low 32 bits instead of refusing larger numbers: 4294967295
    // becomes -1, and 4294967301 becomes 5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // strtoull accepts a minus sign and negates within 64 bits, so -1 arrives as all ones and the
    // cast below leaves 4294967295.
    const auto value = parse_integer<unsigned long long>(text, std::strtoull);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    // from_chars takes no blanks, sign or base prefix here, so unlike parse_integer it reads 010
    // as ten; a value past 64 bits comes back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

const char *format_bit(bool value) {
    return value ? "TRUE" : "FALSE";
}

std::string format_float(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so the
    // conversion fits.
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;
    return std::string(buffer, end);
}

std::string format_time(std::int64_t ns, int decimals) {
    // Nine decimals already show single nanoseconds; the divisor below could not express more.
    decimals = std::clamp(decimals, 0, 9);
    const bool negative = ns < 0;
    // The least int64 has no positive counterpart, so one is added before negating and given back
    // after the move to unsigned.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    std::uint64_t divisor = 1;
    for (int i = decimals; i < 9; ++i) {
        divisor *= 10;
    }
    // Cuts rather than rounds: 1999999999 ns with three decimals gives 1.999.
    const std::uint64_t scaled = magnitude / divisor;
    std::uint64_t ten_to_decimals = 1;
    for (int i = 0; i < decimals; ++i) {
        ten_to_decimals *= 10;
    }
    std::string text = negative ? "-" : "";
    text += std::to_string(scaled / ten_to_decimals);
    if (decimals > 0) {
        std::string fraction = std::to_string(scaled % ten_to_decimals);
        text += '.';
        // Restores the zeros that to_string drops: 1005000000 ns with three decimals leaves a
        // remainder of 5, written as 005.
        text.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
        text += fraction;
    }
    return text;
}

std::string format_duration(std::int64_t ns) {
    for (int i = largest_written_unit; i >= 0; --i) {
        const Unit &unit = units[i];
        // Picks the largest unit that fits. The test for index 0 catches zero and negative
        // durations, which are therefore written in ns.
        if (ns >= unit.ns || i == 0) {
            // Exact multiples stay in integers, so 90000000000 gives 90s; 2500000 is no whole
            // number of ms and goes through format_float as 2.5ms.
            if (ns % unit.ns == 0) {
                return std::to_string(ns / unit.ns) + std::string(unit.name);
            }
            return format_float(static_cast<double>(ns) / static_cast<double>(unit.ns)) +
                   std::string(unit.name);
        }
    }
    return std::to_string(ns) + "ns";
}

namespace {

void append_escaped(std::string *result, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    *result += "\\x";
    *result += digits[byte >> 4];
    *result += digits[byte & 0xf];
}

bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// The length of the well-formed UTF-8 character of two or more bytes at text[at]; 0 when
// there is none.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 only codes past
    // U+10FFFF, so the ranges leave them out.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads the following bytes unchecked.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3fu);
    }
    // Indexed by length: the smallest code that needs that many bytes. The bytes e0 82 80 decode
    // to 0x80, below 0x800, so this overlong form is refused.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        code == 0xfffe || code == 0xffff) {
        return 0;
    }
    return length;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_control(byte)) {
            append_escaped(&result, byte);
        } else {
            result += c;
        }
    }
    return result;
}

std::string printable_utf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (is_control(byte)) {
                append_escaped(&result, byte);
            } else {
                result += text[at];
            }
            ++at;
        } else if (const std::size_t length = utf8_length(text, at); length > 0) {
            result.append(text, at, length);
            at += length;
        } else {
            // Only one byte is consumed, and decoding resumes at the next, so c3 followed by A
            // yields an escaped c3 and a plain A.
            append_escaped(&result, byte);
            ++at;
        }
    }
    return result;
}

// Works byte by byte, so one UTF-8 character becomes several escapes: c3 a9 is written as two.
// vcd_name builds on this and then has only blanks left to replace.
std::string printable_ascii(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_control(byte) || byte >= 0x80) {
            append_escaped(&result, byte);
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace halsim

// Reading and writing the values of a script: durations, bits, floats and times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halsim {

// "2h", "1.5min", "2.5s", "100ms", "300us", "1000ns" (a decimal number and a unit, nothing
// between): the duration in whole nanoseconds. Empty when malformed, negative, below a
// nanosecond's resolution or beyond about 290 years.
std::optional<std::int64_t> parse_duration_ns(std::string_view text);
// The forms parse_duration_ns takes, for messages.
extern const char *const duration_forms;

// TRUE/FALSE in any letter case (True, false), 1/0: what halcmd takes.
std::optional<bool> parse_bit(std::string_view text);
// A whole decimal or scientific number, inf or nan; nothing may follow it.
std::optional<double> parse_float(std::string_view text);
// Integers as halcmd reads them: decimal, 0x hexadecimal or 0 octal, a sign allowed, and
// the result kept to 32 bits as the real host keeps it (2147483648 reads as s32
// -2147483648, -1 as u32 4294967295). Empty when malformed or beyond 64 bits.
std::optional<std::int32_t> parse_s32(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// A whole count of 0 or more.
std::optional<std::uint64_t> parse_count(std::string_view text);

const char *format_bit(bool value);  // "TRUE", "FALSE"
// The shortest text that reads back as the same double: "630", "0.1", "-1.5e-07".
std::string format_float(double value);
// Seconds with a fixed number of decimals: format_time(2500000000, 3) is "2.500".
std::string format_time(std::int64_t ns, int decimals);
// A duration as a user would write it: "1s", "2.5ms", "300us", "7ns".
std::string format_duration(std::int64_t ns);
// The text with each control byte (below 0x20, and 0x7f) written as \xHH, so that a
// NUL or an escape sequence from a script neither cuts a message short nor reaches the
// terminal.
std::string printable(std::string_view text);
// The same, and every byte that is not part of a well-formed UTF-8 character (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, a code past
// U+10FFFF, U+FFFE and U+FFFF, which XML does not allow) as \xHH too: text that XML and
// every UTF-8 reader takes.
std::string printable_utf8(std::string_view text);
// Printable ASCII only: every byte from 0x7f up as \xHH too.
std::string printable_ascii(std::string_view text);

}  // namespace halsim

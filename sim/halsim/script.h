// The text of a HAL file as command lines: backslash continuations joined, comments
// dropped, words split (double quotes keep blanks), and $NAME or ${NAME} replaced from the
// environment.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halsim {

// One physical line, or several joined by continuations; number is the first one's.
struct SourceLine {
    int number;
    std::string text;
};

// Reads a HAL file as a stream, one command line at a time (continuations, "\" as the
// last character, joined), so memory follows the longest line, never the file. A line
// longer than max_line_bytes stops the reading with an error.
constexpr std::size_t max_line_bytes = std::size_t{1} << 20;

class ScriptReader {
public:
    // is_halcmd: whether a command (the first word of a line) is one of halcmd's; such a
    // line is read as halcmd reads it (see max_halcmd_read_bytes).
    using CommandTest = std::function<bool(std::string_view command)>;
    explicit ScriptReader(std::istream &in, CommandTest is_halcmd = {})
        : in_(in), is_halcmd_(std::move(is_halcmd)) {}
    // The next command line; false at the end of the input or at an error.
    bool next(SourceLine *line);
    const std::string &error() const { return error_; }  // empty at the end
    int line_number() const { return number_; }          // the last physical line read

private:
    bool read_physical(std::string *line);
    void cut_as_halcmd(std::string *line);

    std::istream &in_;
    CommandTest is_halcmd_;
    std::string carry_;  // what follows the first 1023 bytes of a halcmd line
    bool carried_ = false;
    int number_ = 0;
    std::string physical_;
    std::string error_;
};

// Splits a file's text into lines and joins continuations.
std::vector<SourceLine> join_continuations(std::string_view text);

// True when a physical line asks to be continued by the next one.
bool continues(std::string_view line);

// Looks a name up in the environment; empty when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string &)>;
Environment process_environment();

struct Words {
    std::vector<std::string> words;
    std::string error;  // empty on success
};

// The words of one line, with comments and substitutions applied. Double quotes keep
// blanks and '#' in a word and stay in it, as halcmd keeps them; unquoted() takes them out.
Words split_words(std::string_view line, const Environment &environment);
std::string unquoted(std::string_view word);

// The most words halcmd takes on one line.
constexpr std::size_t max_words = 32;
// halcmd reads a line 1023 bytes at a time: a longer one is cut, its rest a line (and a
// command) of its own. It joins continued lines up to 2044 bytes and refuses a longer one;
// halsim holds a halcmd command to that bound also with its variables expanded.
constexpr std::size_t max_halcmd_read_bytes = 1023;
constexpr std::size_t max_halcmd_joined_bytes = 2044;
constexpr std::size_t max_halcmd_line_bytes = max_halcmd_joined_bytes;

}  // namespace halsim

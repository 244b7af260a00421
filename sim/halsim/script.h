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
    explicit ScriptReader(std::istream &in) : in_(in) {}
    // The next command line; false at the end of the input or at an error.
    bool next(SourceLine *line);
    const std::string &error() const { return error_; }  // empty at the end
    int line_number() const { return number_; }          // the last physical line read

private:
    bool read_physical(std::string *line);

    std::istream &in_;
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
// The longest line halcmd reads as one command: it cuts a longer one in two, and one
// continued or expanded past its buffer overflows it.
constexpr std::size_t max_halcmd_line_bytes = 1023;

}  // namespace halsim

// The text of a HAL file as command lines: backslash continuations joined, comments
// dropped, words split (double quotes keep spaces), and $NAME or ${NAME} replaced from the
// environment.
#pragma once

#include <functional>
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

// Splits a file's text into lines and joins continuations ("\" as the last character).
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

// The words of one line, with comments and substitutions applied.
Words split_words(std::string_view line, const Environment &environment);

}  // namespace halsim

/*
 * Turns the text of a script into numbered command lines, and a command line into words.
 * ScriptReader::next() takes physical lines from read_physical() and joins them as long as
 * continues() finds a backslash at the end; split_words() then works on the joined text, so a
 * quote or a comment can run over a continuation. The first error stays in error_ and ends the
 * reading for good, so a caller that gets false has to look at error() to tell a failure from the
 * end of the input. split_words() instead returns its error beside the words found up to there.
 */
#include "script.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>

namespace halsim {

// Trailing carriage returns are looked past, so a file with CRLF line ends is continued too. A
// blank after the backslash means no continuation.
bool continues(std::string_view line) {
    while (!line.empty() && (line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return !line.empty() && line.back() == '\\';
}

bool ScriptReader::read_physical(std::string *line) {
    line->clear();
    // Once error_ is set, no later call reads again. The count is tested before reading because
    // ++number_ below would overflow an int.
    if (!error_.empty() || number_ == std::numeric_limits<int>::max()) {
        if (error_.empty()) {
            error_ = "the file has more than " + std::to_string(number_) + " lines";
        }
        return false;
    }
    std::streambuf *buffer = in_.rdbuf();
    bool any = false;
    // A file buffer throws on a read error (an unreadable /proc file, a disk fault)
    // whatever the stream's exception mask: that ends the reading with an error.
    const auto next_byte = [&]() {
        try {
            return buffer->sbumpc();
        } catch (const std::exception &failure) {
            const std::string what = failure.what();
            const std::size_t reason = what.rfind(": ");
            error_ =
                "cannot read on: " + (reason == std::string::npos ? what : what.substr(reason + 2));
            return std::char_traits<char>::eof();
        }
    };
    for (int c = next_byte(); c != std::char_traits<char>::eof(); c = next_byte()) {
        any = true;
        if (c == '\n') {
            break;
        }
        // Tested before the byte is added: a line of exactly max_line_bytes passes. The count goes
        // up first so that the error carries the number of the line that is too long.
        if (line->size() == max_line_bytes) {
            ++number_;
            error_ = "the line is longer than " + std::to_string(max_line_bytes) + " bytes";
            return false;
        }
        line->push_back(static_cast<char>(c));
    }
    if (!error_.empty()) {
        ++number_;  // the line it could not read
        return false;
    }
    // An empty line has at least its newline, so no byte at all means the end of the input. A last
    // line without a newline still counts as a line.
    if (!any) {
        return false;
    }
    ++number_;
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return true;
}

bool ScriptReader::next(SourceLine *line) {
    if (!read_physical(&line->text)) {
        return false;
    }
    line->number = number_;
    while (continues(line->text)) {
        // Takes away the backslash and any carriage return continues() looked past.
        line->text.erase(line->text.find_last_of('\\'));
        if (!read_physical(&physical_)) {
            // A backslash on the last line has nothing to join: the text so far is then an
            // ordinary command line, unless the read failed.
            return error_.empty();
        }
        // The 1 is the blank put in at the join, which keeps the words on both sides apart.
        if (line->text.size() + 1 + physical_.size() > max_line_bytes) {
            error_ =
                "the line, continued, is longer than " + std::to_string(max_line_bytes) + " bytes";
            return false;
        }
        line->text += ' ';
        line->text += physical_;
    }
    return true;
}

std::vector<SourceLine> join_continuations(std::string_view text) {
    std::istringstream in{std::string(text)};
    ScriptReader reader(in);
    std::vector<SourceLine> lines;
    for (SourceLine line; reader.next(&line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lookup happens at each call. A variable set to an empty string gives an empty string, not
// nullopt, and split_words() treats only the second as an error.
Environment process_environment() {
    return [](const std::string &name) -> std::optional<std::string> {
        const char *value = std::getenv(name.c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

Words split_words(std::string_view line, const Environment &environment) {
    Words result;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    std::size_t words_bytes = 0;  // of the words before this one
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\0') {
            // The real host reads a line as C text, which a NUL ends: nothing after it
            // would reach a name or a message.
            result.error = "the line holds a NUL byte";
            return result;
        }
        if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (in_word) {
                words_bytes += word.size();
                result.words.push_back(std::move(word));
                // A moved-from string has no specified value, so it is emptied before the next
                // word uses it.
                word.clear();
                in_word = false;
            }
            continue;
        }
        // As in halcmd, a '#' outside quotes starts a comment anywhere, and the quotes
        // stay in the word: they only keep blanks and '#' in it.
        if (!quoted && c == '#') {
            break;
        }
        if (c == '"') {
            quoted = !quoted;
        }
        // halcmd's variables: $(NAME) anywhere in a word, $NAME up to the next blank.
        if (c == '$') {
            // j ends one past the reference. With A set to 1, x$(A)y gives x1y, while x$Ay looks
            // for a variable Ay; without parentheses a quote or '#' ends the name too.
            std::string name;
            std::size_t j = i + 1;
            if (j < line.size() && line[j] == '(') {
                const std::size_t close = line.find(')', j);
                if (close == std::string_view::npos) {
                    result.error = "'$(' without a closing ')'";
                    return result;
                }
                name = std::string(line.substr(j + 1, close - j - 1));
                j = close + 1;
            } else if (j < line.size() && line[j] == '{') {
                const std::size_t close = line.find('}', j);
                const std::string inner(
                    line.substr(j + 1, close == std::string_view::npos ? 0 : close - j - 1));
                result.error =
                    "'${" + inner + "}' is no halcmd variable; write $(" + inner + ") or $" + inner;
                return result;
            } else {
                while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' &&
                       line[j] != '"' && line[j] != '#') {
                    name += line[j++];
                }
            }
            if (name.empty()) {
                result.error = "a '$' without a variable name; write $NAME or $(NAME)";
                return result;
            }
            const auto value = environment ? environment(name) : std::nullopt;
            if (!value) {
                result.error = "environment variable '" + name + "' is not set";
                return result;
            }
            // Expanded, the line is held to the bound of a line read.
            if (value->size() > max_line_bytes - words_bytes - word.size()) {
                result.error = "the line, its variables expanded, is longer than " +
                               std::to_string(max_line_bytes) + " bytes";
                return result;
            }
            word += *value;
            // Set for an empty value too, so that a variable set to nothing still makes a word.
            // The value goes in whole: blanks, quotes, '#' and '$' inside it are not looked at
            // again.
            in_word = true;
            // The loop's ++i then lands on the first character after the reference.
            i = j - 1;
            continue;
        }
        word += c;
        in_word = true;
    }
    if (quoted) {
        result.error = "a '\"' is not closed";
        return result;
    }
    if (in_word) {
        result.words.push_back(std::move(word));
    }
    return result;
}

// Quotes go wherever they stand: a"b c"d becomes ab cd.
std::string unquoted(std::string_view word) {
    std::string text;
    for (const char c : word) {
        if (c != '"') {
            text += c;
        }
    }
    return text;
}

}  // namespace halsim

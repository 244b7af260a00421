#include "script.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>

namespace halsim {

bool continues(std::string_view line) {
    while (!line.empty() && (line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return !line.empty() && line.back() == '\\';
}

bool ScriptReader::read_physical(std::string *line) {
    line->clear();
    if (carried_ && error_.empty()) {
        // The rest of a halcmd line that was cut: a line of its own, as halcmd counts it
        // (an empty one after exactly 1023 bytes, where its newline did not fit).
        line->swap(carry_);
        carry_.clear();
        carried_ = false;
        ++number_;
        return true;
    }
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
    if (!any) {
        return false;
    }
    ++number_;
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return true;
}

// halcmd reads a line in pieces of at most 1023 bytes with their newline, each a line of
// its own.
void ScriptReader::cut_as_halcmd(std::string *line) {
    if (line->size() >= max_halcmd_read_bytes) {
        carry_ = line->substr(max_halcmd_read_bytes);
        carried_ = true;
        line->resize(max_halcmd_read_bytes);
    }
}

bool ScriptReader::next(SourceLine *line) {
    if (!read_physical(&line->text)) {
        return false;
    }
    line->number = number_;
    const std::size_t first = line->text.find_first_not_of(" \t");
    const bool halcmd =
        is_halcmd_ &&
        (first == std::string::npos ||
         is_halcmd_(std::string_view(line->text)
                        .substr(first, line->text.find_first_of(" \t", first) - first)));
    if (halcmd) {
        cut_as_halcmd(&line->text);
    }
    while (continues(line->text)) {
        line->text.erase(line->text.find_last_of('\\'));
        if (!read_physical(&physical_)) {
            return error_.empty();
        }
        if (halcmd) {
            cut_as_halcmd(&physical_);
            if (line->text.size() + physical_.size() > max_halcmd_joined_bytes) {
                error_ = "Line too long: halcmd joins continued lines up to " +
                         std::to_string(max_halcmd_joined_bytes) + " bytes";
                return false;
            }
        }
        if (line->text.size() + physical_.size() > max_line_bytes) {
            error_ =
                "the line, continued, is longer than " + std::to_string(max_line_bytes) + " bytes";
            return false;
        }
        // As halcmd joins them: nothing between, so 'names=a\\' and ',b' make 'names=a,b'.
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
    // First the variables are put in, as halcmd does before it splits the line: a value
    // with blanks is several words (unless quoted), while its quotes and '#' are text.
    std::string text;
    std::vector<bool> from_value;  // per byte of text: it came from a variable
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\0') {
            // The real host reads a line as C text, which a NUL ends: nothing after it
            // would reach a name or a message.
            result.error = "the line holds a NUL byte";
            return result;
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
        if (c != '$') {
            text += c;
            from_value.push_back(false);
            continue;
        }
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
        if (value->size() > max_line_bytes - text.size()) {
            result.error = "the line, its variables expanded, is longer than " +
                           std::to_string(max_line_bytes) + " bytes";
            return result;
        }
        text += *value;
        from_value.resize(text.size(), true);
        i = j - 1;
    }
    if (quoted) {
        result.error = "a '\"' is not closed";
        return result;
    }
    std::string word;
    bool in_word = false;
    quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' && !from_value[i]) {
            quoted = !quoted;
        }
        if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (in_word) {
                result.words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        word += c;
        in_word = true;
    }
    if (in_word) {
        result.words.push_back(std::move(word));
    }
    return result;
}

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

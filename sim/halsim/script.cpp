#include "script.h"

#include <cctype>
#include <cstdlib>

namespace halsim {

bool continues(std::string_view line) {
    while (!line.empty() && (line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return !line.empty() && line.back() == '\\';
}

std::vector<SourceLine> join_continuations(std::string_view text) {
    std::vector<SourceLine> lines;
    int number = 0;
    bool joining = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const bool more = continues(line);
        if (more) {
            line.remove_suffix(1);
        }
        if (joining) {
            lines.back().text += ' ';
            lines.back().text += line;
        } else if (!(last && line.empty() && !more)) {
            lines.push_back(SourceLine{number, std::string(line)});
        }
        joining = more;
        if (last) {
            break;
        }
        start = end + 1;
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

namespace {

bool name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

Words split_words(std::string_view line, const Environment &environment) {
    Words result;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (in_word) {
                result.words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        if (!quoted && c == '#' && !in_word) {
            break;
        }
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
            continue;
        }
        if (c == '$' && i + 1 < line.size() && (name_start(line[i + 1]) || line[i + 1] == '{')) {
            std::string name;
            std::size_t j = i + 1;
            if (line[j] == '{') {
                const std::size_t close = line.find('}', j);
                if (close == std::string_view::npos) {
                    result.error = "'${' without a closing '}'";
                    return result;
                }
                name = std::string(line.substr(j + 1, close - j - 1));
                j = close + 1;
            } else {
                while (j < line.size() && name_char(line[j])) {
                    name += line[j++];
                }
            }
            const auto value = environment ? environment(name) : std::nullopt;
            if (!value) {
                result.error = "environment variable '" + name + "' is not set";
                return result;
            }
            word += *value;
            in_word = true;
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

}  // namespace halsim

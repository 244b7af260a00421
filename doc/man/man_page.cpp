// Prose directives, one per line, everything else is roff copied as written:
//   @name TEXT          the one-line description of the NAME section
//   @section TITLE      a new section (.SH)
//   @generated NAME     a block of roff made by the page program ("pins", ...)
//   @pin NAME           the meaning of pin NAME (the part after the prefix's dot), in the
//                       lines that follow; placed by "@generated pins"
//   @message TEXT       a log message and, in the lines that follow, what it means
#include "man_page.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace man_page {

namespace {

std::string hyphens_for_underscores(std::string text) {
    for (char &c : text) {
        if (c == '_') {
            c = '-';
        }
    }
    return text;
}

std::string upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The rest of a directive line after its word, without leading blanks.
std::string argument_of(const std::string &line, const std::string &directive) {
    std::string rest = line.substr(directive.size());
    const auto first = rest.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : rest.substr(first);
}

struct Prose {
    std::string name_line;
    std::string body;                         // roff, with generated blocks in place
    std::map<std::string, std::string> pins;  // short pin name -> roff meaning
};

class ProseReader {
public:
    ProseReader(const ComponentFacts &facts, const std::string &path)
        : facts_(facts), path_(path) {}

    bool read(Prose *prose, std::string *error) {
        std::ifstream in(path_);
        if (!in) {
            return fail(error, 0, "cannot open the prose file");
        }
        std::string line;
        int number = 0;
        std::string *sink = &prose->body;
        while (std::getline(in, line)) {
            ++number;
            if (!starts_with(line, "@")) {
                sink->append(line).append("\n");
                continue;
            }
            if (starts_with(line, "@name ")) {
                prose->name_line = argument_of(line, "@name");
                sink = &prose->body;
            } else if (starts_with(line, "@section ")) {
                prose->body.append(".SH ").append(upper(argument_of(line, "@section")));
                prose->body.append("\n");
                sink = &prose->body;
            } else if (starts_with(line, "@generated ")) {
                const std::string block = argument_of(line, "@generated");
                const auto found = facts_.generated.find(block);
                if (found == facts_.generated.end()) {
                    return fail(error, number, "no generated block named '" + block + "'");
                }
                prose->body.append(found->second);
                sink = &prose->body;
            } else if (starts_with(line, "@pin ")) {
                const std::string pin = argument_of(line, "@pin");
                if (!known_pin(pin)) {
                    return fail(error, number, "the pin table has no pin '" + pin + "'");
                }
                if (prose->pins.count(pin) != 0) {
                    return fail(error, number, "pin '" + pin + "' is described twice");
                }
                sink = &prose->pins[pin];
            } else if (starts_with(line, "@message ")) {
                prose->body.append(".TP\n.B \"")
                    .append(roff_text(argument_of(line, "@message")))
                    .append("\"\n");
                sink = &prose->body;
            } else {
                return fail(error, number, "unknown directive '" + line + "'");
            }
        }
        if (prose->name_line.empty()) {
            return fail(error, number, "no @name line");
        }
        for (const auto &pin : facts_.pins) {
            const std::string name = hyphens_for_underscores(pin.field);
            const auto found = prose->pins.find(name);
            if (found == prose->pins.end() ||
                found->second.find_first_not_of(" \n") == std::string::npos) {
                return fail(error, number, "pin '" + name + "' has no meaning (@pin " + name + ")");
            }
        }
        return true;
    }

private:
    bool known_pin(const std::string &name) const {
        for (const auto &pin : facts_.pins) {
            if (hyphens_for_underscores(pin.field) == name) {
                return true;
            }
        }
        return false;
    }

    bool fail(std::string *error, int line, const std::string &what) const {
        *error = path_ + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    const ComponentFacts &facts_;
    const std::string &path_;
};

// One entry per pin, in creation order: name, type and direction, then the meaning from
// the prose, the start value and the module record's text.
std::string pin_list(const ComponentFacts &facts, const Prose &prose) {
    std::ostringstream out;
    for (const auto &pin : facts.pins) {
        out << ".TP\n.BI \"" << roff_text(hal_name(facts.component, pin.field)) << " \" \""
            << pin.type << " " << pin.dir << "\"\n";
        out << prose.pins.at(hyphens_for_underscores(pin.field));
        out << ".br\n";
        if (!pin.start_value.empty()) {
            out << "Set to " << roff_text(pin.start_value) << " at load.\n";
        } else if (pin.start_written) {
            out << "Set to " << (pin.type == "float" ? "0.0" : "FALSE") << " at load.\n";
        } else {
            out << "Not written at load: it holds whatever the host gives a new pin until "
                   "it is linked.\n";
        }
        if (!pin.record_text.empty()) {
            out << "Module record: \\(lq" << roff_text(pin.record_text) << "\\(rq\n";
        }
    }
    return out.str();
}

}  // namespace

PinFacts plant_pin(const char *field, const char *type, const char *dir, double start) {
    PinFacts pin{field, type, lower_case(dir), true, ""};
    if (pin.type == "bit") {
        pin.start_value = start != 0.0 ? "TRUE" : "FALSE";
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", start);
        pin.start_value = text;
    }
    return pin;
}

std::string hal_prefix(const std::string &component) {
    return hyphens_for_underscores(component);
}

std::string hal_name(const std::string &component, const std::string &field) {
    return hal_prefix(component) + "." + hyphens_for_underscores(field);
}

std::string lower_case(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string roff_text(const std::string &text) {
    std::string out;
    if (!text.empty() && (text[0] == '.' || text[0] == '\'')) {
        out = "\\&";
    }
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else if (c == '"') {
            out += "\\(dq";
        } else {
            out += c;
        }
    }
    return out;
}

bool write_page(const ComponentFacts &facts, const std::string &prose_path, std::ostream &out,
                std::string *error) {
    ComponentFacts with_pins = facts;
    Prose prose;
    // The pin list needs the prose's meanings, so the prose is read in two passes: the
    // first collects the meanings, the second places the finished list.
    with_pins.generated["pins"] = "";
    if (!ProseReader(with_pins, prose_path).read(&prose, error)) {
        return false;
    }
    with_pins.generated["pins"] = pin_list(facts, prose);
    prose = Prose{};
    if (!ProseReader(with_pins, prose_path).read(&prose, error)) {
        return false;
    }

    // The first line asks man for the table preprocessor.
    out << "'\\\" t\n";
    out << ".\\\" Generated from the module's pin table and " << prose_path << ".\n";
    out << ".\\\" Edit those, not this file.\n";
    out << ".TH " << upper(facts.component) << " 9 \"\" \"vantor_hal " << facts.version
        << "\" \"HAL Components\"\n";
    out << ".nh\n.ad l\n";
    out << ".SH NAME\n" << roff_text(facts.component) << " \\- " << prose.name_line << "\n";
    out << ".SH SYNOPSIS\n.B loadrt " << roff_text(facts.component) << "\n";
    const std::vector<std::string> one_function = {hal_prefix(facts.component)};
    for (const auto &function : facts.functions.empty() ? one_function : facts.functions) {
        out << ".br\n.B addf " << roff_text(function) << " \\fIthread\\fR\n";
    }
    out << prose.body;
    return static_cast<bool>(out);
}

int page_main(const ComponentFacts &facts, int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PROSE_FILE PAGE_FILE\n";
        return 2;
    }
    std::ostringstream page;
    std::string error;
    if (!write_page(facts, argv[1], page, &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::ofstream out(argv[2]);
    out << page.str();
    if (!out) {
        std::cerr << argv[2] << ": cannot write the page\n";
        return 1;
    }
    return 0;
}

}  // namespace man_page

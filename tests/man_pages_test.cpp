// The generated manual pages against the built modules and plant models: every pin the
// component creates (and every pin record the host's loader sees) is documented with its
// type and direction, every log message it can print is explained, and the pages render
// without a warning. halsim's own page names every command and option it has.
#include <gtest/gtest.h>
#include <halhost/elf.h>
#include <halhost/host.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct PageCase {
    const char *component;
};

void PrintTo(const PageCase &c, std::ostream *out) {
    *out << c.component;
}

const PageCase module_cases[] = {{"vantor_gearbox"}, {"lubrication_ostrel"}, {"vantor_interlock"}};
const PageCase page_cases[] = {{"vantor_gearbox"}, {"lubrication_ostrel"}, {"vantor_interlock"},
                               {"plant_gearbox"},  {"plant_spindle"},      {"plant_lube"}};

std::string page_path(const PageCase &c) {
    return std::string(VANTOR_MAN_DIR) + "/" + c.component + ".9";
}
std::string module_path(const PageCase &c) {
    return std::string(VANTOR_MODULE_DIR) + "/" + c.component + ".so";
}

std::string prefix_of(std::string component) {
    for (char &ch : component) {
        if (ch == '_') {
            ch = '-';
        }
    }
    return component;
}

std::string upper(std::string text) {
    for (char &ch : text) {
        if (ch >= 'a' && ch <= 'z') {
            ch = static_cast<char>(ch - 'a' + 'A');
        }
    }
    return text;
}

struct CommandResult {
    int status;
    std::string output;  // stdout and stderr together, as the shell line asks
};

CommandResult run(const std::string &command) {
    CommandResult result{-1, {}};
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    result.status = pclose(pipe);
    return result;
}

// The page as a reader sees it, wide enough that no tag wraps.
std::string rendered(const PageCase &c) {
    return run("LC_ALL=C.UTF-8 MANWIDTH=400 man -l '" + page_path(c) + "' 2>/dev/null").output;
}

// The lines of one section of the rendered page (the heading is at column 0).
std::vector<std::string> section_lines(const std::string &page, const std::string &title) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == title;
            continue;
        }
        if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> fields_of(const std::string &record) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(record);
    while (std::getline(in, field, ':')) {
        fields.push_back(field);
    }
    return fields;
}

// The module-information texts: each .modinfo cell points at a string in .rodata, so
// the texts are read as the strings of .rodata that start with a record's keyword.
std::vector<std::string> rodata_strings(const PageCase &c) {
    std::string error;
    const auto rodata = halhost::elf::section(module_path(c), ".rodata", &error);
    EXPECT_TRUE(rodata.has_value()) << error;
    return rodata ? halhost::elf::strings_of(*rodata) : std::vector<std::string>{};
}

std::vector<std::string> pin_records(const PageCase &c) {
    std::vector<std::string> records;
    for (const auto &text : rodata_strings(c)) {
        const auto at = text.find("pin:");
        if (at != std::string::npos) {
            records.push_back(text.substr(at));
        }
    }
    return records;
}

// Every log message of the module begins with its name (the tree message with the name
// in upper case) and a colon or a blank. Data that the linker placed in front of a string
// is cut off; the component record ("component:NAME:...") and source file names that a
// sanitizer build keeps are not messages.
std::set<std::string> module_messages(const PageCase &c) {
    std::set<std::string> messages;
    for (const auto &text : rodata_strings(c)) {
        for (const std::string &name : {std::string(c.component), upper(c.component)}) {
            const auto at = text.find(name);
            const std::size_t end = at + name.size();
            if (at == std::string::npos || end == text.size() ||
                (text[end] != ':' && text[end] != ' ') || (at > 0 && text[at - 1] == ':')) {
                continue;
            }
            std::string message = text.substr(at);
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            messages.insert(message);
        }
    }
    return messages;
}

// The messages the page explains: the tags of its MESSAGES section, from the roff source.
std::set<std::string> documented_messages(const PageCase &c) {
    std::ifstream in(page_path(c));
    std::set<std::string> messages;
    std::string line;
    std::string previous;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH MESSAGES";
        } else if (inside && previous == ".TP" && line.rfind(".B \"", 0) == 0) {
            std::string text = line.substr(4, line.size() - 5);
            std::string plain;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text.compare(i, 2, "\\-") == 0) {
                    plain += '-';
                    ++i;
                } else if (text.compare(i, 4, "\\(dq") == 0) {
                    plain += '"';
                    i += 3;
                } else if (text.compare(i, 2, "\\e") == 0) {
                    plain += '\\';
                    ++i;
                } else {
                    plain += text[i];
                }
            }
            messages.insert(plain);
        }
        previous = line;
    }
    return messages;
}

// The pin entries of the PINS section, in page order: "NAME TYPE DIR".
std::vector<std::string> page_pin_entries(const PageCase &c) {
    std::vector<std::string> entries;
    const std::string tag = "       " + prefix_of(c.component) + ".";
    for (const auto &line : section_lines(rendered(c), "PINS")) {
        if (line.rfind(tag, 0) == 0) {
            entries.push_back(line.substr(7));
        }
    }
    return entries;
}

// The arguments of a roff request line: blank-separated, or in double quotes.
std::vector<std::string> request_arguments(const std::string &line) {
    std::vector<std::string> arguments;
    std::size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        if (line[i] == ' ') {
            ++i;
        } else if (line[i] == '"') {
            std::string argument;
            for (++i; i < line.size() && !(line[i] == '"' && line.compare(i, 2, "\"\"") != 0);
                 ++i) {
                argument += line[i];
                i += line.compare(i, 2, "\"\"") == 0 ? 1 : 0;
            }
            arguments.push_back(argument);
            ++i;
        } else {
            const std::size_t end = line.find(' ', i);
            arguments.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return arguments;
}

bool lower_letter(char ch) {
    return ch >= 'a' && ch <= 'z';
}

// The alternating-font requests (.BR, .IR, ...) join their arguments without a blank, so
// prose written on one renders as one word ("trace),separatedbysingle"): the lines where an
// argument that ends a word, a comma or a semicolon is followed by one that starts a word.
std::vector<std::string> lines_with_glued_words(const std::string &path) {
    std::vector<std::string> glued;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        static const std::set<std::string> alternating = {".BR", ".RB", ".BI", ".IB", ".IR", ".RI"};
        if (!alternating.contains(line.substr(0, line.find(' ')))) {
            continue;
        }
        const auto arguments = request_arguments(line);
        for (std::size_t k = 0; k + 1 < arguments.size(); ++k) {
            const std::string &left = arguments[k];
            const std::string &right = arguments[k + 1];
            const std::size_t n = left.size();
            const bool left_ends_word =
                (n >= 1 && (left[n - 1] == ',' || left[n - 1] == ';')) ||
                (n >= 2 && lower_letter(left[n - 1]) && lower_letter(left[n - 2]));
            if (left_ends_word && right.size() >= 2 && lower_letter(right[0]) &&
                lower_letter(right[1])) {
                glued.push_back(std::to_string(number) + ": " + line);
                break;
            }
        }
    }
    return glued;
}

class ManPage : public ::testing::TestWithParam<PageCase> {};
class ModulePage : public ::testing::TestWithParam<PageCase> {};

// The pins the component creates when the host loads it, in creation order.
TEST_P(ManPage, ListsEveryPinTheComponentCreatesInOrder) {
    const PageCase &c = GetParam();
    halhost::reset();
    halhost::set_log_echo(false);
    std::string error;
    ASSERT_EQ(halhost::load_module(c.component, {VANTOR_MODULE_DIR}, &error), 0) << error;
    std::vector<std::string> created;
    for (const auto &pin : halhost::pins()) {
        if (pin.by_host()) {
            continue;  // the function's time pin, which every host function has
        }
        const char *dir = pin.dir() == halhost::Dir::In    ? "in"
                          : pin.dir() == halhost::Dir::Out ? "out"
                                                           : "io";
        const char *type = pin.type() == halhost::PinType::Bit   ? "bit "
                           : pin.type() == halhost::PinType::U32 ? "u32 "
                                                                 : "float ";
        created.push_back(pin.name() + " " + type + dir);
    }
    halhost::reset();
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(page_pin_entries(c), created);
}

// The synopsis adds every function the component exports, in export order.
TEST_P(ManPage, TheSynopsisAddsEveryFunction) {
    const PageCase &c = GetParam();
    halhost::reset();
    halhost::set_log_echo(false);
    std::string error;
    ASSERT_EQ(halhost::load_module(c.component, {VANTOR_MODULE_DIR}, &error), 0) << error;
    std::vector<std::string> exported;
    for (const auto &f : halhost::functs()) {
        exported.push_back("       addf " + f.name() + " thread");
    }
    halhost::reset();
    std::vector<std::string> added;
    for (const auto &line : section_lines(rendered(c), "SYNOPSIS")) {
        if (line.rfind("       addf ", 0) == 0) {
            added.push_back(line);
        }
    }
    EXPECT_EQ(added, exported);
}

TEST_P(ManPage, NamesTheComponentWithItsRecordedDescription) {
    const PageCase &c = GetParam();
    std::string description;
    for (const auto &text : rodata_strings(c)) {
        const std::string head = std::string("component:") + c.component + ":";
        const auto at = text.find(head);
        if (at != std::string::npos) {
            description = text.substr(at + head.size());
        }
    }
    ASSERT_FALSE(description.empty());
    const auto name = section_lines(rendered(c), "NAME");
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name[0], std::string("       ") + c.component + " - " + description);
}

TEST_P(ModulePage, ListsEveryPinRecordWithItsTypeAndDirection) {
    const PageCase &c = GetParam();
    const auto records = pin_records(c);
    ASSERT_FALSE(records.empty());
    const auto entries = page_pin_entries(c);
    // .rodata does not keep the records in pin order, so match by name.
    ASSERT_EQ(entries.size(), records.size());
    for (const auto &record : records) {
        const auto fields = fields_of(record);
        ASSERT_GE(fields.size(), 5u) << record;
        const std::string expected =
            prefix_of(c.component) + "." + prefix_of(fields[1]) + " " + fields[2] + " " + fields[4];
        EXPECT_TRUE(std::find(entries.begin(), entries.end(), expected) != entries.end())
            << "no entry '" << expected << "' for the record " << record;
    }
}

TEST_P(ManPage, ExplainsExactlyTheMessagesTheModuleCanPrint) {
    const PageCase &c = GetParam();
    EXPECT_EQ(documented_messages(c), module_messages(c));
}

TEST_P(ManPage, RendersWithoutWarnings) {
    const PageCase &c = GetParam();
    const auto groff = run("groff -t -man -ww -z -Tutf8 '" + page_path(c) + "' 2>&1");
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.output, "");
    const auto man = run("LC_ALL=C.UTF-8 man --warnings -l '" + page_path(c) + "' 2>&1 >/dev/null");
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.output, "");
    EXPECT_EQ(lines_with_glued_words(page_path(c)), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, ::testing::ValuesIn(page_cases),
                         [](const auto &info) { return std::string(info.param.component); });
INSTANTIATE_TEST_SUITE_P(Pages, ModulePage, ::testing::ValuesIn(module_cases),
                         [](const auto &info) { return std::string(info.param.component); });

std::string lower(std::string text) {
    for (char &ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}

// The words at the start of the lines of a command's output that begin with `indent`.
std::vector<std::string> first_words(const std::string &output, const std::string &indent) {
    std::vector<std::string> words;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(indent, 0) == 0 && line.size() > indent.size() &&
            line[indent.size()] != ' ') {
            words.push_back(
                line.substr(indent.size(), line.find(' ', indent.size()) - indent.size()));
        }
    }
    return words;
}

// halsim(1) has an entry for every command of 'help' and every option of 'halsim -h',
// and renders without a warning.
TEST(HalsimPage, DocumentsEveryCommandAndOption) {
    const std::string page = std::string(VANTOR_MAN_DIR) + "/halsim.1";
    const std::string shown =
        run("LC_ALL=C.UTF-8 MANWIDTH=400 man -l '" + page + "' 2>/dev/null").output;
    const auto commands = first_words(run("echo help | " HALSIM " -").output, "  ");
    ASSERT_GT(commands.size(), 20u);
    std::vector<std::string> entries;
    for (const auto &line : section_lines(shown, "COMMANDS")) {
        entries.push_back(line);
    }
    for (const auto &command : commands) {
        const bool found = std::any_of(entries.begin(), entries.end(), [&](const std::string &l) {
            return l.rfind("       " + command + " ", 0) == 0 || l == "       " + command;
        });
        EXPECT_TRUE(found) << "no entry for the command '" << command << "'";
    }
    const auto options = first_words(run(HALSIM " -h").output, "  ");
    ASSERT_GE(options.size(), 5u);
    // The usage writes placeholders in capitals, the page in italics: compared in lower case.
    std::vector<std::string> documented;
    for (const auto &line : section_lines(shown, "OPTIONS")) {
        documented.push_back(lower(line));
    }
    for (const auto &option : options) {
        const bool found = std::any_of(
            documented.begin(), documented.end(),
            [&](const std::string &l) { return l.rfind("       " + lower(option), 0) == 0; });
        EXPECT_TRUE(found) << "no entry for the option '" << option << "'";
    }
    for (const char *section : {"EXIT STATUS", "ENVIRONMENT", "DURATIONS", "SAMPLE FILES"}) {
        EXPECT_FALSE(section_lines(shown, section).empty()) << section;
    }
    const auto groff = run("groff -man -ww -z -Tutf8 '" + page + "' 2>&1");
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.output, "");
    EXPECT_EQ(lines_with_glued_words(page), std::vector<std::string>{});
}

}  // namespace

// halsampler and halstreamer in simulated time: the programs LinuxCNC's tests pair with
// the sampler and streamer components, reading and feeding their streams between steps,
// so that a sample is taken, and a value given, at the component's place in its thread.
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>

#include "script_input.h"
#include "session.h"
#include "values.h"

namespace halsim {

// The stream of channel N of the component that owns it (sampler or streamer): the
// N-th it made.
int Session::stream_key(const std::string &owner, const std::string &channel) const {
    const auto number = parse_count(channel);
    if (!number) {
        fail("-c: '" + channel + "' is not a channel number");
    }
    std::uint64_t seen = 0;
    for (const auto &stream : halhost::streams()) {
        if (stream.owner == owner && seen++ == *number) {
            return stream.key;
        }
    }
    fail("no " + owner + " channel " + channel + "; load " + owner + " with cfg= for it first");
}

namespace {

// One sample as halsampler prints it: each value followed by a blank, bits as 0 or 1,
// floats as %f.
std::string sample_line(const std::string &types, const std::vector<double> &values, bool numbered,
                        unsigned number) {
    std::string line = numbered ? std::to_string(number) + " " : std::string();
    char text[400];
    for (std::size_t i = 0; i < values.size(); ++i) {
        switch (types[i]) {
            case 'b':
                std::snprintf(text, sizeof text, "%d ", values[i] != 0.0 ? 1 : 0);
                break;
            case 'f':
                std::snprintf(text, sizeof text, "%f ", values[i]);
                break;
            default:
                std::snprintf(text, sizeof text, "%lld ", static_cast<long long>(values[i]));
        }
        line += text;
    }
    return line + "\n";
}

std::optional<double> value_of(char type, const std::string &word) {
    switch (type) {
        case 'b':
            if (const auto bit = parse_bit(word)) {
                return *bit ? 1.0 : 0.0;
            }
            return std::nullopt;
        case 's':
            if (const auto s32 = parse_s32(word)) {
                return *s32;
            }
            return std::nullopt;
        case 'u':
            if (const auto u32 = parse_u32(word)) {
                return *u32;
            }
            return std::nullopt;
        default:
            return parse_float(word);
    }
}

std::string types_of_key(int key) {
    for (const auto &stream : halhost::streams()) {
        if (stream.key == key) {
            return stream.types;
        }
    }
    return {};
}

}  // namespace

// Reads what each halsampler's stream holds, as the program would between periods; a
// sample number it did not expect (samples lost, or taken before it started) is said
// with a line "overrun", as halsampler says it.
void Session::drain_streams() {
    std::vector<double> values;
    for (auto it = stream_readers_.begin(); it != stream_readers_.end();) {
        StreamReader &reader = **it;
        const std::string types = types_of_key(reader.key);
        unsigned number = 0;
        while ((!reader.counted || reader.left > 0) &&
               halhost::take_sample(reader.key, &values, &number)) {
            std::string text;
            if (number != reader.expected) {
                text = "overrun\n";
            }
            reader.expected = number + 1;
            text += sample_line(types, values, reader.numbered, number);
            if (reader.file) {
                reader.file->sputn(text.data(), static_cast<std::streamsize>(text.size()));
            } else {
                flush_repeats();
                out() << text;
            }
            --reader.left;
        }
        const bool done = reader.counted && reader.left == 0 && !reader.waited;
        it = done || types.empty() ? stream_readers_.erase(it) : it + 1;
    }
}

bool Session::feed(StreamFeeder &feeder) {
    std::vector<double> values;
    while (!feeder.ended) {
        const std::streampos before = feeder.stream->tellg();
        std::string line;
        if (!std::getline(*feeder.stream, line)) {
            feeder.ended = true;
            break;
        }
        ++feeder.line;
        if (line.starts_with('#')) {
            continue;  // a comment, as halstreamer skips it
        }
        if (feeder.stream->eof()) {
            // halstreamer reads a value up to the blank after it: a last line without its
            // newline ends early, and is skipped there.
            err() << "halsim: halstreamer: " << printable(feeder.name) << " line " << feeder.line
                  << ": the last line has no newline; the line is skipped\n";
            feeder.ended = true;
            break;
        }
        // A line that does not hold one value of each type is skipped, said on err, as
        // halstreamer skips it; bits are 0 or 1 only, as there.
        std::istringstream words(line);
        values.clear();
        std::string problem;
        for (std::string word; problem.empty() && values.size() < feeder.types.size();) {
            if (!(words >> word)) {
                problem = "the line ends before it";
                break;
            }
            const char type = feeder.types[values.size()];
            const auto value =
                type == 'b' && word != "0" && word != "1" ? std::nullopt : value_of(type, word);
            if (!value) {
                problem = "'" + word + "' is not a value of type " +
                          (type == 'b' ? "bit (0 or 1)"
                                       : halhost::type_name(type == 'f'   ? halhost::PinType::Float
                                                            : type == 's' ? halhost::PinType::S32
                                                                          : halhost::PinType::U32));
                break;
            }
            values.push_back(*value);
        }
        if (!problem.empty()) {
            err() << "halsim: halstreamer: " << printable(feeder.name) << " line " << feeder.line
                  << ", value " << values.size() + 1 << ": " << printable(problem)
                  << "; the line is skipped\n";
            continue;
        }
        if (!halhost::put_sample(feeder.key, values)) {
            // Full: the line waits for room, read again next time.
            feeder.stream->clear();
            feeder.stream->seekg(before);
            --feeder.line;
            break;
        }
    }
    return feeder.ended;
}

void Session::feed_streams() {
    for (auto it = stream_feeders_.begin(); it != stream_feeders_.end();) {
        it = feed(**it) || types_of_key((*it)->key).empty() ? stream_feeders_.erase(it) : it + 1;
    }
}

// loadusr [-w] halsampler [-c CHANNEL] [-n COUNT] [-t] [FILE]
void Session::run_halsampler(const Words &w, bool wait) {
    auto reader = std::make_unique<StreamReader>();
    std::string channel = "0";
    std::size_t i = wait ? 3 : 2;
    for (; i < w.size() && w[i].starts_with("-"); ++i) {
        if (w[i] == "-t") {
            reader->numbered = true;
        } else if ((w[i] == "-c" || w[i] == "-n") && i + 1 < w.size()) {
            if (w[i] == "-c") {
                channel = w[++i];
                continue;
            }
            const auto count = parse_count(w[++i]);
            if (!count) {
                fail("halsampler: -n '" + w[i] + "' is not a number of samples");
            }
            reader->left = *count;
            reader->counted = true;
        } else {
            fail("halsampler: unknown option '" + w[i] + "' (-c CHANNEL, -n COUNT, -t)");
        }
    }
    if (i + 1 < w.size()) {
        fail("usage: loadusr [-w] halsampler [-c CHANNEL] [-n COUNT] [-t] [FILE]");
    }
    if (wait && !reader->counted) {
        fail("loadusr -w halsampler: without -n it never ends; give -n COUNT");
    }
    reader->key = stream_key("sampler", channel);
    reader->opened = locations_.back();
    halcmd_ids_.program_joins();
    if (i < w.size()) {
        reader->path = resolve_output(w[i], "halsampler");
        check_output_free(reader->path, "halsampler");
        std::string error;
        reader->file =
            LineOutput::create(reader->path, &error, LineOutput::OnFailure::KeepWhatWasWritten);
        if (!reader->file) {
            check_interrupt();
            fail("halsampler: cannot write '" + reader->path + "': " + error);
        }
    }
    out().flush();
    err() << printable(where(locations_.back())) << ": halsampler: reads sampler channel "
          << channel << " between the simulated periods"
          << (wait ? ", until " + std::to_string(reader->left) + " samples are read" : "") << '\n';
    reader->waited = wait;
    StreamReader *mine = reader.get();
    stream_readers_.push_back(std::move(reader));
    if (!wait) {
        return;
    }
    // Runs the threads until the samples are there; a stream that gets none within the
    // wait timeout is an error, as the real program would wait forever.
    drain_streams();
    std::int64_t since_ns = now_ns_;
    std::uint64_t left = mine->left;
    while (mine->left > 0) {
        if (mine->left != left) {
            left = mine->left;
            since_ns = now_ns_;
        }
        if (tick_ns_ <= 0 || !running_ || now_ns_ - since_ns >= options_.wait_timeout_ns) {
            const std::string why =
                tick_ns_ <= 0 ? "there is no thread"
                : !running_   ? "the threads are stopped ('start' lets them run)"
                            : "no sample came within " + format_duration(options_.wait_timeout_ns);
            std::erase_if(stream_readers_, [&](const auto &r) { return r.get() == mine; });
            fail("loadusr -w halsampler: " + std::to_string(mine->left) +
                 " samples still to read, and " + why);
        }
        if (steps_left() == 0) {
            fail("loadusr -w halsampler: would run past " + steps_bound());
        }
        check_interrupt();
        step();
    }
    if (mine->file && !mine->file->close()) {
        const std::string text =
            "halsampler: cannot write '" + mine->path + "': " + mine->file->error();
        std::erase_if(stream_readers_, [&](const auto &r) { return r.get() == mine; });
        fail(text);
    }
    std::erase_if(stream_readers_, [&](const auto &r) { return r.get() == mine; });
}

// loadusr [-w] sh SCRIPT, where the script only feeds halstreamer from a here-document
// (`halstreamer [-c N] << EOF`, the lines, `EOF`), as LinuxCNC's tests do: halstreamer
// with those lines. False for any other script.
bool Session::run_streamer_script(const Words &w, bool wait) {
    const std::size_t first = wait ? 2 : 1;
    if (w.size() != first + 2 || (w[first] != "sh" && w[first] != "bash")) {
        return false;
    }
    const std::string path =
        options_.file_root.empty() ? w[first + 1] : confined_path(w[first + 1], "sh");
    std::string error;
    auto input = ScriptInput::open(path, &error);
    if (!input) {
        check_interrupt();
        fail("loadusr " + w[first] + ": cannot read '" + w[first + 1] + "': " + error);
    }
    std::istream in(input.get());
    std::string line;
    Words streamer;
    std::string end_word;
    std::string lines;
    bool ended = false;
    const auto blank = [](const std::string &text) {
        const auto start = text.find_first_not_of(" \t");
        return start == std::string::npos || text[start] == '#';
    };
    while (std::getline(in, line)) {
        if (!end_word.empty() && !ended) {
            if (line == end_word) {
                ended = true;
            } else {
                lines += line + '\n';
            }
            continue;
        }
        if (blank(line)) {
            continue;
        }
        const auto here = line.find("<<");
        if (!streamer.empty() || ended || here == std::string::npos) {
            return false;
        }
        std::istringstream words(line.substr(0, here));
        for (std::string word; words >> word;) {
            streamer.push_back(word);
        }
        std::istringstream rest(line.substr(here + 2));
        rest >> end_word;
        std::string more;
        if (streamer.empty() || streamer[0] != "halstreamer" || end_word.empty() ||
            end_word[0] == '-' || (rest >> more)) {
            return false;
        }
        const bool quoted = end_word.size() > 2 &&
                            (end_word.front() == '\'' || end_word.front() == '"') &&
                            end_word.back() == end_word.front();
        if (quoted) {
            end_word = end_word.substr(1, end_word.size() - 2);
        } else if (end_word.find_first_of("'\"\\$`") != std::string::npos) {
            return false;
        }
    }
    // An unquoted delimiter lets the shell expand $ and ` in the lines: not done here.
    if (!ended || lines.find_first_of("$`\\") != std::string::npos) {
        return false;
    }
    Words as_loadusr{"loadusr"};
    if (wait) {
        as_loadusr.push_back("-w");
    }
    as_loadusr.insert(as_loadusr.end(), streamer.begin(), streamer.end());
    run_halstreamer(as_loadusr, wait, &lines, w[first + 1]);
    return true;
}

// loadusr [-w] halstreamer [-c CHANNEL] [FILE]: standard input without FILE, or the
// lines a script gives it.
void Session::run_halstreamer(const Words &w, bool wait, const std::string *given_lines,
                              const std::string &given_by) {
    auto feeder = std::make_unique<StreamFeeder>();
    std::string channel = "0";
    std::size_t i = wait ? 3 : 2;
    for (; i < w.size() && w[i].starts_with("-"); ++i) {
        if (w[i] == "-c" && i + 1 < w.size()) {
            channel = w[++i];
        } else {
            fail("halstreamer: unknown option '" + w[i] + "' (-c CHANNEL)");
        }
    }
    if (i + 1 < w.size()) {
        fail("usage: loadusr [-w] halstreamer [-c CHANNEL] [FILE]");
    }
    feeder->key = stream_key("streamer", channel);
    feeder->types = types_of_key(feeder->key);
    feeder->opened = locations_.back();
    halcmd_ids_.program_joins();
    if (given_lines != nullptr) {
        if (i < w.size()) {
            fail("halstreamer: a here-document and a file to feed from");
        }
        feeder->stream = std::make_unique<std::istringstream>(*given_lines);
        feeder->name = given_by;
    } else if (i < w.size()) {
        const std::string path =
            options_.file_root.empty() ? w[i] : confined_path(w[i], "halstreamer");
        // Read whole: the file is read again from a line that found the stream full.
        std::string error;
        auto input = ScriptInput::open(path, &error);
        if (!input) {
            check_interrupt();
            fail("halstreamer: cannot read '" + w[i] + "': " + error);
        }
        std::istream whole(input.get());
        std::ostringstream text;
        text << whole.rdbuf();
        feeder->stream = std::make_unique<std::istringstream>(text.str());
        feeder->name = w[i];
    } else {
        if (!options_.file_root.empty()) {
            fail("halstreamer: a confined script names the file it feeds from");
        }
        std::ostringstream text;
        text << std::cin.rdbuf();
        feeder->stream = std::make_unique<std::istringstream>(text.str());
        feeder->name = "<stdin>";
    }
    out().flush();
    err() << printable(where(locations_.back())) << ": halstreamer: feeds streamer channel "
          << channel << " from " << printable(feeder->name) << " between the simulated periods\n";
    if (feed(*feeder)) {
        return;  // all of it fitted
    }
    if (!wait) {
        stream_feeders_.push_back(std::move(feeder));
        return;
    }
    StreamFeeder *mine = feeder.get();
    stream_feeders_.push_back(std::move(feeder));
    while (!mine->ended) {
        if (tick_ns_ <= 0 || !running_) {
            std::erase_if(stream_feeders_, [&](const auto &f) { return f.get() == mine; });
            fail("loadusr -w halstreamer: the stream is full and " +
                 std::string(tick_ns_ <= 0 ? "there is no thread"
                                           : "the threads are stopped ('start' lets them run)"));
        }
        if (steps_left() == 0) {
            fail("loadusr -w halstreamer: would run past " + steps_bound());
        }
        check_interrupt();
        step();
    }
    std::erase_if(stream_feeders_, [&](const auto &f) { return f.get() == mine; });
}

}  // namespace halsim

// The timeline and sampling: traced changes and module messages printed with their time,
// sample lines per period, and the pins, signals and parameters a name or pattern means.
#include <fnmatch.h>

#include <cstdio>

#include "session.h"
#include "values.h"

namespace halsim {

// One line per sampler: bits as 1/0, floats as %f, each value followed by a blank, as
// halsampler writes them. A pin that went with its module is an error until the module is
// back: no line holds a value that is not the pin's.
void Session::write_samples() {
    // The longest %f of a double: a sign, 309 digits, the point and six decimals.
    constexpr std::size_t longest_value = 1 + 309 + 1 + 6;
    for (const auto &sampler : samplers_) {
        std::string &line = sample_line_;
        line.clear();
        if (sampler->numbered) {
            line += std::to_string(sampler->lines) + ' ';
        }
        for (std::size_t i = 0; i < sampler->probes.size(); ++i) {
            const Probe &probe = sampler->probes[i];
            if (!probe) {
                const Probe now = Probe::find(probe.name());
                const std::string what = "sample: '" + probe.name() + "' (sampled into '" +
                                         sampler->path + "' since " + where(sampler->opened) + ") ";
                if (now) {
                    fail(what + "is " + halhost::type_name(now.type()) + " now, not " +
                         halhost::type_name(probe.type()) + "; sample it into another file");
                }
                fail(what + "is gone; load its module again before running");
            }
            const double value = probe.read();
            char text[longest_value + 2];
            switch (probe.type()) {
                case halhost::PinType::Bit:
                    std::snprintf(text, sizeof text, "%d ", value != 0.0 ? 1 : 0);
                    break;
                case halhost::PinType::S32:
                case halhost::PinType::U32:
                    std::snprintf(text, sizeof text, "%lld ", static_cast<long long>(value));
                    break;
                case halhost::PinType::Float:
                    std::snprintf(text, sizeof text, "%f ", value);
                    break;
            }
            line += text;
        }
        line += '\n';
        sampler->file->sputn(line.data(), static_cast<std::streamsize>(line.size()));
        ++sampler->lines;
    }
}

std::string Session::stamp(std::int64_t time_ns) const {
    std::string text = format_time(time_ns, time_decimals_);
    if (text.size() < 10) {
        text.insert(0, 10 - text.size(), ' ');
    }
    return text + " s  ";
}

void Session::print_change(std::int64_t time_ns, const TracedSignal &signal, double value) {
    flush_repeats();
    std::string name = printable(signal.probe.name());
    if (name.size() < name_width_) {
        name.resize(name_width_, ' ');
    }
    out() << stamp(time_ns) << name << ' ' << format_value(signal.probe.type(), value) << '\n';
}

void Session::on_message(const halhost::Message &message) {
    if (batch_.active) {
        // The period of the batch that is running now.
        now_ns_ = batch_.first_ns + static_cast<std::int64_t>(halhost::thread_cycles(batch_.index) -
                                                              batch_.first_cycles) *
                                        batch_.period_ns;
    }
    std::string text = message.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text == last_message_ && !last_message_.empty()) {
        ++message_repeats_;
        last_message_ns_ = now_ns_;
        return;
    }
    flush_repeats();
    out() << stamp(now_ns_) << "log: " << text << '\n';
    last_message_ = text;
    last_message_ns_ = now_ns_;
}

// A module stuck in a fault may print every period; the timeline says so once.
void Session::flush_repeats() {
    if (message_repeats_ == 0) {
        return;
    }
    out() << stamp(last_message_ns_) << "log: (the message above " << message_repeats_
          << (message_repeats_ == 1 ? " more time" : " more times") << ", the last one here)\n";
    message_repeats_ = 0;
    last_message_.clear();
}

Probe Session::existing_probe(const std::string &name) {
    Probe probe = Probe::find(name);
    if (!probe) {
        fail("no pin, signal or parameter '" + name + "'");
    }
    return probe;
}

// A name that exists is taken as it is, before it is read as a pattern: first as the
// word was written, quotes and all, which is how newsig and net keep a quoted name.
Probe Session::exact_probe(const std::string &name, std::size_t word) const {
    if (word < raw_words_.size() && raw_words_[word] != name) {
        if (Probe probe = Probe::find(raw_words_[word])) {
            return probe;
        }
    }
    return Probe::find(name);
}

std::vector<Probe> Session::matching_probes(const std::string &pattern, std::size_t word) const {
    if (Probe probe = exact_probe(pattern, word)) {
        return {probe};
    }
    if (pattern.find_first_of("*?[") == std::string::npos) {
        return {existing_probe(pattern)};
    }
    // A function's timing pin and parameters change nearly every period: a pattern leaves
    // them out, so that 'trace MODULE.*' shows the module's own pins; named, they are
    // traced.
    std::vector<Probe> found;
    bool timing_only = false;
    const auto consider = [&](const std::string &name) {
        if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) {
            return;
        }
        if (is_timing_pin(name)) {
            timing_only = true;
        } else {
            found.push_back(Probe::find(name));
        }
    };
    for (const auto &pin : halhost::pins()) {
        consider(pin.name());
    }
    for (const auto &signal : halhost::signals()) {
        consider(signal.name());
    }
    for (const auto &param : halhost::params()) {
        consider(param.name());
    }
    if (found.empty() && timing_only) {
        fail("'" + pattern +
             "' matches only functions' timing pins, which patterns leave out; name them");
    }
    if (found.empty()) {
        fail("no pin, signal or parameter matches '" + pattern + "'");
    }
    return found;
}

bool Session::is_timing_pin(const std::string &name) {
    for (const std::string_view suffix : {".time", ".tmax", ".tmax-increased"}) {
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
            continue;
        }
        const std::string owner = name.substr(0, name.size() - suffix.size());
        if (halhost::find_funct(owner)) {
            return true;
        }
        for (const auto &thread : halhost::threads()) {
            if (thread.name == owner) {
                return true;
            }
        }
    }
    return false;
}

halhost::PinType Session::trace_type(const std::string &name) const {
    for (const auto &signal : trace_.signals()) {
        if (signal.probe.name() == name) {
            return signal.probe.type();
        }
    }
    return halhost::PinType::Bit;
}

void Session::refresh_probes_if_released() {
    if (halhost::components_released() != released_seen_) {
        refresh_probes();
    }
}

void Session::refresh_probes() {
    released_seen_ = halhost::components_released();
    for (const std::string &name : trace_.refresh()) {
        const Probe now = Probe::find(name);
        err() << printable(where(locations_.empty() ? last_location_ : locations_.back()) +
                           ": trace: '" + name + "' is " + halhost::type_name(now.type()) +
                           " now; traced as " + halhost::type_name(trace_type(name)) +
                           ", it is no longer recorded")
              << '\n';
    }
    for (const auto &sampler : samplers_) {
        for (auto &probe : sampler->probes) {
            probe.refresh();
        }
    }
}

}  // namespace halsim

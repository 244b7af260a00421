// save: what HAL holds as the halcmd commands that make it again, in halcmd's own
// sections, order and layout, so that a listing of either host runs in the other.
#include <algorithm>
#include <sstream>

#include "session.h"
#include "values.h"

namespace halsim {
namespace {

// A type as the listing writes it, in a column of five.
std::string padded_type(halhost::PinType type) {
    // Both pads and cuts: a three-letter name gets two blanks after it, and a name longer than
    // five letters would lose its end.
    std::string text = halhost::type_name(type);
    text.resize(5, ' ');
    return text;
}

// The way data flows, seen from the pin (linkps) or from the signal (linksp).
const char *pin_arrow(halhost::Dir dir) {
    // The pin stands left of the arrow, so an input has the arrow pointing at it. A direction that
    // is neither In nor Out gets the two-way arrow.
    return dir == halhost::Dir::In ? "<==" : dir == halhost::Dir::Out ? "==>" : "<=>";
}
// The mirror of pin_arrow: here the signal stands on the left, so the same input pin gets ==>
// instead of <==.
const char *signal_arrow(halhost::Dir dir) {
    return dir == halhost::Dir::In ? "==>" : dir == halhost::Dir::Out ? "<==" : "<=>";
}

template <typename T>
std::vector<T> by_name(std::vector<T> items) {
    // Sorts its own copy, so the caller's list keeps its order. Works for pins, params and signals
    // alike, since it needs only name().
    std::sort(items.begin(), items.end(),
              [](const T &a, const T &b) { return a.name() < b.name(); });
    return items;
}

// A signal's pins by name.
std::vector<halhost::Pin> pins_of(const halhost::Signal &signal) {
    std::vector<halhost::Pin> pins;
    for (const auto &name : signal.pins()) {
        // The signal gives only the names of its pins; the handle is looked up for its direction.
        pins.push_back(halhost::find_pin(name));
    }
    return by_name(std::move(pins));
}

}  // namespace

// Writes one line per component, in order of id rather than name, with the arguments remembered in
// loadrt_args_ under the component's name.
void Session::save_components(std::ostream &out) const {
    out << "# components\n";
    auto comps = halhost::components();
    std::sort(comps.begin(), comps.end(),
              [](const halhost::ComponentInfo &a, const halhost::ComponentInfo &b) {
                  return a.id < b.id;
              });
    for (const auto &comp : comps) {
        const auto args = loadrt_args_.find(comp.name);
        if (args == loadrt_args_.end()) {
            // The leading # makes this a comment, so a listing that is run again passes over the
            // component instead of failing on it.
            out << "#loadrt " << comp.name << "  (not loaded by loadrt, no args saved)\n";
        } else {
            out << "loadrt " << comp.name << ' ' << args->second << '\n';
        }
    }
}

// Builds the whole listing in memory first, then prints it or, with a third word, writes it to
// that file. An unknown type therefore fails before a file is touched. The sections follow the
// order a rerun needs: components, aliases, signals and nets, values, then thread links.
void Session::cmd_save(const Words &w) {
    const std::string type = w.size() > 1 ? w[1] : "all";
    // signal, parameter and netal are second spellings of sig, param and netla; the message below
    // names only the first spellings.
    static const std::vector<std::string> known = {
        "comp", "alias", "sig",   "sigu",  "signal", "link",      "linka",  "net",
        "neta", "netl",  "netla", "netal", "param",  "parameter", "thread", "unconnectedinpins",
        "all",  "allu"};
    if (std::find(known.begin(), known.end(), type) == known.end()) {
        fail("save: unknown type '" + type +
             "' (comp, alias, sig, sigu, link, linka, net, neta, netl, netla, param, thread, "
             "unconnectedinpins, all or allu)");
    }
    // all leaves out the link and net sections, because its netla-style lines already hold every
    // connection. allu adds the values of unconnected pins.
    const bool all = type == "all" || type == "allu";
    std::ostringstream text;
    if (all || type == "comp") {
        save_components(text);
    }
    // Must come before the nets and values: those lines use name(), which for an aliased pin or
    // parameter is the alias made here.
    if (all || type == "alias") {
        text << "# pin aliases\n";
        for (const auto &pin : by_name(halhost::pins())) {
            if (!pin.original_name().empty()) {
                text << "alias pin " << pin.original_name() << ' ' << pin.name() << '\n';
            }
        }
        text << "# param aliases\n";
        for (const auto &param : by_name(halhost::params())) {
            if (!param.original_name().empty()) {
                text << "alias param " << param.original_name() << ' ' << param.name() << '\n';
            }
        }
    }
    const auto signals = by_name(halhost::signals());
    if (all || type == "sig" || type == "signal" || type == "sigu") {
        text << "# signals\n";
        for (const auto &signal : signals) {
            // sig lists every signal. all and sigu list only those without pins; under all, the
            // net line further down makes the others.
            if (!(all || type == "sigu") || signal.pins().empty()) {
                text << "newsig " << signal.name() << ' ' << padded_type(signal.type()) << '\n';
            }
        }
    }
    if (type == "link" || type == "linka") {
        text << "# links\n";
        for (const auto &pin : by_name(halhost::pins())) {
            if (!pin.signal().empty()) {
                text << "linkps " << pin.name() << ' '
                     << (type == "linka" ? pin_arrow(pin.dir()) : "") << ' ' << pin.signal()
                     << '\n';
            }
        }
    }
    // Each newsig comes before its linksp lines, which need the signal to exist. A signal without
    // pins still gets its newsig.
    if (type == "net" || type == "neta") {
        text << "# nets\n";
        for (const auto &signal : signals) {
            text << "newsig " << signal.name() << ' ' << padded_type(signal.type()) << '\n';
            for (const auto &pin : pins_of(signal)) {
                text << "linksp " << signal.name() << ' '
                     << (type == "neta" ? signal_arrow(pin.dir()) : "") << ' ' << pin.name()
                     << '\n';
            }
        }
    }
    if (all || type == "netl" || type == "netla" || type == "netal") {
        // With arrows: the writer first (the output pin, or the I/O pins between <=>),
        // then => and the readers.
        text << "# nets\n";
        for (const auto &signal : signals) {
            const auto pins = pins_of(signal);
            if (pins.empty()) {
                continue;
            }
            text << "net " << signal.name();
            if (type == "netl") {
                for (const auto &pin : pins) {
                    text << ' ' << pin.name();
                }
            } else {
                // With an output a and inputs b and c this gives "net s a => b c"; with I/O pins x
                // and y and an input z, "net s x <=> y => z".
                bool writer = false;
                for (const auto &pin : pins) {
                    if (pin.dir() != halhost::Dir::In) {
                        text << (writer ? " <=> " : " ") << pin.name();
                        writer = true;
                    }
                }
                // The arrow goes once, before the first reader, and only if a writer was named:
                // inputs alone give "net s b c".
                bool arrow = writer;
                for (const auto &pin : pins) {
                    if (pin.dir() == halhost::Dir::In) {
                        text << (arrow ? " => " : " ") << pin.name();
                        arrow = false;
                    }
                }
            }
            text << '\n';
        }
    }
    if (all || type == "param" || type == "parameter") {
        text << "# parameter values\n";
        for (const auto &param : by_name(halhost::params())) {
            // A read-only parameter is left out, since setp could not set it when the listing
            // runs.
            if (param.dir() == halhost::ParamDir::RW) {
                text << "setp " << param.name() << ' ' << halcmd_column(param.type(), param.get())
                     << '\n';
            }
        }
    }
    if (type == "allu" || type == "unconnectedinpins") {
        text << "# unconnected pin values\n";
        for (const auto &pin : by_name(halhost::pins())) {
            // I/O pins count too, not only inputs. A linked pin takes its value from its signal,
            // so it gets no setp.
            if (pin.dir() != halhost::Dir::Out && pin.signal().empty()) {
                text << "setp " << pin.name() << ' ' << halcmd_column(pin.type(), pin.get())
                     << '\n';
            }
        }
    }
    if (all || type == "thread") {
        text << "# realtime thread/function links\n";
        auto threads = halhost::threads();
        // Only the threads are turned round. The functions of each keep their order, because addf
        // appends and that order is the order they run in.
        std::reverse(threads.begin(), threads.end());
        for (const auto &thread : threads) {
            for (const auto &funct : thread.functs) {
                text << "addf " << funct << ' ' << thread.name << '\n';
            }
        }
    }
    flush_repeats();
    if (w.size() < 3) {
        out() << text.str();
    } else {
        // The check needs the resolved path: with -o out, x.hal means out/x.hal, and that is the
        // file compared with the open sample files and the running scripts.
        const std::string path = resolve_output(w[2], "save");
        check_output_free(path, "save");
        std::string error;
        // A listing cut short could still run but would rebuild only part of the machine, so a
        // failed write must not replace the earlier file.
        auto file = LineOutput::create(path, &error, LineOutput::OnFailure::KeepTheOldFile);
        if (!file) {
            // Goes first, so that an open ended by a signal counts as the interrupt and not as a
            // file that cannot be written. The code below relies on fail not returning, as file is
            // empty here.
            check_interrupt();
            fail("save: cannot write '" + path + "': " + error + unwritable_output_hint(path));
        }
        std::ostream stream(file.get());
        stream << text.str();
        stream.flush();
        // A failed write is noticed here, with its reason in error(); the state of the stream
        // itself is not looked at.
        if (!file->close()) {
            fail("save: cannot write '" + path + "': " + file->error());
        }
    }
    // What a run of the listing would not make again.
    if (!trace_.signals().empty() || !samplers_.empty() || !stream_readers_.empty() ||
        !stream_feeders_.empty()) {
        // Flushed first so that the note comes after the listing where both streams share a
        // terminal. The note does not make the command fail.
        out().flush();
        err() << printable(where(locations_.back()))
              << ": save: halsim's traces, sample files, halsampler and halstreamer are not "
                 "HAL state; the listing leaves them out\n";
    }
}

}  // namespace halsim

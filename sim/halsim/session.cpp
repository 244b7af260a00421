// The session's core: running lines, simulated time, the timeline and the log.
#include "session.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <new>
#include <numeric>
#include <sstream>

#include "values.h"

namespace halsim {
namespace {

volatile std::sig_atomic_t interrupt_requested = 0;  // the signal's number; 0: none

// A message quotes names and paths whole up to this length; a longer one (a name of
// 100 000 bytes from a script) keeps its start, and says how long it was.
constexpr std::size_t max_quoted_bytes = 256;
constexpr std::size_t kept_quoted_bytes = 120;

std::string with_long_words_cut(const std::string &text) {
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        if (end - start > max_quoted_bytes) {
            std::size_t keep = kept_quoted_bytes;
            while (keep > 0 && (static_cast<unsigned char>(text[start + keep]) & 0xc0) == 0x80) {
                --keep;  // not inside a UTF-8 character
            }
            result.append(text, start, keep);
            result += "...(" + std::to_string(end - start) + " bytes)";
        } else {
            result.append(text, start, end - start);
        }
        if (space != std::string::npos) {
            result += ' ';
        }
        start = end + 1;
    }
    return result;
}

}  // namespace

namespace {

// The line running now, as FILE:LINE, for a crash report; a plain array, as a signal
// handler reads it.
char line_running[300];

void append(char *buffer, std::size_t size, std::size_t *used, const char *text) {
    while (*text != '\0' && *used + 1 < size) {
        buffer[(*used)++] = *text++;
    }
    buffer[*used] = '\0';
}

}  // namespace

void write_crash_report(int fd, const char *signal_name) {
    char text[600];
    std::size_t used = 0;
    text[0] = '\0';
    append(text, sizeof text, &used, "halsim: ");
    append(text, sizeof text, &used, line_running[0] != '\0' ? line_running : "halsim");
    append(text, sizeof text, &used, ": crashed with ");
    append(text, sizeof text, &used, signal_name);
    if (const char *code = halhost::module_code_running()) {
        append(text, sizeof text, &used, " in ");
        append(text, sizeof text, &used, code);
    } else if (const char *funct = halhost::funct_running()) {
        append(text, sizeof text, &used, " in function '");
        append(text, sizeof text, &used, funct);
        append(text, sizeof text, &used, "'");
    }
    append(text, sizeof text, &used, "\n");
    (void)!write(fd, text, used);
}

void request_interrupt(int signal) {
    interrupt_requested = signal;
}

void clear_interrupt() {
    interrupt_requested = 0;
}

bool interrupt_pending() {
    return interrupt_requested != 0;
}

int pending_interrupt_signal() {
    return interrupt_requested;
}

Session::Session(Options options)
    : options_(std::move(options)),
      out_(options_.out),
      err_(options_.err != nullptr ? options_.err : &std::cerr) {
    if (out_ == nullptr) {
        std::cout.flush();
        stdout_ = LineOutput::on_descriptor(STDOUT_FILENO);
        stdout_stream_ = std::make_unique<std::ostream>(stdout_.get());
        out_ = stdout_stream_.get();
    }
    printable_ = std::make_unique<PrintableOutput>(out_->rdbuf());
    printable_stream_ = std::make_unique<std::ostream>(printable_.get());
    out_ = printable_stream_.get();
    halhost::reset();
    if (options_.after_host_reset) {
        options_.after_host_reset();
    }
    halhost::set_log_sink([this](const halhost::Message &message) { on_message(message); });
    halhost::set_measure_time(options_.measure_time);
    printer_ = [this](std::int64_t time_ns, const TracedSignal &signal, double value) {
        print_change(time_ns, signal, value);
    };
}

Session::~Session() {
    finish();
    // Unloads every module (their rtapi_app_exit runs) and forgets the rest.
    halhost::reset();
}

int Session::exit_code() const {
    if (interrupts_ > 0) {
        return 128 + interrupt_signal_;
    }
    if (errors_ > 0) {
        return exit_error;
    }
    return failed_expects_ > 0 ? exit_expect_failed : exit_ok;
}

void Session::fail(const std::string &what) {
    throw ScriptError{what};
}

std::string Session::where(const Location &location) {
    return location.file + ":" + std::to_string(location.line);
}

void Session::check_failed(const std::string &what) {
    ++failed_expects_;
    report(what);
    throw CheckFailed{};
}

void Session::check_interrupt() {
    if (interrupt_requested != 0) {
        take_interrupt();
        throw Interrupted{};
    }
}

void Session::take_interrupt() {
    interrupt_signal_ = interrupt_requested;
    interrupt_requested = 0;
}

std::string Session::interrupted_text() const {
    const char *name = interrupt_signal_ == SIGTERM  ? " by SIGTERM"
                       : interrupt_signal_ == SIGHUP ? " by SIGHUP"
                                                     : "";
    return std::string("interrupted") + name + " at " + format_time(now_ns_, time_decimals_) + " s";
}

void Session::report(const std::string &what) {
    if (locations_.empty()) {
        report_at(last_location_, what);
    } else {
        report_at(locations_.back(), what);
    }
}

void Session::report_at(const Location &location, const std::string &what) {
    std::string text = with_long_words_cut(printable(where(location) + ": " + what));
    out().flush();
    err() << text << '\n';
    if (diagnostics_.size() < max_kept_diagnostics) {
        diagnostics_.push_back(std::move(text));
    }
}

bool Session::run_text(std::string_view text, const std::string &file_name) {
    std::istringstream in{std::string(text)};
    return run_stream(in, file_name, true);
}

bool Session::run_stream(std::istream &in, const std::string &file_name, bool finite) {
    ScriptReader reader(in);
    SourceLine line;
    while (reader.next(&line)) {
        // An interrupt ends the whole command, also a file sourced at the prompt.
        if (!run_line(line.text, file_name, line.number) &&
            (options_.stop_on_error || interrupted_)) {
            stop_reading(reader, file_name, line.number, finite);
            return false;
        }
        if (exit_requested_) {
            return true;
        }
    }
    if (reader.error().empty() && interrupt_requested != 0) {
        // Ctrl-C while waiting for more input (a pipe): the read ended, not the script.
        take_interrupt();
        locations_.push_back(Location{file_name, reader.line_number()});
        report(interrupted_text() + ", waiting for input");
        locations_.pop_back();
        ++interrupts_;
        interrupted_ = true;
        stop_reading(reader, file_name, reader.line_number(), false);
        return false;
    }
    if (reader.error().empty()) {
        return true;
    }
    locations_.push_back(Location{file_name, reader.line_number()});
    report(reader.error());
    locations_.pop_back();
    ++errors_;
    stop_reading(reader, file_name, reader.line_number(), false);
    return false;
}

// A file that stopped at an error: the trace-writes still to come in it are noted, read
// from the rest of a file that has an end (not from a pipe or a device, which may never
// end), and at the outermost file the trace and sample files are written.
void Session::stop_reading(ScriptReader &reader, const std::string &file_name, int line_number,
                           bool read_rest) {
    stopped_early_ = true;
    if (stopped_at_.empty()) {
        stopped_at_ = file_name + ":" + std::to_string(line_number);
    }
    for (SourceLine line; read_rest && reader.next(&line);) {
        const auto split = split_words(line.text, options_.environment);
        if (split.error.empty() && !split.words.empty() && split.words[0] == "trace-write") {
            if (pending_writes_.size() == max_pending_writes) {
                err() << "halsim: " << file_name << " has more than " << max_pending_writes
                      << " trace-write lines after the stop; the first ones are written\n";
                break;
            }
            pending_writes_.push_back(PendingWrite{line.text, Location{file_name, line.number}});
        }
    }
    if (locations_.empty()) {
        write_files_after_stop();
    }
}

// The evidence a failed run leaves: the trace files the script would have written at its
// end, and the sample files so far. A problem with one of them is said but does not
// change the exit status, which belongs to the failure that stopped the script.
void Session::write_files_after_stop() {
    const std::string where = stopped_at_;
    stopped_at_.clear();
    auto writes = std::move(pending_writes_);
    pending_writes_.clear();
    // A script that stopped before its first trace has nothing to write.
    if (trace_.signals().empty()) {
        writes.clear();
    }
    if (writes.empty() && samplers_.empty()) {
        return;
    }
    flush_repeats();
    out().flush();
    err() << "halsim: the script stopped at " << where << "; its trace and sample files hold "
          << "what was recorded up to " << format_time(now_ns_, time_decimals_) << " s\n";
    for (const PendingWrite &write : writes) {
        locations_.push_back(write.where);
        try {
            const auto split = split_words(write.text, options_.environment);
            execute(split.words);
        } catch (const ScriptError &error) {
            err() << printable(Session::where(write.where) + ": " + error.message)
                  << " (not written)\n";
        }
        locations_.pop_back();
    }
    for (const auto &sampler : samplers_) {
        // A file that cannot take its samples is an error of its own, said by finish().
        if (sampler->file->pubsync() == 0) {
            err() << "halsim: " << sampler->path << " holds " << sampler->lines << " samples\n";
        }
    }
}

bool Session::run_line(std::string_view line, const std::string &file_name, int line_number) {
    if (locations_.empty()) {
        interrupted_ = false;  // a new command
    }
    locations_.push_back(Location{file_name, line_number});
    std::snprintf(line_running, sizeof line_running, "%s:%d", file_name.c_str(), line_number);
    bool ok = true;
    bool started = false;
    halsim::Words split;
    try {
        split = split_words(line, options_.environment);
        if (!split.error.empty()) {
            fail(split.error);
        }
        std::size_t expanded = split.words.empty() ? 0 : split.words.size() - 1;
        for (const auto &word : split.words) {
            expanded += word.size();
        }
        line_bytes_ = std::max(line.size(), expanded);
        if (!split.words.empty()) {
            check_interrupt();
            started = true;
            execute(split.words);
        }
    } catch (const ScriptError &error) {
        report(error.message);
        ++errors_;
        ok = false;
    } catch (const Interrupted &) {
        report(interrupted_text());
        ++interrupts_;
        interrupted_ = true;
        ok = false;
        // Stopped before it began (Ctrl-C during the trace-write before it): a trace-write
        // is still written, as the ones after it are.
        if (!started && split.words[0] == "trace-write") {
            pending_writes_.push_back(PendingWrite{std::string(line), locations_.back()});
        }
    } catch (const AlreadyReported &) {
        ok = false;
    } catch (const CheckFailed &) {
        ok = false;
    } catch (const std::bad_alloc &) {
        // The script stops like at any error; what it printed so far still goes out.
        report("out of memory");
        ++errors_;
        ok = false;
    }
    try {
        after_command();
    } catch (const ScriptError &error) {
        report(error.message);
        ++errors_;
        ok = false;
    } catch (const Interrupted &) {
        report(interrupted_text());
        ++interrupts_;
        interrupted_ = true;
        ok = false;
    }
    last_location_ = locations_.back();
    locations_.pop_back();
    return ok;
}

void Session::execute(const Words &words) {
    if (words.size() == 3 && words[1] == "=") {
        cmd_setp({"setp", words[0], words[2]});
        return;
    }
    for (const Command &command : commands()) {
        if (words[0] != command.name) {
            continue;
        }
        if (words.size() < command.min_words ||
            (command.max_words != 0 && words.size() > command.max_words)) {
            fail(std::string("usage: ") + command.usage);
        }
        if (command.halcmd) {
            if (line_bytes_ > max_halcmd_line_bytes) {
                fail("the line is " + std::to_string(line_bytes_) +
                     " bytes long (continuations joined, variables expanded); halcmd reads at "
                     "most " +
                     std::to_string(max_halcmd_line_bytes) + " as one command");
            }
            if (words.size() > max_words) {
                fail("too many words on the line: " + std::to_string(words.size()) +
                     " (halcmd takes " + std::to_string(max_words) + ")");
            }
            (this->*command.run)(words);
            return;
        }
        // halsim's own commands take quoted words without their quotes, as a shell does;
        // the halcmd ones get them as halcmd does (a quoted value is no value).
        Words plain;
        for (const auto &word : words) {
            plain.push_back(unquoted(word));
        }
        (this->*command.run)(plain);
        return;
    }
    for (const char *other : {"loadusr", "waitusr", "unloadusr"}) {
        if (words[0] == other) {
            fail(words[0] +
                 ": halsim runs no user-space programs (GUIs, halsampler, drivers): it has no "
                 "real time for them to share. Leave the line out of the file halsim runs, or "
                 "run the file in LinuxCNC's halrun");
        }
    }
    fail("unknown command '" + words[0] + "'");
}

const std::vector<Session::Command> &Session::commands() {
    static const std::vector<Command> table = {
        {"loadrt", &Session::cmd_loadrt, 2, 0,
         "loadrt NAME [PARAM=VALUE...] | loadrt threads name1=NAME period1=NS [name2=NAME "
         "period2=NS ...]",
         "load a module (its NAME.so from the module folders), or make threads"},
        {"unloadrt", &Session::cmd_unloadrt, 2, 2, "unloadrt NAME|all",
         "unload a module (or every one) with its pins and functions"},
        {"unload", &Session::cmd_unloadrt, 2, 2, "unload NAME|all",
         "the same as unloadrt: halsim has no user-space components"},
        {"addf", &Session::cmd_addf, 3, 4, "addf FUNCT THREAD [POSITION]",
         "add a function to a thread, at the end or at POSITION (1 is first)"},
        {"delf", &Session::cmd_delf, 3, 3, "delf FUNCT THREAD", "take a function out of a thread"},
        {"net", &Session::cmd_net, 3, 0, "net SIGNAL PIN [=>|<=|<=>] PIN...",
         "link pins to a signal, making the signal if it is new"},
        {"newsig", &Session::cmd_newsig, 3, 3, "newsig SIGNAL bit|float|s32|u32",
         "make a signal with no pins"},
        {"unlinkp", &Session::cmd_unlinkp, 2, 2, "unlinkp PIN", "take a pin off its signal"},
        {"linkpp", &Session::cmd_linkpp, 3, 4, "linkpp PIN1 [=>|<=|<=>] PIN2",
         "link two pins through a new signal named like PIN1 (older form of net)"},
        {"linkps", &Session::cmd_linkps, 3, 4, "linkps PIN [=>|<=|<=>] SIGNAL",
         "link a pin to a signal that exists (older form of net)"},
        {"linksp", &Session::cmd_linkps, 3, 4, "linksp SIGNAL [=>|<=|<=>] PIN",
         "link a signal that exists to a pin (older form of net)"},
        {"delsig", &Session::cmd_delsig, 2, 2, "delsig SIGNAL",
         "unlink every pin of a signal, each keeping its value, and delete the signal"},
        {"stype", &Session::cmd_stype, 2, 2, "stype SIGNAL", "print a signal's type"},
        {"alias", &Session::cmd_alias, 4, 4, "alias pin|param NAME ALIAS",
         "give a pin or parameter a second name, under which it is listed"},
        {"unalias", &Session::cmd_unalias, 3, 3, "unalias pin|param ALIAS",
         "take a pin's or parameter's alias away"},
        {"ptype", &Session::cmd_ptype, 2, 2, "ptype PIN|PARAM",
         "print a pin's or parameter's type"},
        {"list", &Session::cmd_list, 2, 3, "list comp|pin|sig|param|funct|thread [PATTERN]",
         "print the names of components, pins, signals, ... on one line"},
        {"setp", &Session::cmd_setp, 3, 3, "setp PIN|PARAM VALUE",
         "set an unlinked input pin or a read-write parameter (also written NAME = VALUE)"},
        {"sets", &Session::cmd_sets, 3, 3, "sets SIGNAL VALUE",
         "set a signal that no output pin writes"},
        {"getp", &Session::cmd_getp, 2, 2, "getp PIN|PARAM", "print a pin's or parameter's value"},
        {"gets", &Session::cmd_gets, 2, 2, "gets SIGNAL", "print a signal's value"},
        {"show", &Session::cmd_show, 1, 3,
         "show [comp|pin|sig|param|funct|thread|alias|all] [PATTERN]",
         "list components, pins, signals, parameters, functions or threads, as halcmd does "
         "(all of them without an item)"},
        {"start", &Session::cmd_start, 1, 1, "start", "let the threads run their functions"},
        {"stop", &Session::cmd_stop, 1, 1, "stop", "stop calling functions; time still passes"},
        {"source", &Session::cmd_source, 2, 2, "source FILE",
         "run the commands of another HAL file (a relative name is looked for beside this one)"},
        {"run", &Session::cmd_run, 2, 3, "run DURATION | run N cycles",
         "advance simulated time (DURATION like 2h, 1.5min, 2.5s, 100ms, 300us, 1000ns)", false},
        {"wait", &Session::cmd_wait, 4, 6, "wait NAME ==|!=|<|<=|>|>= VALUE [timeout DURATION]",
         "run until the condition holds; a timeout (60s if not given) is a failed check", false},
        {"expect", &Session::cmd_expect, 3, 4, "expect NAME [==|!=|<|<=|>|>=] VALUE",
         "check a value now (== if no operator); a mismatch is reported and the run goes on",
         false},
        {"trace", &Session::cmd_trace, 2, 0, "trace [-q] NAME|PATTERN...",
         "record changes for the timeline and the trace files (-q: trace files only)", false},
        {"trace-write", &Session::cmd_trace_write, 3, 3, "trace-write vcd|svg FILE",
         "write what the trace recorded so far as a VCD file or an SVG timing diagram", false},
        {"sample", &Session::cmd_sample, 3, 0, "sample [-t] [-H] FILE NAME|PATTERN...",
         "write one line of values per period from now on (-t: sample number first, -H: a "
         "header line)",
         false},
        {"echo", &Session::cmd_echo, 1, 0, "echo TEXT",
         "print TEXT in the timeline (the SVG marks it on the time axis)", false},
        {"help", &Session::cmd_help, 1, 2, "help [COMMAND]",
         "list the commands, or give one command's syntax and meaning"},
        {"exit", &Session::cmd_exit, 1, 1, "exit", "stop reading commands"},
        {"quit", &Session::cmd_exit, 1, 1, "quit", "stop reading commands"},
    };
    return table;
}

std::vector<std::string> Session::command_names() {
    std::vector<std::string> names;
    for (const Command &command : commands()) {
        names.emplace_back(command.name);
    }
    return names;
}

void Session::cmd_help(const Words &w) {
    flush_repeats();
    if (w.size() == 2) {
        for (const Command &command : commands()) {
            if (w[1] == command.name) {
                out() << "usage: " << command.usage << '\n' << "  " << command.meaning << '\n';
                return;
            }
        }
        fail("help: no command '" + w[1] + "'; 'help' lists them");
    }
    out() << "Commands (PIN = VALUE is setp; 'help COMMAND' explains one):\n";
    for (const Command &command : commands()) {
        out() << "  " << command.usage << '\n';
    }
}

void Session::cmd_exit(const Words &) {
    exit_requested_ = true;
}

// ---------------------------------------------------------------------------------------
// Simulated time

namespace {

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// The first multiple of the period at or after t; never when that is past 64 bits.
std::int64_t first_multiple(std::int64_t t, std::int64_t period) {
    const std::int64_t periods = t / period + (t % period != 0 ? 1 : 0);
    return periods > never / period ? never : periods * period;
}

std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
    return a > never - b ? never : a + b;
}

}  // namespace

void Session::refresh_threads() {
    threads_.clear();
    tick_ns_ = 0;
    const auto threads = halhost::threads();
    for (std::size_t i = 0; i < threads.size(); ++i) {
        const auto &info = threads[i];
        threads_.push_back(
            ThreadSlot{info.name, info.period_ns, first_multiple(now_ns_, info.period_ns), i});
        tick_ns_ = std::gcd(tick_ns_, info.period_ns);
    }
    // At a moment two threads share, the faster one runs first, as its priority says.
    std::stable_sort(
        threads_.begin(), threads_.end(),
        [](const ThreadSlot &a, const ThreadSlot &b) { return a.period_ns < b.period_ns; });
    time_decimals_ = 3;
    std::int64_t unit = 1000000;
    while (tick_ns_ > 0 && tick_ns_ % unit != 0 && time_decimals_ < 9) {
        unit /= 10;
        ++time_decimals_;
    }
}

std::int64_t Session::next_step_ns() const {
    std::int64_t next = never;
    for (const ThreadSlot &thread : threads_) {
        next = std::min(next, thread.next_ns);
    }
    return next;
}

// One step: the threads due now run (when started), then the trace and the samples see
// the result, stamped with this moment.
void Session::step() {
    const std::int64_t t = next_step_ns();
    for (ThreadSlot &thread : threads_) {
        if (thread.next_ns == t) {
            if (running_) {
                halhost::run_thread_at(thread.index, 1);
            }
            thread.next_ns = saturated_sum(t, thread.period_ns);
        }
    }
    refresh_probes_if_released();
    trace_.observe(t, printer_);
    write_samples();
    now_ns_ = t + tick_ns_;
    ++cycles_run_;
    check_outputs();
}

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

std::string Session::timeline_failure() const {
    if (stdout_ && stdout_->failed()) {
        return "cannot write the timeline to standard output: " + stdout_->error();
    }
    return "cannot write the timeline";
}

void Session::check_outputs() {
    // A write that Ctrl-C cut short (a FIFO nobody reads, a terminal on hold) is the
    // interrupt, not a failure of the file.
    if (interrupt_requested != 0 && stdout_ && stdout_->interrupted()) {
        out_failed_ = true;
        check_interrupt();
    }
    for (auto it = samplers_.begin(); interrupt_requested != 0 && it != samplers_.end(); ++it) {
        if ((*it)->file->interrupted()) {
            err() << "halsim: " << (*it)->path << ": writing it was interrupted; it holds "
                  << (*it)->lines << " samples at most\n";
            samplers_.erase(it);
            check_interrupt();
        }
    }
    if (!out_failed_ && !*out_) {
        out_failed_ = true;
        fail(timeline_failure());
    }
    if (!trace_failed_ && !trace_.changes().error().empty()) {
        trace_failed_ = true;
        fail("trace: " + trace_.changes().error());
    }
    for (auto it = samplers_.begin(); it != samplers_.end(); ++it) {
        if ((*it)->file->failed()) {
            const std::string text = "sample: cannot write '" + (*it)->path + "' (opened at " +
                                     where((*it)->opened) + "): " + (*it)->file->error();
            samplers_.erase(it);
            fail(text);
        }
    }
}

std::uint64_t Session::ticks_for(std::int64_t duration_ns, const std::string &what) const {
    if (tick_ns_ <= 0) {
        fail(what + ": there is no thread; add one with 'loadrt threads'");
    }
    if (duration_ns % tick_ns_ != 0) {
        fail(what + ": " + format_duration(duration_ns) + " is not a whole number of " +
             format_duration(tick_ns_) + " periods");
    }
    return static_cast<std::uint64_t>(duration_ns / tick_ns_);
}

std::int64_t Session::time_bound(std::string *bound) const {
    // Simulated time is a signed 64-bit count of nanoseconds; it must not wrap.
    if (options_.max_simulated_ns > 0 && options_.max_simulated_ns < never) {
        *bound =
            "the limit of " + format_duration(options_.max_simulated_ns) + " of simulated time";
        return options_.max_simulated_ns;
    }
    *bound = "the end of 64-bit simulated time";
    return never;
}

std::uint64_t Session::steps_left() const {
    if (options_.max_cycles == 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return options_.max_cycles > cycles_run_ ? options_.max_cycles - cycles_run_ : 0;
}

std::string Session::steps_bound() const {
    return "the limit of " + std::to_string(options_.max_cycles) + " cycles";
}

std::uint64_t Session::steps_before(std::int64_t end_ns, std::uint64_t at_most) const {
    std::vector<std::int64_t> next;
    for (const ThreadSlot &thread : threads_) {
        next.push_back(thread.next_ns);
    }
    std::uint64_t count = 0;
    while (count <= at_most) {
        const std::int64_t t = *std::min_element(next.begin(), next.end());
        if (t >= end_ns) {
            break;
        }
        ++count;
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (next[i] == t) {
                next[i] = saturated_sum(t, threads_[i].period_ns);
            }
        }
    }
    return count;
}

bool Session::steps_fit(std::uint64_t count, std::int64_t bound_ns) const {
    if (count == 0) {
        return true;
    }
    // The fastest thread alone is due every one of its periods, so the count-th step
    // comes no later than its count-th period; with periods that are all multiples of
    // the fastest one (the usual case) that is exactly when it comes.
    std::int64_t fastest = never;
    for (const ThreadSlot &thread : threads_) {
        fastest = std::min(fastest, thread.period_ns);
    }
    bool multiples = true;
    for (const ThreadSlot &thread : threads_) {
        multiples = multiples && thread.period_ns % fastest == 0;
    }
    const std::int64_t first = next_step_ns();
    std::int64_t latest = never;
    if (first < never && count - 1 <= static_cast<std::uint64_t>(never / fastest)) {
        latest = saturated_sum(saturated_sum(first, static_cast<std::int64_t>(count - 1) * fastest),
                               tick_ns_);
    }
    constexpr std::uint64_t walk_limit = 10000000;
    if (latest <= bound_ns && latest < never) {
        return true;
    }
    if (multiples || count > walk_limit) {
        return false;
    }
    // Otherwise walk the schedule: a bounded count of steps, without their calls.
    std::vector<std::int64_t> next;
    for (const ThreadSlot &thread : threads_) {
        next.push_back(thread.next_ns);
    }
    std::int64_t t = now_ns_;
    for (std::uint64_t i = 0; i < count; ++i) {
        t = *std::min_element(next.begin(), next.end());
        if (t == never) {
            return false;
        }
        for (std::size_t k = 0; k < next.size(); ++k) {
            if (next[k] == t) {
                next[k] = saturated_sum(t, threads_[k].period_ns);
            }
        }
    }
    return saturated_sum(t, tick_ns_) <= bound_ns && saturated_sum(t, tick_ns_) < never;
}

// With one running thread and nothing traced or sampled, nothing needs to look between
// its periods: the host runs them in a batch.
bool Session::batch_possible() const {
    return running_ && threads_.size() == 1 && trace_.signals().empty() && samplers_.empty();
}

// Up to count periods of the only thread, all before end_ns; the number run.
std::uint64_t Session::run_batch(std::int64_t end_ns, std::uint64_t count) {
    ThreadSlot &thread = threads_.front();
    const std::uint64_t before_end =
        end_ns >= never
            ? count
            : static_cast<std::uint64_t>((end_ns - thread.next_ns - 1) / thread.period_ns) + 1;
    const std::uint64_t n = std::min(count, before_end);
    batch_ = Batch{true, thread.index, thread.next_ns, thread.period_ns,
                   halhost::thread_cycles(thread.index)};
    halhost::run_thread_at(thread.index, n);
    batch_.active = false;
    refresh_probes_if_released();
    const std::int64_t last = thread.next_ns + static_cast<std::int64_t>(n - 1) * thread.period_ns;
    thread.next_ns = saturated_sum(last, thread.period_ns);
    now_ns_ = last + tick_ns_;
    cycles_run_ += n;
    check_outputs();
    return n;
}

void Session::run_steps(std::int64_t end_ns, std::uint64_t max_steps) {
    constexpr std::uint64_t batch_periods = 4096;
    const auto started = std::chrono::steady_clock::now();
    bool progress_shown = false;
    std::uint64_t next_progress = 0xffff;
    for (std::uint64_t i = 0; i < max_steps && next_step_ns() < end_ns;) {
        if (interrupt_requested != 0 && progress_shown) {
            err() << '\n';  // the message that follows gets a line of its own
        }
        check_interrupt();
        if (batch_possible()) {
            i += run_batch(end_ns, std::min(batch_periods, max_steps - i));
        } else {
            step();
            ++i;
        }
        if (i < next_progress) {
            continue;
        }
        next_progress = i + 0xffff;
        if (options_.show_progress &&
            std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
            err() << "\rhalsim: " << format_time(now_ns_, 3) << " s";
            if (end_ns < never) {
                err() << " of " << format_time(end_ns, 3) << " s";
            }
            err() << std::flush;
            progress_shown = true;
        }
    }
    if (progress_shown) {
        err() << '\n';
    }
}

void Session::after_command() {
    refresh_probes_if_released();
    trace_.observe(now_ns_, printer_);
    out().flush();
    check_outputs();
}

// ---------------------------------------------------------------------------------------
// Timeline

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

// Writes what is left; a file that could not take it is an error at the line that
// opened it.
void Session::finish() {
    flush_repeats();
    // After a script stopped early the exit status belongs to what stopped it: a file
    // that cannot be written then is said, not counted.
    const auto failure = [&](const Location &where, const std::string &what) {
        if (stopped_early_) {
            err() << printable(Session::where(where) + ": " + what) << '\n';
        } else {
            report_at(where, what);
            ++errors_;
        }
    };
    for (const auto &sampler : samplers_) {
        if (!sampler->file->close()) {
            failure(sampler->opened,
                    "sample: cannot write '" + sampler->path + "': " + sampler->file->error());
        }
    }
    samplers_.clear();
    out().flush();
    if (!out_failed_ && !*out_) {
        out_failed_ = true;
        failure(locations_.empty() ? last_location_ : locations_.back(), timeline_failure());
    }
}

// ---------------------------------------------------------------------------------------
// Helpers shared by the commands

std::string Session::confined_path(const std::string &path, const std::string &what) const {
    const std::filesystem::path p(path);
    bool climbs = false;
    for (const auto &part : p) {
        climbs = climbs || part == "..";
    }
    if (path.empty() || p.is_absolute() || climbs) {
        fail(what + ": '" + path + "' must be a relative path without '..' (files stay in " +
             options_.file_root + ")");
    }
    return (std::filesystem::path(options_.file_root) / p).string();
}

namespace {

// The one name a file goes by, whichever way a script writes it.
std::string file_key(const std::string &path) {
    std::error_code ec;
    const auto canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : canonical.string();
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat one {};
    struct stat other {};
    return stat(a.c_str(), &one) == 0 && stat(b.c_str(), &other) == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

void Session::check_output_free(const std::string &path, const std::string &what) const {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        return;  // a device such as /dev/null takes any number of writers
    }
    const std::string key = file_key(path);
    for (const auto &sampler : samplers_) {
        if (file_key(sampler->path) == key) {
            fail(what + ": '" + path + "' is written by the sample of " + where(sampler->opened) +
                 "; give each output a file of its own");
        }
    }
    for (const Location &running : locations_) {
        if (same_file(running.file, path)) {
            fail(what + ": '" + path + "' is the script " + where(running) +
                 " runs; it would overwrite it");
        }
    }
}

std::string Session::resolve_output(const std::string &path, const std::string &what) const {
    if (!options_.file_root.empty()) {
        return confined_path(path, what);
    }
    const std::filesystem::path p(path);
    if (p.is_absolute() || options_.output_dir.empty()) {
        return path;
    }
    return (std::filesystem::path(options_.output_dir) / p).string();
}

halhost::Pin Session::existing_pin(const std::string &name) {
    auto pin = halhost::find_pin(name);
    if (!pin) {
        fail("no pin '" + name + "'");
    }
    return pin;
}

halhost::Signal Session::existing_signal(const std::string &name) {
    auto signal = halhost::find_signal(name);
    if (!signal) {
        fail("no signal '" + name + "'");
    }
    return signal;
}

double Session::parse_value_for(halhost::PinType type, const std::string &text,
                                const std::string &what) {
    if (type == halhost::PinType::Bit) {
        const auto bit = parse_bit(text);
        if (!bit) {
            fail("'" + text + "' is not a bit value (TRUE, FALSE, 1 or 0) for " + what);
        }
        return *bit ? 1.0 : 0.0;
    }
    if (type == halhost::PinType::S32 || type == halhost::PinType::U32) {
        const bool is_s32 = type == halhost::PinType::S32;
        std::optional<double> value;
        if (is_s32) {
            if (const auto s = parse_s32(text)) {
                value = *s;
            }
        } else if (const auto u = parse_u32(text)) {
            value = *u;
        }
        if (!value) {
            fail("'" + text + "' is not " + (is_s32 ? "an s32" : "a u32") +
                 " value (a whole number, 0x for hexadecimal) for " + what);
        }
        return *value;
    }
    const auto value = parse_float(text);
    if (!value) {
        fail("'" + text + "' is not a float value for " + what);
    }
    return *value;
}

Probe Session::existing_probe(const std::string &name) {
    Probe probe = Probe::find(name);
    if (!probe) {
        fail("no pin, signal or parameter '" + name + "'");
    }
    return probe;
}

std::vector<Probe> Session::matching_probes(const std::string &pattern) const {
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

// ---------------------------------------------------------------------------------------

Outcome run_script(std::string_view text, const std::string &file_name, const Options &options) {
    Outcome outcome;
    {
        Session session(options);
        session.run_text(text, file_name);
        session.finish();
        outcome.exit_code = session.exit_code();
        outcome.diagnostics = session.diagnostics();
        outcome.failed_expects = session.failed_expects();
    }
    return outcome;
}

}  // namespace halsim

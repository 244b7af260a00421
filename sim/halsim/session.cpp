// Runs lines and commands: reads a script line by line, finds each command in the table,
// reports errors and interrupts at FILE:LINE, and decides the exit status.
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>

#include "values.h"

namespace halsim {
namespace {

// volatile sig_atomic_t is the type a signal handler may write. It holds one number, so a second
// signal before the first is taken replaces it.
volatile std::sig_atomic_t interrupt_requested = 0;  // the signal's number; 0: none

// A message quotes names and paths whole up to this length; a longer one (a name of
// 100 000 bytes from a script) keeps its start, and says how long it was.
constexpr std::size_t max_quoted_bytes = 256;
// Well below max_quoted_bytes, so that a cut word with its length note is shorter than the word it
// replaces.
constexpr std::size_t kept_quoted_bytes = 120;

// Words are what stands between single spaces, and the spaces are kept as they are. A word of 256
// bytes stays whole; one of 300 ASCII bytes becomes its first 120 followed by "...(300 bytes)".
std::string with_long_words_cut(const std::string &text) {
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        if (end - start > max_quoted_bytes) {
            std::size_t keep = kept_quoted_bytes;
            // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back until
            // the first byte dropped begins one. The index stays inside the word, which is longer
            // than 256 bytes here.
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
        // Without a further space this goes one past the size of the text, which ends the loop.
        start = end + 1;
    }
    return result;
}

}  // namespace

namespace {

// The line running now, as FILE:LINE, for a crash report; a plain array, as a signal
// handler reads it.
char line_running[300];

// Adds text at *used and keeps the buffer terminated; what does not fit is dropped without notice.
// *used must be below size on entry. It neither allocates nor calls the C library, as a crash
// report may be written from a signal handler.
void append(char *buffer, std::size_t size, std::size_t *used, const char *text) {
    while (*text != '\0' && *used + 1 < size) {
        buffer[(*used)++] = *text++;
    }
    buffer[*used] = '\0';
}

// Simulated time at the step running now, for a crash report: a batch of periods of one
// thread is counted by that thread's cycles.
struct TimeRunning {
    std::int64_t first_ns = -1;  // -1: no step runs
    std::int64_t period_ns = 0;  // 0: a single step
    std::size_t thread = 0;
    // The thread's cycle count when the batch began. write_crash_report() subtracts it from the
    // present count to find how many periods have passed since first_ns.
    std::uint64_t first_cycles = 0;
};
volatile TimeRunning *time_running = nullptr;
TimeRunning time_running_now;

// Digits come out lowest first and are copied in reverse. The 24 places are enough for the 20
// digits of the largest 64-bit value, and the do loop writes a 0 for zero.
void append_number(char *buffer, std::size_t size, std::size_t *used, std::uint64_t value) {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && *used + 1 < size) {
        buffer[(*used)++] = digits[--count];
    }
    buffer[*used] = '\0';
}

}  // namespace

void note_time_running(std::int64_t first_ns, std::int64_t period_ns, std::size_t thread,
                       std::uint64_t first_cycles) {
    time_running = nullptr;
    time_running_now = TimeRunning{first_ns, period_ns, thread, first_cycles};
    time_running = &time_running_now;
}

// Either kind of running code counts: what module_code_running() names, or a function.
// write_crash_report() asks the same two questions to say where the crash was.
bool module_code_is_running() {
    return halhost::module_code_running() != nullptr || halhost::funct_running() != nullptr;
}

// Puts one line together in a fixed array on the stack and sends it with a single write(), without
// streams or allocation, since the heap may be what is broken. The line begins with the script's
// FILE:LINE, or with "halsim" as long as no line has run.
void write_crash_report(int fd, const char *what) {
    char text[700];
    std::size_t used = 0;
    text[0] = '\0';
    append(text, sizeof text, &used, "halsim: ");
    append(text, sizeof text, &used, line_running[0] != '\0' ? line_running : "halsim");
    append(text, sizeof text, &used, ": ");
    append(text, sizeof text, &used, what);
    const char *code = halhost::module_code_running();
    // Module code goes first: a function is named only when no module code is reported as running,
    // and the time below is added only for a function.
    const char *funct = code == nullptr ? halhost::funct_running() : nullptr;
    if (code != nullptr) {
        append(text, sizeof text, &used, " in ");
        append(text, sizeof text, &used, code);
    } else if (funct != nullptr) {
        append(text, sizeof text, &used, " in function '");
        append(text, sizeof text, &used, funct);
        append(text, sizeof text, &used, "'");
    }
    const volatile TimeRunning *running = time_running;
    if (funct != nullptr && running != nullptr && running->first_ns >= 0) {
        std::int64_t ns = running->first_ns;
        // In a batch, first_ns alone would name the first period. With first_ns 5000000, a period
        // of 1000000, first_cycles 5 and a count of 8 now, three periods have passed and ns
        // becomes 8000000.
        if (running->period_ns > 0) {
            ns += static_cast<std::int64_t>(halhost::thread_cycles(running->thread) -
                                            running->first_cycles) *
                  running->period_ns;
        }
        // Seconds with nine decimals: the time of the period that ran.
        append(text, sizeof text, &used, " in the period at ");
        append_number(text, sizeof text, &used, static_cast<std::uint64_t>(ns) / 1000000000);
        char fraction[11] = ".000000000";
        std::uint64_t rest = static_cast<std::uint64_t>(ns) % 1000000000;
        // Filled from the last place to the first, so leading zeros stay: 8000000 ns prints as
        // 0.008000000. Index 0 is the decimal point and is left alone.
        for (int i = 9; i >= 1; --i, rest /= 10) {
            fraction[i] = static_cast<char>('0' + rest % 10);
        }
        append(text, sizeof text, &used, fraction);
        append(text, sizeof text, &used, " s");
    }
    append(text, sizeof text, &used, "\n");
    (void)!write(fd, text, used);
}

// Does no more than store the number, so it can be called from a signal handler. The commands find
// it through check_interrupt(), and a waiting read through interrupt_pending().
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

// The initializers below read options_, not options, which has been moved from by then. The
// callbacks set at the end hold this session's address, so the object must stay where it is while
// they are in use.
Session::Session(Options options)
    : options_(std::move(options)),
      out_(options_.out),
      err_(options_.err != nullptr ? options_.err : &std::cerr) {
    // Without a stream from the caller, output goes to the descriptor itself. std::cout is flushed
    // first, as text still in its buffer would otherwise come out after the session's.
    if (out_ == nullptr) {
        std::cout.flush();
        stdout_ = LineOutput::on_descriptor(STDOUT_FILENO);
        stdout_stream_ = std::make_unique<std::ostream>(stdout_.get());
        out_ = stdout_stream_.get();
    }
    // Wraps whichever buffer was chosen above, so the caller's stream and standard output both get
    // their text through PrintableOutput.
    printable_ = std::make_unique<PrintableOutput>(out_->rdbuf());
    printable_stream_ = std::make_unique<std::ostream>(printable_.get());
    out_ = printable_stream_.get();
    // The HAL state belongs to the process, not to the session, so what was there before is
    // dropped first. after_host_reset comes after this, or the reset would undo what it sets up in
    // HAL.
    halhost::reset();
    halcmd_ids_.start();
    if (options_.after_host_reset) {
        options_.after_host_reset();
    }
    halhost::set_log_sink([this](const halhost::Message &message) { on_message(message); });
    halhost::set_measure_time(options_.measure_time);
    printer_ = [this](std::int64_t time_ns, const TracedSignal &signal, double value) {
        print_change(time_ns, signal, value);
    };
}

// finish() comes before the reset, while the modules, pins and signals still exist. run_script()
// has called it once already by then, so it must bear a second call.
Session::~Session() {
    finish();
    // Unloads every module (their rtapi_app_exit runs) and forgets the rest.
    halhost::reset();
}

// The gravest outcome wins: an interrupt hides errors, and errors hide failed checks. The
// interrupt's status follows the shell's convention of 128 plus the signal's number, so SIGINT (2)
// gives 130.
int Session::exit_code() const {
    if (interrupts_ > 0) {
        return 128 + interrupt_signal_;
    }
    if (errors_ > 0) {
        return exit_error;
    }
    return failed_expects_ > 0 ? exit_expect_failed : exit_ok;
}

// Only throws: run_line() catches the error, adds the location and counts it. Code after a call to
// fail() is not reached, which the callers rely on when they use a value they have just tested.
void Session::fail(const std::string &what) {
    throw ScriptError{what};
}

std::string Session::where(const Location &location) {
    return location.file + ":" + std::to_string(location.line);
}

// Reports at once and throws CheckFailed, which run_line() turns into a failed line without adding
// to errors_. That keeps a failed check apart from an error in the exit status.
void Session::check_failed(const std::string &what) {
    ++failed_expects_;
    report(what);
    throw CheckFailed{};
}

// Throws in the middle of a command; run_line() reports and counts the interrupt. The signal is
// taken before the throw, so the report can name it.
void Session::check_interrupt() {
    if (interrupt_requested != 0) {
        take_interrupt();
        throw Interrupted{};
    }
}

// Moves the number to interrupt_signal_, where interrupted_text() and exit_code() read it.
// Clearing the request keeps the same signal from stopping the next command as well.
void Session::take_interrupt() {
    interrupt_signal_ = interrupt_requested;
    interrupt_requested = 0;
}

// SIGINT, the usual Ctrl-C, gets no name: "interrupted at ...". Another signal is named, as in
// "interrupted by SIGTERM at ...".
std::string Session::interrupted_text() const {
    std::string by;
    // Real-time signals have no abbreviation in sigabbrev_np(), so they are given by their
    // distance from SIGRTMIN, as in SIGRTMIN+3.
    if (interrupt_signal_ >= SIGRTMIN && interrupt_signal_ <= SIGRTMAX) {
        by = " by SIGRTMIN";
        if (interrupt_signal_ > SIGRTMIN) {
            by += "+" + std::to_string(interrupt_signal_ - SIGRTMIN);
        }
    } else if (const char *name = sigabbrev_np(interrupt_signal_);
               name != nullptr && interrupt_signal_ != SIGINT) {
        by = std::string(" by SIG") + name;
    }
    return "interrupted" + by + " at " + format_time(now_ns_, time_decimals_) + " s";
}

// The innermost location is the line running now, also inside a sourced file. Between lines the
// stack is empty, and the last line that ran is named instead.
void Session::report(const std::string &what) {
    if (locations_.empty()) {
        report_at(last_location_, what);
    } else {
        report_at(locations_.back(), what);
    }
}

void Session::report_at(const Location &location, const std::string &what) {
    // printable() goes first, so the length limit applies to the text as it will be shown.
    std::string text = with_long_words_cut(printable(where(location) + ": " + what));
    // Output and messages are separate streams: flushing here keeps a message after the output
    // that came before it.
    out().flush();
    err() << text << '\n';
    // The bound applies only to the copies kept for diagnostics(); err() gets every message.
    if (diagnostics_.size() < max_kept_diagnostics) {
        diagnostics_.push_back(std::move(text));
    }
}

bool Session::run_text(std::string_view text, const std::string &file_name) {
    std::istringstream in{std::string(text)};
    return run_stream(in, file_name, true);
}

bool Session::run_stream(std::istream &in, const std::string &file_name, bool finite) {
    // A line of halcmd's is read as halcmd reads it; halsim's own commands take long ones.
    ScriptReader reader(in, [](std::string_view command) {
        for (const Command &known : commands()) {
            if (command == known.name) {
                return known.halcmd;
            }
        }
        return true;
    });
    SourceLine line;
    while (reader.next(&line)) {
        // An interrupt ends the whole command, also a file sourced at the prompt.
        if (!run_line(line.text, file_name, line.number) &&
            (options_.stop_on_error || interrupted_)) {
            stop_reading(reader, file_name, line.number, finite);
            return false;
        }
        // An exit is no failure, hence true. The flag is not cleared here, so it can still be seen
        // after this call returns.
        if (exit_requested_) {
            return true;
        }
    }
    // ScriptInput reports an interrupt as the end of the input, so the pending request is what
    // tells it from a real end.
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
    // No line is running when the reader itself fails, so the location is put on the stack just
    // for this report.
    locations_.push_back(Location{file_name, reader.line_number()});
    report(reader.error());
    locations_.pop_back();
    ++errors_;
    // Not finite, whatever the caller said: after an error the ScriptReader gives no more lines.
    stop_reading(reader, file_name, reader.line_number(), false);
    return false;
}

bool Session::run_line(std::string_view line, const std::string &file_name, int line_number) {
    // An empty stack means an outermost line. Lines of a sourced file run with their source
    // command still on the stack, and must not clear an interrupt that is to end that command too.
    if (locations_.empty()) {
        interrupted_ = false;  // a new command
    }
    locations_.push_back(Location{file_name, line_number});
    // A path too long for the array is cut by snprintf(), which still terminates it.
    std::snprintf(line_running, sizeof line_running, "%s:%d", file_name.c_str(), line_number);
    bool ok = true;
    bool started = false;
    halsim::Words split;
    try {
        split = split_words(line, options_.environment);
        if (!split.error.empty()) {
            fail(split.error);
        }
        // The length as if the words were joined by single blanks: setp, a.b and 1 count 4 + 3 + 1
        // bytes and 2 blanks, 10 in all.
        std::size_t expanded = split.words.empty() ? 0 : split.words.size() - 1;
        for (const auto &word : split.words) {
            expanded += word.size();
        }
        // The larger of the two, so that neither a long comment nor a long variable value gets
        // past the limit execute() applies to halcmd's commands.
        line_bytes_ = std::max(line.size(), expanded);
        if (!split.words.empty()) {
            // Before started is set, so the handler below can tell a command that never began from
            // one stopped halfway. A blank or comment line does not come here and leaves the
            // request for a later one.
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
            // The first word is there to test: with started false, the interrupt came from the
            // check above, which runs only when there are words. The unsplit line is kept, with
            // the location it came from.
            pending_writes_.push_back(PendingWrite{std::string(line), locations_.back()});
        }
    } catch (const AlreadyReported &) {
        // The message is already out, so nothing more is printed or counted here.
        ok = false;
    } catch (const CheckFailed &) {
        ok = false;
    } catch (const std::bad_alloc &) {
        // The script stops like at any error; what it printed so far still goes out.
        report("out of memory");
        ++errors_;
        ok = false;
    }
    // Runs after a failed or interrupted command too, and while the location is still on the
    // stack, so its own errors name this line. It needs its own handlers, as those above no longer
    // cover it.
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

namespace {

// Commands that change no value in HAL: after them the trace has nothing to look at, so
// that a script of many trace lines costs each line once, not each traced signal again.
bool changes_no_value(const std::string &command) {
    // The test is on the exact command word. A command not listed here counts as one that may
    // change values, so a new one costs time at worst until it is added.
    static const char *const readers[] = {"trace",       "sample", "echo",  "expect",
                                          "trace-write", "show",   "list",  "getp",
                                          "gets",        "ptype",  "stype", "help"};
    return std::any_of(std::begin(readers), std::end(readers),
                       [&](const char *reader) { return command == reader; });
}

}  // namespace

void Session::execute(const Words &words) {
    values_may_change_ = !changes_no_value(words[0]);
    // Tested before the table, and needs blanks around the '=': "a.b = 5" is three words and runs
    // as setp a.b 5, while "a.b=5" is one word and an unknown command. The lock is checked here,
    // because the table's check is not reached.
    if (words.size() == 3 && words[1] == "=") {
        check_lock("setp");
        cmd_setp({"setp", words[0], words[2]});
        return;
    }
    for (const Command &command : commands()) {
        if (words[0] != command.name) {
            continue;
        }
        // Both limits count the command word itself, so setp NAME VALUE has 3 and 3. A max_words
        // of 0 sets no upper limit, as for net.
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
            // The command word counts here too: 32 words pass and 33 do not.
            if (words.size() > max_words) {
                fail("too many words on the line: " + std::to_string(words.size()) +
                     " (halcmd takes " + std::to_string(max_words) + ")");
            }
            // Only halcmd's commands are subject to the lock; run, expect, trace and halsim's
            // others go on under any lock.
            check_lock(command.name);
            (this->*command.run)(words);
            return;
        }
        // halsim's own commands take quoted words without their quotes, as a shell does;
        // the halcmd ones get them as halcmd does (a quoted value is no value).
        Words plain;
        for (const auto &word : words) {
            plain.push_back(unquoted(word));
        }
        // Lets a command that gets the plain words still see where the quotes were. The guard
        // below empties the copy also when the command throws.
        raw_words_ = words;
        struct Forget {
            Words &words;
            ~Forget() { words.clear(); }
        } forget{raw_words_};
        (this->*command.run)(plain);
        return;
    }
    // loadusr has no row in the table, so it comes here only after the search has failed. A
    // program that is not simulated returns false and gets the message below.
    if (words[0] == "loadusr") {
        halcmd_ids_.program_starts(false);
        if (run_simulated_program(words)) {
            return;
        }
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

// Each row holds the name, the handler, the least and most words, the usage and the meaning; a
// last value of false marks a command of halsim's own, without halcmd's limits or lock. A new
// command needs only its row and its handler: the lookup and the help text read the table. It is
// built once, and the reference stays valid to the end of the program.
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
        {"lock", &Session::cmd_lock, 1, 2, "lock [none|tune|all]",
         "lock HAL as halcmd does: tune stops loading and linking, all also setting values and "
         "start/stop"},
        {"unlock", &Session::cmd_lock, 1, 2, "unlock [tune|all]", "take a lock away"},
        {"status", &Session::cmd_status, 1, 2, "status [lock|mem|all]",
         "print the lock and what HAL holds"},
        {"setexact_for_test_suite_only", &Session::cmd_setexact, 1, 1,
         "setexact_for_test_suite_only",
         "accepted before the first thread, as halcmd takes it: halsim's periods are exact"},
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
        {"save", &Session::cmd_save, 1, 3, "save [TYPE] [FILE]",
         "print (or write to FILE) what HAL holds as the halcmd commands that make it: comp, "
         "alias, sig, sigu, link, linka, net, neta, netl, netla, param, thread, "
         "unconnectedinpins, all (the default) or allu"},
        {"counts", &Session::cmd_counts, 1, 2, "counts [PATTERN]",
         "the simulated time, the periods each thread has run and the calls of each function",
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

// In the table's order, with second names such as unload. The NAME = VALUE form and loadusr are
// not among them, as they have no row.
std::vector<std::string> Session::command_names() {
    std::vector<std::string> names;
    for (const Command &command : commands()) {
        names.emplace_back(command.name);
    }
    return names;
}

namespace {

// The seconds of a sleep(1) argument (a number, with s, m, h or d after it), as
// nanoseconds; none when it is not one.
std::optional<std::int64_t> sleep_ns(const std::string &word) {
    // Days have no unit name here and are passed on as hours: 1d is parsed as 1h and multiplied by
    // 24, which gives 86400000000000 ns. A bare number counts as seconds.
    static const std::pair<char, const char *> suffixes[] = {
        {'s', "s"}, {'m', "min"}, {'h', "h"}, {'d', ""}};
    std::string number = word;
    std::string unit = "s";
    std::int64_t days = 1;
    for (const auto &[suffix, name] : suffixes) {
        if (!number.empty() && number.back() == suffix) {
            number.pop_back();
            unit = suffix == 'd' ? "h" : name;
            days = suffix == 'd' ? 24 : 1;
        }
    }
    const auto ns = parse_duration_ns(number + unit);
    // Divides the limit rather than multiplying the value, so the test itself cannot overflow.
    if (!ns || *ns > std::numeric_limits<std::int64_t>::max() / days) {
        return std::nullopt;
    }
    return *ns * days;
}

}  // namespace

// The two programs LinuxCNC's own test files wait for: 'loadusr -w sleep N' passes N
// seconds, here in simulated time (the threads run meanwhile, as they would), and
// 'loadusr [-w] true' does nothing. Each says on err what was simulated.
bool Session::run_simulated_program(const Words &w) {
    // -w moves the program's name from the second word to the third. A false return means the line
    // is none of the simulated programs, and execute() then refuses it.
    const bool wait = w.size() >= 2 && w[1] == "-w";
    const std::size_t program = wait ? 2 : 1;
    if (w.size() > program && w[program] == "halsampler") {
        run_halsampler(w, wait);
        return true;
    }
    if (w.size() > program && w[program] == "halstreamer") {
        run_halstreamer(w, wait);
        return true;
    }
    if (run_streamer_script(w, wait)) {
        return true;
    }
    if (w.size() == program + 1 && w[program] == "true") {
        out().flush();
        err() << printable(where(locations_.back())) << ": loadusr " << (wait ? "-w " : "")
              << "true: done at once\n";
        return true;
    }
    // A sleep without -w is not simulated and ends here as well.
    if (!wait || w.size() < 3) {
        return false;
    }
    if (w[2] != "sleep" || w.size() != 4) {
        return false;
    }
    const auto ns = sleep_ns(w[3]);
    if (!ns) {
        fail("loadusr -w sleep: '" + w[3] + "' is not a number of seconds");
    }
    std::int64_t duration = *ns;
    // Rounded up to whole ticks: with a tick of 1000000 ns, a sleep of 2500000 ns lacks 500000 and
    // becomes 3000000. Where rounding up would pass the 64-bit maximum, it is rounded down
    // instead.
    if (tick_ns_ > 0 && duration % tick_ns_ != 0) {
        // The periods that begin within it; the last one past 64 bits is the bound's.
        const std::int64_t rest = tick_ns_ - duration % tick_ns_;
        duration = duration > std::numeric_limits<std::int64_t>::max() - rest
                       ? duration - duration % tick_ns_
                       : duration + rest;
    }
    out().flush();
    err() << printable(where(locations_.back())) << ": loadusr -w sleep " << printable(w[3]) << ": "
          << format_duration(duration) << " of simulated time\n";
    if (tick_ns_ <= 0) {
        std::string bound;
        // Compares with the time left, as now_ns_ + duration could overflow.
        if (duration > time_bound(&bound) - now_ns_) {
            fail("loadusr -w sleep " + w[3] + ": would run past " + bound);
        }
        now_ns_ += duration;  // no thread: only the clock moves
        return true;
    }
    // Passed in nanoseconds, so the rounded duration reaches the run command without loss.
    cmd_run({"run", std::to_string(duration) + "ns"});
    return true;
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
        // Reached only when no row matched, since a match returns from inside the loop.
        fail("help: no command '" + w[1] + "'; 'help' lists them");
    }
    out() << "Commands (PIN = VALUE is setp; 'help COMMAND' explains one):\n";
    for (const Command &command : commands()) {
        out() << "  " << command.usage << '\n';
    }
}

void Session::cmd_exit(const Words &) {
    // Only sets the flag. run_stream() looks at it once the line is done, so after_command() still
    // runs for the exit line.
    exit_requested_ = true;
}

// Never returns an empty pin: a name that is not found ends the command with an error, so callers
// use the result without a test.
halhost::Pin Session::existing_pin(const std::string &name) {
    auto pin = halhost::find_pin(name);
    if (!pin) {
        fail("no pin '" + name + "'");
    }
    return pin;
}

// Like existing_pin(), for signals.
halhost::Signal Session::existing_signal(const std::string &name) {
    auto signal = halhost::find_signal(name);
    if (!signal) {
        fail("no signal '" + name + "'");
    }
    return signal;
}

// Every type travels as a double. That loses nothing for s32 and u32, because a double holds whole
// numbers exactly up to 2 to the 53rd; a bit becomes 1.0 or 0.0. The text is parsed by the rules
// of the target's type, so 1.5 is an error for an s32, and what only names the target in the
// message.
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

Outcome run_script(std::string_view text, const std::string &file_name, const Options &options) {
    Outcome outcome;
    {
        // The inner block ends the session, and with it unloads its modules, before the caller
        // gets the outcome.
        Session session(options);
        session.run_text(text, file_name);
        // Called here and not left to the destructor, so that the exit status and the diagnostics
        // are read after it. The result of run_text() is not needed, as the session's counters
        // hold what went wrong.
        session.finish();
        outcome.exit_code = session.exit_code();
        outcome.diagnostics = session.diagnostics();
        outcome.failed_expects = session.failed_expects();
    }
    return outcome;
}

}  // namespace halsim

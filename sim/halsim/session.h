// A simulation session: the commands of one or more HAL files run in order against the
// host, simulated time, the trace and the timeline. Its rooms: session.cpp runs lines and
// commands; sim_time.cpp moves simulated time and calls the threads' functions in order;
// timeline.cpp prints the timeline and writes the samples; output_files.cpp holds the
// policy for the files written. The commands live in hal_commands.cpp (the halcmd
// language), sim_commands.cpp (run, wait, expect, trace, sample, echo) and show.cpp.
#pragma once

#include <halhost/host.h>

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halcmd_ids.h"
#include "halsim.h"
#include "line_output.h"
#include "probe.h"
#include "trace.h"

namespace halsim {

// A value in a column of show and save, as halcmd writes each type.
std::string halcmd_column(halhost::PinType type, double value);

// What a command throws when it cannot be done; the session adds the file and line.
// The message is kept whole, NUL bytes from the script included.
struct ScriptError {
    std::string message;
};

class Session {
public:
    explicit Session(Options options);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs a whole file's text. False when it stopped at an error.
    bool run_text(std::string_view text, const std::string &file_name);
    // The same, read line by line from a stream; finite: the stream has an end (a regular
    // file, a text), so it may be read on past an error for the trace-writes in it.
    bool run_stream(std::istream &in, const std::string &file_name, bool finite);
    // Runs one command line. False on an error (already reported).
    bool run_line(std::string_view line, const std::string &file_name, int line_number);
    // Ends the session's output: repeated messages, sample files.
    void finish();
    // Writes out what the timeline holds back (a repeated message's count).
    void flush_output() {
        flush_repeats();
        out().flush();
    }

    // Files stop at their first error; lines a user types do not.
    void set_stop_on_error(bool on) { options_.stop_on_error = on; }

    bool exit_requested() const { return exit_requested_; }
    // The script commands, for completion.
    static std::vector<std::string> command_names();
    int exit_code() const;
    const std::vector<std::string> &diagnostics() const { return diagnostics_; }
    int failed_expects() const { return failed_expects_; }

private:
    using Words = std::vector<std::string>;
    struct Location {
        std::string file;
        int line;
    };
    struct Command {
        const char *name;
        void (Session::*run)(const Words &);
        std::size_t min_words;  // the command's name included
        std::size_t max_words;  // 0: any number
        const char *usage;
        const char *meaning;  // one line, for 'help COMMAND'
        bool halcmd = true;   // a halcmd command: its words keep their quotes, as there
    };
    // A nested file stopped at an error it has reported already.
    struct AlreadyReported {};
    // A check that stops the script failed (a wait timed out); reported and counted.
    struct CheckFailed {};
    // request_interrupt() stopped the command.
    struct Interrupted {};
    // A trace-write the script did not reach because it stopped early.
    struct PendingWrite {
        std::string text;
        Location where;
    };
    struct Sampler {
        std::string path;
        Location opened;  // the sample command's line
        std::unique_ptr<LineOutput> file;
        std::vector<Probe> probes;
        bool numbered = false;    // -t: each line starts with its sample number
        std::uint64_t lines = 0;  // sample lines written so far
    };
    // halsampler in simulated time: reads a sampler channel's stream after each step.
    struct StreamReader {
        int key;
        bool numbered = false;             // -t
        std::uint64_t left = 0;            // samples still to read; -n
        bool counted = false;              // -n was given
        unsigned expected = 0;             // the next sample number
        std::unique_ptr<LineOutput> file;  // null: standard output
        std::string path;
        Location opened;
        bool waited = false;  // loadusr -w: the command runs it
    };
    // halstreamer in simulated time: feeds a streamer channel's stream before each step.
    struct StreamFeeder {
        int key;
        std::string types;
        std::unique_ptr<std::streambuf> input;
        std::unique_ptr<std::istream> stream;
        std::string name;  // the file, or <stdin>
        int line = 0;
        Location opened;
        bool ended = false;
    };
    // Periods the host runs in one call; a message logged meanwhile is stamped with the
    // period it came from.
    struct Batch {
        bool active = false;
        std::size_t index = 0;
        std::int64_t first_ns = 0;
        std::int64_t period_ns = 0;
        std::uint64_t first_cycles = 0;
    };
    struct ThreadSlot {
        std::string name;
        std::int64_t period_ns;
        std::int64_t next_ns;  // when it is due next; INT64_MAX: not within 64 bits
        std::size_t index;     // its place in halhost::threads()
    };

    static const std::vector<Command> &commands();
    void execute(const Words &words);
    [[noreturn]] static void fail(const std::string &what);
    [[noreturn]] void check_failed(const std::string &what);
    void check_interrupt();
    // Takes the pending interrupt: its signal decides the exit status.
    void take_interrupt();
    std::string interrupted_text() const;  // "interrupted [by SIGTERM] at T s"
    // After a script stopped early: the trace-writes it had still to come, then the
    // files written with what was recorded, each said on err.
    void stop_reading(ScriptReader &reader, const std::string &file_name, int line_number,
                      bool read_rest);
    static constexpr std::size_t max_pending_writes = 256;
    void write_files_after_stop();
    void report(const std::string &what);
    void report_at(const Location &where, const std::string &what);
    static std::string where(const Location &location);
    std::ostream &out() { return *out_; }
    std::ostream &err() { return *err_; }

    // Simulated time (sim_time.cpp) moves from one moment a thread is due to the next (a
    // step, the unit of 'run N cycles'), so a run costs its function calls whatever the
    // periods are.
    void refresh_threads();
    // The next moment a thread is due, at or after now; INT64_MAX when there is none.
    std::int64_t next_step_ns() const;
    void step();
    // Checks that there is a thread and that a duration is whole on the time grid.
    std::uint64_t ticks_for(std::int64_t duration_ns, const std::string &what) const;
    // The latest time a step may end at, and the bound that says so.
    std::int64_t time_bound(std::string *bound) const;
    // Steps the script may still run; UINT64_MAX without a bound.
    std::uint64_t steps_left() const;
    std::string steps_bound() const;
    // Steps before end_ns, counted up to at_most + 1.
    std::uint64_t steps_before(std::int64_t end_ns, std::uint64_t at_most) const;
    // Whether the next count steps end (now after them) by bound_ns.
    bool steps_fit(std::uint64_t count, std::int64_t bound_ns) const;
    // Runs the steps due before end_ns, at most max_steps of them.
    void run_steps(std::int64_t end_ns, std::uint64_t max_steps);
    bool batch_possible() const;
    std::uint64_t run_batch(std::int64_t end_ns, std::uint64_t count);
    void after_command();

    // Outputs (output_files.cpp): a write that failed is an error, once, naming the file.
    void check_outputs();
    std::string timeline_failure() const;

    // Timeline and samples (timeline.cpp).
    void write_samples();
    void print_change(std::int64_t time_ns, const TracedSignal &signal, double value);
    void on_message(const halhost::Message &message);
    void flush_repeats();
    std::string stamp(std::int64_t time_ns) const;

    // Helpers shared by the commands: where an output goes (output_files.cpp), what a
    // name means (session.cpp, and timeline.cpp for what may be traced or sampled).
    std::string resolve_output(const std::string &path, const std::string &what) const;
    std::string unwritable_output_hint(const std::string &path) const;
    std::string confined_path(const std::string &path, const std::string &what) const;
    // Refuses an output onto a file already open for output in this run, or onto a
    // script that runs now.
    void check_output_free(const std::string &path, const std::string &what) const;
    static halhost::Pin existing_pin(const std::string &name);
    static halhost::Signal existing_signal(const std::string &name);
    static double parse_value_for(halhost::PinType type, const std::string &text,
                                  const std::string &what);
    static Probe existing_probe(const std::string &name);
    // The pins, signals and parameters the command's word-th word names; an exact name
    // first (the raw word, then the word as given), else a glob pattern.
    std::vector<Probe> matching_probes(const std::string &pattern, std::size_t word) const;
    Probe exact_probe(const std::string &name, std::size_t word) const;
    // FUNCT.time, FUNCT.tmax and the like, of a function or a thread that exists.
    static bool is_timing_pin(const std::string &name);
    void refresh_probes();
    halhost::PinType trace_type(const std::string &name) const;
    // After a period in which a component went (hal_exit from its function).
    void refresh_probes_if_released();

    // The halcmd language (hal_commands.cpp).
    void cmd_loadrt(const Words &w);
    void cmd_unloadrt(const Words &w);
    void cmd_addf(const Words &w);
    void cmd_delf(const Words &w);
    void cmd_net(const Words &w);
    void cmd_newsig(const Words &w);
    void cmd_unlinkp(const Words &w);
    void cmd_linkpp(const Words &w);
    void cmd_linkps(const Words &w);
    void cmd_delsig(const Words &w);
    void cmd_stype(const Words &w);
    void cmd_ptype(const Words &w);
    void cmd_list(const Words &w);
    void cmd_alias(const Words &w);
    void cmd_unalias(const Words &w);
    void link_pins(const std::string &what, const std::string &signal_name, const Words &w,
                   std::size_t first);
    void cmd_setp(const Words &w);
    void cmd_sets(const Words &w);
    void cmd_getp(const Words &w);
    void cmd_gets(const Words &w);
    void cmd_setexact(const Words &w);
    void cmd_lock(const Words &w);
    void check_lock(const std::string &command) const;
    void cmd_status(const Words &w);  // show.cpp
    // halcmd's lock bits.
    static constexpr int lock_load = 1;
    static constexpr int lock_config = 2;
    static constexpr int lock_params = 4;
    static constexpr int lock_run = 8;
    static constexpr int lock_tune = lock_load | lock_config;
    static constexpr int lock_all = 255;
    void cmd_start(const Words &w);
    void cmd_stop(const Words &w);
    void cmd_source(const Words &w);
    void cmd_help(const Words &w);
    void cmd_exit(const Words &w);
    // loadusr of a program that halsim runs in simulated time; false for any other.
    bool run_simulated_program(const Words &w);
    // halsampler and halstreamer (stream_programs.cpp).
    void run_halsampler(const Words &w, bool wait);
    void run_halstreamer(const Words &w, bool wait, const std::string *given_lines = nullptr,
                         const std::string &given_by = "");
    bool run_streamer_script(const Words &w, bool wait);
    int stream_key(const std::string &owner, const std::string &channel) const;
    void drain_streams();
    void feed_streams();
    bool feed(StreamFeeder &feeder);  // true when its input has ended
    void load_threads(const Words &w);
    void unload_threads();
    // show.cpp
    void cmd_show(const Words &w);
    void show_components(const std::string &pattern);
    std::vector<halhost::ComponentInfo> components_newest_first() const;
    void show_pins(const std::string &pattern);
    void show_signals(const std::string &pattern);
    void show_params(const std::string &pattern);
    void show_aliases(bool of_pins);
    void show_functs(const std::string &pattern);
    void show_threads(const std::string &pattern);
    void cmd_counts(const Words &w);
    // save.cpp
    void cmd_save(const Words &w);
    void save_components(std::ostream &out) const;
    // Simulation (sim_commands.cpp).
    void cmd_run(const Words &w);
    void cmd_wait(const Words &w);
    void cmd_expect(const Words &w);
    void cmd_trace(const Words &w);
    void cmd_trace_write(const Words &w);
    void cmd_sample(const Words &w);
    void cmd_echo(const Words &w);

    Options options_;
    std::unique_ptr<LineOutput> stdout_;  // standard output, when options_.out is null
    std::unique_ptr<std::ostream> stdout_stream_;
    std::unique_ptr<PrintableOutput> printable_;  // in front of the timeline's output
    std::unique_ptr<std::ostream> printable_stream_;
    std::ostream *out_;
    std::ostream *err_;
    bool out_failed_ = false;
    bool trace_failed_ = false;
    std::vector<Location> locations_;  // the file and line running now, sources nested
    Location last_location_{"halsim", 0};
    std::vector<std::string> diagnostics_;
    int failed_expects_ = 0;  // and failed waits
    int errors_ = 0;
    int interrupts_ = 0;
    std::size_t line_bytes_ = 0;  // the line running, continuations joined, expanded
    int interrupt_signal_ = 2;    // SIGINT
    bool interrupted_ = false;    // the command running now was interrupted
    std::vector<PendingWrite> pending_writes_;
    int lock_ = 0;                   // halcmd's lock bits, as lock and unlock set them
    bool values_may_change_ = true;  // the last command may have changed a traced value
    Words raw_words_;                // the running halsim command's words as written, quotes kept
    std::string stopped_at_;         // FILE:LINE of the line a script stopped at
    bool stopped_early_ = false;
    bool exit_requested_ = false;

    HalcmdIds halcmd_ids_;
    // The words after each loaded module's name, quotes kept, for save.
    std::map<std::string, std::string> loadrt_args_;
    std::vector<ThreadSlot> threads_;
    Batch batch_;
    std::int64_t tick_ns_ = 0;  // the time grid: greatest common divisor of the periods
    int time_decimals_ = 3;
    std::int64_t now_ns_ = 0;
    std::uint64_t cycles_run_ = 0;
    bool running_ = false;

    Trace trace_;
    Trace::Printer printer_;
    std::size_t name_width_ = 36;
    std::vector<std::unique_ptr<Sampler>> samplers_;
    std::vector<std::unique_ptr<StreamReader>> stream_readers_;
    std::vector<std::unique_ptr<StreamFeeder>> stream_feeders_;
    std::string sample_line_;
    std::uint64_t released_seen_ = 0;  // halhost::components_released() at the last refresh

    std::string last_message_;
    std::int64_t last_message_ns_ = 0;
    std::uint64_t message_repeats_ = 0;
};

}  // namespace halsim

// The simulation commands: run, wait, expect, trace, trace-write, sample and echo.
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "session.h"
#include "trace_files.h"
#include "values.h"

namespace halsim {
namespace {

enum class Compare { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

std::optional<Compare> parse_compare(const std::string &word) {
    static const std::pair<const char *, Compare> operators[] = {
        {"==", Compare::Equal},     {"!=", Compare::NotEqual}, {"<", Compare::Less},
        {"<=", Compare::LessEqual}, {">", Compare::Greater},   {">=", Compare::GreaterEqual}};
    for (const auto &[text, compare] : operators) {
        if (word == text) {
            return compare;
        }
    }
    return std::nullopt;
}

bool holds(double value, Compare compare, double wanted) {
    switch (compare) {
        case Compare::Equal:
            return value == wanted || (value != value && wanted != wanted);
        case Compare::NotEqual:
            return !(value == wanted || (value != value && wanted != wanted));
        case Compare::Less:
            return value < wanted;
        case Compare::LessEqual:
            return value <= wanted;
        case Compare::Greater:
            return value > wanted;
        case Compare::GreaterEqual:
            return value >= wanted;
    }
    return false;
}

void make_parent_folder(const std::string &path) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
    }
}

// Time that passes while the threads are stopped runs no function: said with a check
// that failed then, as a script that forgot its 'start' shows nothing else.
std::string stopped_hint(bool running, bool has_threads, std::int64_t now_ns) {
    return running || !has_threads || now_ns == 0
               ? std::string()
               : " (the threads are stopped, so no function ran: 'start' lets them run)";
}

}  // namespace

// run DURATION | run N cycles
void Session::cmd_run(const Words &w) {
    std::optional<std::int64_t> duration;
    const auto count = w.size() == 3 ? parse_count(w[1]) : std::nullopt;
    if (w.size() == 3 && count && (w[2] == "cycles" || w[2] == "cycle")) {
        ticks_for(0, "run");  // there must be a thread
    } else if (w.size() == 3) {
        // "run 1 s": the most common slip, a duration written as two words.
        const std::string joined = w[1] + w[2];
        fail("run: '" + w[1] + " " + w[2] + "' is neither a duration nor N cycles; " +
             (parse_duration_ns(joined)
                  ? "write 'run " + joined + "' (" + duration_forms + ")"
                  : "write 'run N cycles' or a duration, " + std::string(duration_forms)));
    } else {
        duration = parse_duration_ns(w[1]);
        if (!duration) {
            fail("run: '" + w[1] + "' is not a duration (" + duration_forms + ") or N cycles");
        }
        ticks_for(*duration, "run " + w[1]);
    }
    const auto past = [&](const std::string &bound) {
        fail("run " + w[1] + (w.size() == 3 ? " " + w[2] : "") + ": would run past " + bound +
             " (now at " + format_time(now_ns_, time_decimals_) + " s)");
    };
    std::string bound;
    const std::int64_t latest = time_bound(&bound);
    if (!duration) {
        const std::uint64_t steps = count.value_or(0);
        if (steps > steps_left()) {
            past(steps_bound());
        }
        if (!steps_fit(steps, latest)) {
            past(bound);
        }
        run_steps(latest, steps);
        return;
    }
    if (*duration > latest - now_ns_) {
        past(bound);
    }
    const std::int64_t end_ns = now_ns_ + *duration;
    if (options_.max_cycles > 0 && steps_before(end_ns, steps_left()) > steps_left()) {
        past(steps_bound());
    }
    run_steps(end_ns, std::numeric_limits<std::uint64_t>::max());
    now_ns_ = end_ns;
}

// wait NAME OP VALUE [timeout DURATION]: runs period by period until the condition holds.
// A timeout is a failed check of the machine, like a failed expect, but it stops the
// script: what follows a wait relies on its condition.
void Session::cmd_wait(const Words &w) {
    if (w.size() == 5 || (w.size() == 6 && w[4] != "timeout")) {
        fail("usage: wait NAME ==|!=|<|<=|>|>= VALUE [timeout DURATION]");
    }
    const Probe probe = exact_probe(w[1], 1) ? exact_probe(w[1], 1) : existing_probe(w[1]);
    const auto compare = parse_compare(w[2]);
    if (!compare) {
        fail("wait: '" + w[2] + "' is not one of == != < <= > >=");
    }
    const double wanted = parse_value_for(probe.type(), w[3], "'" + probe.name() + "'");
    std::int64_t timeout_ns = options_.wait_timeout_ns;
    if (w.size() == 6) {
        const auto duration = parse_duration_ns(w[5]);
        if (!duration) {
            fail("wait: timeout '" + w[5] + "' is not a duration (" + duration_forms + ")");
        }
        timeout_ns = *duration;
    }
    ticks_for(0, "wait");
    // The timeout ends on the time grid, rounded up; a step that begins before it runs.
    const std::uint64_t grid_steps =
        static_cast<std::uint64_t>(timeout_ns / tick_ns_) + (timeout_ns % tick_ns_ != 0 ? 1 : 0);
    const std::int64_t start_ns = now_ns_;
    const std::int64_t deadline_ns =
        grid_steps > static_cast<std::uint64_t>(
                         (std::numeric_limits<std::int64_t>::max() - start_ns) / tick_ns_)
            ? std::numeric_limits<std::int64_t>::max()
            : start_ns + static_cast<std::int64_t>(grid_steps) * tick_ns_;
    std::string bound;
    const std::int64_t latest = time_bound(&bound);
    // A copy: the probe is looked up again each cycle, as its pin may go away.
    const std::string name = probe.name();  // NOLINT(performance-unnecessary-copy-initialization)
    while (true) {
        const Probe now = Probe::find(name);
        if (!now) {
            fail("wait: '" + name + "' is gone");
        }
        if (holds(now.read(), *compare, wanted)) {
            return;
        }
        const std::int64_t next_ns = next_step_ns();
        const bool timed_out = next_ns >= deadline_ns;
        const bool time_up = timed_out ? deadline_ns > latest : next_ns > latest - tick_ns_;
        if (time_up || (!timed_out && steps_left() == 0)) {
            if (time_up) {
                // Time runs on to the bound, as it would have with nothing due.
                now_ns_ = std::max(now_ns_, start_ns + (latest - start_ns) / tick_ns_ * tick_ns_);
            }
            fail("wait: " + name + " " + w[2] + " " + w[3] + " did not hold by " +
                 format_time(now_ns_, time_decimals_) + " s, " + (time_up ? bound : steps_bound()) +
                 "; it is " + format_value(now.type(), now.read()));
        }
        if (timed_out) {
            now_ns_ = deadline_ns;
            check_failed("wait: " + name + " " + w[2] + " " + w[3] + " did not hold within " +
                         format_duration(timeout_ns) + "; it is " +
                         format_value(now.type(), now.read()) +
                         stopped_hint(running_, !threads_.empty(), now_ns_));
        }
        check_interrupt();
        step();
    }
}

// expect NAME [OP] VALUE: a mismatch is reported and the run goes on; halsim exits 1.
void Session::cmd_expect(const Words &w) {
    const Probe probe = exact_probe(w[1], 1) ? exact_probe(w[1], 1) : existing_probe(w[1]);
    Compare compare = Compare::Equal;
    std::string op_text;
    const std::string &value_text = w.back();
    if (w.size() == 4) {
        const auto parsed = parse_compare(w[2]);
        if (!parsed) {
            fail("expect: '" + w[2] + "' is not one of == != < <= > >=");
        }
        compare = *parsed;
        op_text = w[2] + " ";
    }
    const double wanted = parse_value_for(probe.type(), value_text, "'" + probe.name() + "'");
    const double actual = probe.read();
    if (!holds(actual, compare, wanted)) {
        ++failed_expects_;
        report("expect " + probe.name() + ": expected " + op_text +
               format_value(probe.type(), wanted) + ", actual " +
               format_value(probe.type(), actual) +
               stopped_hint(running_, !threads_.empty(), now_ns_));
    }
}

// trace [-q] NAME|PATTERN...: -q records for the trace files without timeline lines.
void Session::cmd_trace(const Words &w) {
    bool quiet = false;
    std::vector<Probe> probes;
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "-q") {
            quiet = true;
            continue;
        }
        for (const auto &probe : matching_probes(w[i], i)) {
            probes.push_back(probe);
        }
    }
    if (probes.empty()) {
        fail("usage: trace [-q] NAME|PATTERN...");
    }
    for (const auto &probe : probes) {
        trace_.add(probe, quiet, now_ns_);
        if (!quiet) {
            name_width_ = std::max(name_width_, probe.name().size());
        }
    }
}

void Session::cmd_trace_write(const Words &w) {
    if (w[1] != "vcd" && w[1] != "svg") {
        fail("trace-write: unknown format '" + w[1] + "' (vcd or svg)");
    }
    if (trace_.signals().empty()) {
        fail("trace-write: nothing is traced; use 'trace NAME...' first");
    }
    const std::string path = resolve_output(w[2], "trace-write");
    make_parent_folder(path);
    std::string error;
    check_output_free(path, "trace-write");
    const auto output = LineOutput::create(path, &error, LineOutput::OnFailure::KeepTheOldFile);
    if (!output) {
        check_interrupt();  // the wait for a FIFO's reader, cut short
        fail("trace-write: cannot write '" + path + "': " + error + unwritable_output_hint(path));
    }
    std::ostream file(output.get());
    if (w[1] == "vcd") {
        write_vcd(file, trace_, now_ns_);
    } else {
        const std::string title =
            locations_.empty() ? std::string("halsim")
                               : std::filesystem::path(locations_.front().file).filename().string();
        write_svg(file, trace_, now_ns_, title);
    }
    if (!trace_.changes().read_error().empty()) {
        fail("trace-write: " + path + ": " + trace_.changes().read_error());
    }
    if (!output->close()) {
        if (output->interrupted()) {
            check_interrupt();
        }
        fail("trace-write: cannot write '" + path + "': " + output->error());
    }
    out().flush();
    err() << "halsim: wrote " << path << " (" << trace_.signals().size() << " signals, "
          << trace_.changes().size() << " changes)\n";
}

// sample [-t] [-H] FILE NAME...: one line per period from now on, bits as 1/0, floats as
// %f, the layout halsampler writes; -t puts the sample number (0 first) in front as its -t
// does, -H writes a header line "# NAME..." first, which plotting tools skip as a comment.
void Session::cmd_sample(const Words &w) {
    auto sampler = std::make_unique<Sampler>();
    bool header = false;
    std::size_t next = 1;
    for (; next < w.size() && (w[next] == "-t" || w[next] == "-H"); ++next) {
        (w[next] == "-t" ? sampler->numbered : header) = true;
    }
    if (w.size() < next + 2) {
        fail("usage: sample [-t] [-H] FILE NAME|PATTERN...");
    }
    for (std::size_t i = next + 1; i < w.size(); ++i) {
        for (const auto &probe : matching_probes(w[i], i)) {
            sampler->probes.push_back(probe);
        }
    }
    sampler->path = resolve_output(w[next], "sample");
    sampler->opened = locations_.back();
    make_parent_folder(sampler->path);
    std::string error;
    check_output_free(sampler->path, "sample");
    sampler->file =
        LineOutput::create(sampler->path, &error, LineOutput::OnFailure::KeepWhatWasWritten);
    if (!sampler->file) {
        check_interrupt();  // the wait for a FIFO's reader, cut short
        fail("sample: cannot write '" + sampler->path + "': " + error +
             unwritable_output_hint(sampler->path));
    }
    if (header) {
        std::string line = sampler->numbered ? "# sample" : "#";
        for (const auto &probe : sampler->probes) {
            line += ' ' + probe.name();
        }
        line += '\n';
        sampler->file->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    }
    samplers_.push_back(std::move(sampler));
}

void Session::cmd_echo(const Words &w) {
    flush_repeats();
    std::string text;
    for (std::size_t i = 1; i < w.size(); ++i) {
        text += (i > 1 ? " " : "") + w[i];
    }
    out() << text << '\n';
    trace_.mark(now_ns_, text);
}

}  // namespace halsim

// halsim under hostile input and long runs: writes that fail, pins that come and go,
// scripts without an end, threads whose periods share no common step.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <halhost/host.h>
#include <halsim.h>
#include <poll.h>
#include <session.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <optional>
#include <sstream>
#include <thread>

#include "script_run.h"

namespace {

namespace fs = std::filesystem;

ScriptRun run(const std::string &text, const AdjustOptions &adjust = {}) {
    return run_script_text(text, [&](halsim::Options &options) {
        options.measure_time = false;
        if (adjust) {
            adjust(options);
        }
    });
}

void register_toggler();

// A script with the test's toggling component (see below) in the host.
ScriptRun run_with_component(const std::string &text) {
    return run(text, [](halsim::Options &options) { options.after_host_reset = register_toggler; });
}

// A folder of its own for each test, removed afterwards.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/halsim-robust.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
        }
        path_ = name;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// halsim running a file, its standard output and error on pipes of the test's.
class Program {
public:
    Program(const std::string &file, bool stdout_read) {
        int out[2];
        int errors[2];
        if (pipe(out) != 0 || pipe(errors) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        if (!stdout_read) {
            // A reader that went away, as 'halsim F | head -1' leaves it: gone before
            // halsim starts, so that its first write meets it, however the two are scheduled.
            close(out[0]);
            out[0] = -1;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            for (const int fd : {out[0], out[1], errors[0], errors[1]}) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            execl(HALSIM, HALSIM, "-T", "-M", VANTOR_MODULE_DIR, file.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        close(errors[1]);
        out_ = out[0];
        err_ = errors[0];
    }
    ~Program() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {out_, err_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Reads standard output until it holds the text; false after 20 s or at its end.
    bool read_until(const std::string &wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out_text_.find(wanted) == std::string::npos) {
            pollfd ready{out_, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || poll(&ready, 1, 100) < 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = ready.revents != 0 ? read(out_, buffer, sizeof buffer) : 1;
            if (n <= 0) {
                return false;
            }
            if (ready.revents != 0) {
                out_text_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    void signal(int number) const { kill(pid_, number); }
    // Waits for the end (reading what is left of both outputs); the status, or -1 when
    // it did not exit normally or was still running after 60 s.
    int wait() {
        std::thread drain([this] {
            char buffer[4096];
            for (ssize_t n; out_ >= 0 && (n = read(out_, buffer, sizeof buffer)) > 0;) {
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[4096];
        while (true) {
            pollfd ready{err_, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "halsim still runs; killed";
                kill(pid_, SIGKILL);
            }
            if (poll(&ready, 1, 100) == 0) {
                continue;
            }
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            err_text_.append(buffer, static_cast<std::size_t>(n));
        }
        drain.join();
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    const std::string &err() const { return err_text_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string out_text_;
    std::string err_text_;
};

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

const std::string lube =
    "loadrt threads name1=servo period1=1000000\n"
    "loadrt lubrication_ostrel\n"
    "loadrt plant_lube\n"
    "addf lubrication-ostrel servo\n";  // lines 1 to 4

// ---------------------------------------------------------------------------------------
// Every write is checked

struct WriteCase {
    std::string script;  // after the four lines of lube
    std::string message;
};

// A file that takes nothing (/dev/full) is an error naming it and the line that opened
// it: at the end of the script, or during a run once its lines fill a write.
TEST(HalsimWrites, AFailedWriteIsAnErrorNamingTheFileAndItsLine) {
    const std::string full = "No space left on device";
    const WriteCase cases[] = {
        {"sample /dev/full plant-lube.pump\nrun 10ms\n",
         "t.hal:5: sample: cannot write '/dev/full': " + full},
        {"sample /dev/full plant-lube.pump\nrun 100s\n",
         "t.hal:6: sample: cannot write '/dev/full' (opened at t.hal:5): " + full},
        {"trace plant-lube.pump\nrun 1ms\ntrace-write vcd /dev/full\n",
         "t.hal:7: trace-write: cannot write '/dev/full': " + full},
        {"trace plant-lube.pump\nrun 1ms\ntrace-write svg /dev/full\n",
         "t.hal:7: trace-write: cannot write '/dev/full': " + full},
    };
    for (const auto &c : cases) {
        const bool at_end = c.script.find("10ms") != std::string::npos;
        const ScriptRun r = run(lube + c.script + (at_end ? "" : "echo not reached\n"));
        EXPECT_EQ(r.outcome.diagnostics, std::vector<std::string>{c.message}) << c.script;
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_error) << c.script;
        EXPECT_EQ(r.out.find("not reached"), std::string::npos) << c.script;
    }
    // A script that stopped keeps the status of what stopped it; the file's failure is
    // said on err.
    const ScriptRun stopped = run(lube + "sample /dev/full plant-lube.pump\nrun 10ms\nbogus\n");
    EXPECT_EQ(stopped.outcome.diagnostics,
              std::vector<std::string>{"t.hal:7: unknown command 'bogus'"});
    EXPECT_NE(stopped.err.find("t.hal:5: sample: cannot write '/dev/full': " + full + "\n"),
              std::string::npos)
        << stopped.err;
}

// Without -o a relative output goes to the current folder. Where the user may not write
// there (the installed examples), the error says how to give halsim a folder instead.
// Root writes anywhere, so the run is made as nobody in a child process, which leaves the
// test's own process able to remove the folder.
TEST(HalsimWrites, AnUnwritableCurrentFolderSaysHowToGiveAnother) {
    const Folder folder;
    const Folder outputs;
    ASSERT_EQ(chmod(folder.path().c_str(), 0555), 0);
    ASSERT_EQ(chmod(outputs.path().c_str(), 0777), 0);
    const std::string written = outputs / "out.vcd";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0)) {
            _exit(3);
        }
        if (chdir(folder.path().c_str()) != 0) {
            _exit(4);
        }
        const ScriptRun r = run(lube + "trace plant-lube.pump\nrun 1ms\ntrace-write vcd out.vcd\n");
        const std::string wanted =
            "t.hal:7: trace-write: cannot write 'out.vcd': Permission denied (the current folder "
            "is not writable: give halsim a folder of yours for its output files, e.g. halsim -o "
            "~/halsim-out FILE)";
        if (r.outcome.diagnostics != std::vector<std::string>{wanted}) {
            for (const auto &line : r.outcome.diagnostics) {
                std::fprintf(stderr, "got: %s\n", line.c_str());
            }
            _exit(1);
        }
        // With -o, the same line writes there.
        const ScriptRun elsewhere =
            run(lube + "trace plant-lube.pump\nrun 1ms\ntrace-write vcd out.vcd\n",
                [&](halsim::Options &options) { options.output_dir = outputs.path(); });
        _exit(elsewhere.outcome.exit_code == 0 && fs::exists(written) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no hint or another message; 2: -o did not write";
}

// One file, one output: a second sample into a file, a trace-write onto a sample file or
// onto the running script are refused, naming what holds the file.
TEST(HalsimWrites, AFileTakesOneOutput) {
    const Folder folder;
    const std::string samples = folder / "s.txt";
    const std::string script = folder / "t.hal";
    const WriteCase cases[] = {
        {"sample " + samples + " plant-lube.pump\nsample " + samples + " plant-lube.rise-time\n",
         "sample: '" + samples + "' is written by the sample of " + script +
             ":5; give each output a file of its own"},
        {"sample " + samples + " plant-lube.pump\ntrace plant-lube.pump\ntrace-write vcd " +
             (folder / "./s.txt") + "\n",
         "trace-write: '" + (folder / "./s.txt") + "' is written by the sample of " + script +
             ":5; give each output a file of its own"},
        {"trace plant-lube.pump\ntrace-write vcd " + script + "\n",
         "trace-write: '" + script + "' is the script " + script +
             ":6 runs; it would overwrite it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        const std::string text = lube + c.script + "echo not reached\n";
        write_file(script, text);
        std::ostringstream out;
        std::ostringstream err;
        halsim::Options options = test_options(out, err);
        {
            halsim::Session session(options);
            std::ifstream in(script);
            EXPECT_FALSE(session.run_stream(in, script, true));
            ASSERT_EQ(session.diagnostics().size(), 1u) << err.str();
            EXPECT_EQ(session.diagnostics()[0].substr(session.diagnostics()[0].find(": ") + 2),
                      c.message);
        }
        EXPECT_EQ(read_file(script), text);
    }
}

// Files are written through a temporary file renamed into place: two runs writing the
// same file leave one run's file whole, and a trace-write that fails part way leaves the
// file as it was rather than a truncated one that looks complete.
TEST(HalsimWrites, AFileIsReplacedWholeOrNotAtAll) {
    const Folder folder;
    const std::string samples = folder / "s.txt";
    const std::string script = folder / "t.hal";
    write_file(script, lube + "sample " + samples +
                           " plant-lube.pump plant-lube.rise-time plant-lube.pump "
                           "plant-lube.rise-time\nrun 100s\n");
    {
        Program first(script, true);
        Program second(script, true);
        EXPECT_EQ(first.wait(), halsim::exit_ok) << first.err();
        EXPECT_EQ(second.wait(), halsim::exit_ok) << second.err();
    }
    const std::string written = read_file(samples);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 100000);
    EXPECT_EQ(written.find('\0'), std::string::npos);
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(folder.path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"s.txt", "t.hal"}));

    const std::string vcd = folder / "t.vcd";
    write_file(vcd, "the old file\n");
    std::ostringstream out;
    std::ostringstream err;
    halsim::Options options = test_options(out, err);
    options.measure_time = false;
    options.after_host_reset = register_toggler;
    halsim::Session session(options);
    session.run_text(
        "loadrt threads name1=servo period1=1000000\naddf toggler servo\ntrace -q toggler.*\n"
        "start\nrun 5s\n",
        "t.hal");
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_FALSE(session.run_line("trace-write vcd " + vcd, "t.hal", 6));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(session.diagnostics(),
              std::vector<std::string>{"t.hal:6: trace-write: cannot write '" + vcd +
                                       "': File too large"});
    EXPECT_EQ(read_file(vcd), "the old file\n");
}

// Standard output that takes nothing: the timeline is lost, and halsim says so.
TEST(HalsimWrites, ATimelineThatCannotBeWrittenIsAnError) {
    const int saved = dup(STDOUT_FILENO);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    std::fflush(stdout);
    dup2(full, STDOUT_FILENO);
    const ScriptRun r = run(lube + "echo hello\nrun 1ms\n",
                            [](halsim::Options &options) { options.out = nullptr; });
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(full);
    EXPECT_EQ(
        r.outcome.diagnostics,
        std::vector<std::string>{
            "t.hal:5: cannot write the timeline to standard output: No space left on device"});
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_error);
}

// A file system that fills up part way (a file size limit stands in for it): the file
// ends at the last whole line, every line of it complete, and the run stops with the
// reason.
TEST(HalsimWrites, AFileThatFillsUpEndsAtAWholeLine) {
    const Folder folder;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    constexpr rlim_t limit = 100001;  // not a multiple of the line length
    const std::string sample = folder / "pump.txt";
    const std::string timeline = folder / "timeline.txt";
    const int saved = dup(STDOUT_FILENO);
    const int file = open(timeline.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    std::fflush(stdout);
    dup2(file, STDOUT_FILENO);
    rlimit small = old_limit;
    small.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &small);
    const ScriptRun to_sample =
        run(lube + "sample " + sample + " plant-lube.pump plant-lube.rise-time\nrun 100s\n");
    const ScriptRun to_stdout = run(
        lube + "trace plant-lube.rise-time\nrun 1ms\n" +
            [] {
                std::string lines;
                for (int i = 0; i < 10000; ++i) {
                    lines += "setp plant-lube.rise-time " + std::to_string(i) + "\n";
                }
                return lines;
            }(),
        [](halsim::Options &options) { options.out = nullptr; });
    setrlimit(RLIMIT_FSIZE, &old_limit);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);

    ASSERT_EQ(to_sample.outcome.diagnostics.size(), 1u) << to_sample.err;
    EXPECT_EQ(to_sample.outcome.diagnostics[0],
              "t.hal:6: sample: cannot write '" + sample + "' (opened at t.hal:5): File too large");
    const std::string samples = read_file(sample);
    EXPECT_GT(samples.size(), limit - 100);
    EXPECT_LE(samples.size(), limit);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back(), '\n');
    std::istringstream lines(samples);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line, "0 0.500000 ");
    }

    ASSERT_EQ(to_stdout.outcome.diagnostics.size(), 1u) << to_stdout.err;
    EXPECT_NE(to_stdout.outcome.diagnostics[0].find(
                  ": cannot write the timeline to standard output: File too large"),
              std::string::npos)
        << to_stdout.outcome.diagnostics[0];
    const std::string text = read_file(timeline);
    EXPECT_GT(text.size(), limit - 100);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream timeline_lines(text);
    for (std::string line; std::getline(timeline_lines, line);) {
        ASSERT_EQ(line.rfind("     0.001 s  plant-lube.rise-time ", 0), 0u) << line;
        ASSERT_NE(line.back(), ' ') << line;
    }
}

// ---------------------------------------------------------------------------------------
// Pins that go and come back

// After an unload and a load again, the traced and sampled pins are the new module's:
// the timeline, the VCD and the sample file follow them, and a sample taken while the
// pin is gone is refused rather than written as 0.
// Every value whole, as halsampler writes it: %f of the largest floats has 300 digits.
TEST(HalsimWrites, SampleLinesHoldEveryDigitOfEachValue) {
    const Folder folder;
    const std::string samples = folder / "big.txt";
    const auto r =
        run("loadrt threads name1=servo period1=1000000\n"
            "newsig big float\nsets big 1e70\nnewsig huge float\nsets huge -1.7e308\n"
            "newsig small float\nsets small 1.5e-7\nnewsig count s32\nsets count -7\n"
            "sample -t " +
            samples + " big huge small count\nrun 1 cycles\n");
    ASSERT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
    char expected[1024];
    std::snprintf(expected, sizeof expected, "0 %f %f 0.000000 -7 \n", 1e70, -1.7e308);
    EXPECT_EQ(read_file(samples), expected);
    EXPECT_GT(std::string(expected).size(), 380u);
}

TEST(HalsimPins, TracesAndSamplesFollowAModuleLoadedAgain) {
    const Folder folder;
    const std::string vcd = folder / "pump.vcd";
    const std::string samples = folder / "pump.txt";
    const ScriptRun r = run(lube + "trace plant-lube.pump\n" + "sample " + samples +
                            " plant-lube.pump\n"
                            "setp plant-lube.pump TRUE\n"
                            "start\nrun 1ms\n"
                            "unloadrt plant_lube\nloadrt plant_lube\n"  // the new pin is FALSE
                            "run 1ms\n"
                            "setp plant-lube.pump TRUE\n"
                            "run 1ms\n"
                            "trace-write vcd " +
                            vcd + "\n");
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
    EXPECT_NE(r.out.find("0.000 s  plant-lube.pump"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0.001 s  plant-lube.pump                      FALSE"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("0.002 s  plant-lube.pump                      TRUE"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(samples), "1 \n0 \n1 \n");
    const std::string dump = read_file(vcd);
    EXPECT_NE(dump.find("#1000000\n0!\n#2000000\n1!\n"), std::string::npos) << dump;

    const ScriptRun gone = run(lube + "sample " + samples +
                               " plant-lube.pump\nunloadrt plant_lube\nrun 1ms\n"
                               "echo not reached\n");
    EXPECT_EQ(
        gone.outcome.diagnostics,
        std::vector<std::string>{"t.hal:7: sample: 'plant-lube.pump' (sampled into '" + samples +
                                 "' since t.hal:5) is gone; load its module again before "
                                 "running"});
    EXPECT_EQ(read_file(samples), "");
}

// ---------------------------------------------------------------------------------------
// Long traces

// A component of the test's own whose eight outputs all toggle every period.
hal_bit_t *toggled[8];
void toggle(void *, long) {
    for (hal_bit_t *out : toggled) {
        *out = !*out;
    }
}
void register_toggler() {
    const int id = hal_init("toggler");
    for (int i = 0; i < 8; ++i) {
        hal_pin_bit_newf(HAL_OUT, &toggled[i], id, "toggler.out-%d", i);
    }
    hal_export_funct("toggler", toggle, nullptr, 0, 0, id);
    hal_ready(id);
}

// A component whose function ends it with hal_exit at its third call, as a module
// that gives up may.
int quitter_id = 0;
int quitter_calls = 0;
hal_bit_t **quitter_out = nullptr;
void quit_at_third_call(void *, long) {
    **quitter_out = true;
    if (++quitter_calls == 3) {
        hal_exit(quitter_id);
    }
}
void register_quitter() {
    quitter_calls = 0;
    quitter_id = hal_init("quitter");
    quitter_out = static_cast<hal_bit_t **>(hal_malloc(sizeof *quitter_out));
    hal_pin_bit_new("quitter.out", HAL_OUT, quitter_out, quitter_id);
    hal_export_funct("quitter", quit_at_third_call, nullptr, 0, 0, quitter_id);
    hal_ready(quitter_id);
}

struct QuitCase {
    bool measured;
    std::string watch;    // the lines that trace or sample the pin
    std::string message;  // the diagnostic the run ends with
};

// hal_exit from a function of a running thread takes effect at the end of the period:
// the period's records stay valid while it runs, the function is not called again, and
// what watched the component's pins is told it went.
TEST(HalsimPins, AComponentThatExitsFromItsFunctionGoesAtTheEndOfThePeriod) {
    const Folder folder;
    const std::string samples = folder / "out.txt";
    const QuitCase cases[] = {
        {true, "", ""},
        {false, "", ""},
        {true, "trace quitter.out\n", ""},
        {false, "trace quitter.out\n", ""},
        {true, "sample " + samples + " quitter.out\n",
         "t.hal:6: sample: 'quitter.out' (sampled into '" + samples +
             "' since t.hal:3) is gone; load its module again before running"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.watch + (c.measured ? " measured" : ""));
        const std::string &watch = c.watch;
        const ScriptRun r = run("loadrt threads name1=servo period1=1000000\naddf quitter servo\n" +
                                    watch + std::string(watch.empty() ? "echo -\n" : "") +
                                    "start\nrun 1ms\nrun 10ms\nshow comp\n",
                                [&](halsim::Options &options) {
                                    options.after_host_reset = register_quitter;
                                    options.measure_time = c.measured;
                                });
        EXPECT_EQ(quitter_calls, 3);
        EXPECT_EQ(r.outcome.diagnostics, c.message.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.message});
        if (c.message.empty()) {
            EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
            EXPECT_EQ(r.out.find("quitter"), r.out.rfind("quitter")) << r.out;  // only traced
        }
    }
}

struct LongTraceCase {
    std::string duration;
    std::string format;
    std::uint64_t changes;
};

// More changes than memory holds (and more than a bounded store would keep) all reach
// the trace files.
TEST(HalsimTrace, ALongRunIsTracedWhole) {
    const Folder folder;
    const LongTraceCase cases[] = {
        {"20s", "vcd", 160000},
        {"520s", "svg", 4160000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.duration);
        const std::string file = folder / ("toggles." + c.format);
        const ScriptRun r = run_with_component(
            "loadrt threads name1=servo period1=1000000\n"
            "addf toggler servo\n"
            "trace -q toggler.*\n"
            "start\n"
            "run " +
            c.duration + "\ntrace-write " + c.format + " " + file + "\n");
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
        EXPECT_EQ(r.err, "halsim: wrote " + file + " (8 signals, " + std::to_string(c.changes) +
                             " changes)\n");
        if (c.format == "vcd") {
            const std::string dump = read_file(file);
            EXPECT_EQ(std::count(dump.begin(), dump.end(), '!'),
                      c.changes / 8 + 2);  // + $var, $dumpvars
            EXPECT_NE(dump.find("#19999000000\n0!\n"), std::string::npos);
        }
    }
}

// A trace that has nowhere to go beyond memory stops the run with the reason.
TEST(HalsimTrace, ATraceThatCannotBeKeptStopsTheRun) {
    const char *saved = std::getenv("TMPDIR");
    const std::string old_tmpdir = saved != nullptr ? saved : "";
    setenv("TMPDIR", "/nonexistent-halsim-folder", 1);
    const ScriptRun r = run_with_component(
        "loadrt threads name1=servo period1=1000000\naddf toggler servo\ntrace -q toggler.*\n"
        "start\nrun 20s\necho not reached\n");
    if (saved != nullptr) {
        setenv("TMPDIR", old_tmpdir.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_EQ(r.outcome.diagnostics,
              std::vector<std::string>{"t.hal:5: trace: cannot create a temporary file in "
                                       "/nonexistent-halsim-folder for the trace: No such file or "
                                       "directory"});
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_error);
}

// A pattern leaves out the functions' timing pins, which change nearly every period;
// named, they are traced.
TEST(HalsimTrace, PatternsLeaveOutTimingPinsUnlessNamed) {
    const Folder folder;
    const std::string vcd = folder / "t.vcd";
    const ScriptRun r = run(lube + "trace lubrication-ostrel.*\ntrace-write vcd " + vcd +
                            "\ntrace lubrication-ostrel.tmax\ntrace-write vcd " + vcd + "\n");
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
    EXPECT_EQ(r.err, "halsim: wrote " + vcd + " (4 signals, 0 changes)\nhalsim: wrote " + vcd +
                         " (5 signals, 0 changes)\n");
    const ScriptRun only = run(lube + "sample " + (folder / "s.txt") + " lubrication-ostrel.t*\n");
    EXPECT_EQ(only.outcome.diagnostics,
              std::vector<std::string>{"t.hal:5: 'lubrication-ostrel.t*' matches only functions' "
                                       "timing pins, which patterns leave out; name them"});
}

// Every name newsig took can be traced, sampled and checked as it was written: quoted
// (newsig keeps the quotes, as halcmd does) or holding glob characters, a name that
// exists is that one signal, never a pattern that also catches its neighbours.
TEST(HalsimTrace, EveryNameNewsigTookIsTracedAsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"a b\"", "ab"},
        {"x[1]", "x1"},
        {"st*r", "stxr"},
        {"q?", "qq"},
    };
    for (const auto &[name, neighbour] : cases) {
        SCOPED_TRACE(name);
        const Folder folder;
        const ScriptRun r =
            run("loadrt threads name1=servo period1=1000000\nnewsig " + name + " bit\nnewsig " +
                neighbour + " bit\ntrace " + name + "\nsample " + (folder / "s.txt") + " " + name +
                "\nsets " + name + " 1\nsets " + neighbour + " 1\nexpect " + name + " 1\nwait " +
                name + " == 1\nstart\nrun 2ms\n");
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
        EXPECT_EQ(r.out.find("s  " + neighbour + " "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("s  " + name + " "), std::string::npos) << r.out;
        EXPECT_EQ(read_file(folder / "s.txt"), "1 \n1 \n");
    }
}

// ---------------------------------------------------------------------------------------
// Scripts read as a stream

// Endless input: a first line, then "echo x" lines without end; counts what is read.
class EndlessScript : public std::streambuf {
public:
    explicit EndlessScript(std::string first) : chunk_(std::move(first)) { refill(); }
    std::size_t bytes_read() const { return handed_out_ - (egptr() - gptr()); }

protected:
    int_type underflow() override {
        chunk_.clear();
        for (int i = 0; i < 1000; ++i) {
            chunk_ += "echo x\n";
        }
        refill();
        return traits_type::to_int_type(*gptr());
    }

private:
    void refill() {
        setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
        handed_out_ += chunk_.size();
    }
    std::string chunk_;
    std::size_t handed_out_ = 0;
};

// A line without an end (/dev/zero), continued without end, or a file that fails to read
// (/proc/self/mem) is an error at its line; reading stops at the first error, however
// much input follows.
TEST(HalsimInput, ReadingStopsAtALineTooLongOrTheFirstError) {
    const std::string too_long = "the line is longer than 1048576 bytes";
    std::string continued = "echo ";  // halsim's own command: halcmd's bounds do not hold
    for (int i = 0; i < 1100; ++i) {
        continued += std::string(1023, 'x') + "\\\n";
    }
    const WriteCase cases[] = {
        {"echo a\nsource /dev/zero\n", "/dev/zero:1: " + too_long},
        {"echo a\nsource /proc/self/mem\n", "/proc/self/mem:1: cannot read on: Input/output error"},
        {"echo a\n" + continued, "t.hal:1026: the line, continued, is longer than 1048576 bytes"},
    };
    for (const auto &c : cases) {
        const ScriptRun r = run(c.script + "echo not reached\n");
        EXPECT_EQ(r.outcome.diagnostics, std::vector<std::string>{c.message});
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_error);
        EXPECT_EQ(r.out, "a\n");
    }

    EndlessScript endless("echo first\nbogus\n");
    std::istream in(&endless);
    std::ostringstream out;
    std::ostringstream err;
    halsim::Options options = test_options(out, err);
    halsim::Session session(options);
    EXPECT_FALSE(session.run_stream(in, "<stdin>", false));
    EXPECT_EQ(session.diagnostics(),
              std::vector<std::string>{"<stdin>:2: unknown command 'bogus'"});
    EXPECT_LT(endless.bytes_read(), std::size_t{100000});
    EXPECT_EQ(out.str(), "first\n");
}

// ---------------------------------------------------------------------------------------
// HAL memory running out

// HAL memory that runs out at any point of a script (a module's registration, its
// functions' timing pins, a thread's, halsim's own newsig and net) stops it with one
// error at the line that needed more, and that refused command keeps nothing of what it
// took: no line gets by with less than it needs.
TEST(HalsimFaults, HalMemoryRunningOutAtEachAllocation) {
    const std::vector<std::string> script = {
        "loadrt threads name1=servo period1=1000000",
        "loadrt lubrication_ostrel",
        "loadrt plant_lube",
        "newsig enable bit",
        "net enable lubrication-ostrel.machine-enable",
        "net pump lubrication-ostrel.lub-out => plant-lube.pump",
        "addf lubrication-ostrel servo",
        "addf plant-lube servo",
        "sets enable TRUE",
        "start",
        "run 5ms",
    };
    // Runs the script with a memory limit; the HAL memory in use after each line run.
    const auto run_limited = [&](std::size_t limit, std::vector<std::string> *diagnostics) {
        std::ostringstream out;
        std::ostringstream err;
        halsim::Options options = test_options(out, err);
        options.after_host_reset = [limit] { halhost::set_memory_limit(limit); };
        halsim::Session session(options);
        std::vector<std::size_t> used;
        for (std::size_t i = 0; i < script.size(); ++i) {
            const std::size_t before = halhost::memory_used();
            if (!session.run_line(script[i], "t.hal", static_cast<int>(i + 1))) {
                EXPECT_EQ(halhost::memory_used(), before) << script[i];
                break;
            }
            used.push_back(halhost::memory_used());
        }
        *diagnostics = session.diagnostics();
        return used;
    };
    std::vector<std::string> diagnostics;
    const std::vector<std::size_t> needed =
        run_limited(halhost::default_memory_limit, &diagnostics);
    ASSERT_TRUE(diagnostics.empty());
    ASSERT_EQ(needed.size(), script.size());
    for (std::size_t limit = 0; limit < needed.back(); limit += 8) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        run_limited(limit, &diagnostics);
        const auto line =
            std::upper_bound(needed.begin(), needed.end(), limit) - needed.begin() + 1;
        ASSERT_EQ(diagnostics.size(), 1u);
        EXPECT_EQ(diagnostics[0].rfind("t.hal:" + std::to_string(line) + ": ", 0), 0u)
            << diagnostics[0];
        EXPECT_NE(diagnostics[0].find("memory"), std::string::npos) << diagnostics[0];
    }
    EXPECT_EQ(run_limited(needed.back(), &diagnostics), needed);
    EXPECT_TRUE(diagnostics.empty());
}

// A script of many failing checks: each is printed and counted, the first ones kept.
TEST(HalsimInput, ManyFailedChecksAreCountedAndTheFirstKept) {
    std::string script = lube;
    for (int i = 0; i < 10500; ++i) {
        script += "expect plant-lube.pump TRUE\n";
    }
    const ScriptRun r = run(script);
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_expect_failed);
    EXPECT_EQ(r.outcome.failed_expects, 10500);
    ASSERT_EQ(r.outcome.diagnostics.size(), halsim::max_kept_diagnostics);
    EXPECT_EQ(r.outcome.diagnostics.back(),
              "t.hal:10004: expect plant-lube.pump: expected TRUE, actual FALSE");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 10500);
}

// The program itself on endless input, as a file, through source, and as the commands
// of -I from a pipe: each stops at the first line with its reason.
TEST(HalsimInput, TheProgramStopsOnEndlessInput) {
    const Folder folder;
    const std::string err = folder / "err.txt";
    const std::string halsim = std::string(HALSIM) + " -M " + VANTOR_MODULE_DIR;
    const std::pair<std::string, std::string> cases[] = {
        {halsim + " /dev/zero", "/dev/zero:1: the line is longer than 1048576 bytes\n"},
        {"echo 'source /dev/zero' | " + halsim + " -",
         "/dev/zero:1: the line is longer than 1048576 bytes\n"},
        {halsim + " -I < /dev/zero", "<stdin>:1: the line is longer than 1048576 bytes\n"},
    };
    for (const auto &[command, message] : cases) {
        const int status = std::system((command + " >/dev/null 2>" + err).c_str());
        EXPECT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(read_file(err), message) << command;
    }
}

// -k keeps going after a line that fails, as halcmd -k, and the status is still the
// error's; a shell script runs only when all it does is feed halstreamer a here-document.
TEST(HalsimInput, KeepGoingAndShellScripts) {
    const Folder folder;
    write_file(folder / "expands.sh", "halstreamer << EOF\n$VALUE\nEOF\n");
    write_file(folder / "more.sh", "halstreamer << EOF\n1\nEOF\necho done\n");
    write_file(folder / "t.hal", "loadusr -w sh " + (folder / "expands.sh") + "\nloadusr -w sh " +
                                     (folder / "more.sh") +
                                     "\nloadrt nosuch\nloadusr true\nnewsig s u32\nlist sig\n");
    const std::string out = folder / "out.txt";
    const std::string err = folder / "err.txt";
    const int status =
        std::system((HALSIM " -k " + (folder / "t.hal") + " >" + out + " 2>" + err).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), halsim::exit_error);
    EXPECT_EQ(read_file(out), "s \n");
    const std::string errors = read_file(err);
    for (const char *line : {"t.hal:1: loadusr: halsim runs no user-space programs",
                             "t.hal:2: loadusr: halsim runs no user-space programs",
                             "t.hal:3: loadrt nosuch: module 'nosuch' not found",
                             "t.hal:4: loadusr true: done at once"}) {
        EXPECT_NE(errors.find(line), std::string::npos) << line << " in\n" << errors;
    }
}

// A mistake on the command line is one line that says what to do, and the usage status.
TEST(HalsimInput, ACommandLineMistakeIsOneLine) {
    const Folder folder;
    const std::string err = folder / "err.txt";
    const std::string usage = "; usage: halsim [-o DIR] FILE.hal (halsim -h lists every option)\n";
    const std::pair<std::string, std::string> cases[] = {
        {" -o out", "halsim: no script given" + usage},
        {" -x examples/gear-change.hal", "halsim: unknown argument '-x'" + usage},
        {" " + (folder / "nosuch.hal"),
         "halsim: cannot read '" + (folder / "nosuch.hal") + "': No such file or directory\n"},
    };
    for (const auto &[arguments, message] : cases) {
        const int status = std::system((HALSIM + arguments + " >/dev/null 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(status)) << arguments;
        EXPECT_EQ(WEXITSTATUS(status), halsim::exit_usage) << arguments;
        EXPECT_EQ(read_file(err), message) << arguments;
    }
}

// ---------------------------------------------------------------------------------------
// Bounds on what a line may ask for

// A variable expanded past the line bound, and echoes piling up at one moment, are held
// to bounds: an error at the line, a mark cut short (and saying so).
TEST(HalsimInput, ExpandedLinesAndMarksAreBounded) {
    const std::string big(131072, 'x');
    std::string line;
    for (int i = 0; i < 20000; ++i) {
        line += "$(X)";
    }
    const ScriptRun expanded =
        run("echo " + line + "\necho not reached\n", [&](halsim::Options &o) {
            o.environment = [&](const std::string &name) -> std::optional<std::string> {
                return name == "X" ? std::optional<std::string>(big) : std::nullopt;
            };
        });
    EXPECT_EQ(expanded.outcome.diagnostics,
              std::vector<std::string>{
                  "t.hal:1: the line, its variables expanded, is longer than 1048576 bytes"});
    EXPECT_EQ(expanded.outcome.exit_code, halsim::exit_error);

    const Folder folder;
    std::string echoes;
    for (int i = 0; i < 200; ++i) {
        echoes += "echo " + std::string(100000, 'e') + "\n";
    }
    const ScriptRun marked = run(lube + "trace plant-lube.pump\n" + echoes + "trace-write svg " +
                                 (folder / "t.svg") + "\n");
    EXPECT_EQ(marked.outcome.exit_code, halsim::exit_ok) << marked.err;
    const std::string svg = read_file(folder / "t.svg");
    EXPECT_LT(svg.size(), std::size_t{100000});
    EXPECT_NE(svg.find("e [cut]<"), std::string::npos);
}

// Control bytes from a script or a module (an escape sequence that would clear the
// terminal, a backspace) reach the timeline, show, the SVG and the VCD as \xHH;
// a NUL, which the real host's C strings cannot hold, is refused; a name with a blank is
// one VCD reference. Bytes that are not UTF-8 reach the SVG as \xHH, so that it stays
// well-formed XML, and the VCD holds printable ASCII only.
hal_bit_t **odd_pin = nullptr;
hal_bit_t **bad_utf8_pin = nullptr;
hal_bit_t **utf8_pin = nullptr;
void print_escape(void *, long) {
    rtapi_print_msg(RTAPI_MSG_ERR, "\x1b[2J cleared\r\n");
}
void register_odd_names() {
    const int id = hal_init("odd");
    odd_pin = static_cast<hal_bit_t **>(hal_malloc(sizeof *odd_pin));
    hal_pin_bit_new("odd.esc\x1b[2Jx", HAL_IN, odd_pin, id);
    bad_utf8_pin = static_cast<hal_bit_t **>(hal_malloc(sizeof *bad_utf8_pin));
    hal_pin_bit_new("odd.bad\xff\xc3", HAL_IN, bad_utf8_pin, id);
    utf8_pin = static_cast<hal_bit_t **>(hal_malloc(sizeof *utf8_pin));
    hal_pin_bit_new("odd.gr\xc3\xbc\xc3\x9f", HAL_IN, utf8_pin, id);
    hal_export_funct("odd.print", print_escape, nullptr, 0, 0, id);
    hal_ready(id);
}

bool only_text(const std::string &text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f;
    });
}

// Each byte sequence a UTF-8 decoder takes: a character of one to four bytes, none
// overlong, no surrogate.
bool well_formed_utf8(const std::string &text) {
    std::mbstate_t state{};
    const std::locale utf8("C.UTF-8");
    const auto &codec = std::use_facet<std::codecvt<char32_t, char, std::mbstate_t>>(utf8);
    std::u32string wide(text.size(), U'\0');
    const char *from_next = nullptr;
    char32_t *to_next = nullptr;
    return codec.in(state, text.data(), text.data() + text.size(), from_next, wide.data(),
                    wide.data() + wide.size(), to_next) == std::codecvt_base::ok;
}

TEST(HalsimInput, ControlBytesAreWrittenAsTextAndNulIsRefused) {
    const Folder folder;
    const ScriptRun r =
        run("loadrt threads name1=servo period1=1000000\naddf odd.print servo\n"
            "newsig \"sig\x1b]0;title\x07 x\" bit\ntrace odd.* *title*\n"
            "echo \x1b[2J\bback\necho cut \xe2\x82 short\nstart\nrun 2ms\n"
            "setp odd.esc\x1b[2Jx TRUE\nrun 1ms\n"
            "show pin odd\nshow sig\ntrace-write vcd " +
                (folder / "t.vcd") + "\ntrace-write svg " + (folder / "t.svg") + "\n",
            [](halsim::Options &options) { options.after_host_reset = register_odd_names; });
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
    EXPECT_TRUE(only_text(r.out)) << r.out;
    EXPECT_NE(r.out.find("\\x1b[2J\\x08back\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("log: \\x1b[2J cleared\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("odd.esc\\x1b[2Jx"), std::string::npos) << r.out;
    const std::string svg = read_file(folder / "t.svg");
    EXPECT_TRUE(only_text(svg));
    EXPECT_TRUE(well_formed_utf8(svg));
    EXPECT_NE(svg.find("odd.esc\\x1b[2Jx"), std::string::npos);
    EXPECT_NE(svg.find("odd.bad\\xff\\xc3<"), std::string::npos);
    EXPECT_NE(svg.find("odd.gr\xc3\xbc\xc3\x9f<"), std::string::npos);
    EXPECT_NE(svg.find("cut \\xe2\\x82 short<"), std::string::npos);
    const std::string vcd = read_file(folder / "t.vcd");
    EXPECT_TRUE(only_text(vcd));
    EXPECT_TRUE(std::all_of(vcd.begin(), vcd.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(vcd.find(" bad\\xff\\xc3 $end"), std::string::npos) << vcd;
    std::istringstream lines(vcd);
    int vars = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("$var ", 0) == 0) {
            std::istringstream words(line);
            std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
            EXPECT_EQ(fields.size(), 6u) << line;
            ++vars;
        }
    }
    EXPECT_EQ(vars, 4);
    EXPECT_NE(vcd.find(" \"sig\\x1b]0;title\\x07\\x20x\" $end"), std::string::npos) << vcd;

    const std::string nul("newsig a\0b bit\n", 15);
    const ScriptRun refused = run(nul + "echo not reached\n");
    EXPECT_EQ(refused.outcome.diagnostics,
              std::vector<std::string>{"t.hal:1: the line holds a NUL byte"});
}

// ---------------------------------------------------------------------------------------
// Messages that say what is wrong

// A copy of a module's file with bytes changed, as a module of another name.
std::string patched_module(const Folder &folder, const std::string &name, std::size_t offset,
                           const std::string &bytes) {
    const std::string path = folder / (name + ".so");
    fs::copy_file(std::string(VANTOR_MODULE_DIR) + "/plant_lube.so", path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(HalsimMessages, EachSaysWhatIsWrong) {
    const Folder folder;
    patched_module(folder, "arm", 18, std::string("\xb7\x00", 2));  // e_machine: AArch64
    const std::string long_name(1000, 'n');
    const std::pair<std::string, std::string> cases[] = {
        {"loadrt threads name1=servo period1=9223372036854775807",
         "t.hal:1: loadrt threads: 'period1=9223372036854775807' is longer than the longest "
         "period, 1000000000000 ns (1000s)"},
        {"loadrt threads name1=servo period1=99999999999999999999999",
         "t.hal:1: loadrt threads: 'period1=99999999999999999999999' is longer than the longest "
         "period, 1000000000000 ns (1000s)"},
        {"loadrt arm", "t.hal:1: loadrt arm: " + (folder / "arm.so") +
                           ": an ELF file for AArch64, not for this machine (x86-64)"},
        {"getp " + long_name,
         "t.hal:1: getp: no pin or parameter '" + std::string(119, 'n') + "...(1002 bytes)"},
    };
    for (const auto &[line, message] : cases) {
        const ScriptRun r = run(line + "\n", [&](halsim::Options &options) {
            options.module_dirs.insert(options.module_dirs.begin(), folder.path().string());
        });
        EXPECT_EQ(r.outcome.diagnostics, std::vector<std::string>{message});
    }
}

// A file of gigabytes that is no module is refused from its first bytes: it is mapped,
// not read into memory.
TEST(HalsimMessages, AHugeFileIsRefusedWithoutReadingIt) {
    const Folder folder;
    const std::string big = folder / "big.so";
    { std::ofstream(big) << "not an ELF file"; }
    fs::resize_file(big, std::uintmax_t{3} << 30);  // sparse: 3 GB that take no disk
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const ScriptRun r = run("loadrt big\n", [&](halsim::Options &options) {
        options.module_dirs = {folder.path().string()};
    });
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(r.outcome.diagnostics,
              std::vector<std::string>{"t.hal:1: loadrt big: " + big +
                                       ": not a 64-bit little-endian ELF file"});
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // KB
}

// A sampled or traced name that comes back as something of another type is said so, not
// as gone.
TEST(HalsimMessages, ANameBackWithAnotherTypeIsSaid) {
    const Folder folder;
    const std::string samples = folder / "s.txt";
    const ScriptRun sampled = run(lube + "sample " + samples +
                                  " plant-lube.pump\nunloadrt plant_lube\n"
                                  "newsig plant-lube.pump float\nrun 1ms\n");
    EXPECT_EQ(
        sampled.outcome.diagnostics,
        std::vector<std::string>{"t.hal:8: sample: 'plant-lube.pump' (sampled into '" + samples +
                                 "' since t.hal:5) is float now, not bit; sample it into "
                                 "another file"});
    const ScriptRun traced = run(lube +
                                 "trace plant-lube.pump\nunloadrt plant_lube\n"
                                 "newsig plant-lube.pump float\nrun 1ms\n");
    EXPECT_EQ(traced.err,
              "t.hal:7: trace: 'plant-lube.pump' is float now; traced as bit, it is no longer "
              "recorded\n");
}

// ---------------------------------------------------------------------------------------
// Signals: the program itself, stopped from outside

// Every line of a sample file whole: "0 " or "1 ", as halsampler writes them.
void expect_whole_sample_lines(const std::string &path) {
    const std::string samples = read_file(path);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back(), '\n');
    std::istringstream lines(samples);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line == "0 " || line == "1 ") << line;
    }
}

struct SignalCase {
    int number;
    int status;
    std::string said;
};

// No hidden temporary file (".NAME.halsim-XXXXXX") is left in the folder.
void expect_no_temporaries(const fs::path &folder) {
    for (const auto &entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find(".halsim-"), std::string::npos)
            << entry.path();
    }
}

// SIGTERM and SIGHUP (a timeout, a CI runner, a closed terminal), and every other signal
// that ends a program by default, stop a run as Ctrl-C does: the stop said with the time,
// the trace and sample files written, no temporary left, and the signal's own status.
TEST(HalsimSignals, StoppingSignalsEndARunAsInterruptDoes) {
    const SignalCase cases[] = {
        {SIGINT, 130, "t.hal:9: interrupted at "},
        {SIGTERM, 143, "t.hal:9: interrupted by SIGTERM at "},
        {SIGHUP, 129, "t.hal:9: interrupted by SIGHUP at "},
        {SIGUSR1, 128 + SIGUSR1, "t.hal:9: interrupted by SIGUSR1 at "},
        {SIGALRM, 128 + SIGALRM, "t.hal:9: interrupted by SIGALRM at "},
        {SIGRTMIN, 128 + SIGRTMIN, "t.hal:9: interrupted by SIGRTMIN at "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        const Folder folder;
        const std::string script = folder / "t.hal";
        write_file(script, lube + "trace -q plant-lube.pump\nsample " + (folder / "s.txt") +
                               " plant-lube.pump\necho started\nstart\nrun 100000s\n"
                               "trace-write vcd " +
                               (folder / "t.vcd") + "\n");
        Program halsim(script, true);
        ASSERT_TRUE(halsim.read_until("started\n"));
        usleep(200000);
        halsim.signal(c.number);
        EXPECT_EQ(halsim.wait(), c.status) << halsim.err();
        EXPECT_NE(halsim.err().find(c.said), std::string::npos) << halsim.err();
        EXPECT_EQ(read_file(folder / "t.vcd").rfind("$version", 0), 0u) << halsim.err();
        expect_whole_sample_lines(folder / "s.txt");
        const std::string samples = read_file(folder / "s.txt");
        EXPECT_NE(
            halsim.err().find("s.txt holds " +
                              std::to_string(std::count(samples.begin(), samples.end(), '\n')) +
                              " samples\n"),
            std::string::npos)
            << halsim.err();
        expect_no_temporaries(folder.path());
    }
}

// A file past the size limit (ulimit -f) is a write error naming the file, not a kill
// that leaves the temporaries.
TEST(HalsimSignals, AFileSizeLimitIsAWriteError) {
    const Folder folder;
    const std::string script = folder / "t.hal";
    write_file(script, lube +
                           "trace -q plant-lube.pump\nsample s.txt plant-lube.pump\nstart\n"
                           "run 100s\ntrace-write vcd t.vcd\n");
    const std::string command = "cd " + folder.path().string() + " && ulimit -f 8 && " + HALSIM +
                                " -T -M " + VANTOR_MODULE_DIR + " t.hal >/dev/null 2>err.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), halsim::exit_error);
    const std::string err = read_file(folder / "err.txt");
    EXPECT_NE(err.find("t.hal:8: sample: cannot write 's.txt' (opened at t.hal:6): File too large"),
              std::string::npos)
        << err;
    expect_whole_sample_lines(folder / "s.txt");
    expect_no_temporaries(folder.path());
}

// A timeline reader that went away ('halsim F | head -1') is a write error that stops the
// script, said with its reason; the files are still written.
TEST(HalsimSignals, AClosedTimelinePipeIsAWriteError) {
    const Folder folder;
    const std::string script = folder / "t.hal";
    write_file(script, lube + "trace plant-lube.pump\nsample " + (folder / "s.txt") +
                           " plant-lube.pump\nstart\nrun 1s\necho done\ntrace-write vcd " +
                           (folder / "t.vcd") + "\n");
    Program halsim(script, false);
    EXPECT_EQ(halsim.wait(), halsim::exit_error) << halsim.err();
    EXPECT_NE(halsim.err().find(": cannot write the timeline to standard output: Broken pipe\n"),
              std::string::npos)
        << halsim.err();
    EXPECT_EQ(read_file(folder / "t.vcd").rfind("$version", 0), 0u) << halsim.err();
}

struct FifoCase {
    bool reader;  // a reader that holds the FIFO open and never reads
    std::string said;
};

// A sample file that is a FIFO: Ctrl-C ends the wait for a reader, and a write that
// waits on a reader that never reads, as it ends a run; the other files are written.
TEST(HalsimSignals, InterruptEndsAWaitOnAFifo) {
    const FifoCase cases[] = {
        {false, "t.hal:7: interrupted at 0.000 s\n"},
        {true, "fifo: writing it was interrupted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        const Folder folder;
        const std::string fifo = folder / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        const std::string script = folder / "t.hal";
        // Wide lines, so that the FIFO and the write buffer fill within a few thousand
        // periods.
        write_file(script, lube + "trace -q plant-lube.pump\necho started\nsample " + fifo +
                               " plant-lube.rise-time plant-lube.rise-time plant-lube.rise-time "
                               "plant-lube.rise-time\nstart\nrun 100000s\ntrace-write vcd " +
                               (folder / "t.vcd") + "\n");
        Program halsim(script, true);
        ASSERT_TRUE(halsim.read_until("started\n"));
        usleep(500000);
        halsim.signal(SIGINT);
        EXPECT_EQ(halsim.wait(), halsim::exit_interrupted) << halsim.err();
        EXPECT_NE(halsim.err().find(c.said), std::string::npos) << halsim.err();
        EXPECT_EQ(read_file(folder / "t.vcd").rfind("$version", 0), 0u) << halsim.err();
        if (reader >= 0) {
            close(reader);
        }
    }
}

// A module that crashes in its registration, its function or its exit, aborts or calls
// exit() still takes halsim down, but first halsim says at which line, in which module's
// code and in which period; the sample file keeps what it holds, no temporary is left,
// and the status is not 0.
TEST(HalsimSignals, AModuleThatCrashesIsNamedWithTheLine) {
    const std::string funct_in =
        "loadrt threads name1=servo period1=1000000\nnewsig a bit\n"
        "sample s.txt a\nstart\nrun 2ms\n";
    const std::pair<std::string, std::string> cases[] = {
        {"loadrt crash_in_main\n",
         ":2: crashed with SIGSEGV in rtapi_app_main of module 'crash_in_main'\n"},
        {funct_in + "loadrt crash_in_funct\naddf crash_in_funct servo\nrun 1ms\n",
         ":9: crashed with SIGSEGV in function 'crash_in_funct' in the period at 0.002000000 "
         "s\n"},
        {"loadrt crash_in_exit\necho loaded\nunloadrt crash_in_exit\n",
         ":4: crashed with SIGSEGV in rtapi_app_exit of module 'crash_in_exit'\n"},
        {funct_in + "loadrt abort_in_funct\naddf abort_in_funct servo\nrun 1ms\n",
         ":9: crashed with SIGABRT in function 'abort_in_funct' in the period at 0.002000000 "
         "s\n"},
        {funct_in + "loadrt exit_in_funct\naddf exit_in_funct servo\nrun 1ms\n",
         ":9: called exit() in function 'exit_in_funct' in the period at 0.002000000 s\n"},
    };
    for (const auto &[script, said] : cases) {
        SCOPED_TRACE(script);
        const Folder folder;
        const std::string file = folder / "t.hal";
        write_file(file, "echo start\n" + script + "echo not reached\n");
        const std::string command = "cd " + folder.path().string() + " && " + HALSIM + " -M " +
                                    VANTOR_TEST_MODULE_DIR + " " + file + " >/dev/null 2>err.txt";
        const int status = std::system(command.c_str());
        EXPECT_NE(status, 0);
        const std::string err = read_file(folder / "err.txt");
        EXPECT_EQ(err.rfind("halsim: " + file + said, 0), 0u) << err;
        if (script.starts_with(funct_in)) {
            EXPECT_NE(err.find("halsim: kept s.txt as written so far\n"), std::string::npos) << err;
            EXPECT_EQ(read_file(folder / "s.txt"), "0 \n0 \n");
        }
        expect_no_temporaries(folder.path());
    }
}

// A module whose component never says it is ready is refused, and unloaded again: the
// real halcmd would wait for it without end.
TEST(HalsimModules, AModuleThatIsNeverReadyIsRefused) {
    const ScriptRun r = run("loadrt never_ready\nlist comp\n", [](halsim::Options &options) {
        options.module_dirs.insert(options.module_dirs.begin(), VANTOR_TEST_MODULE_DIR);
        options.stop_on_error = false;
    });
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_error);
    ASSERT_EQ(r.outcome.diagnostics.size(), 1u);
    EXPECT_NE(r.outcome.diagnostics[0].find("t.hal:1: loadrt never_ready: its component "
                                            "'never_ready' is not ready after rtapi_app_main"),
              std::string::npos)
        << r.outcome.diagnostics[0];
    EXPECT_EQ(r.out.find("never_ready"), std::string::npos) << r.out;
}

// Ctrl-C during a trace-write: that file is written whole, and so are the ones after it.
TEST(HalsimSignals, InterruptDuringATraceWriteLeavesTheFollowingOnesWritten) {
    const Folder folder;
    const std::string fifo = folder / "first.vcd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string first;
    // The first file's reader: Ctrl-C once the write has opened the file, then the rest.
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        halsim::request_interrupt();
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            first.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    });
    // More than the pipe and the write buffer hold: the write waits for the reader.
    const ScriptRun r = run_with_component(
        "loadrt threads name1=servo period1=1000000\naddf toggler servo\ntrace -q toggler.*\n"
        "start\nrun 5s\ntrace-write vcd " +
        fifo + "\ntrace-write vcd " + (folder / "second.vcd") + "\ntrace-write svg " +
        (folder / "third.svg") + "\necho not reached\n");
    reader.join();
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_interrupted) << r.err;
    EXPECT_EQ(r.outcome.diagnostics, std::vector<std::string>{"t.hal:7: interrupted at 5.000 s"});
    EXPECT_GT(first.size(), std::size_t{150000});
    EXPECT_EQ(first.substr(first.size() - 12), "#5000000000\n") << first.substr(first.size() - 100);
    EXPECT_EQ(read_file(folder / "second.vcd"), first);
    EXPECT_NE(read_file(folder / "third.svg").find("</svg>"), std::string::npos);
    EXPECT_EQ(r.out.find("not reached"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Two threads: the second at a whole multiple of the first's period

struct StepCase {
    std::string run;
    std::uint64_t max_cycles;
    std::uint64_t fast_cycles;  // periods of 1 ms run
    std::uint64_t slow_cycles;  // periods of 2 ms run
    std::string message;        // the diagnostic, if the run is refused
};

// Time goes from one due thread to the next: 'run 1s' is 1000 steps, each thread runs
// once per period (the second asks for 1.5 ms and, as in the real host, gets the nearest
// multiple of the first's), and a step is the unit of the cycle bound and of the sample
// file.
TEST(HalsimSteps, TimeGoesFromOneDueThreadToTheNext) {
    const Folder folder;
    const std::string threads =
        "loadrt threads name1=fast period1=1000000 name2=slow period2=1500000\n"
        "loadrt lubrication_ostrel\n"
        "loadrt plant_lube\n"
        "addf lubrication-ostrel fast\n"
        "addf plant-lube slow\n"
        "sample " +
        (folder / "steps.txt") + " plant-lube.pump\nstart\n";  // lines 1 to 7
    const StepCase cases[] = {
        {"run 1s", 1000, 1000, 500, ""},
        {"run 1s", 999, 0, 0,
         "t.hal:8: run 1s: would run past the limit of 999 cycles (now at 0.000 s)"},
        {"run 3 cycles", 0, 3, 2, ""},
        {"run 3 cycles\nrun 2000 cycles", 2002, 3, 2,
         "t.hal:9: run 2000 cycles: would run past the limit of 2002 cycles (now at 0.003 s)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.run);
        std::ostringstream out;
        std::ostringstream err;
        halsim::Options options = test_options(out, err);
        options.measure_time = false;
        options.max_cycles = c.max_cycles;
        halsim::Session session(options);
        session.run_text(threads + c.run + "\n", "t.hal");
        const auto threads_run = halhost::threads();
        ASSERT_EQ(threads_run.size(), 2u);
        EXPECT_EQ(threads_run[0].cycles, c.fast_cycles);
        EXPECT_EQ(threads_run[1].cycles, c.slow_cycles);
        session.finish();
        EXPECT_EQ(session.diagnostics(), c.message.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.message});
        const std::string samples = read_file(folder / "steps.txt");
        if (c.message.empty()) {
            EXPECT_EQ(std::count(samples.begin(), samples.end(), '\n'),
                      static_cast<long>(c.fast_cycles));
        }
    }
}

}  // namespace

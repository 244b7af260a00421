// halsim as a library: runs HAL files (the familiar halcmd language plus simulation
// commands) against modules and plant models in simulated time. main.cpp is a thin
// shell around it; tests and fuzz targets call run_script directly.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "script.h"

namespace halsim {

// The status of a script that stops at an error is halrun's, so that a test that checks
// halrun's status (a module that will not load) runs unchanged; a failed check has one of
// its own.
constexpr int exit_ok = 0;
constexpr int exit_error = 1;  // an error stopped the script: a command, a module, an output
constexpr int exit_usage = 2;  // halsim was called wrongly, or its script cannot be read
constexpr int exit_expect_failed = 3;  // the script ran, an expect or a wait did not hold
constexpr int exit_interrupted = 130;  // stopped by SIGINT (128 + its number, as shells say)

// Asks the running run or wait to stop at the next period; the session reports where
// simulated time stood and ends with status 128 + signal. Safe to call from a signal
// handler. SIGTERM and SIGHUP (a timeout, a closed terminal) stop it as SIGINT does.
void request_interrupt(int signal = 2);
// Forgets an interrupt that no command took (one typed at an interactive prompt).
void clear_interrupt();
// True while an interrupt waits for the running command to take it.
bool interrupt_pending();
// Its signal's number; 0 when none waits.
int pending_interrupt_signal();

// Writes "halsim: FILE:LINE: WHAT[ in rtapi_app_main of module 'NAME' | in function 'NAME'
// in the period at T s]" to fd: where the script stood when a module's code crashed or
// ended halsim (WHAT: "crashed with SIGSEGV", "called exit()"). Safe in a signal handler.
void write_crash_report(int fd, const char *what);
// True while a module's code runs: its rtapi_app_main or exit, or a function of it.
bool module_code_is_running();
// The simulated time of the periods that run now, for that report: first_ns, and with a
// period, one more period for each cycle the thread has run since first_cycles.
void note_time_running(std::int64_t first_ns, std::int64_t period_ns, std::size_t thread,
                       std::uint64_t first_cycles);

struct Options {
    std::vector<std::string> module_dirs;  // searched in order for NAME.so
    std::string output_dir;                // where relative trace and sample files go
    std::ostream *out = nullptr;           // timeline and command output; null: stdout
    std::ostream *err = nullptr;           // diagnostics; null: stderr
    Environment environment = process_environment();
    bool measure_time = true;    // wall time of each function call for FUNCT.time/tmax
    bool show_progress = false;  // a progress line on err during long runs
    bool stop_on_error = true;   // false when a user types the commands
    std::int64_t wait_timeout_ns = 60000000000;  // for a wait without its own timeout
    // Bounds on how far a script may run, so that a script from untrusted hands finishes
    // fast: the simulated time it may reach, and the time steps (the unit of 'run N
    // cycles') it may run in all. A run or wait that would go past one is an error.
    // 0: no bound.
    std::int64_t max_simulated_ns = 0;
    std::uint64_t max_cycles = 0;
    // When set, every file a script names (source, trace-write, sample) is a relative
    // path inside this folder, without '..': nothing else is read or written.
    std::string file_root;
    // Runs right after the session has reset the host: tests inject host faults here.
    std::function<void()> after_host_reset;
};

constexpr std::size_t max_kept_diagnostics = 10000;

struct Outcome {
    int exit_code = exit_ok;
    // "FILE:LINE: what is wrong", in order: the first max_kept_diagnostics of them (a
    // long script of failing checks prints them all, and holds only these).
    std::vector<std::string> diagnostics;
    int failed_expects = 0;  // failed checks: expects, and waits that timed out
};

// Runs a script's text in a fresh host and leaves the host empty again.
Outcome run_script(std::string_view text, const std::string &file_name, const Options &options);

}  // namespace halsim

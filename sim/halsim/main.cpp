// halsim: runs a HAL file in simulated time against the modules and the plant models,
// prints the timeline and writes the trace files the script asks for.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "halsim.h"
#include "interactive.h"
#include "module_dirs.h"
#include "output_files.h"
#include "script_input.h"
#include "session.h"

namespace {

const char *usage_text =
    "usage: halsim [-M DIR]... [-o DIR] [-T] [-k] [-I] [FILE.hal | -]\n"
    "  FILE.hal  run the file; '-' reads commands from standard input\n"
    "  -I        read commands interactively (after FILE, if one is given)\n"
    "  -M DIR    look for modules in DIR first (then $HALSIM_MODULE_PATH, the build's, "
    "LinuxCNC's)\n"
    "  -o DIR    put trace and sample files with relative names in DIR\n"
    "  -T        do not measure function calls (FUNCT.time and FUNCT.tmax stay 0)\n"
    "  -k        keep going after a line that fails, as halcmd -k (the status is still 1)\n"
    "Exit status: 0 ok, 1 an error in the script or the machine (as halrun), 2 a wrong\n"
    "argument, 3 an expect or wait failed, 130 interrupted (143 by SIGTERM, 129 by\n"
    "SIGHUP, 128+N by signal N). Trace and sample\n"
    "files are written however the script ends.\n"
    "See halsim(1).\n";
// After a mistake on the command line: the one line that says what to do.
const char *short_usage = "; usage: halsim [-o DIR] FILE.hal (halsim -h lists every option)\n";

std::vector<std::string> split_path(const char *text) {
    std::vector<std::string> dirs;
    std::string dir;
    for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p == ':') {
            if (!dir.empty()) {
                dirs.push_back(dir);
            }
            dir.clear();
        } else {
            dir += *p;
        }
    }
    if (!dir.empty()) {
        dirs.push_back(dir);
    }
    return dirs;
}

// A second Ctrl-C before the first was taken means the command does not come back to
// look (a function that never returns): then it ends halsim, as Ctrl-C does elsewhere.
// SIGTERM and SIGHUP (a timeout, a CI runner, a closed terminal) are taken the same way,
// and so is every other signal whose default is to end the program (SIGUSR1, SIGALRM,
// ...): the files the script asks for are written, and the status is 128 + the signal.
void on_interrupt(int signal) {
    if (halsim::interrupt_pending()) {
        halsim::settle_outputs_on_signal(STDERR_FILENO);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    halsim::request_interrupt(signal);
}

constexpr int stopping_signals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGUSR1, SIGUSR2,   SIGALRM,
                                    SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGSTKFLT, SIGPWR};

// A module whose code crashes takes halsim with it; first it says where the script
// stood and which module's entry point ran, keeps the sample files and removes the
// temporaries, then the crash goes on as it would have (the previous handler, a
// sanitizer's say, or the default: a core and status 128+N). SIGQUIT (Ctrl-\\) ends
// halsim at once the same way.
constexpr int crash_signals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                                 SIGABRT, SIGTRAP, SIGSYS, SIGQUIT};
constexpr const char *crash_names[] = {
    "crashed with SIGSEGV", "crashed with SIGBUS",  "crashed with SIGILL", "crashed with SIGFPE",
    "crashed with SIGABRT", "crashed with SIGTRAP", "crashed with SIGSYS", "ended by SIGQUIT"};
struct sigaction before_crash_handler[std::size(crash_signals)];

void on_crash(int signal, siginfo_t *info, void *) {
    for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
        if (crash_signals[i] == signal) {
            halsim::write_crash_report(STDERR_FILENO, crash_names[i]);
            halsim::settle_outputs_on_signal(STDERR_FILENO);
            sigaction(signal, &before_crash_handler[i], nullptr);
        }
    }
    if (info->si_code <= 0 || signal == SIGABRT || signal == SIGQUIT) {
        raise(signal);  // sent, not a fault: a return would not bring it back
    }
}

void handle_crashes() {
    // Its own stack, so that a stack overflow can still be reported.
    static char stack[64 * 1024];
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alternate{};
        alternate.ss_sp = stack;
        alternate.ss_size = sizeof stack;
        sigaltstack(&alternate, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
        sigaction(crash_signals[i], &action, &before_crash_handler[i]);
    }
}

// A module that calls exit() from its code ends halsim without a return to the script:
// it is said like a crash, the files are settled as on a crash, and the status is an
// error whatever the module passed.
void on_exit_from_module() {
    if (halsim::module_code_is_running()) {
        halsim::write_crash_report(STDERR_FILENO, "called exit()");
        halsim::settle_outputs_on_signal(STDERR_FILENO);
        _exit(halsim::exit_error);
    }
}

}  // namespace

int main(int argc, char **argv) {
    halsim::Options options;
    std::vector<std::string> extra_dirs;
    bool interactive = false;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-M" || arg == "-o") && i + 1 < argc) {
            (arg == "-M" ? extra_dirs.emplace_back(argv[++i]) : options.output_dir = argv[++i]);
        } else if (arg == "-I") {
            interactive = true;
        } else if (arg == "-T") {
            options.measure_time = false;
        } else if (arg == "-k") {
            options.stop_on_error = false;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << usage_text;
            return halsim::exit_ok;
        } else if (file.empty() && (arg == "-" || arg[0] != '-')) {
            file = arg;
        } else {
            std::cerr << "halsim: unknown argument '" << arg << "'" << short_usage;
            return halsim::exit_usage;
        }
    }
    if (file.empty() && !interactive) {
        std::cerr << "halsim: no script given" << short_usage;
        return halsim::exit_usage;
    }
    options.module_dirs = extra_dirs;
    for (const auto &dir : split_path(std::getenv("HALSIM_MODULE_PATH"))) {
        options.module_dirs.push_back(dir);
    }
    for (const auto &dir : vantor_sim::default_module_dirs()) {
        options.module_dirs.push_back(dir);
    }
    options.show_progress = isatty(STDERR_FILENO) != 0;

    handle_crashes();
    halsim::Session session(options);
    // Ctrl-C stops the running command; the files the script asks for are still written.
    // No SA_RESTART: a wait for input or for a FIFO's reader ends at the signal.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : stopping_signals) {
        sigaction(signal, &action, nullptr);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        sigaction(signal, &action, nullptr);
    }
    // A reader that went away (halsim ... | head) is a write error, said with its reason;
    // a file past the size limit (ulimit -f) is one too, with the file named.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::atexit(on_exit_from_module);
    bool file_ok = true;
    if (file == "-" && isatty(STDIN_FILENO)) {
        interactive = true;
    } else if (file == "-") {
        struct stat input {};
        const bool finite = fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode);
        file_ok = session.run_stream(std::cin, "<stdin>", finite);
    } else if (!file.empty()) {
        std::string error;
        const auto input = halsim::ScriptInput::open(file, &error);
        if (!input) {
            std::cerr << "halsim: cannot read '" << file << "': " << error << "\n";
            return halsim::interrupt_pending() ? 128 + halsim::pending_interrupt_signal()
                                               : halsim::exit_usage;
        }
        std::istream in(input.get());
        file_ok = session.run_stream(in, file, input->finite());
    }
    if (interactive) {
        // What stopped the file decides the status; lines typed afterwards count only
        // their failed checks.
        const int file_status = session.exit_code();
        halsim::interact(session, options.module_dirs);
        session.finish();
        if (const int signal = halsim::pending_interrupt_signal(); signal != 0) {
            return 128 + signal;  // ended by SIGTERM or SIGHUP at the prompt
        }
        if (!file_ok) {
            return file_status;
        }
        return session.failed_expects() > 0 ? halsim::exit_expect_failed : halsim::exit_ok;
    }
    session.finish();
    return session.exit_code();
}

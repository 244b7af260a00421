// Runs halsim script text in this process against the build's modules, collecting what it
// prints: for tests of the script language and of how halsim copes with bad input.
#pragma once

#include <halhost/host.h>
#include <halsim.h>

#include <functional>
#include <sstream>
#include <string>

struct ScriptRun {
    halsim::Outcome outcome;
    std::string out;
    std::string err;
};

using AdjustOptions = std::function<void(halsim::Options &)>;

// Options for a session in a test: the build's modules, what it prints into out and err,
// and the host's log not echoed to the test's own output.
inline halsim::Options test_options(std::ostringstream &out, std::ostringstream &err) {
    halhost::set_log_echo(false);
    halsim::Options options;
    options.module_dirs = {VANTOR_MODULE_DIR};
    options.out = &out;
    options.err = &err;
    return options;
}

inline ScriptRun run_script_text(const std::string &text, const AdjustOptions &adjust = {}) {
    std::ostringstream out;
    std::ostringstream err;
    halsim::Options options = test_options(out, err);
    if (adjust) {
        adjust(options);
    }
    ScriptRun result;
    result.outcome = halsim::run_script(text, "t.hal", options);
    result.out = out.str();
    result.err = err.str();
    return result;
}

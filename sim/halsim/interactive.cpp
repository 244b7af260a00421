#include "interactive.h"

#include <readline/history.h>
#include <readline/readline.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "completion.h"
#include "output_files.h"
#include "script.h"

namespace halsim {
namespace {

constexpr int history_lines = 1000;
const char *const banner =
    "halsim: type 'help' for the commands, 'help COMMAND' for one; Tab completes, Ctrl-C "
    "stops a command, Ctrl-D leaves";

volatile std::sig_atomic_t interrupted_at_prompt = 0;

// A second Ctrl-C before the first was taken means the command does not come back to
// look (a function that never returns): then it ends halsim, as Ctrl-C does elsewhere.
void on_interrupt(int) {
    if (interrupt_pending()) {
        settle_outputs_on_signal(STDERR_FILENO);
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
    }
    interrupted_at_prompt = 1;
    request_interrupt();
}

// State of the one interactive loop; readline's callbacks are plain functions.
struct Loop {
    Session *session = nullptr;
    const std::vector<std::string> *module_dirs = nullptr;
    std::string history;
    std::string pending;  // a command continued with '\' so far
    int number = 0;
    sigset_t open_mask{};  // the signal mask with Ctrl-C let through
    bool done = false;
    std::vector<std::string> matches;
};
Loop loop;

const char *prompt() {
    return loop.pending.empty() ? "halsim> " : "> ";
}

void remember(const std::string &command) {
    const HIST_ENTRY *last =
        history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (command.find_first_not_of(" \t") == std::string::npos ||
        (last != nullptr && command == last->line)) {
        return;
    }
    add_history(command.c_str());
    if (!loop.history.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(loop.history, ec)) {
            append_history(1, loop.history.c_str());
        } else {
            write_history(loop.history.c_str());
        }
    }
}

void on_line(char *text) {
    if (text == nullptr) {  // Ctrl-D on an empty line
        loop.done = true;
        rl_callback_handler_remove();  // no new prompt after the last line
        std::cout << '\n';
        return;
    }
    std::string line = text;
    std::free(text);
    if (continues(line)) {
        line.erase(line.find_last_of('\\'));
        loop.pending += line + " ";
        rl_set_prompt(prompt());
        return;
    }
    const std::string command = loop.pending + line;
    loop.pending.clear();
    rl_set_prompt(prompt());
    remember(command);
    clear_interrupt();
    // From here on Ctrl-C stops the command, also one typed right after Enter.
    sigset_t prompt_mask;
    sigprocmask(SIG_SETMASK, &loop.open_mask, &prompt_mask);
    loop.session->run_line(command, "<stdin>", ++loop.number);
    loop.session->flush_output();
    sigprocmask(SIG_SETMASK, &prompt_mask, nullptr);
    clear_interrupt();
    interrupted_at_prompt = 0;
    if (loop.session->exit_requested()) {
        loop.done = true;
        rl_callback_handler_remove();
    }
}

char *next_match(const char *, int state) {
    static std::size_t next = 0;
    if (state == 0) {
        next = 0;
    }
    return next < loop.matches.size() ? strdup(loop.matches[next++].c_str()) : nullptr;
}

char **on_complete(const char *text, int start, int) {
    std::vector<std::string> before;
    const std::string head(rl_line_buffer, static_cast<std::size_t>(start));
    std::size_t at = 0;
    while ((at = head.find_first_not_of(" \t", at)) != std::string::npos) {
        const std::size_t end = head.find_first_of(" \t", at);
        before.push_back(head.substr(at, end - at));
        at = end;
    }
    const Completion completion = complete(before, text, *loop.module_dirs);
    if (completion.file_name) {
        return nullptr;  // readline's own file name completion
    }
    rl_attempted_completion_over = 1;
    loop.matches = completion.words;
    return rl_completion_matches(text, next_match);
}

// Plain lines from a pipe or a file: one command each, continuations joined, read as a
// stream with a bounded line length like a script.
void read_plainly(Session &session) {
    session.run_stream(std::cin, "<stdin>", false);
}

}  // namespace

std::string history_path() {
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return {};
    }
    return (std::filesystem::path(home) / ".halsim_history").string();
}

void interact(Session &session, const std::vector<std::string> &module_dirs) {
    session.set_stop_on_error(false);
    if (isatty(STDIN_FILENO) == 0) {
        read_plainly(session);
        return;
    }
    loop.session = &session;
    loop.module_dirs = &module_dirs;
    loop.history = history_path();
    using_history();
    if (!loop.history.empty()) {
        read_history(loop.history.c_str());
    }
    rl_readline_name = "halsim";
    rl_catch_signals = 0;
    rl_attempted_completion_function = on_complete;
    rl_completer_word_break_characters = const_cast<char *>(" \t");

    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // A write to the terminal that had to wait goes on after Ctrl-C instead of failing the
    // stream; pselect is never restarted, so it still returns at once with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous);
    // At the prompt Ctrl-C is held back while a key is handled and taken only inside
    // pselect: one that came just before the wait would otherwise wait for the next key.
    sigset_t interrupt_only;
    sigemptyset(&interrupt_only);
    sigaddset(&interrupt_only, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt_only, &loop.open_mask);

    std::cout << banner << '\n' << std::flush;
    rl_callback_handler_install(prompt(), on_line);
    while (!loop.done) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        const int ready =
            pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, nullptr, &loop.open_mask);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (interrupted_at_prompt == 0 && interrupt_pending()) {
            break;  // SIGTERM or SIGHUP at the prompt: the session ends
        }
        if (interrupted_at_prompt != 0) {
            // Ctrl-C at the prompt: drop the line typed so far, as a shell does.
            interrupted_at_prompt = 0;
            clear_interrupt();
            loop.pending.clear();
            rl_free_line_state();
            rl_callback_sigcleanup();
            rl_replace_line("", 0);
            std::cout << "^C\n" << std::flush;
            rl_set_prompt(prompt());
            rl_on_new_line();
            rl_redisplay();
            continue;
        }
        if (ready > 0) {
            rl_callback_read_char();
        }
    }
    if (!loop.done) {
        rl_callback_handler_remove();
    }
    sigprocmask(SIG_SETMASK, &loop.open_mask, nullptr);
    sigaction(SIGINT, &previous, nullptr);
    if (!loop.history.empty()) {
        history_truncate_file(loop.history.c_str(), history_lines);
    }
}

}  // namespace halsim

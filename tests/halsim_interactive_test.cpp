// halsim's interactive mode through a pseudo-terminal, as a user at a keyboard meets it:
// the banner, Tab completion of commands and names, Ctrl-C stopping a long run (and
// clearing a typed line) without leaving, Ctrl-D leaving, and the history kept in the
// home folder for the next session.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class Terminal {
public:
    explicit Terminal(const std::string &home) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 250;  // wide enough that no typed line wraps
        pid_ = forkpty(&fd_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            // Ctrl-C makes the terminal discard output not read yet, and with it what
            // halsim says in answer: this terminal keeps it, so that the test reads
            // every line however late it gets to read.
            termios settings{};
            tcgetattr(STDIN_FILENO, &settings);
            settings.c_lflag |= NOFLSH;
            tcsetattr(STDIN_FILENO, TCSANOW, &settings);
            setenv("HOME", home.c_str(), 1);
            setenv("TERM", "dumb", 1);
            execl(HALSIM, HALSIM, "-M", VANTOR_MODULE_DIR, "-I", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool started() const { return pid_ > 0; }

    void type(const std::string &keys) {
        ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads until the output since the last call holds `wanted`; false after 20 s.
    bool read_until(const std::string &wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            const auto found = unread_.find(wanted);
            if (found != std::string::npos) {
                seen_ = unread_.substr(0, found + wanted.size());
                unread_.erase(0, found + wanted.size());
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            unread_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The output the last successful read_until went through.
    const std::string &seen() const { return seen_; }
    const std::string &unread() const { return unread_; }

    int exit_status() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string unread_;
    std::string seen_;
};

const std::string prompt = "halsim> ";
// A run longer than a second shows its progress on the terminal, on a line it rewrites.
const std::string progress = "\rhalsim: ";

struct Typed {
    const char *keys;    // with a Tab where completion is asked for, without the Enter
    const char *output;  // what the completed command prints
};

TEST(HalsimInteractive, CompletesInterruptsLeavesAndRemembers) {
    char home_template[] = "/tmp/halsim-home.XXXXXX";
    ASSERT_NE(mkdtemp(home_template), nullptr);
    const std::filesystem::path home = home_template;
    std::ofstream(home / "long.hal") << "run 100h\necho not reached\n";
    {
        Terminal terminal(home.string());
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.read_until(prompt));
        EXPECT_NE(terminal.seen().find("'help'"), std::string::npos) << terminal.seen();

        // Each line completes a command or a name with Tab, and its output shows that
        // the whole name arrived.
        const Typed lines[] = {
            {"loadrt threads name1=servo period1=1000000", ""},
            {"loadrt plant_l\t", ""},
            {"hel\t wai\t", "usage: wait NAME"},
            {"getp plant-lube.ri\t", "0.5"},
            {"net pump plant-lube.pu\t", ""},
            {"gets pu\t", "FALSE"},
            {"addf plant-l\t se\t", ""},
            {"show thr\t se\t", "1 plant-lube"},
            {"getp plant-lube.tmax-\t", "FALSE"},
        };
        for (const auto &line : lines) {
            terminal.type(std::string(line.keys) + "\r");
            ASSERT_TRUE(terminal.read_until(prompt)) << line.keys << terminal.unread();
            EXPECT_NE(terminal.seen().find(line.output), std::string::npos)
                << line.keys << ": " << terminal.seen();
            EXPECT_EQ(terminal.seen().find("<stdin>:"), std::string::npos)
                << line.keys << ": " << terminal.seen();
        }

        // Ctrl-C stops a long run and returns to the prompt with the machine still there.
        // It is typed once the run shows its progress, so it meets the run whatever the
        // load on the machine.
        terminal.type("start\r");
        ASSERT_TRUE(terminal.read_until(prompt));
        terminal.type("run 100h\r");
        ASSERT_TRUE(terminal.read_until(progress)) << terminal.unread();
        terminal.type("\x03");
        ASSERT_TRUE(terminal.read_until("interrupted at ")) << terminal.unread();
        ASSERT_TRUE(terminal.read_until(prompt));
        terminal.type("getp plant-lube.rise-time\r");
        ASSERT_TRUE(terminal.read_until("0.5"));
        ASSERT_TRUE(terminal.read_until(prompt));
        // In a sourced file it stops the file, not only the line it is at.
        terminal.type("source " + (home / "long.hal").string() + "\r");
        ASSERT_TRUE(terminal.read_until(progress)) << terminal.unread();
        terminal.type("\x03");
        ASSERT_TRUE(terminal.read_until("long.hal:1: interrupted at ")) << terminal.unread();
        ASSERT_TRUE(terminal.read_until(prompt));
        EXPECT_EQ(terminal.seen().find("not reached"), std::string::npos) << terminal.seen();
        // And it ends a source that waits for a FIFO's writer.
        const std::string fifo = (home / "fifo.hal").string();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        terminal.type("source " + fifo + "\r");
        usleep(200000);
        terminal.type("\x03");
        ASSERT_TRUE(terminal.read_until("fifo.hal:0: interrupted at ")) << terminal.unread();
        ASSERT_TRUE(terminal.read_until(prompt));

        // Ctrl-C at the prompt drops the typed line; Ctrl-D leaves with status 0.
        terminal.type("bogus-command");
        ASSERT_TRUE(terminal.read_until("bogus-command"));
        terminal.type("\x03");
        ASSERT_TRUE(terminal.read_until(prompt));
        terminal.type("echo still here\r");
        ASSERT_TRUE(terminal.read_until("still here\r\n"));
        ASSERT_TRUE(terminal.read_until(prompt));
        EXPECT_EQ(terminal.seen().find("unknown command"), std::string::npos) << terminal.seen();
        terminal.type("\x04");
        EXPECT_EQ(terminal.exit_status(), 0);
    }

    std::ifstream history(home / ".halsim_history");
    std::stringstream kept;
    kept << history.rdbuf();
    EXPECT_NE(kept.str().find("getp plant-lube.rise-time\n"), std::string::npos) << kept.str();
    EXPECT_NE(kept.str().find("echo still here\n"), std::string::npos) << kept.str();
    EXPECT_EQ(kept.str().find("bogus-command"), std::string::npos) << kept.str();

    // The next session recalls the last command with the up arrow.
    {
        Terminal terminal(home.string());
        ASSERT_TRUE(terminal.read_until(prompt));
        terminal.type("\x1b[A\r");
        ASSERT_TRUE(terminal.read_until("still here\r\n")) << terminal.unread();
        ASSERT_TRUE(terminal.read_until(prompt));  // a Ctrl-D typed ahead would be lost
        terminal.type("\x04");
        EXPECT_EQ(terminal.exit_status(), 0);
    }
    std::filesystem::remove_all(home);
}

// Ctrl-C while a script comes through a pipe that is still open ends it as an interrupt
// (status 130, the time it stood at), not as the end of the script (status 0).
TEST(HalsimInterrupt, WhileWaitingForPipedInputEndsTheScriptAsInterrupted) {
    int input[2];
    int errors[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(errors), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(errors[1], STDERR_FILENO);
        close(input[1]);
        close(errors[0]);
        execl(HALSIM, HALSIM, "-M", VANTOR_MODULE_DIR, "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(input[0]);
    close(errors[1]);
    const std::string line = "loadrt threads name1=servo period1=1000000\nrun 5ms\n";
    ASSERT_EQ(write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    usleep(300000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(input[1]);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;) {
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    close(errors[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(shown.find("<stdin>:2: interrupted at 0.005 s, waiting for input"), std::string::npos)
        << shown;
}

}  // namespace

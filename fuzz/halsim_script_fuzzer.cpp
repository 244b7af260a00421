// libFuzzer target: the input is the text of a HAL file, run by halsim against the built
// modules and plant models in a fresh host. Simulated time is bounded so that every
// input finishes fast, and the script's files stay in a scratch folder. Whatever the
// text, the run must return, a failed run must say where and why ("FILE:LINE: message"
// for every error and failed expect), and the host must be empty afterwards, every
// module unloaded, so that no state reaches the next input. A violation aborts with
// its description. $INTERRUPT in a line asks for an interrupt as Ctrl-C does (then the
// run must end with 130 and say where), $BIG expands to 64 KB, and the scratch folder
// holds a FIFO that a thread of the fuzzer drains.
#include <dlfcn.h>
#include <fcntl.h>
#include <halhost/host.h>
#include <halsim.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// At 1 ms periods, long enough for the examples' gear changes; far less for a script with
// fast threads.
constexpr std::int64_t max_simulated_ns = 6000000000;
constexpr std::uint64_t max_cycles = 20000;

[[noreturn]] void violated(std::string_view text, const halsim::Outcome &outcome,
                           const std::string &what) {
    std::fprintf(stderr, "halsim script property violated: %s\nexit code %d, %zu diagnostics:\n",
                 what.c_str(), outcome.exit_code, outcome.diagnostics.size());
    for (const auto &diagnostic : outcome.diagnostics) {
        std::fprintf(stderr, "  ");
        std::fwrite(diagnostic.data(), 1, diagnostic.size(), stderr);
        std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "script:\n%.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

// The files a script can name: the examples (which source each other) and one that
// sources itself. Restored after any input that may have written into the folder.
class Scratch {
public:
    Scratch() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halsim-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("halsim_script_fuzzer: mkdtemp");
            std::abort();
        }
        root_ = pattern;
        for (const auto &entry : fs::directory_iterator(VANTOR_EXAMPLES_DIR)) {
            if (entry.path().extension() == ".hal") {
                std::ifstream in(entry.path());
                std::stringstream text;
                text << in.rdbuf();
                files_[entry.path().filename().string()] = text.str();
            }
        }
        files_["self.hal"] = "echo again\nsource self.hal\n";
        restore();
        // A FIFO with a reader that takes all: samples and traces written to something
        // that is not a regular file.
        const std::string fifo = (root_ / fifo_name).string();
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            std::perror("halsim_script_fuzzer: mkfifo");
            std::abort();
        }
        std::thread([fifo] {
            const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never at end of file
            char buffer[65536];
            while (fd >= 0 && read(fd, buffer, sizeof buffer) >= 0) {
            }
        }).detach();
    }
    static constexpr const char *fifo_name = "fifo";
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    const fs::path &root() const { return root_; }

    // Removes whatever the script added and puts the original files back.
    void restore() const {
        for (const auto &entry : fs::directory_iterator(root_)) {
            std::error_code ignored;
            if (entry.path().filename() != fifo_name) {
                fs::remove_all(entry.path(), ignored);
            }
        }
        for (const auto &[name, text] : files_) {
            std::ofstream(root_ / name) << text;
        }
    }

private:
    fs::path root_;
    std::map<std::string, std::string> files_;
};

// Lines in the text as the script reader numbers them.
int line_count(std::string_view text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// "FILE:LINE: message": a file, a line in it, and something said, every byte of it
// printable (control bytes from the script shown escaped, so none cuts it short).
std::string located_message_fault(const std::string &diagnostic, const std::string &input_name,
                                  int input_lines) {
    for (const char c : diagnostic) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return "it holds the raw control byte " + std::to_string(byte);
        }
    }
    // The file name may hold ':' itself, the message too: the line number is the first
    // ":N: " after a file part.
    for (std::size_t colon = diagnostic.find(':', 1); colon != std::string::npos;
         colon = diagnostic.find(':', colon + 1)) {
        const std::size_t digits_end = diagnostic.find(": ", colon + 1);
        if (digits_end == std::string::npos || digits_end == colon + 1) {
            continue;
        }
        const std::string number = diagnostic.substr(colon + 1, digits_end - colon - 1);
        if (number.find_first_not_of("0123456789") != std::string::npos || number[0] == '0') {
            continue;
        }
        const std::string file = diagnostic.substr(0, colon);
        const std::string message = diagnostic.substr(digits_end + 2);
        if (message.empty()) {
            return "the message is empty";
        }
        if (number.size() > 9) {
            return "line " + number + " is out of range";
        }
        if (file == input_name && std::stoi(number) > input_lines) {
            return "line " + number + " is past the input's " + std::to_string(input_lines);
        }
        return {};
    }
    return "no FILE:LINE: prefix";
}

// The timeline goes nowhere, and every write of it succeeds.
class Discard : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char *, std::streamsize count) override { return count; }
};

const std::vector<std::string> &module_paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(VANTOR_MODULE_DIR)) {
            if (entry.path().extension() == ".so") {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }();
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const Scratch scratch;
    static const bool release_at_exit =
        (halhost::reset(), std::atexit([] { halhost::reset(); })) == 0;
    (void)release_at_exit;
    static Discard discarded;
    static std::ostream discard(&discarded);

    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string input_name = "input.hal";
    std::ostringstream err;
    halsim::Options options;
    options.module_dirs = {VANTOR_MODULE_DIR};
    options.file_root = scratch.root().string();
    options.out = &discard;
    options.err = &err;
    options.environment = [](const std::string &name) -> std::optional<std::string> {
        if (name == "PERIOD") {
            return "1000000";
        }
        if (name == "EMPTY") {
            return "";
        }
        if (name == "INTERRUPT") {
            halsim::request_interrupt();
            return "";
        }
        if (name == "BIG") {
            return std::string(65536, 'b');
        }
        return std::nullopt;
    };
    options.measure_time = false;
    options.max_simulated_ns = max_simulated_ns;
    options.max_cycles = max_cycles;

    const halsim::Outcome outcome = halsim::run_script(text, input_name, options);
    halsim::clear_interrupt();  // one that no command took

    const auto &diagnostics = outcome.diagnostics;
    const auto failed_expects = static_cast<std::size_t>(std::max(outcome.failed_expects, 0));
    if (outcome.failed_expects < 0 ||
        diagnostics.size() < std::min(failed_expects, halsim::max_kept_diagnostics)) {
        violated(text, outcome, "fewer diagnostics than failed expects");
    }
    const std::size_t errors = diagnostics.size() - std::min(failed_expects, diagnostics.size());
    switch (outcome.exit_code) {
        case halsim::exit_ok:
            if (!diagnostics.empty()) {
                violated(text, outcome, "exit 0 with diagnostics");
            }
            break;
        case halsim::exit_expect_failed:
            if (outcome.failed_expects == 0 || errors != 0) {
                violated(text, outcome, "exit 1, but not one diagnostic per failed expect");
            }
            break;
        case halsim::exit_error:
            if (errors != 1) {
                violated(text, outcome, "exit 2, but not exactly one error reported");
            }
            break;
        case halsim::exit_interrupted:
            if (std::none_of(diagnostics.begin(), diagnostics.end(), [](const std::string &d) {
                    return d.find(": interrupted at ") != std::string::npos;
                })) {
                violated(text, outcome, "exit 130, but no line says where it was interrupted");
            }
            break;
        default:
            violated(text, outcome, "unknown exit code");
    }
    for (const auto &diagnostic : diagnostics) {
        const std::string fault = located_message_fault(diagnostic, input_name, line_count(text));
        if (!fault.empty()) {
            violated(text, outcome, "diagnostic '" + diagnostic + "': " + fault);
        }
    }
    if (!halhost::loaded_modules().empty() || !halhost::components().empty() ||
        !halhost::pins().empty() || !halhost::signals().empty() || !halhost::threads().empty()) {
        violated(text, outcome, "the host is not empty after the run");
    }
    // A module left in memory would start the next input with this one's state.
    for (const auto &path : module_paths()) {
        if (void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(handle);
            violated(text, outcome, path + " is still loaded after the run");
        }
    }
    scratch.restore();
    return 0;
}

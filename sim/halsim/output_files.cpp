// The output-file policy: where trace and sample files go, which file may be written,
// what a failed write means, and what is kept when the script stops at a fault.
#include "output_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "line_output.h"
#include "session.h"
#include "values.h"

namespace halsim {
namespace {

LineOutput *registered_outputs = nullptr;

// Holds back every signal while the list of outputs changes, so that a handler never
// walks half a change.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t before_{};
};

}  // namespace

void register_output(LineOutput *output) {
    const SignalsHeld held;
    output->next_registered = registered_outputs;
    output->previous_registered = nullptr;
    if (registered_outputs != nullptr) {
        registered_outputs->previous_registered = output;
    }
    registered_outputs = output;
}

void unregister_output(LineOutput *output) {
    const SignalsHeld held;
    if (output->previous_registered != nullptr) {
        output->previous_registered->next_registered = output->next_registered;
    } else if (registered_outputs == output) {
        registered_outputs = output->next_registered;
    }
    if (output->next_registered != nullptr) {
        output->next_registered->previous_registered = output->previous_registered;
    }
    output->next_registered = output->previous_registered = nullptr;
}

void settle_outputs_on_signal(int fd) {
    LineOutput *output = registered_outputs;
    registered_outputs = nullptr;  // a second signal finds nothing left to do
    for (; output != nullptr; output = output->next_registered) {
        if (const char *kept = output->settle_on_signal()) {
            const char before[] = "halsim: kept ";
            const char after[] = " as written so far\n";
            (void)!::write(fd, before, sizeof before - 1);
            (void)!::write(fd, kept, std::strlen(kept));
            (void)!::write(fd, after, sizeof after - 1);
        }
    }
}

std::string temporary_template_for(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name_at) + "." + path.substr(name_at) + ".halsim-XXXXXX";
}

bool settle_temporary(const std::string &temporary, const std::string &path, bool failed,
                      bool keep_failed, std::string *error) {
    if (failed && !keep_failed) {
        ::unlink(temporary.c_str());
        return true;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A file that stopped at an error: the trace-writes still to come in it are noted, read
// from the rest of a file that has an end (not from a pipe or a device, which may never
// end), and at the outermost file the trace and sample files are written.
void Session::stop_reading(ScriptReader &reader, const std::string &file_name, int line_number,
                           bool read_rest) {
    stopped_early_ = true;
    if (stopped_at_.empty()) {
        stopped_at_ = file_name + ":" + std::to_string(line_number);
    }
    for (SourceLine line; read_rest && reader.next(&line);) {
        const auto split = split_words(line.text, options_.environment);
        if (split.error.empty() && !split.words.empty() && split.words[0] == "trace-write") {
            if (pending_writes_.size() == max_pending_writes) {
                err() << "halsim: " << file_name << " has more than " << max_pending_writes
                      << " trace-write lines after the stop; the first ones are written\n";
                break;
            }
            pending_writes_.push_back(PendingWrite{line.text, Location{file_name, line.number}});
        }
    }
    if (locations_.empty()) {
        write_files_after_stop();
    }
}

// The evidence a failed run leaves: the trace files the script would have written at its
// end, and the sample files so far. A problem with one of them is said but does not
// change the exit status, which belongs to the failure that stopped the script.
void Session::write_files_after_stop() {
    const std::string where = stopped_at_;
    stopped_at_.clear();
    auto writes = std::move(pending_writes_);
    pending_writes_.clear();
    // A script that stopped before its first trace has nothing to write.
    if (trace_.signals().empty()) {
        writes.clear();
    }
    if (writes.empty() && samplers_.empty()) {
        return;
    }
    flush_repeats();
    out().flush();
    err() << "halsim: the script stopped at " << where << "; its trace and sample files hold "
          << "what was recorded up to " << format_time(now_ns_, time_decimals_) << " s\n";
    for (const PendingWrite &write : writes) {
        locations_.push_back(write.where);
        try {
            const auto split = split_words(write.text, options_.environment);
            execute(split.words);
        } catch (const ScriptError &error) {
            err() << printable(Session::where(write.where) + ": " + error.message)
                  << " (not written)\n";
        }
        locations_.pop_back();
    }
    for (const auto &sampler : samplers_) {
        // A file that cannot take its samples is an error of its own, said by finish().
        if (sampler->file->pubsync() == 0) {
            err() << "halsim: " << sampler->path << " holds " << sampler->lines << " samples\n";
        }
    }
}

std::string Session::timeline_failure() const {
    if (stdout_ && stdout_->failed()) {
        return "cannot write the timeline to standard output: " + stdout_->error();
    }
    return "cannot write the timeline";
}

void Session::check_outputs() {
    // A write that Ctrl-C cut short (a FIFO nobody reads, a terminal on hold) is the
    // interrupt, not a failure of the file.
    if (interrupt_pending() && stdout_ && stdout_->interrupted()) {
        out_failed_ = true;
        check_interrupt();
    }
    for (auto it = samplers_.begin(); interrupt_pending() && it != samplers_.end(); ++it) {
        if ((*it)->file->interrupted()) {
            err() << "halsim: " << (*it)->path << ": writing it was interrupted; it holds "
                  << (*it)->lines << " samples at most\n";
            samplers_.erase(it);
            check_interrupt();
        }
    }
    if (!out_failed_ && !*out_) {
        out_failed_ = true;
        fail(timeline_failure());
    }
    if (!trace_failed_ && !trace_.changes().error().empty()) {
        trace_failed_ = true;
        fail("trace: " + trace_.changes().error());
    }
    for (auto it = samplers_.begin(); it != samplers_.end(); ++it) {
        if ((*it)->file->failed()) {
            const std::string text = "sample: cannot write '" + (*it)->path + "' (opened at " +
                                     where((*it)->opened) + "): " + (*it)->file->error();
            samplers_.erase(it);
            fail(text);
        }
    }
}

// Writes what is left; a file that could not take it is an error at the line that
// opened it.
void Session::finish() {
    flush_repeats();
    // After a script stopped early the exit status belongs to what stopped it: a file
    // that cannot be written then is said, not counted.
    const auto failure = [&](const Location &where, const std::string &what) {
        if (stopped_early_) {
            err() << printable(Session::where(where) + ": " + what) << '\n';
        } else {
            report_at(where, what);
            ++errors_;
        }
    };
    for (const auto &sampler : samplers_) {
        if (!sampler->file->close()) {
            failure(sampler->opened,
                    "sample: cannot write '" + sampler->path + "': " + sampler->file->error());
        }
    }
    samplers_.clear();
    out().flush();
    if (!out_failed_ && !*out_) {
        out_failed_ = true;
        failure(locations_.empty() ? last_location_ : locations_.back(), timeline_failure());
    }
}

std::string Session::confined_path(const std::string &path, const std::string &what) const {
    const std::filesystem::path p(path);
    bool climbs = false;
    for (const auto &part : p) {
        climbs = climbs || part == "..";
    }
    if (path.empty() || p.is_absolute() || climbs) {
        fail(what + ": '" + path + "' must be a relative path without '..' (files stay in " +
             options_.file_root + ")");
    }
    return (std::filesystem::path(options_.file_root) / p).string();
}

namespace {

// The one name a file goes by, whichever way a script writes it.
std::string file_key(const std::string &path) {
    std::error_code ec;
    const auto canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : canonical.string();
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat one {};
    struct stat other {};
    return stat(a.c_str(), &one) == 0 && stat(b.c_str(), &other) == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

void Session::check_output_free(const std::string &path, const std::string &what) const {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        return;  // a device such as /dev/null takes any number of writers
    }
    const std::string key = file_key(path);
    for (const auto &sampler : samplers_) {
        if (file_key(sampler->path) == key) {
            fail(what + ": '" + path + "' is written by the sample of " + where(sampler->opened) +
                 "; give each output a file of its own");
        }
    }
    for (const Location &running : locations_) {
        if (same_file(running.file, path)) {
            fail(what + ": '" + path + "' is the script " + where(running) +
                 " runs; it would overwrite it");
        }
    }
}

std::string Session::resolve_output(const std::string &path, const std::string &what) const {
    if (!options_.file_root.empty()) {
        return confined_path(path, what);
    }
    const std::filesystem::path p(path);
    if (p.is_absolute() || options_.output_dir.empty()) {
        return path;
    }
    return (std::filesystem::path(options_.output_dir) / p).string();
}

// What to do about an output that cannot be created in a folder the user may not write
// (an example run where it is installed): without -o, relative files land in the current
// folder, so the way out is -o.
std::string Session::unwritable_output_hint(const std::string &path) const {
    if (!options_.output_dir.empty() || !options_.file_root.empty() ||
        std::filesystem::path(path).is_absolute()) {
        return "";
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    if (::access(folder.c_str(), W_OK) == 0) {
        return "";
    }
    return " (the current folder is not writable: give halsim a folder of yours for its "
           "output files, e.g. halsim -o ~/halsim-out FILE)";
}

}  // namespace halsim

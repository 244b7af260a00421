// Output that checks every write: the files halsim writes (samples, traces) and its
// standard output. A stream over it fails (badbit) when a write fails, error() says why,
// and nothing more is written. Lines go out whole, so what reached the file ends at a
// whole line; when a full disk takes only part of one, the part is cut off again (in a
// regular file). A regular file is written as a temporary file beside it, renamed into
// place when closed: a reader never sees half of it, and two runs writing the same file
// never mix their bytes.
#pragma once

#include <memory>
#include <streambuf>
#include <string>

namespace halsim {

class LineOutput : public std::streambuf {
public:
    // What a file that could not be written whole becomes when closed.
    enum class OnFailure { KeepWhatWasWritten, KeepTheOldFile };
    // Creates the file (through a temporary one when it is or will be a regular file);
    // null with *error set when it cannot be opened. Opening a FIFO waits for its
    // reader; an interrupt ends the wait (*error says so, and interrupt_pending() is
    // true).
    static std::unique_ptr<LineOutput> create(const std::string &path, std::string *error,
                                              OnFailure on_failure);
    // Writes to a descriptor it does not own (standard output). On a terminal each line
    // goes out as it ends.
    static std::unique_ptr<LineOutput> on_descriptor(int fd);

    ~LineOutput() override;
    LineOutput(const LineOutput &) = delete;
    LineOutput &operator=(const LineOutput &) = delete;

    bool failed() const { return !error_.empty(); }
    // A write that halsim's interrupt cut short (it blocked: a FIFO, a terminal).
    bool interrupted() const { return interrupted_; }
    const std::string &error() const { return error_; }  // the system's reason
    // Writes what is buffered and closes the file; false when anything failed.
    bool close();
    // In a signal handler that ends halsim: what close() would do, with system calls
    // only. Returns the path kept, or null when the temporary was removed or there was none.
    const char *settle_on_signal();

    LineOutput *next_registered = nullptr;  // the list of outputs open through a temporary
    LineOutput *previous_registered = nullptr;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *text, std::streamsize count) override;
    int sync() override;

private:
    LineOutput(int fd, bool owned);
    // Writes the buffer up to its last newline (all of it when whole is false).
    bool write_out(bool whole);
    void fail_with(int error_number);

    int fd_;
    bool owned_;
    bool line_by_line_;
    std::string buffer_;
    std::size_t unfinished_ = 0;  // bytes written since the last newline written
    std::string error_;
    bool interrupted_ = false;
    volatile bool writing_ = false;  // the buffer is being written out: a handler leaves it
    std::string temporary_;          // the file written, renamed to path_ when closed; or empty
    std::string path_;
    OnFailure on_failure_ = OnFailure::KeepWhatWasWritten;
};

// Passes text on to another buffer with each control byte but newline and tab written
// as \xHH: what a module or a script prints (an escape sequence, a carriage return)
// reaches a terminal as text and cannot clear it or rewrite its lines. A write the
// other buffer refuses is refused here too, so the stream over this one fails with it.
class PrintableOutput : public std::streambuf {
public:
    explicit PrintableOutput(std::streambuf *target) : target_(target) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *text, std::streamsize count) override;
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf *target_;
};

}  // namespace halsim

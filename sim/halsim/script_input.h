// Script files read so that an interrupt ends every wait for input: opening a FIFO that
// no one writes yet, and a read from a pipe or FIFO that waits for more, whether or not
// the interrupt's handler asks for restarted system calls (interactive mode does).
#pragma once

#include <memory>
#include <streambuf>
#include <string>

namespace halsim {

class ScriptInput : public std::streambuf {
public:
    // Opens the file for reading; null with *error set when it cannot be. Does not wait
    // for a FIFO's writer: reading does.
    static std::unique_ptr<ScriptInput> open(const std::string &path, std::string *error);
    ~ScriptInput() override;
    ScriptInput(const ScriptInput &) = delete;
    ScriptInput &operator=(const ScriptInput &) = delete;

    // A regular file: it has an end, so it may be read on past an error.
    bool finite() const { return finite_; }

protected:
    // The end of the input at an interrupt (interrupt_pending() stays true); throws
    // std::runtime_error "read: REASON" on a read error.
    int_type underflow() override;

private:
    ScriptInput(int fd, bool finite) : fd_(fd), finite_(finite) {}

    int fd_;
    bool finite_;
    char buffer_[64 * 1024];
};

}  // namespace halsim

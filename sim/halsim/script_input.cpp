// Script files read so that an interrupt ends every wait for input; see script_input.h.
#include "script_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "halsim.h"

namespace halsim {

std::unique_ptr<ScriptInput> ScriptInput::open(const std::string &path, std::string *error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = std::strerror(EISDIR);
        return nullptr;
    }
    // A FIFO opened without O_NONBLOCK waits in open() for a writer, and a restarted
    // open() does not see an interrupt; poll() always returns at one.
    const int flags = O_RDONLY | O_CLOEXEC | (S_ISFIFO(info.st_mode) ? O_NONBLOCK : 0);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR && !interrupt_pending());
    if (fd < 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ScriptInput>(new ScriptInput(fd, S_ISREG(info.st_mode)));
}

ScriptInput::~ScriptInput() {
    ::close(fd_);
}

ScriptInput::int_type ScriptInput::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    while (true) {
        if (interrupt_pending()) {
            return traits_type::eof();
        }
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        }
        const ssize_t count = ::read(fd_, buffer_, sizeof buffer_);
        if (count > 0) {
            setg(buffer_, buffer_, buffer_ + count);
            return traits_type::to_int_type(*gptr());
        }
        if (count == 0) {
            return traits_type::eof();
        }
        if (errno != EINTR && errno != EAGAIN) {
            throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        }
    }
}

}  // namespace halsim

// Output that checks every write; see line_output.h.
#include "line_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "halsim.h"
#include "output_files.h"

namespace halsim {
namespace {

// Lines are gathered up to this many bytes before they are written.
constexpr std::size_t write_size = std::size_t{64} * 1024;

}  // namespace

std::unique_ptr<LineOutput> LineOutput::create(const std::string &path, std::string *error,
                                               OnFailure on_failure) {
    struct stat info {};
    // A path that stat cannot look up counts as regular, so a new file goes through a temporary
    // too. A FIFO or a device is opened directly, because a rename would replace it with a plain
    // file.
    const bool regular = stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
    if (regular) {
        std::string temporary = temporary_template_for(path);
        const int fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            *error = std::strerror(errno);
            return nullptr;
        }
        // The mask can only be read by setting it, so it is put back at once. mkostemp creates the
        // file with mode 0600; fchmod gives it what open would have, such as 0644 under a mask of
        // 022.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        auto output = std::unique_ptr<LineOutput>(new LineOutput(fd, true));
        output->temporary_ = std::move(temporary);
        output->path_ = path;
        output->on_failure_ = on_failure;
        // Registered only after the paths and the failure rule are set, since settle_on_signal
        // reads them.
        register_output(output.get());
        return output;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR && !interrupt_pending());
    if (fd < 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<LineOutput>(new LineOutput(fd, true));
}

std::unique_ptr<LineOutput> LineOutput::on_descriptor(int fd) {
    return std::unique_ptr<LineOutput>(new LineOutput(fd, false));
}

LineOutput::LineOutput(int fd, bool owned)
    : fd_(fd), owned_(owned), line_by_line_(isatty(fd) != 0) {
    buffer_.reserve(write_size);
}

LineOutput::~LineOutput() {
    close();
}

bool LineOutput::close() {
    // An owned descriptor is -1 after the first close, so the destructor's call after an explicit
    // one only repeats the result.
    if (fd_ < 0) {
        return !failed();
    }
    write_out(true);
    // An earlier write error is kept, as it is the first cause.
    if (owned_ && ::close(fd_) != 0 && !failed()) {
        error_ = std::strerror(errno);
    }
    fd_ = owned_ ? -1 : fd_;
    if (!temporary_.empty()) {
        unregister_output(this);
        std::string rename_error;
        if (!settle_temporary(temporary_, path_, failed(),
                              on_failure_ == OnFailure::KeepWhatWasWritten, &rename_error) &&
            !failed()) {
            error_ = rename_error;
        }
        temporary_.clear();
    }
    return !failed();
}

const char *LineOutput::settle_on_signal() {
    if (temporary_.empty()) {
        return nullptr;
    }
    // Under KeepTheOldFile the temporary goes even when each write succeeded, because the output
    // is still incomplete when the signal comes.
    if (on_failure_ == OnFailure::KeepTheOldFile || failed()) {
        ::unlink(temporary_.c_str());
        return nullptr;
    }
    // With writing_ set, the signal landed inside write_out and part of the buffer may already be
    // in the file; writing it again would repeat bytes. Otherwise only whole lines go out: from
    // "a\nbc" the first two bytes.
    if (!writing_ && fd_ >= 0) {
        const char *newline =
            static_cast<const char *>(memrchr(buffer_.data(), '\n', buffer_.size()));
        const std::size_t end =
            newline == nullptr ? 0 : static_cast<std::size_t>(newline - buffer_.data()) + 1;
        for (std::size_t done = 0; done < end;) {
            const ssize_t written = ::write(fd_, buffer_.data() + done, end - done);
            if (written <= 0) {
                break;
            }
            done += static_cast<std::size_t>(written);
        }
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        return nullptr;
    }
    return path_.c_str();
}

// No put area is ever set, so single characters arrive here and join the same buffer as longer
// text. An eof argument carries no character and only flushes.
LineOutput::int_type LineOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    }
    const char text = traits_type::to_char_type(c);
    return xsputn(&text, 1) == 1 ? c : traits_type::eof();
}

std::streamsize LineOutput::xsputn(const char *text, std::streamsize count) {
    if (failed() || fd_ < 0) {
        return 0;
    }
    buffer_.append(text, static_cast<std::size_t>(count));
    if (buffer_.size() >= write_size ||
        (line_by_line_ && std::memchr(text, '\n', static_cast<std::size_t>(count)) != nullptr)) {
        write_out(false);
    }
    return failed() ? 0 : count;
}

int LineOutput::sync() {
    return write_out(true) ? 0 : -1;
}

// With whole set, everything goes out, including an unended last line. Without it, "a 1\nb" sends
// four bytes and keeps "b" for later, and a buffer with no newline stays as it is.
bool LineOutput::write_out(bool whole) {
    if (failed() || fd_ < 0) {
        buffer_.clear();
        return !failed();
    }
    std::size_t end = buffer_.size();
    if (!whole) {
        const std::size_t newline = buffer_.rfind('\n');
        end = newline == std::string::npos ? 0 : newline + 1;
    }
    std::size_t done = 0;
    writing_ = true;
    // Clears the flag on each way out, and only after the erase below, so a handler never takes
    // bytes already written for pending ones.
    struct Done {
        volatile bool &flag;
        ~Done() { flag = false; }
    } writing_done{writing_};
    while (done < end) {
        // A signal that cut a write short leaves a part written rather than EINTR.
        if (done > 0 && interrupt_pending()) {
            // Another write could block again, so the pending interrupt becomes the same EINTR
            // failure as a write that took nothing.
            interrupted_ = true;
            fail_with(EINTR);
            return false;
        }
        const ssize_t written = ::write(fd_, buffer_.data() + done, end - done);
        if (written < 0 && errno == EINTR && !interrupt_pending()) {
            continue;
        }
        if (written < 0 && errno == EINTR) {
            interrupted_ = true;
        }
        // A write that takes nothing sets no errno; counting it as EIO keeps the loop from
        // spinning.
        if (written <= 0) {
            fail_with(written < 0 ? errno : EIO);
            return false;
        }
        const auto count = static_cast<std::size_t>(written);
        const void *newline = memrchr(buffer_.data() + done, '\n', count);
        // With 3 bytes unfinished, writing "ab" makes it 5, while writing "ab\ncde" makes it 3,
        // the bytes after the newline.
        unfinished_ = newline == nullptr
                          ? unfinished_ + count
                          : buffer_.data() + done + count - static_cast<const char *>(newline) - 1;
        done += count;
    }
    buffer_.erase(0, done);
    return true;
}

void LineOutput::fail_with(int error_number) {
    error_ = std::strerror(error_number);
    buffer_.clear();
    struct stat info {};
    if (unfinished_ > 0 && fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
        const off_t end = lseek(fd_, 0, SEEK_CUR);
        // Cuts back to the last line end: at offset 100 with 7 bytes unfinished, the file becomes
        // 93 long. The comparison also rejects a failed lseek, whose -1 is below any unfinished
        // count.
        if (end >= static_cast<off_t>(unfinished_)) {
            // Best effort: the write has failed and is reported already; a truncation
            // that fails too leaves the partial line, which that report covers.
            const int truncated = ftruncate(fd_, end - static_cast<off_t>(unfinished_));
            static_cast<void>(truncated);
        }
    }
    unfinished_ = 0;
}

PrintableOutput::int_type PrintableOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    }
    const char text = traits_type::to_char_type(c);
    return xsputn(&text, 1) == 1 ? c : traits_type::eof();
}

// Ordinary bytes are passed on in runs, and a control byte ends the run before it. The loop takes
// one step past the end to send the last run. An escape byte, 0x1b, between "a" and "b" gives "a",
// then the four characters \x1b, then "b". Bytes from 0x80 up pass unchanged, so UTF-8 text
// survives.
std::streamsize PrintableOutput::xsputn(const char *text, std::streamsize count) {
    std::streamsize start = 0;
    for (std::streamsize i = 0; i <= count; ++i) {
        const auto byte = i < count ? static_cast<unsigned char>(text[i]) : 0;
        const bool control =
            i < count && ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f);
        if (!control && i < count) {
            continue;
        }
        if (i > start && target_->sputn(text + start, i - start) != i - start) {
            return 0;
        }
        if (control) {
            static constexpr char digits[] = "0123456789abcdef";
            const char escaped[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
            if (target_->sputn(escaped, 4) != 4) {
                return 0;
            }
        }
        start = i + 1;
    }
    return count;
}

}  // namespace halsim

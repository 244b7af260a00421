/*
 * Keeps a long sequence of changes by collecting them in a fixed-size buffer and appending each
 * full buffer to a temporary file as raw records. The add method in the header calls spill when
 * the buffer is full, and for_each replays the file first and the buffer second, which preserves
 * the order of adding. The file is created at the first spill, so a short trace never touches the
 * disk. A failed spill is final, while a failed read is reported separately and can be tried
 * again.
 */
#include "change_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace halsim {
namespace {

std::string temporary_folder() {
    const char *folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A file no other process sees, removed by the system when it is closed.
int open_temporary_file(const std::string &folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {  // a file system without unnamed files
        std::string name = folder + "/halsim-trace.XXXXXX";
        // mkostemp replaces the X characters in place, so it needs the writable buffer. Removing
        // the name at once leaves the file usable through its descriptor until that is closed.
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            unlink(name.c_str());
        }
    }
    return fd;
}

}  // namespace

ChangeStore::ChangeStore() {
    // add compares size with capacity to decide when to spill, so this reservation sets the batch
    // size. Clearing the vector later keeps the capacity.
    recent_.reserve(kept_in_memory);
}

ChangeStore::~ChangeStore() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ChangeStore::spill() {
    // After a failure the buffer stays full, so each later add comes here again and is refused.
    if (!error_.empty()) {
        return false;
    }
    const std::string folder = temporary_folder();
    if (fd_ < 0) {
        fd_ = open_temporary_file(folder);
        if (fd_ < 0) {
            error_ = "cannot create a temporary file in " + folder +
                     " for the trace: " + std::strerror(errno);
            return false;
        }
    }
    const auto *bytes = reinterpret_cast<const char *>(recent_.data());
    const std::size_t size = recent_.size() * sizeof(Change);
    // Records lie end to end, so the batch starts right after those already stored. With 24-byte
    // records and 65536 stored, that is byte 1572864.
    const off_t offset = static_cast<off_t>(stored_ * sizeof(Change));
    for (std::size_t done = 0; done < size;) {
        const ssize_t written =
            pwrite(fd_, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes sets no errno, so it is reported as an I/O error instead of
        // looping forever.
        if (written <= 0) {
            error_ = "cannot keep the trace in a temporary file in " + folder + ": " +
                     std::strerror(written < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    // Counted only once the whole batch is written: after a partial write the buffer still holds
    // these changes, and for_each does not read the incomplete part.
    stored_ += recent_.size();
    recent_.clear();
    return true;
}

// The visitor must not add to this same store, because that would alter the buffer while it is
// being walked. On false, it may already have received earlier chunks.
bool ChangeStore::for_each(const std::function<void(const Change &)> &visit) const {
    read_error_.clear();
    std::vector<Change> chunk(stored_ > 0 ? kept_in_memory : 0);
    for (std::uint64_t first = 0; first < stored_;) {
        const std::uint64_t count = std::min<std::uint64_t>(kept_in_memory, stored_ - first);
        const std::size_t size = static_cast<std::size_t>(count) * sizeof(Change);
        auto *bytes = reinterpret_cast<char *>(chunk.data());
        const off_t offset = static_cast<off_t>(first * sizeof(Change));
        for (std::size_t done = 0; done < size;) {
            const ssize_t got =
                pread(fd_, bytes + done, size - done, offset + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the file ended before the number of records counted in stored_.
            if (got <= 0) {
                read_error_ = std::string("cannot read the trace back from its temporary file: ") +
                              std::strerror(got < 0 ? errno : EIO);
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            visit(chunk[i]);
        }
        first += count;
    }
    for (const Change &change : recent_) {
        visit(change);
    }
    return true;
}

}  // namespace halsim

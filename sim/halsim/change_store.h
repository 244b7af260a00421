// The changes of a trace, kept for the trace files over a run of any length: the latest
// ones in memory, the earlier ones in a temporary file that is gone when halsim ends, so
// memory stays the same however long the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halsim {

struct Change {
    std::int64_t time_ns;
    std::uint32_t index;  // into Trace::signals()
    double value;
};

class ChangeStore {
public:
    ChangeStore();
    ~ChangeStore();
    ChangeStore(const ChangeStore &) = delete;
    ChangeStore &operator=(const ChangeStore &) = delete;

    // False once a change could not be kept (the temporary file could not take it);
    // error() says why, and nothing more is kept.
    bool add(const Change &change) {
        if (recent_.size() == recent_.capacity() && !spill()) {
            return false;
        }
        recent_.push_back(change);
        ++count_;
        return true;
    }
    std::uint64_t size() const { return count_; }
    // Every change in the order added; false when the stored ones cannot be read back
    // (read_error() says why).
    bool for_each(const std::function<void(const Change &)> &visit) const;
    const std::string &error() const { return error_; }
    const std::string &read_error() const { return read_error_; }

    // Changes held in memory before they go to the file.
    static constexpr std::size_t kept_in_memory = 65536;

private:
    bool spill();

    std::vector<Change> recent_;
    int fd_ = -1;
    std::uint64_t stored_ = 0;  // changes in the file
    std::uint64_t count_ = 0;
    std::string error_;
    mutable std::string read_error_;
};

}  // namespace halsim

// The host's records, fault injection, the call trace and HAL memory.
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace halhost {
namespace detail {

// Holds the host's shared records in one State object, built on first use, and implements the
// services that work on it directly. Memory requests pass through allocate, which checks the
// limit, takes bytes from the contiguous region or the heap, and notes a Block so the release
// functions can find them by owner or address. Fault injection and the call trace share the Op
// index: a call is counted, may be told to fail, and its result is logged. memory_state and
// restore_memory_state rewind the region, and reset takes the host down in an order where later
// steps no longer need what earlier ones freed.
State &state() {
    static State s;
    return s;
}

// The count goes up whether or not the call fails. Several faults may wait on one Op and count
// down together; if two reach zero on the same call, the one added last sets the code. *code is
// left alone when nothing fails.
bool injected_failure(Op op, int *code) {
    auto &s = state();
    const auto index = static_cast<std::size_t>(op);
    s.call_counts[index]++;
    bool fail = false;
    for (auto &fault : s.faults[index]) {
        // A spent fault stays in the list at 0, and the nth > 0 test keeps it from firing again.
        // With nth 3, two calls pass and the third fails.
        if (fault.nth > 0 && --fault.nth == 0) {
            fail = true;
            *code = fault.code;
        }
    }
    return fail;
}

void record_call(Op op, std::string detail, int result) {
    auto &calls = state().calls;
    // The older half goes in one erase, so a long run does not shift the list on each call.
    // call_counts is separate and loses nothing.
    if (calls.size() >= kept_calls) {
        calls.erase(calls.begin(), calls.begin() + kept_calls / 2);
    }
    calls.push_back(Call{op, std::move(detail), result});
}

void *allocate(std::size_t size, int owner) {
    auto &s = state();
    // Rounds up to a multiple of 8, so 13 becomes 16 and region blocks stay 8-byte aligned. A size
    // of 0 gives 0, and so does one so large that adding 7 wraps; both are refused below.
    const std::size_t rounded = (size + 7) & ~static_cast<std::size_t>(7);
    if (rounded == 0 || rounded > s.memory_limit - s.memory_used) {
        return nullptr;
    }
    void *memory = nullptr;
    if (s.region != nullptr) {
        // The region can run out before the limit does: releasing a block lowers memory_used but
        // leaves region_top where it is.
        if (rounded > s.region_size - s.region_top) {
            return nullptr;
        }
        memory = s.region + s.region_top;  // zero: the region is zeroed, and so is a rewind
        s.region_top += rounded;
    } else {
        memory = std::calloc(1, rounded);
        if (memory == nullptr) {
            return nullptr;
        }
    }
    s.memory_used += rounded;
    s.blocks.push_back(Block{memory, rounded, owner});
    return memory;
}

namespace {

// Memory of the contiguous region is not used again once given back, as in the real
// host's shared memory.
void free_block(const Block &block) {
    const auto &s = state();
    const auto *memory = static_cast<const unsigned char *>(block.memory);
    // A region block is an inner part of one calloc, so passing it to free would corrupt the heap.
    // It goes when reset frees the whole region.
    if (s.region == nullptr || memory < s.region || memory >= s.region + s.region_size) {
        std::free(block.memory);
    }
}

}  // namespace

void release_block(void *memory) {
    auto &s = state();
    // The predicate also does the accounting and the freeing, just before its entry is dropped. An
    // address not in the list changes nothing.
    std::erase_if(s.blocks, [&](const Block &block) {
        if (block.memory != memory) {
            return false;
        }
        s.memory_used -= block.size;
        free_block(block);
        return true;
    });
}

void release_memory_of(int owner) {
    auto &s = state();
    std::erase_if(s.blocks, [&](const Block &block) {
        if (block.owner != owner) {
            return false;
        }
        s.memory_used -= block.size;
        free_block(block);
        return true;
    });
}

}  // namespace detail

const char *op_name(Op op) {
    switch (op) {
        case Op::Init:
            return "hal_init";
        case Op::Ready:
            return "hal_ready";
        case Op::Exit:
            return "hal_exit";
        case Op::Malloc:
            return "hal_malloc";
        case Op::PinBitNew:
            return "hal_pin_bit_newf";
        case Op::PinFloatNew:
            return "hal_pin_float_newf";
        case Op::PinS32New:
            return "hal_pin_s32_newf";
        case Op::PinU32New:
            return "hal_pin_u32_newf";
        case Op::ParamBitNew:
            return "hal_param_bit_newf";
        case Op::ParamFloatNew:
            return "hal_param_float_newf";
        case Op::ParamS32New:
            return "hal_param_s32_newf";
        case Op::ParamU32New:
            return "hal_param_u32_newf";
        case Op::ExportFunct:
            return "hal_export_funct";
    }
    return "?";
}

const char *type_name(PinType type) {
    switch (type) {
        case PinType::Bit:
            return "bit";
        case PinType::Float:
            return "float";
        case PinType::S32:
            return "s32";
        case PinType::U32:
            return "u32";
    }
    return "?";
}

const char *param_dir_name(ParamDir dir) {
    return dir == ParamDir::RO ? "RO" : "RW";
}

// Both 32-bit integer types fit exactly in a double, so no value is lost on the way out.
double read_value(PinType type, const volatile void *value) {
    switch (type) {
        case PinType::Bit:
            return *static_cast<const volatile bool *>(value) ? 1.0 : 0.0;
        case PinType::Float:
            return *static_cast<const volatile double *>(value);
        case PinType::S32:
            return *static_cast<const volatile std::int32_t *>(value);
        case PinType::U32:
            return *static_cast<const volatile std::uint32_t *>(value);
    }
    return 0.0;
}

namespace {
// Truncated toward zero and held in [low, high]; NaN gives 0. No cast out of range.
template <typename T>
T integer_of(double v) {
    constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
    // NaN must be caught first: clamp would hand it through, and casting it to an integer is
    // undefined.
    if (!(v == v)) {
        return 0;
    }
    // For s32, 3e9 becomes 2147483647 and -2.7 becomes -2; for u32, -1 becomes 0. Both limits are
    // exact as doubles for these 32-bit types.
    return static_cast<T>(std::clamp(v, low, high));
}
}  // namespace

void write_value(PinType type, volatile void *value, double v) {
    switch (type) {
        case PinType::Bit:
            *static_cast<volatile bool *>(value) = v != 0.0;
            break;
        case PinType::Float:
            *static_cast<volatile double *>(value) = v;
            break;
        case PinType::S32:
            *static_cast<volatile std::int32_t *>(value) = integer_of<std::int32_t>(v);
            break;
        case PinType::U32:
            *static_cast<volatile std::uint32_t *>(value) = integer_of<std::uint32_t>(v);
            break;
    }
}

const char *dir_name(Dir dir) {
    switch (dir) {
        case Dir::In:
            return "IN";
        case Dir::Out:
            return "OUT";
        case Dir::IO:
            return "I/O";
    }
    return "?";
}

// nth counts from now, not from the calls already made: 1 fails the next call. Zero or less never
// fires.
void fail_call(Op op, int nth, int code) {
    detail::state().faults[static_cast<std::size_t>(op)].push_back(detail::Fault{nth, code});
}

void clear_faults() {
    for (auto &list : detail::state().faults) {
        list.clear();
    }
}

int call_count(Op op) {
    return detail::state().call_counts[static_cast<std::size_t>(op)];
}

// A reference to the live list, not a copy: a later record_call may move or drop the entries it
// shows.
const std::vector<Call> &calls() {
    return detail::state().calls;
}

void clear_calls() {
    auto &s = detail::state();
    s.calls.clear();
    // Waiting faults keep their own countdowns, so clearing the counts does not delay or cancel
    // them.
    s.call_counts = {};
}

// A region that already exists keeps the size it was made with.
void set_memory_limit(std::size_t bytes) {
    detail::state().memory_limit = bytes;
}

std::size_t memory_used() {
    return detail::state().memory_used;
}

bool use_contiguous_memory() {
    auto &s = detail::state();
    if (s.region != nullptr) {
        return true;
    }
    // Heap blocks cannot be moved, since modules hold pointers into them, so the switch is
    // possible only while no block is held.
    if (!s.blocks.empty() || s.memory_limit == 0) {
        return false;
    }
    s.region = static_cast<unsigned char *>(std::calloc(1, s.memory_limit));
    if (s.region == nullptr) {
        return false;
    }
    s.region_size = s.memory_limit;
    s.region_top = 0;
    return true;
}

// Saves the bookkeeping, not the bytes. A caller that wants the contents too must copy
// memory_in_use itself.
MemoryState memory_state() {
    const auto &s = detail::state();
    MemoryState saved{s.region_top, s.memory_used, {}};
    saved.blocks.reserve(s.blocks.size());
    for (const auto &block : s.blocks) {
        saved.blocks.push_back(HeldBlock{block.memory, block.size, block.owner});
    }
    return saved;
}

// Empty without a region, even when heap blocks are held.
std::span<unsigned char> memory_in_use() {
    const auto &s = detail::state();
    return {s.region, s.region != nullptr ? s.region_top : 0};
}

bool restore_memory_state(const MemoryState &saved) {
    auto &s = detail::state();
    if (s.region == nullptr || saved.top > s.region_size) {
        return false;
    }
    // The whole snapshot is checked before anything is changed, so a false return leaves the state
    // as it was.
    for (const auto &block : saved.blocks) {
        const auto *memory = static_cast<const unsigned char *>(block.memory);
        if (memory < s.region || memory + block.size > s.region + saved.top) {
            return false;
        }
    }
    s.blocks.clear();
    for (const auto &block : saved.blocks) {
        s.blocks.push_back(detail::Block{block.memory, block.size, block.owner});
    }
    // allocate hands out region memory without clearing it, so what lies above the new top must be
    // zero again. Going from top 64 back to 40 clears bytes 40 to 63; the bytes below 40 are not
    // touched.
    if (saved.top < s.region_top) {
        std::fill(s.region + saved.top, s.region + s.region_top, 0);
    }
    s.region_top = saved.top;
    s.memory_used = saved.used;
    return true;
}

void set_new_pin_value(bool bit, double flt) {
    detail::state().new_bit = bit;
    detail::state().new_float = flt;
}

void reset() {
    auto &s = detail::state();
    // Last loaded goes first. The loop ends only because unloading takes the entry off the list.
    while (!s.modules.empty()) {
        unload_module(s.modules.back().name);
    }
    while (!s.components.empty()) {
        detail::release_component(s.components.back().id);
    }
    detail::release_signals();
    s.streams.clear();
    s.threads.clear();
    s.clock_period_ns = 0;
    // Must come before the region is freed and its pointer cleared: free_block compares against
    // s.region to tell region blocks from heap ones.
    for (const auto &block : s.blocks) {
        detail::free_block(block);
    }
    s.blocks.clear();
    s.memory_used = 0;
    std::free(s.region);
    s.region = nullptr;
    s.region_size = 0;
    s.region_top = 0;
    s.memory_limit = default_memory_limit;
    s.next_component_id = 1;
    s.active_component = 0;
    s.new_bit = false;
    s.new_float = 0.0;
    // Cleared after the unloading above, so that calls recorded during it are dropped too.
    clear_faults();
    clear_calls();
    s.messages.clear();
    s.log_echo = true;
    s.msg_level = RTAPI_MSG_ERR;
    s.log_sink = nullptr;
    s.measure_time = false;
    s.functs_running = 0;
    s.exits_due.clear();
    s.last_error.clear();
}

}  // namespace halhost

// Pins and signals. A pin's value lives in HAL memory; linking a pin to a signal
// rewrites the module's pointer cell to the signal's value, as the real host does, so a
// module that keeps a copy of a pointer or a value instead of reading through its cell
// sees stale data.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "state.h"

namespace halhost {
namespace detail {
namespace {

// Empty means no writer; create_pin refuses empty names, so the two cannot be confused.
std::string writer_of(const SignalRec &sig) {
    return sig.writer != nullptr ? sig.writer->name : "";
}

// A count, not a flag: when one of two I/O pins leaves, the signal still has one.
bool has_io_pin(const SignalRec &sig) {
    return sig.io_pins > 0;
}

// The signal's record of a pin that leaves it; the caller takes it out of its list.
void forget_pin(SignalRec &sig, const PinRec *pin) {
    // With the writer cleared, the signal can take another output.
    if (sig.writer == pin) {
        sig.writer = nullptr;
    }
    if (pin->dir == Dir::IO) {
        sig.io_pins--;
    }
}

// Stores the text that last_error() returns and hands the code back, so a caller can refuse in one
// statement.
int fail(int code, std::string message) {
    state().last_error = std::move(message);
    return code;
}

// Takes a pin off its signal. A pin that goes away with its component leaves its cell
// alone: the record holding the cell may already be gone.
void detach(PinRec *pin, bool rewrite_cell) {
    // Not being linked is no error, which is why unlink succeeds on a pin without a signal.
    if (pin->signal == nullptr) {
        return;
    }
    // The pin takes the signal's present value into its own storage before its cell is turned back
    // to it, so the module reads the same value before and after.
    SignalRec &sig = *pin->signal;
    *pin->own = *sig.value;
    forget_pin(sig, pin);
    // From the back: a signal deleted takes its pins off last first.
    const auto it = std::find(sig.pins.rbegin(), sig.pins.rend(), pin);
    // A reverse iterator's base() is the element after it, so it.base() would erase the wrong pin;
    // std::next(it).base() points at the pin found.
    if (it != sig.pins.rend()) {
        sig.pins.erase(std::next(it).base());
    }
    pin->signal = nullptr;
    if (rewrite_cell) {
        *pin->cell = pin->own;
    }
}

// Checks and creates a pin; the name is already formatted. Host-made pins skip the ready
// check: a function's time pin is made when it is exported, a thread's at once.
int create_pin(PinType type, Dir dir, void **cell, int comp_id, const std::string &name,
               bool by_module) {
    auto &s = state();
    auto *comp = find_component(comp_id);
    // The direction comes from a module as a plain number cast to Dir, so it can hold a value that
    // is none of the three.
    const bool bad_direction = dir != Dir::In && dir != Dir::Out && dir != Dir::IO;
    if (name.empty() || name.size() > HAL_NAME_LEN || bad_direction || comp == nullptr ||
        (by_module && comp->ready) || cell == nullptr) {
        return -EINVAL;
    }
    if (s.pin_index.contains(name)) {
        return -EINVAL;  // the real host's code for a duplicate name
    }
    // Allocated only after all checks, so a refused pin uses no HAL memory. The block belongs to
    // the component and goes when release_memory_of is called for it.
    auto *own = static_cast<Value *>(allocate(sizeof(Value), comp_id));
    if (own == nullptr) {
        return -ENOMEM;
    }
    // Bits and floats start at the values given to set_new_pin_value, integers at 0.
    switch (type) {
        case PinType::Bit:
            own->b = s.new_bit;
            break;
        case PinType::Float:
            own->f = s.new_float;
            break;
        case PinType::S32:
            own->s = 0;
            break;
        case PinType::U32:
            own->u = 0;
            break;
    }
    // The record keeps both addresses: cell is the module's pointer, which linking rewrites, and
    // own is the pin's storage, to which the cell returns when the pin is unlinked.
    auto pin = std::make_unique<PinRec>(
        PinRec{name, type, dir, comp_id, cell, own, nullptr, !by_module, {}});
    *cell = own;
    s.pin_index.emplace(name, pin.get());
    s.pins.push_back(std::move(pin));
    return 0;
}

// Used for plain and formatted creation alike, so a fault set for one type hits both kinds of
// call.
Op pin_op(PinType type) {
    switch (type) {
        case PinType::Bit:
            return Op::PinBitNew;
        case PinType::Float:
            return Op::PinFloatNew;
        case PinType::S32:
            return Op::PinS32New;
        case PinType::U32:
            return Op::PinU32New;
    }
    return Op::PinBitNew;
}

// Each call made here is counted and traced, failed ones included. An injected failure returns
// before create_pin, so the module's cell is left untouched.
int new_pin(PinType type, hal_pin_dir_t dir, void **cell, int comp_id, const char *name) {
    const Op op = pin_op(type);
    const std::string text = name != nullptr ? name : "";
    int code = 0;
    if (injected_failure(op, &code)) {
        record_call(op, text, code);
        return code;
    }
    const int result = name == nullptr
                           ? -EINVAL
                           : create_pin(type, static_cast<Dir>(dir), cell, comp_id, text, true);
    record_call(op, text, result);
    return result;
}

int new_pin_v(PinType type, hal_pin_dir_t dir, void **cell, int comp_id, const char *fmt,
              va_list args) {
    // For a limit of 47 this is 49 bytes: up to 48 characters and the terminator.
    char name[HAL_NAME_LEN + 2];
    const int length = fmt != nullptr ? std::vsnprintf(name, sizeof name, fmt, args) : -1;
    // A name cut short by the buffer is still one character too long, so it is refused.
    return new_pin(type, dir, cell, comp_id, length < 0 ? nullptr : name);
}

}  // namespace

// Pins made by the host are neither counted nor traced, and a name over the limit is cut to fit. A
// cut name that is already taken still gives -EINVAL.
int make_pin(PinType type, Dir dir, void **cell, int comp_id, const std::string &name) {
    return create_pin(type, dir, cell, comp_id, name.substr(0, HAL_NAME_LEN), false);
}

// Each list is gone through once, however many pins the component has.
void release_pins_of(int owner) {
    // Must run while the owner's HAL memory is still allocated, because a linked pin's storage is
    // written once more. The pins' cells are not touched.
    auto &s = state();
    // The signals that lose a pin are only noted in the first pass; their lists are cleaned
    // afterwards, once per signal.
    std::vector<SignalRec *> signals;
    for (const auto &pin : s.pins) {
        if (pin->owner != owner) {
            continue;
        }
        if (pin->signal != nullptr) {
            *pin->own = *pin->signal->value;
            forget_pin(*pin->signal, pin.get());
            signals.push_back(pin->signal);
            pin->signal = nullptr;
        }
        s.pin_index.erase(pin->name);
        if (!pin->original.empty()) {
            s.pin_index.erase(pin->original);
        }
    }
    // std::unique drops only neighbouring duplicates, hence the sort. Pins on signals A, B, A give
    // the list A, B, A, which becomes A, A, B and then A, B.
    std::sort(signals.begin(), signals.end());
    signals.erase(std::unique(signals.begin(), signals.end()), signals.end());
    // The signals' lists must be cleaned before the records are destroyed below, since this test
    // reads each pin's owner through its pointer.
    for (SignalRec *sig : signals) {
        std::erase_if(sig->pins, [&](const PinRec *pin) { return pin->owner == owner; });
    }
    std::erase_if(s.pins, [&](const std::unique_ptr<PinRec> &pin) { return pin->owner == owner; });
}

// Turns every linked pin back to its own storage, then drops all signals. It writes through the
// cells, so the memory holding them must still exist. The blocks of the signals' values are not
// freed here; reset() frees them with the other remaining blocks.
void release_signals() {
    auto &s = state();
    for (const auto &pin : s.pins) {
        // The signals' own pin lists are not updated, as the signals themselves go right after the
        // loop.
        if (pin->signal != nullptr) {
            *pin->own = *pin->signal->value;
            pin->signal = nullptr;
            *pin->cell = pin->own;
        }
    }
    s.signals.clear();
    s.signal_index.clear();
}

}  // namespace detail

using namespace detail;

const std::string &Pin::name() const {
    return rec_->name;
}
PinType Pin::type() const {
    return rec_->type;
}
Dir Pin::dir() const {
    return rec_->dir;
}
int Pin::owner() const {
    return rec_->owner;
}
bool Pin::by_host() const {
    return rec_->by_host;
}
std::string Pin::signal() const {
    return rec_->signal != nullptr ? rec_->signal->name : "";
}
// Reads through the module's cell, so a linked pin gives the signal's value and an unlinked one
// its own. The type is not checked here or in the other typed accessors; the caller picks the one
// that matches type().
bool Pin::get_bit() const {
    return static_cast<Value *>(*rec_->cell)->b;
}
double Pin::get_float() const {
    return static_cast<Value *>(*rec_->cell)->f;
}
// On a linked pin this changes the signal, and with it what every other pin on that signal reads.
// The direction is not checked, so an input can be driven too.
void Pin::set_bit(bool v) const {
    static_cast<Value *>(*rec_->cell)->b = v;
}
void Pin::set_float(double v) const {
    static_cast<Value *>(*rec_->cell)->f = v;
}
std::int32_t Pin::get_s32() const {
    return static_cast<Value *>(*rec_->cell)->s;
}
std::uint32_t Pin::get_u32() const {
    return static_cast<Value *>(*rec_->cell)->u;
}
void Pin::set_s32(std::int32_t v) const {
    static_cast<Value *>(*rec_->cell)->s = v;
}
void Pin::set_u32(std::uint32_t v) const {
    static_cast<Value *>(*rec_->cell)->u = v;
}
// Goes by the recorded type, so the caller need not know it; get() and set() work for all four
// types.
double Pin::get() const {
    return read_value(rec_->type, *rec_->cell);
}
void Pin::set(double v) const {
    write_value(rec_->type, *rec_->cell, v);
}
// Holds only until the next link or unlink, which points the cell elsewhere. Ask again after
// either.
volatile void *Pin::value_address() const {
    return static_cast<Value *>(*rec_->cell);
}

Pin find_pin(const std::string &name) {
    auto &index = state().pin_index;
    auto it = index.find(name);
    return it == index.end() ? Pin() : Pin(it->second);
}

// In creation order, with the pins the host made among them; by_host() tells them apart.
std::vector<Pin> pins() {
    std::vector<Pin> list;
    for (const auto &pin : state().pins) {
        list.push_back(Pin(pin.get()));
    }
    return list;
}

const std::string &Signal::name() const {
    return rec_->name;
}
PinType Signal::type() const {
    return rec_->type;
}

std::string Signal::writer() const {
    return writer_of(*rec_);
}

// In the order the pins were linked. The names are copies, so a later alias or unlink does not
// change the list.
std::vector<std::string> Signal::pins() const {
    std::vector<std::string> names;
    for (const auto *pin : rec_->pins) {
        names.push_back(pin->name);
    }
    return names;
}

bool Signal::get_bit() const {
    return rec_->value->b;
}
double Signal::get_float() const {
    return rec_->value->f;
}
void Signal::set_bit(bool v) const {
    rec_->value->b = v;
}
void Signal::set_float(double v) const {
    rec_->value->f = v;
}
double Signal::get() const {
    return read_value(rec_->type, rec_->value);
}
void Signal::set(double v) const {
    write_value(rec_->type, rec_->value, v);
}

Signal find_signal(const std::string &name) {
    auto &index = state().signal_index;
    auto it = index.find(name);
    return it == index.end() ? Signal() : Signal(it->second);
}

std::vector<Signal> signals() {
    std::vector<Signal> list;
    for (const auto &sig : state().signals) {
        list.push_back(Signal(sig.get()));
    }
    return list;
}

// Creates a signal with no pins and a zeroed value. Every refusal leaves its text for
// last_error().
int new_signal(const std::string &name, PinType type) {
    auto &s = state();
    if (name.empty() || name.size() > HAL_NAME_LEN) {
        return fail(-EINVAL, "signal name '" + name + "' must have 1 to 47 characters");
    }
    // Signals have names of their own: one may be named like a pin, as linkpp names it.
    if (s.signal_index.contains(name)) {
        return fail(-EINVAL, "signal '" + name + "' already exists");
    }
    // Owner 0 is no component, as ids start at 1 after a reset, so unloading a component does not
    // take the value away. delete_signal frees it.
    auto *value = static_cast<Value *>(allocate(sizeof(Value), 0));
    if (value == nullptr) {
        return fail(-ENOMEM, "HAL memory exhausted");
    }
    auto sig = std::make_unique<SignalRec>(SignalRec{name, type, value, {}, nullptr, 0});
    s.signal_index.emplace(name, sig.get());
    s.signals.push_back(std::move(sig));
    return 0;
}

// All checks come before the first change, so a refused link leaves pin and signal as they were.
int link(const std::string &pin_name, const std::string &signal_name) {
    auto &s = state();
    auto pin_it = s.pin_index.find(pin_name);
    if (pin_it == s.pin_index.end()) {
        return fail(-ENOENT, "pin '" + pin_name + "' does not exist");
    }
    auto sig_it = s.signal_index.find(signal_name);
    if (sig_it == s.signal_index.end()) {
        return fail(-ENOENT, "signal '" + signal_name + "' does not exist");
    }
    PinRec *pin = pin_it->second;
    SignalRec *sig = sig_it->second;
    // Linking a pin again to the signal it is on succeeds and changes nothing. This has to come
    // before the busy check, which would refuse it.
    if (pin->signal == sig) {
        return 0;
    }
    // A pin is not moved from one signal to another; it must be unlinked first.
    if (pin->signal != nullptr) {
        return fail(-EBUSY,
                    "pin '" + pin_name + "' is already linked to '" + pin->signal->name + "'");
    }
    // Pin and signal share one storage location once linked, so their types must be equal; no
    // conversion takes place.
    if (pin->type != sig->type) {
        return fail(-EINVAL, "signal '" + signal_name + "' is " + type_name(sig->type) + ", pin '" +
                                 pin_name + "' is " + type_name(pin->type));
    }
    const std::string writer = writer_of(*sig);
    // This and the next two checks keep a signal to either one output or any number of I/O pins,
    // never both. Inputs may join in either case.
    if (pin->dir == Dir::Out && !writer.empty()) {
        return fail(-EBUSY, "signal '" + signal_name + "' already has writer '" + writer + "'");
    }
    if (pin->dir == Dir::Out && has_io_pin(*sig)) {
        return fail(-EBUSY, "signal '" + signal_name + "' has an I/O pin; it cannot take output '" +
                                pin_name + "'");
    }
    if (pin->dir == Dir::IO && !writer.empty()) {
        return fail(-EBUSY, "signal '" + signal_name + "' has output '" + writer +
                                "'; it cannot take I/O pin '" + pin_name + "'");
    }
    // The first pin of a signal brings its value, and so does an output; an I/O pin only
    // to a signal that has no I/O pin yet, whose value it then drives.
    const bool brings_value =
        sig->pins.empty() || pin->dir == Dir::Out || (pin->dir == Dir::IO && !has_io_pin(*sig));
    // With a signal at 5 that has one input, a second input at 2 leaves it at 5 and then reads 5
    // itself, while an output at 2 turns the signal to 2.
    if (brings_value) {
        *sig->value = *pin->own;
    }
    // The pin joins the list and the I/O count only now, because the test above depends on both
    // being as they were before it.
    sig->pins.push_back(pin);
    if (pin->dir == Dir::Out) {
        sig->writer = pin;
    }
    if (pin->dir == Dir::IO) {
        sig->io_pins++;
    }
    // The cell is switched last, when the signal already holds the value it should have, so the
    // module does not read the old one in between.
    pin->signal = sig;
    *pin->cell = sig->value;
    return 0;
}

// The pins keep the signal's last value in their own storage and stay usable.
int delete_signal(const std::string &name) {
    auto &s = state();
    auto it = s.signal_index.find(name);
    if (it == s.signal_index.end()) {
        return fail(-ENOENT, "signal '" + name + "' does not exist");
    }
    SignalRec *sig = it->second;
    // Each detach removes the pin from this list, which is what ends the loop.
    while (!sig->pins.empty()) {
        detach(sig->pins.back(), true);
    }
    // Freed only after the loop, since each detach still reads the value.
    release_block(static_cast<void *>(sig->value));
    s.signal_index.erase(it);
    std::erase_if(s.signals, [&](const std::unique_ptr<SignalRec> &p) { return p.get() == sig; });
    return 0;
}

int unlink(const std::string &pin_name) {
    auto &s = state();
    auto it = s.pin_index.find(pin_name);
    if (it == s.pin_index.end()) {
        return fail(-ENOENT, "pin '" + pin_name + "' does not exist");
    }
    detach(it->second, true);
    return 0;
}

int alias_pin(const std::string &name, const std::string &alias) {
    return set_alias(state().pin_index, name, alias, "pin");
}

int unalias_pin(const std::string &alias) {
    return remove_alias(state().pin_index, alias, "pin");
}

const std::string &Pin::original_name() const {
    return rec_->original;
}

// Not cleared by a call that succeeds, so it means something only right after one that failed.
const std::string &last_error() {
    return state().last_error;
}

}  // namespace halhost

using halhost::PinType;
using halhost::detail::new_pin;
using halhost::detail::new_pin_v;

namespace {
// Lets the four typed creation calls share one path. static_cast cannot turn T** into void**
// directly, so it goes through void*.
template <typename T>
void **cell_of(T **data_ptr_addr) {
    return static_cast<void **>(static_cast<void *>(data_ptr_addr));
}
}  // namespace

extern "C" int hal_pin_bit_new(const char *name, hal_pin_dir_t dir, hal_bit_t **data_ptr_addr,
                               int comp_id) {
    return new_pin(PinType::Bit, dir, cell_of(data_ptr_addr), comp_id, name);
}
extern "C" int hal_pin_float_new(const char *name, hal_pin_dir_t dir, hal_float_t **data_ptr_addr,
                                 int comp_id) {
    return new_pin(PinType::Float, dir, cell_of(data_ptr_addr), comp_id, name);
}
extern "C" int hal_pin_s32_new(const char *name, hal_pin_dir_t dir, hal_s32_t **data_ptr_addr,
                               int comp_id) {
    return new_pin(PinType::S32, dir, cell_of(data_ptr_addr), comp_id, name);
}
extern "C" int hal_pin_u32_new(const char *name, hal_pin_dir_t dir, hal_u32_t **data_ptr_addr,
                               int comp_id) {
    return new_pin(PinType::U32, dir, cell_of(data_ptr_addr), comp_id, name);
}

// As in hal_param_new, a type out of range returns before the call is counted or traced.
extern "C" int hal_pin_new(const char *name, hal_type_t type, hal_pin_dir_t dir,
                           void **data_ptr_addr, int comp_id) {
    if (type < HAL_BIT || type > HAL_U32) {
        return -EINVAL;
    }
    return new_pin(static_cast<PinType>(type), dir, data_ptr_addr, comp_id, name);
}

// The variable arguments must be opened and closed in the variadic function itself, so each one
// hands new_pin_v a va_list and only then calls va_end.
#define PIN_NEWF(function, value_type, pin_type)                                                 \
    extern "C" int function(hal_pin_dir_t dir, value_type **data_ptr_addr, int comp_id,          \
                            const char *fmt, ...) {                                              \
        va_list args;                                                                            \
        va_start(args, fmt);                                                                     \
        const int result = new_pin_v(pin_type, dir, cell_of(data_ptr_addr), comp_id, fmt, args); \
        va_end(args);                                                                            \
        return result;                                                                           \
    }

PIN_NEWF(hal_pin_bit_newf, hal_bit_t, PinType::Bit)
PIN_NEWF(hal_pin_float_newf, hal_float_t, PinType::Float)
PIN_NEWF(hal_pin_s32_newf, hal_s32_t, PinType::S32)
PIN_NEWF(hal_pin_u32_newf, hal_u32_t, PinType::U32)

// The host's own interface, for the programs that run modules: tests, benchmarks and the
// simulator. Modules never include this; they see only hal.h and rtapi.h.
//
// The host keeps one process-wide state (as the real host keeps one shared memory
// segment). Everything here runs in one thread; nothing is locked.
#pragma once

#include <hal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace halhost {

namespace detail {
struct PinRec;
struct SignalRec;
struct FunctRec;
struct ThreadRec;
struct ParamRec;
}  // namespace detail

// The value types of pins, signals and parameters, numbered as hal_type_t numbers them.
enum class PinType : std::uint8_t {
    Bit = HAL_BIT,
    Float = HAL_FLOAT,
    S32 = HAL_S32,
    U32 = HAL_U32
};
enum class Dir : int { In = HAL_IN, Out = HAL_OUT, IO = HAL_IO };
enum class ParamDir : int { RO = HAL_RO, RW = HAL_RW };

const char *type_name(PinType type);     // "bit", "float", "s32", "u32"
const char *dir_name(Dir dir);           // "IN", "OUT", "I/O"
const char *param_dir_name(ParamDir d);  // "RO", "RW"

// A value of any type as a double: bits read 0 or 1, both integer types exactly.
// Writing converts back: a bit is set when the value is not 0; integers are truncated
// toward zero and held in their type's range (NaN writes 0).
double read_value(PinType type, const volatile void *value);
void write_value(PinType type, volatile void *value, double v);

// ---------------------------------------------------------------------------------------
// Whole host

// Unloads every module and forgets every component, pin, signal, function, thread,
// message, fault and counter. Settings (memory limit, new-pin value, log echo) go back
// to their defaults.
void reset();

// ---------------------------------------------------------------------------------------
// Host calls made by modules: counting, tracing and fault injection

// One per host operation; the pin and parameter operations of a type count their plain
// and their formatted (..._newf) form together.
enum class Op {
    Init,
    Ready,
    Exit,
    Malloc,
    PinBitNew,
    PinFloatNew,
    PinS32New,
    PinU32New,
    ParamBitNew,
    ParamFloatNew,
    ParamS32New,
    ParamU32New,
    ExportFunct
};
const char *op_name(Op op);  // "hal_init", "hal_pin_bit_newf", ...

struct Call {
    Op op;
    std::string detail;  // component, pin or function name; the size for hal_malloc
    int result;          // what the call returned (for hal_malloc: 0 or -ENOMEM)
};

// The nth call of op from now on (1 = the next one) fails: it returns code without
// doing anything (hal_malloc returns null and ignores code).
void fail_call(Op op, int nth, int code);
void clear_faults();
int call_count(Op op);  // calls since reset() or clear_calls()
// The host calls in order, the most recent ones: a long session of loads and unloads
// keeps between kept_calls / 2 and kept_calls of them, dropping the oldest half at a time.
constexpr std::size_t kept_calls = 65536;
const std::vector<Call> &calls();
void clear_calls();

// ---------------------------------------------------------------------------------------
// HAL memory: a bounded, zero-filled arena. Pin and signal values count against it too.

constexpr std::size_t default_memory_limit = std::size_t{1024} * 1024;
void set_memory_limit(std::size_t bytes);
std::size_t memory_used();

// HAL memory as one contiguous region of the memory limit's size, as the real host's
// shared memory segment is: blocks are handed out one after the other and memory given
// back is not used again. A program can then save the whole of HAL memory and put it
// back (the bounded state search). Possible only while no HAL memory is in use; stays on
// until reset(). True when it is on.
bool use_contiguous_memory();

// Contiguous memory only: the bookkeeping of HAL memory (the blocks held, and how far the
// region is handed out), the bytes in use from the region's start, and a return to a
// saved bookkeeping, earlier or later, which zero-fills what it no longer hands out. A
// program that saves these bytes with the bookkeeping and puts both back has HAL memory
// as it was, and blocks handed out after that come at the same addresses as before.
struct HeldBlock {
    void *memory;
    std::size_t size;
    int owner;
};
struct MemoryState {
    std::size_t top = 0;   // bytes of the region handed out
    std::size_t used = 0;  // memory_used() then
    std::vector<HeldBlock> blocks;
};
MemoryState memory_state();
std::span<unsigned char> memory_in_use();
// False (and nothing changed) without contiguous memory, or for blocks not in the region.
bool restore_memory_state(const MemoryState &saved);

// Value that a newly created pin holds before anyone writes it.
void set_new_pin_value(bool bit, double flt);

// ---------------------------------------------------------------------------------------
// Message log

struct Message {
    int level;
    std::string text;  // as the module formatted it, newline included if it sent one
};
const std::vector<Message> &messages();
void clear_messages();
// Every message also goes to the sink; the default sink writes "LEVEL: text" to stderr
// while echo is on (the default).
void set_log_echo(bool on);
void set_log_sink(std::function<void(const Message &)> sink);  // empty: back to default

// ---------------------------------------------------------------------------------------
// Components

struct ComponentInfo {
    int id;
    std::string name;
    bool ready;
};
std::vector<ComponentInfo> components();  // in the order of hal_init
// Components get their ids from one counter, 1 first. The real host's counter also counts
// the processes that join HAL (halcmd itself, each time it starts a program, and the
// programs): a program standing in for them takes the ids they would take, so that the
// components made after have the real host's ids. Returns the first id taken.
int take_component_ids(int count);
// How many components went so far (hal_exit, an unload): when it changes, handles to
// pins, signals and parameters of the ones that went are no longer valid. A function
// that calls hal_exit is not called again; its component goes at the end of the period
// (or of the call, outside a thread), as nothing of it may go while the period runs.
std::uint64_t components_released();

// ---------------------------------------------------------------------------------------
// Streams (hal_stream_*), for the programs that read and feed them

struct StreamInfo {
    int key;
    std::string owner;  // the component that made it
    std::string types;  // a letter per value: b, f, s, u
};
std::vector<StreamInfo> streams();  // in the order they were made
// The oldest sample of the stream with that key (its values as doubles) and its number;
// false when it is empty or there is no such stream. Counts no underrun.
bool take_sample(int key, std::vector<double> *values, unsigned *number);
// Adds a sample; false when it is full or there is no such stream. Counts no overrun.
bool put_sample(int key, const std::vector<double> &values);

// ---------------------------------------------------------------------------------------
// Pins and signals. Handles stay valid until their owner exits or the host is reset.

class Pin {
public:
    Pin() = default;
    explicit operator bool() const { return rec_ != nullptr; }
    const std::string &name() const;
    PinType type() const;
    Dir dir() const;
    int owner() const;
    std::string signal() const;  // empty when not linked
    // Made by the host itself, not by a module: a function's or thread's NAME.time.
    bool by_host() const;
    // The name it was made with while name() is an alias; empty without one.
    const std::string &original_name() const;

    // Read and write the value the pin's cell points at now (its signal's when linked).
    bool get_bit() const;
    double get_float() const;
    std::int32_t get_s32() const;
    std::uint32_t get_u32() const;
    void set_bit(bool v) const;
    void set_float(double v) const;
    void set_s32(std::int32_t v) const;
    void set_u32(std::uint32_t v) const;
    // Any type, through read_value and write_value.
    double get() const;
    void set(double v) const;
    // Address of the current value; changes when the pin is linked or unlinked.
    volatile void *value_address() const;

private:
    friend Pin find_pin(const std::string &name);
    friend std::vector<Pin> pins();
    explicit Pin(detail::PinRec *rec) : rec_(rec) {}
    detail::PinRec *rec_ = nullptr;
};

Pin find_pin(const std::string &name);  // empty handle when there is none
std::vector<Pin> pins();                // in creation order

class Signal {
public:
    Signal() = default;
    explicit operator bool() const { return rec_ != nullptr; }
    const std::string &name() const;
    PinType type() const;
    std::string writer() const;             // name of the output pin driving it, or empty
    std::vector<std::string> pins() const;  // linked pins in link order
    bool get_bit() const;
    double get_float() const;
    void set_bit(bool v) const;
    void set_float(double v) const;
    double get() const;
    void set(double v) const;

private:
    friend Signal find_signal(const std::string &name);
    friend std::vector<Signal> signals();
    explicit Signal(detail::SignalRec *rec) : rec_(rec) {}
    detail::SignalRec *rec_ = nullptr;
};

Signal find_signal(const std::string &name);
std::vector<Signal> signals();  // in creation order

// Parameters: values in a component's own memory that a user reads and (RW ones) sets;
// never linked to a signal.
class Param {
public:
    Param() = default;
    explicit operator bool() const { return rec_ != nullptr; }
    const std::string &name() const;
    PinType type() const;
    ParamDir dir() const;
    int owner() const;
    const std::string &original_name() const;  // as for a pin
    double get() const;
    void set(double v) const;  // also for RO ones: the host and tests may write them

private:
    friend Param find_param(const std::string &name);
    friend std::vector<Param> params();
    explicit Param(detail::ParamRec *rec) : rec_(rec) {}
    detail::ParamRec *rec_ = nullptr;
};

Param find_param(const std::string &name);  // empty handle when there is none
std::vector<Param> params();                // in creation order

// 0 on success, else a negative errno; last_error() then says what was wrong.
int new_signal(const std::string &name, PinType type);
// Links a pin to a signal, rewriting the pin's cell to the signal's value. The signal
// takes the pin's present value when it has no pins yet, when the pin is an output, or
// when it is an I/O pin and the signal has none yet; an input, or an I/O pin joining
// another, reads the signal's value. Refused:
// unknown names, type mismatch, a pin already linked elsewhere, a second output on one
// signal, an output and an I/O pin on one signal.
int link(const std::string &pin, const std::string &signal);
int unlink(const std::string &pin);  // the pin keeps the signal's last value
// A second name for a pin or parameter (named by either name), as halcmd's alias gives
// it: it is listed under the alias and found by both; a new alias replaces the old one.
int alias_pin(const std::string &name, const std::string &alias);
int unalias_pin(const std::string &alias);
int alias_param(const std::string &name, const std::string &alias);
int unalias_param(const std::string &alias);
// Unlinks every pin of a signal (each keeps its value) and takes the signal away.
int delete_signal(const std::string &name);
const std::string &last_error();

// ---------------------------------------------------------------------------------------
// Functions and threads in simulated time

class Funct {
public:
    Funct() = default;
    explicit operator bool() const { return rec_ != nullptr; }
    const std::string &name() const;
    int owner() const;
    bool uses_fp() const;
    bool reentrant() const;
    void *arg() const;
    std::string thread() const;  // empty when in no thread
    std::uint64_t calls() const;
    // The processor's clock ticks of the last call and the longest so far, when
    // measured: the values of the pin FUNCT.time and the parameter FUNCT.tmax.
    std::int32_t time() const;
    std::int32_t tmax() const;
    void reset_tmax() const;
    std::string code_address() const;  // hexadecimal, as show funct gives it
    int users() const;                 // threads it is in
    void call(long period_ns) const;   // one call, outside any thread

private:
    friend Funct find_funct(const std::string &name);
    friend std::vector<Funct> functs();
    explicit Funct(detail::FunctRec *rec) : rec_(rec) {}
    detail::FunctRec *rec_ = nullptr;
};

Funct find_funct(const std::string &name);
std::vector<Funct> functs();  // in export order
// The name of the function being called now, else null: for a crash report from a
// signal handler.
const char *funct_running();

// A thread comes with a component "__NAME" owning its pin NAME.time and parameter
// NAME.tmax: the clock ticks of its last period's functions and the most so far.
// A thread made without floating point refuses functions that use it. As in the real
// host, the first thread's period is the clock period until reset(); a later thread runs
// at the nearest whole multiple of it (1.5 ms on 1 ms: 2 ms), and none may be faster
// than the threads made before it.
int new_thread(const std::string &name, std::int64_t period_ns, bool uses_fp = true);
// Takes a thread away with its pin and parameter; its functions are in no thread then.
int delete_thread(const std::string &name);
// Adds a function to a thread: position 1 is first, -1 (or 0) appends.
int add_funct(const std::string &funct, const std::string &thread, int position = -1);
int remove_funct(const std::string &funct, const std::string &thread);

struct ThreadInfo {
    std::string name;
    std::int64_t period_ns;
    std::uint64_t cycles;             // periods run so far
    std::vector<std::string> functs;  // in calling order
    std::int32_t time;                // clock ticks of the last period, when measured
    std::int32_t tmax;
    bool uses_fp;
};
std::vector<ThreadInfo> threads();
// Runs a thread for a number of periods: each period calls its functions in order
// with the period. Returns -ENOENT when there is no such thread.
int run_thread(const std::string &name, std::uint64_t periods);
// The same for the thread at that place in threads(), without looking up its name: for
// simulators that run a thread every period. -ENOENT when there is none.
int run_thread_at(std::size_t index, std::uint64_t periods);
// Periods run so far by the thread at that place (0 when there is none).
std::uint64_t thread_cycles(std::size_t index);
// Measure each function call and each thread period in the processor's clock ticks,
// written to the FUNCT.time pins and the tmax parameters as the real host does. Off by
// default so that plain runs read no clock.
void set_measure_time(bool on);

// ---------------------------------------------------------------------------------------
// Module loader

// Looks for NAME.so in each directory in turn, checks that this host provides every host
// operation it uses, opens it, finds its entry points through the names of its
// .rtapi_export section, sets its module parameters from args (NAME=VALUE, as on a
// loadrt line) and runs rtapi_app_main. Returns 0, or the module's failing code (the
// module is then closed and its components released), or -ENOENT / -ENOEXEC / -ENOSYS
// (an operation missing, named in *error) / -EINVAL (a parameter) / -EEXIST with a
// message in *error. -EEXIST: a module of that name, or the same file under another name
// (a link), is loaded already; none of its code ran.
int load_module(const std::string &name, const std::vector<std::string> &dirs, std::string *error,
                const std::vector<std::string> &args = {});
// Calls rtapi_app_exit, releases what the module left behind and closes it.
int unload_module(const std::string &name);
std::vector<std::string> loaded_modules();  // in load order
// "rtapi_app_main of module 'NAME'" (or rtapi_app_exit) while that code runs, else null:
// for a crash report from a signal handler.
const char *module_code_running();

}  // namespace halhost

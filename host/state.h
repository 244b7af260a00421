// The host's process-wide records, shared by the files that implement its services.
#pragma once

#include <halhost/host.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halhost::detail {

// A pin's or signal's value: one 8-byte cell in HAL memory.
union alignas(8) Value {
    hal_bit_t b;
    real_t f;
    hal_s32_t s;
    hal_u32_t u;
};

struct SignalRec;

struct PinRec {
    std::string name;
    PinType type;
    Dir dir;
    int owner;
    void **cell;        // the module's pointer cell, rewritten on link and unlink
    Value *own;         // the pin's value while not linked
    SignalRec *signal;  // null when not linked
    bool by_host;
    std::string original;  // the name it was made with, while name is an alias
};

struct SignalRec {
    std::string name;
    PinType type;
    Value *value;
    std::vector<PinRec *> pins;  // in link order
    PinRec *writer;              // its output pin, or null: kept so that linking is linear
    int io_pins;
};

struct ParamRec {
    std::string name;
    PinType type;
    ParamDir dir;
    int owner;
    volatile void *value;  // in the owner's memory
    std::string original;  // the name it was made with, while name is an alias
};

// What the host measures of a function or a thread, in HAL memory as the pin's cell and
// the parameters' values: FUNCT.time, FUNCT.tmax and FUNCT.tmax-increased.
struct Timing {
    hal_s32_t **time;      // the time pin's cell; written through it, so a linked signal sees it
    hal_s32_t *tmax;       // null when the parameter could not be made
    hal_bit_t *increased;  // null for threads, which have none
};

struct ThreadRec;

struct FunctRec {
    std::string name;
    void (*fn)(void *, long);
    void *arg;
    int owner;
    bool uses_fp;
    bool reentrant;
    int users;  // threads it is in
    ThreadRec *thread;
    std::uint64_t calls;
    Timing timing;
    bool exiting;  // its component called hal_exit during this period: not called again
};

struct ThreadRec {
    std::string name;
    std::int64_t period_ns;
    std::uint64_t cycles;
    std::vector<FunctRec *> functs;
    int comp_id;  // "__NAME", owner of the timing pin and parameter
    Timing timing;
    bool uses_fp;  // may call functions that use floating point
};

struct ComponentRec {
    int id;
    std::string name;
    bool ready;
    bool ready_called = false;  // hal_ready was called for it, whether or not it failed
};

struct Block {
    void *memory;
    std::size_t size;
    int owner;  // component charged with it; 0 when none
};

struct Fault {
    int nth;  // remaining calls until the failing one (1 = next)
    int code;
};

struct ModuleRec {
    std::string name;
    std::string path;
    dev_t device;  // the file's identity: a second name for it (a link) is the same file
    ino_t inode;
    void *handle;
    void (*exit_fn)();
    std::vector<int> components;                   // registered while its rtapi_app_main ran
    std::vector<std::unique_ptr<char[]>> strings;  // string parameters the module points at
};

constexpr std::size_t op_count = 13;

struct State {
    std::vector<ComponentRec> components;
    int next_component_id = 1;
    int active_component = 0;  // the component whose code runs now (load or funct)
    std::vector<std::unique_ptr<PinRec>> pins;
    std::map<std::string, PinRec *, std::less<>> pin_index;
    std::vector<std::unique_ptr<ParamRec>> params;
    std::map<std::string, ParamRec *, std::less<>> param_index;
    std::vector<std::unique_ptr<SignalRec>> signals;
    std::map<std::string, SignalRec *, std::less<>> signal_index;
    std::vector<std::unique_ptr<FunctRec>> functs;
    std::map<std::string, FunctRec *, std::less<>> funct_index;
    std::vector<std::unique_ptr<ThreadRec>> threads;
    std::int64_t clock_period_ns = 0;  // the first thread's period; 0 before it
    std::vector<Block> blocks;
    std::size_t memory_limit = default_memory_limit;
    std::size_t memory_used = 0;
    bool new_bit = false;
    double new_float = 0.0;
    std::array<std::vector<Fault>, op_count> faults;
    std::array<int, op_count> call_counts{};
    std::vector<Call> calls;
    std::vector<Message> messages;
    bool log_echo = true;
    int msg_level = RTAPI_MSG_ERR;
    std::function<void(const Message &)> log_sink;
    bool measure_time = false;
    std::vector<ModuleRec> modules;
    ModuleRec *loading = nullptr;  // module whose rtapi_app_main runs now
    // hal_exit from a running function is carried out when the functions are done: the
    // records the running period reads (its function list, their timing) stay until then.
    int functs_running = 0;
    std::vector<int> exits_due;
    const FunctRec *funct_running = nullptr;  // the function called now, for a crash report
    std::uint64_t components_released = 0;
    std::string last_error;
};

State &state();

// A second name for a pin or parameter, as the real host's alias gives it: the record is
// known by its alias and its original name, and lists itself under the alias; a new
// alias replaces the old one. 0, or -EINVAL / -ENOENT with last_error set.
template <typename Rec>
int set_alias(std::map<std::string, Rec *, std::less<>> &index, const std::string &name,
              const std::string &alias, const char *what) {
    const auto it = index.find(name);
    if (it == index.end()) {
        state().last_error = std::string(what) + " '" + name + "' does not exist";
        return -ENOENT;
    }
    if (alias.empty() || alias.size() > HAL_NAME_LEN || index.contains(alias)) {
        state().last_error = "'" + alias + "' is already the name of a " + what +
                             " or an alias, or is not 1 to 47 characters";
        return -EINVAL;
    }
    Rec *rec = it->second;
    if (rec->original.empty()) {
        rec->original = rec->name;
    } else {
        index.erase(rec->name);
    }
    rec->name = alias;
    index.emplace(alias, rec);
    return 0;
}

template <typename Rec>
int remove_alias(std::map<std::string, Rec *, std::less<>> &index, const std::string &alias,
                 const char *what) {
    const auto it = index.find(alias);
    if (it == index.end() || it->second->original.empty() || it->second->name != alias) {
        state().last_error = "'" + alias + "' is no alias of a " + what;
        return -ENOENT;
    }
    Rec *rec = it->second;
    index.erase(it);
    rec->name = rec->original;
    rec->original.clear();
    return 0;
}

// Counts a call and tells whether fault injection makes it fail; *code is then the
// code to return.
bool injected_failure(Op op, int *code);
void record_call(Op op, std::string detail, int result);

// Zero-filled memory charged to a component; null when the limit would be passed.
void *allocate(std::size_t size, int owner);
void release_memory_of(int owner);
void release_block(void *memory);

ComponentRec *find_component(int id);
// A component of the host's own (a thread's): ready, charged with its own memory.
int register_component(const std::string &name);
// Pins and parameters the host makes for itself: the name is cut to HAL_NAME_LEN as the
// real host cuts it. 0, or a negative code.
int make_pin(PinType type, Dir dir, void **cell, int comp_id, const std::string &name);
int make_param(PinType type, ParamDir dir, volatile void *value, int comp_id,
               const std::string &name);
// The time pin and tmax parameters of a function or thread named name.
Timing make_timing(const std::string &name, int comp_id, bool with_increased);
void release_pins_of(int owner);
void release_params_of(int owner);
void release_functs_of(int owner);
void release_signals();
void release_component(int id);
// Carries out the hal_exit calls that functions made, once no function runs any more.
void finish_functs();

// Sets the parameters of a module opened at handle from NAME=VALUE words; 0, or -EINVAL
// with *error saying which word is wrong. Strings are kept in module->strings.
int set_module_params(void *handle, const std::vector<std::string> &args, ModuleRec *module,
                      std::string *error);

}  // namespace halhost::detail

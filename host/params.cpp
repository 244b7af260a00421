// Parameters: named values in a component's own memory. Unlike pins they are never
// linked; the host reads and writes them where the component keeps them.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "state.h"

namespace halhost {
namespace detail {
namespace {

// Shared by module-made and host-made parameters. Every check comes before the first change, so a
// refused call leaves the records as they were. The value address is kept as given and nothing is
// written through it, so the parameter starts with whatever the component has stored there.
int create_param(PinType type, ParamDir dir, volatile void *value, int comp_id,
                 const std::string &name, bool by_module) {
    auto &s = state();
    auto *comp = find_component(comp_id);
    // With by_module set, a component that is already ready takes no more parameters; host-made
    // ones skip that check.
    if (name.empty() || name.size() > HAL_NAME_LEN ||
        (dir != ParamDir::RO && dir != ParamDir::RW) || comp == nullptr ||
        (by_module && comp->ready) || value == nullptr) {
        return -EINVAL;
    }
    if (s.param_index.contains(name)) {
        return -EINVAL;  // the real host's code for a duplicate name
    }
    // The index gets the raw pointer before the move. Moving the unique_ptr leaves the record
    // where it is, so the pointer stays good as the list grows.
    auto param = std::make_unique<ParamRec>(ParamRec{name, type, dir, comp_id, value, {}});
    s.param_index.emplace(name, param.get());
    s.params.push_back(std::move(param));
    return 0;
}

// Each type has its own Op, so a fault or a call count can single out one type.
Op param_op(PinType type) {
    switch (type) {
        case PinType::Bit:
            return Op::ParamBitNew;
        case PinType::Float:
            return Op::ParamFloatNew;
        case PinType::S32:
            return Op::ParamS32New;
        case PinType::U32:
            return Op::ParamU32New;
    }
    return Op::ParamBitNew;
}

}  // namespace

// The path of every module call: first the injected failure, then the real checks, and on both
// ways out a trace entry with the code that is returned.
int new_param(PinType type, hal_param_dir_t dir, volatile void *value, int comp_id,
              const char *name) {
    const Op op = param_op(type);
    // A null name is traced as empty text, as a std::string cannot be built from a null pointer.
    const std::string text = name != nullptr ? name : "";
    int code = 0;
    // Asked before the arguments are checked, so a call with bad arguments also counts toward a
    // pending fault.
    if (injected_failure(op, &code)) {
        record_call(op, text, code);
        return code;
    }
    const int result = name == nullptr ? -EINVAL
                                       : create_param(type, static_cast<ParamDir>(dir), value,
                                                      comp_id, text, true);
    record_call(op, text, result);
    return result;
}

int new_param_v(PinType type, hal_param_dir_t dir, volatile void *value, int comp_id,
                const char *fmt, va_list args) {
    // Room for one character over the limit plus the terminator. With a limit of 47, a longer name
    // arrives as 48 characters and create_param refuses it instead of taking a shortened one.
    char name[HAL_NAME_LEN + 2];
    const int length = fmt != nullptr ? std::vsnprintf(name, sizeof name, fmt, args) : -1;
    // A null format or a formatting error is passed on as a null name, which gives -EINVAL and
    // still appears in the trace.
    return new_param(type, dir, value, comp_id, length < 0 ? nullptr : name);
}

// For the host's own use: no injected failure and no trace entry. A long name is cut, not refused,
// so two names with the same first HAL_NAME_LEN characters collide and the second gets -EINVAL.
int make_param(PinType type, ParamDir dir, volatile void *value, int comp_id,
               const std::string &name) {
    return create_param(type, dir, value, comp_id, name.substr(0, HAL_NAME_LEN), false);
}

void release_params_of(int owner) {
    auto &s = state();
    std::erase_if(s.params, [&](const std::unique_ptr<ParamRec> &p) {
        if (p->owner != owner) {
            return false;
        }
        // Both keys leave the index before the record is destroyed, or the index would keep a
        // dangling pointer.
        s.param_index.erase(p->name);
        if (!p->original.empty()) {
            s.param_index.erase(p->original);
        }
        return true;
    });
}

}  // namespace detail

using namespace detail;

const std::string &Param::name() const {
    return rec_->name;
}
PinType Param::type() const {
    return rec_->type;
}
ParamDir Param::dir() const {
    return rec_->dir;
}
int Param::owner() const {
    return rec_->owner;
}
double Param::get() const {
    return read_value(rec_->type, rec_->value);
}
// The direction is not looked at, so the host can set an RO parameter too. Integer types truncate
// and clamp as write_value does.
void Param::set(double v) const {
    write_value(rec_->type, rec_->value, v);
}

const std::string &Param::original_name() const {
    return rec_->original;
}

int alias_param(const std::string &name, const std::string &alias) {
    return set_alias(state().param_index, name, alias, "parameter");
}

int unalias_param(const std::string &alias) {
    return remove_alias(state().param_index, alias, "parameter");
}

// Uses find, not operator[], so a miss adds no entry; it returns a default Param.
Param find_param(const std::string &name) {
    auto &index = state().param_index;
    auto it = index.find(name);
    return it == index.end() ? Param() : Param(it->second);
}

// In creation order. The list is a copy, but its handles point at the live records.
std::vector<Param> params() {
    std::vector<Param> list;
    for (const auto &param : state().params) {
        list.push_back(Param(param.get()));
    }
    return list;
}

}  // namespace halhost

using halhost::PinType;
using halhost::detail::new_param;
using halhost::detail::new_param_v;

extern "C" int hal_param_bit_new(const char *name, hal_param_dir_t dir, hal_bit_t *data_addr,
                                 int comp_id) {
    return new_param(PinType::Bit, dir, data_addr, comp_id, name);
}
extern "C" int hal_param_float_new(const char *name, hal_param_dir_t dir, hal_float_t *data_addr,
                                   int comp_id) {
    return new_param(PinType::Float, dir, data_addr, comp_id, name);
}
extern "C" int hal_param_s32_new(const char *name, hal_param_dir_t dir, hal_s32_t *data_addr,
                                 int comp_id) {
    return new_param(PinType::S32, dir, data_addr, comp_id, name);
}
extern "C" int hal_param_u32_new(const char *name, hal_param_dir_t dir, hal_u32_t *data_addr,
                                 int comp_id) {
    return new_param(PinType::U32, dir, data_addr, comp_id, name);
}

// The cast needs PinType to number its types as hal_type_t does, without gaps from HAL_BIT to
// HAL_U32. A type out of range is refused before new_param, so it is neither counted nor traced.
extern "C" int hal_param_new(const char *name, hal_type_t type, hal_param_dir_t dir,
                             void *data_addr, int comp_id) {
    if (type < HAL_BIT || type > HAL_U32) {
        return -EINVAL;
    }
    return new_param(static_cast<PinType>(type), dir, data_addr, comp_id, name);
}

#define PARAM_NEWF(function, value_type, param_type)                                    \
    extern "C" int function(hal_param_dir_t dir, value_type *data_addr, int comp_id,    \
                            const char *fmt, ...) {                                     \
        va_list args;                                                                   \
        va_start(args, fmt);                                                            \
        const int result = new_param_v(param_type, dir, data_addr, comp_id, fmt, args); \
        va_end(args);                                                                   \
        return result;                                                                  \
    }

PARAM_NEWF(hal_param_bit_newf, hal_bit_t, PinType::Bit)
PARAM_NEWF(hal_param_float_newf, hal_float_t, PinType::Float)
PARAM_NEWF(hal_param_s32_newf, hal_s32_t, PinType::S32)
PARAM_NEWF(hal_param_u32_newf, hal_u32_t, PinType::U32)

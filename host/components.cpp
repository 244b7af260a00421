// Components: registration, the ready state and release with everything they own.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "state.h"

namespace halhost {
namespace detail {

// The pointer leads into the state's own list, so a write through it changes the component itself.
// It must not be used once release_component has erased records. An unknown id gives null, which
// callers test for.
ComponentRec *find_component(int id) {
    for (auto &comp : state().components) {
        if (comp.id == id) {
            return &comp;
        }
    }
    return nullptr;
}

// What the component owns goes first and its record last. The count rises even when no record had
// this id, so hal_exit and finish_functs look the id up before calling.
void release_component(int id) {
    auto &s = state();
    release_functs_of(id);
    release_pins_of(id);
    release_params_of(id);
    release_streams_of(id);
    release_memory_of(id);
    std::erase_if(s.components, [&](const ComponentRec &comp) { return comp.id == id; });
    // Otherwise a later hal_malloc, which files memory under the active component, would use an id
    // that is gone.
    if (s.active_component == id) {
        s.active_component = 0;
    }
    s.components_released++;
}

// For components the host makes itself, such as the one new_thread makes for a thread. It starts
// out ready, and skips hal_init's name checks, injected failures and call record; the active
// component stays as it was.
int register_component(const std::string &name) {
    auto &s = state();
    const int id = s.next_component_id++;
    s.components.push_back(ComponentRec{id, name, true});
    return id;
}

}  // namespace detail

std::uint64_t components_released() {
    return detail::state().components_released;
}

// Reserves a run of ids without making components: with 5 next, a count of 3 returns 5 and leaves
// 8 next. A negative count reserves nothing.
int take_component_ids(int count) {
    auto &s = detail::state();
    const int first = s.next_component_id;
    s.next_component_id += std::max(count, 0);
    return first;
}

std::vector<ComponentInfo> components() {
    std::vector<ComponentInfo> list;
    for (const auto &comp : detail::state().components) {
        list.push_back(ComponentInfo{comp.id, comp.name, comp.ready});
    }
    return list;
}

}  // namespace halhost

using halhost::Op;
using namespace halhost::detail;

extern "C" int hal_init(const char *name) {
    int code = 0;
    const std::string text = name != nullptr ? name : "";
    if (injected_failure(Op::Init, &code)) {
        record_call(Op::Init, text, code);
        return code;
    }
    auto &s = state();
    int result;
    if (text.empty() || text.size() > HAL_NAME_LEN) {
        result = -EINVAL;
    } else {
        // Only a candidate: the counter moves further down, once the name has proved free, so a
        // refused call uses up no id. Errors are negative, which is how the test for a result
        // above 0 tells them from ids.
        result = s.next_component_id;
        for (const auto &comp : s.components) {
            if (comp.name == text) {
                result = -EBUSY;
            }
        }
    }
    if (result > 0) {
        s.next_component_id++;
        s.components.push_back(ComponentRec{result, text, false});
        // hal_malloc is given no component id, so this is how memory asked for after hal_init
        // finds its owner.
        s.active_component = result;
        if (s.loading != nullptr) {
            s.loading->components.push_back(result);
        }
    }
    record_call(Op::Init, text, result);
    return result;
}

extern "C" int hal_ready(int comp_id) {
    // Noted before the injected failure is looked at, so a component that asked to be ready is
    // known to have asked even when the call is made to fail.
    if (auto *asked = find_component(comp_id)) {
        asked->ready_called = true;
    }
    int code = 0;
    if (injected_failure(Op::Ready, &code)) {
        record_call(Op::Ready, std::to_string(comp_id), code);
        return code;
    }
    auto *comp = find_component(comp_id);
    int result = -EINVAL;
    if (comp != nullptr) {
        comp->ready = true;
        result = 0;
    }
    record_call(Op::Ready, comp != nullptr ? comp->name : std::to_string(comp_id), result);
    return result;
}

extern "C" int hal_set_unready(int comp_id) {
    auto *comp = find_component(comp_id);
    if (comp == nullptr) {
        return -EINVAL;
    }
    comp->ready = false;
    return 0;
}

extern "C" int hal_unready(int comp_id) {
    return hal_set_unready(comp_id);
}

// Points into the record's own string, so it holds only while the component exists.
extern "C" char *hal_comp_name(int comp_id) {
    auto *comp = find_component(comp_id);
    return comp != nullptr ? comp->name.data() : nullptr;
}

extern "C" int hal_exit(int comp_id) {
    int code = 0;
    auto *comp = find_component(comp_id);
    // Copied now because release_component erases the record that comp points to, and the call is
    // recorded after that.
    const std::string detail = comp != nullptr ? comp->name : std::to_string(comp_id);
    if (injected_failure(Op::Exit, &code)) {
        record_call(Op::Exit, detail, code);
        return code;
    }
    int result = -EINVAL;
    auto &s = state();
    if (comp != nullptr && s.functs_running > 0) {
        // From a function: it stops being called now, and goes at the end of the period.
        for (const auto &funct : s.functs) {
            // The flag is only ever raised here, so functions of another component that is already
            // leaving keep theirs.
            funct->exiting = funct->exiting || funct->owner == comp_id;
        }
        // A second hal_exit in the same period also returns 0, but the id is queued once.
        if (std::find(s.exits_due.begin(), s.exits_due.end(), comp_id) == s.exits_due.end()) {
            s.exits_due.push_back(comp_id);
        }
        result = 0;
    } else if (comp != nullptr) {
        release_component(comp_id);
        result = 0;
    }
    record_call(Op::Exit, detail, result);
    return result;
}

extern "C" void *hal_malloc(long int size) {
    int code = 0;
    const std::string detail = std::to_string(size);
    if (injected_failure(Op::Malloc, &code)) {
        // A null pointer carries no code, so the record shows -ENOMEM whatever code was injected.
        record_call(Op::Malloc, detail, -ENOMEM);
        return nullptr;
    }
    void *memory = nullptr;
    // A size of zero or less does not reach allocate, where the cast would turn a negative one
    // into a huge request. It ends as null and -ENOMEM, like exhausted memory.
    if (size > 0) {
        memory = allocate(static_cast<std::size_t>(size), state().active_component);
    }
    record_call(Op::Malloc, detail, memory != nullptr ? 0 : -ENOMEM);
    return memory;
}

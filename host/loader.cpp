// Module loader: opens NAME.so, finds its entry points through its export list and
// runs its registration; unloading runs its exit and closes it.
#include <dlfcn.h>
#include <halhost/elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "state.h"

namespace halhost {
namespace {

using detail::ModuleRec;
using detail::state;

int fail(std::string *error, int code, const std::string &text) {
    if (error != nullptr) {
        *error = text;
    }
    return code;
}

// Releases whatever a module registered and did not release itself.
void release_leftovers(const ModuleRec &module) {
    for (const int id : module.components) {
        if (detail::find_component(id) != nullptr) {
            detail::release_component(id);
        }
    }
}

// The host operations (hal_..., rtapi_...) a module file uses that this host lacks, as
// "a, b": read from its dynamic symbols before any of its code runs.
std::string missing_operations(const std::string &path) {
    std::string missing;
    const auto symbols = elf::dynamic_symbols(path);
    if (!symbols) {
        return missing;  // the loader's own checks report an unreadable file
    }
    for (const auto &symbol : *symbols) {
        const bool host_operation =
            symbol.name.rfind("hal_", 0) == 0 || symbol.name.rfind("rtapi_", 0) == 0;
        if (!symbol.defined && host_operation &&
            dlsym(RTLD_DEFAULT, symbol.name.c_str()) == nullptr) {
            missing += (missing.empty() ? "" : ", ") + symbol.name;
        }
    }
    return missing;
}

// What module code runs now, for a crash report: written before the module's entry
// points run and read from a signal handler, so a plain array.
char code_running[200];

void set_code_running(const char *entry, const std::string &module) {
    std::snprintf(code_running, sizeof code_running, "%s of module '%s'", entry, module.c_str());
}

}  // namespace

const char *module_code_running() {
    return code_running[0] != '\0' ? code_running : nullptr;
}

int load_module(const std::string &name, const std::vector<std::string> &dirs, std::string *error,
                const std::vector<std::string> &args) {
    auto &s = state();
    if (std::any_of(s.modules.begin(), s.modules.end(),
                    [&](const ModuleRec &m) { return m.name == name; })) {
        return fail(error, -EEXIST, "module '" + name + "' is already loaded");
    }
    // A NUL would cut the file name short of the module's name.
    if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return fail(error, -EINVAL, "'" + name + "' is not a module name");
    }
    std::string path;
    struct stat file {};
    for (const auto &dir : dirs) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name + ".so";
        if (stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
            access(candidate.c_str(), R_OK) == 0) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        std::string searched;
        for (const auto &dir : dirs) {
            searched += (searched.empty() ? "" : ":") + dir;
        }
        return fail(error, -ENOENT, "module '" + name + "' not found in " + searched);
    }
    // The dynamic loader would hand back the loaded image of the same file under any
    // name, and its rtapi_app_main would run again on that module's records.
    for (const ModuleRec &loaded : s.modules) {
        if (loaded.device == file.st_dev && loaded.inode == file.st_ino) {
            return fail(error, -EEXIST,
                        "module '" + name + "': " + path + " is the file of module '" +
                            loaded.name + "', which is loaded already");
        }
    }
    std::string elf_error;
    auto exports = elf::section(path, ".rtapi_export", &elf_error);
    if (!exports) {
        return fail(error, -ENOEXEC, elf_error);
    }
    const auto names = elf::strings_of(*exports);
    for (const char *entry : {"rtapi_app_main", "rtapi_app_exit"}) {
        if (std::find(names.begin(), names.end(), entry) == names.end()) {
            return fail(error, -ENOEXEC, path + ": export list lacks " + entry);
        }
    }
    const std::string missing = missing_operations(path);
    if (!missing.empty()) {
        return fail(error, -ENOSYS,
                    path + " needs " + missing + ", which this host does not provide");
    }
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return fail(error, -ENOEXEC, dlerror());
    }
    auto main_fn = reinterpret_cast<int (*)()>(dlsym(handle, "rtapi_app_main"));
    auto exit_fn = reinterpret_cast<void (*)()>(dlsym(handle, "rtapi_app_exit"));
    if (main_fn == nullptr || exit_fn == nullptr) {
        dlclose(handle);
        return fail(error, -ENOEXEC, path + ": entry points listed but not defined");
    }
    ModuleRec record{name, path, file.st_dev, file.st_ino, handle, exit_fn, {}, {}};
    std::string param_error;
    if (detail::set_module_params(handle, args, &record, &param_error) != 0) {
        dlclose(handle);
        return fail(error, -EINVAL, param_error);
    }
    s.modules.push_back(std::move(record));
    s.loading = &s.modules.back();
    set_code_running("rtapi_app_main", name);
    const int result = main_fn();
    code_running[0] = '\0';
    s.loading = nullptr;
    s.active_component = 0;
    if (result != 0) {
        ModuleRec module = std::move(s.modules.back());
        s.modules.pop_back();
        release_leftovers(module);
        dlclose(module.handle);
        return fail(
            error, result,
            "module '" + name + "': rtapi_app_main failed with code " + std::to_string(result));
    }
    // A component that rtapi_app_main left without calling hal_ready never becomes ready:
    // LinuxCNC's halcmd waits for it without end, this host refuses the load. (A
    // hal_ready that failed, which only an injected fault makes, is the module's to
    // handle.)
    for (const int id : s.modules.back().components) {
        const detail::ComponentRec *comp = detail::find_component(id);
        if (comp != nullptr && !comp->ready_called) {
            const std::string comp_name = comp->name;
            unload_module(name);
            return fail(error, -EINVAL,
                        "module '" + name + "': its component '" + comp_name +
                            "' is not ready after rtapi_app_main (no hal_ready call); "
                            "LinuxCNC's halcmd would wait for it forever");
        }
    }
    return 0;
}

int unload_module(const std::string &name) {
    auto &s = state();
    auto it = std::find_if(s.modules.begin(), s.modules.end(),
                           [&](const ModuleRec &m) { return m.name == name; });
    if (it == s.modules.end()) {
        return -ENOENT;
    }
    ModuleRec module = std::move(*it);
    s.modules.erase(it);
    if (!module.components.empty()) {
        s.active_component = module.components.front();
    }
    set_code_running("rtapi_app_exit", module.name);
    module.exit_fn();
    code_running[0] = '\0';
    s.active_component = 0;
    release_leftovers(module);
    dlclose(module.handle);
    return 0;
}

std::vector<std::string> loaded_modules() {
    std::vector<std::string> list;
    for (const auto &module : state().modules) {
        list.push_back(module.name);
    }
    return list;
}

}  // namespace halhost

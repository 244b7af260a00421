#include "module_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vantor_sim {

namespace {

// The folder of the running program, from the kernel's link to its file.
std::string program_dir() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    const std::string file(path, static_cast<std::size_t>(length));
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

bool is_dir(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<std::string> default_module_dirs() {
    std::vector<std::string> dirs;
    const std::string installed = program_dir() + "/" + VANTOR_BIN_TO_MODULEDIR;
    if (is_dir(installed)) {
        dirs.push_back(installed);
    }
    dirs.push_back(VANTOR_MODULE_DIR);
    return dirs;
}

}  // namespace vantor_sim

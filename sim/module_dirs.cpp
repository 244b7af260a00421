/*
 * Builds the module search list afresh at each call, from the running program's location, a
 * build-time path and the host's configuration. The installed and LinuxCNC folders are listed only
 * if they exist.
 */
#include "module_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vantor_sim {

namespace {

// The folder of the running program, from the kernel's link to its file.
std::string program_dir() {
    char path[4096];
    // readlink writes no NUL, so the string is built from the returned length.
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

// The real host's module folder, as its configuration names it.
std::string linuxcnc_module_dir() {
    std::ifstream conf("/etc/linuxcnc/rtapi.conf");
    std::string line;
    std::string dir = "/usr/lib/linuxcnc/modules";
    // A missing file ends the loop at once and leaves the default; with several RTLIB_DIR lines
    // the last one wins.
    while (std::getline(conf, line)) {
        if (line.rfind("RTLIB_DIR=", 0) == 0) {
            dir = line.substr(10);
        }
    }
    return dir;
}

}  // namespace

std::vector<std::string> default_module_dirs() {
    std::vector<std::string> dirs;
    const std::string installed = program_dir() + "/" + VANTOR_BIN_TO_MODULEDIR;
    if (is_dir(installed)) {
        dirs.push_back(installed);
    }
    // Added without a check, so the list is not empty even if neither other folder exists.
    dirs.push_back(VANTOR_MODULE_DIR);
    const std::string linuxcnc = linuxcnc_module_dir();
    if (is_dir(linuxcnc)) {
        dirs.push_back(linuxcnc);
    }
    return dirs;
}

}  // namespace vantor_sim

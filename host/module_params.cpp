// Module parameters from the loadrt line (count=2 names=a,b), set the way the real host
// sets them: through the module's own parameter records, before its rtapi_app_main runs.
// A record is a set of exported symbols per variable VAR: rtapi_info_address_VAR (the
// variable's address), rtapi_info_type_VAR ("i" int, "l" long, "s" string) and, for an
// array, rtapi_info_size_VAR (its number of elements; the values are comma separated).
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "state.h"

namespace halhost::detail {
namespace {

bool is_identifier(const std::string &text) {
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

template <typename T>
T *record(void *handle, const std::string &kind, const std::string &var) {
    return static_cast<T *>(dlsym(handle, ("rtapi_info_" + kind + "_" + var).c_str()));
}

std::vector<std::string> split_commas(const std::string &text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

// A whole number as strtol reads it with base 0, within [low, high].
bool parse_long(const std::string &text, long low, long high, long *value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

int set_module_params(void *handle, const std::vector<std::string> &args, ModuleRec *module,
                      std::string *error) {
    for (const auto &arg : args) {
        const std::size_t equals = arg.find('=');
        const std::string var = arg.substr(0, equals);
        void *const *address =
            is_identifier(var) ? record<void *>(handle, "address", var) : nullptr;
        const char *const *type =
            is_identifier(var) ? record<const char *>(handle, "type", var) : nullptr;
        if (equals == std::string::npos || address == nullptr || type == nullptr ||
            *address == nullptr || *type == nullptr) {
            *error = "unknown parameter '" + arg + "'";
            return -EINVAL;
        }
        const std::string value = arg.substr(equals + 1);
        if (value.empty()) {
            continue;  // as the real host: the variable keeps its default
        }
        const int *size = record<int>(handle, "size", var);
        const std::vector<std::string> values =
            size != nullptr ? split_commas(value) : std::vector<std::string>{value};
        if (size != nullptr && values.size() > static_cast<std::size_t>(std::max(*size, 0))) {
            *error = "parameter '" + arg + "' can only take " + std::to_string(*size) + " values";
            return -EINVAL;
        }
        const std::string kind = *type;
        if (kind != "i" && kind != "l" && kind != "s") {
            *error = "parameter '" + var + "' has type '" + kind + "', which this host cannot set";
            return -EINVAL;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (kind == "s") {
                auto copy = std::make_unique<char[]>(values[i].size() + 1);
                std::memcpy(copy.get(), values[i].c_str(), values[i].size() + 1);
                static_cast<char **>(*address)[i] = copy.get();
                module->strings.push_back(std::move(copy));
                continue;
            }
            long number = 0;
            const bool is_int = kind == "i";
            if (!parse_long(values[i], is_int ? INT_MIN : LONG_MIN, is_int ? INT_MAX : LONG_MAX,
                            &number)) {
                *error = "'" + values[i] + "' invalid for parameter '" + arg + "'";
                return -EINVAL;
            }
            if (is_int) {
                static_cast<int *>(*address)[i] = static_cast<int>(number);
            } else {
                static_cast<long *>(*address)[i] = number;
            }
        }
    }
    return 0;
}

}  // namespace halhost::detail

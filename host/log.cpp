// The message log and bounded formatting.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "state.h"

namespace halhost {
namespace {

// A module stuck in a fault can print every period; keep the log bounded.
constexpr std::size_t kept_messages = 100000;

// RTAPI_MSG_ALL has no case of its own, so text sent through rtapi_print is labelled "MSG".
const char *level_name(int level) {
    switch (level) {
        case RTAPI_MSG_ERR:
            return "ERR";
        case RTAPI_MSG_WARN:
            return "WARN";
        case RTAPI_MSG_INFO:
            return "INFO";
        case RTAPI_MSG_DBG:
            return "DBG";
        default:
            return "MSG";
    }
}

// Ends each echoed message with exactly one newline: "x" and "x\n" both print as "LEVEL: x" on a
// line of their own.
void default_sink(const Message &message) {
    const bool has_newline = !message.text.empty() && message.text.back() == '\n';
    std::fprintf(stderr, "%s: %s%s", level_name(message.level), message.text.c_str(),
                 has_newline ? "" : "\n");
}

}  // namespace

// Refers to the live log, so a later message or clear_messages can invalidate references to its
// elements.
const std::vector<Message> &messages() {
    return detail::state().messages;
}
void clear_messages() {
    detail::state().messages.clear();
}
void set_log_echo(bool on) {
    detail::state().log_echo = on;
}
void set_log_sink(std::function<void(const Message &)> sink) {
    detail::state().log_sink = std::move(sink);
}

}  // namespace halhost

extern "C" int rtapi_set_msg_level(int level) {
    if (level < RTAPI_MSG_NONE || level > RTAPI_MSG_ALL) {
        return -EINVAL;
    }
    halhost::detail::state().msg_level = level;
    return 0;
}

extern "C" int rtapi_get_msg_level(void) {
    return halhost::detail::state().msg_level;
}

namespace {

// Formats into a fixed buffer: text beyond 1023 characters is cut, including a final newline.
void log_message(int level, const char *fmt, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    auto &s = halhost::detail::state();
    halhost::Message message{level, text};
    // A custom sink replaces the echo and runs even with echo off. Both come before the store
    // below, which moves the message away.
    if (s.log_sink) {
        s.log_sink(message);
    } else if (s.log_echo) {
        halhost::default_sink(message);
    }
    // A full log keeps its oldest entries; newer messages still reach the sink but aren't stored
    // until clear_messages.
    if (s.messages.size() < halhost::kept_messages) {
        s.messages.push_back(std::move(message));
    }
}

}  // namespace

// Above the message level a message is dropped, as the real host drops it: stock
// components announce themselves at RTAPI_MSG_INFO.
extern "C" void rtapi_print_msg(msg_level_t level, const char *fmt, ...) {
    // At level RTAPI_MSG_ERR (1), a warning (2) returns here unformatted, reaching neither sink
    // nor log.
    if (static_cast<int>(level) > halhost::detail::state().msg_level) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    log_message(static_cast<int>(level), fmt, args);
    va_end(args);
}

extern "C" void rtapi_print(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_message(RTAPI_MSG_ALL, fmt, args);
    va_end(args);
}

extern "C" int rtapi_snprintf(char *buf, unsigned long int size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The result is the untruncated length: "hello" with size 4 stores "hel" and returns 5, so a
    // result >= size means truncation.
    const int result = std::vsnprintf(buf, size, fmt, args);
    va_end(args);
    return result;
}

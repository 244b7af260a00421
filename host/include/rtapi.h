/* Realtime API services used by the modules: formatting and the message log.
 * Written for this project from what the modules need; operation names, argument
 * order and C linkage match the machine controller's, so module sources build
 * against either header set. */
#ifndef RTAPI_H
#define RTAPI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RTAPI_MSG_NONE = 0,
    RTAPI_MSG_ERR = 1,
    RTAPI_MSG_WARN = 2,
    RTAPI_MSG_INFO = 3,
    RTAPI_MSG_DBG = 4,
    RTAPI_MSG_ALL = 5
} msg_level_t;

/* The level of messages the log keeps (RTAPI_MSG_ERR at first), and setting it: 0, or a
 * negative code for a level outside RTAPI_MSG_NONE..RTAPI_MSG_ALL. */
int rtapi_set_msg_level(int level);
int rtapi_get_msg_level(void);

/* Sends a message to the host's log whatever the message level. */
void rtapi_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Sends a message to the host's log, kept when level is at or below the message level. */
void rtapi_print_msg(msg_level_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Bounded formatting; the result is always NUL-terminated when size > 0. */
int rtapi_snprintf(char *buf, unsigned long int size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif

// The interlock component's pins, rules, messages and state. The pin table is the one
// description of every pin: it lays out the record's fields, drives pin creation and
// spells the module-information records; the rule and message tables do the same for
// the build switches and the manual page.
#ifndef VANTOR_INTERLOCK_H
#define VANTOR_INTERLOCK_H

#include <hal.h>

#include <cstdint>
#include <string_view>

// X(record, field, type, dir, start, description), in creation order:
//   record       number of the pin's module-information symbol rtapi_info_linuxcnc_N
//   field        instance field; the HAL name is the prefix, '.', field with '-' for '_'
//   type         bit or float
//   dir          IN or OUT
//   start        the value written right after creation (0 is FALSE for a bit)
//   description  text of the pin's record
#define VANTOR_INTERLOCK_PINS(X)                                                               \
    X(17, machine_on, bit, IN, 0, "motion.motion-enabled")                                     \
    X(18, spindle_on, bit, IN, 0, "spindle.0.on")                                              \
    X(19, spindle_forward, bit, IN, 0, "spindle.0.forward")                                    \
    X(20, spindle_reverse, bit, IN, 0, "spindle.0.reverse")                                    \
    X(21, spindle_speed_cmd, float, IN, 0, "spindle.0.speed-out-abs, rpm")                     \
    X(22, neutral_request, bit, IN, 0, "motion.digital-out-00: shift to neutral")              \
    X(23, axes_velocity, float, IN, 0, "motion.current-vel")                                   \
    X(24, jog_active, bit, IN, 0, "motion.jog-is-active")                                      \
    X(25, estop_user_ok, bit, IN, 0, "iocontrol.0.user-enable-out")                            \
    X(26, estop_reset, bit, IN, 0, "iocontrol.0.user-request-enable")                          \
    X(27, estop_active, bit, IN, 0, "estop_latch fault-out, of the last period")               \
    X(28, estop_ok, bit, IN, 0, "estop_latch ok-out")                                          \
    X(29, gearbox_stop_spindle, bit, IN, 0, "vantor-gearbox.stop-spindle")                     \
    X(30, gearbox_fwd, bit, IN, 0, "vantor-gearbox.spindle-fwd-out")                           \
    X(31, gearbox_rev, bit, IN, 0, "vantor-gearbox.spindle-rev-out")                           \
    X(32, gearbox_fast, bit, IN, 0, "vantor-gearbox.spindle-fast-out")                         \
    X(33, gearbox_slow, bit, IN, 0, "vantor-gearbox.spindle-slow-out")                         \
    X(34, gearbox_at_speed, bit, IN, 0, "vantor-gearbox.spindle-at-speed")                     \
    X(35, gearbox_shifting, bit, IN, 0, "vantor-gearbox.start-gear-shift")                     \
    X(36, gearbox_estop_request, bit, IN, 0, "vantor-gearbox.estop-out")                       \
    X(37, backgear_motor, bit, IN, 0, "vantor-gearbox.reducer-motor")                          \
    X(38, midrange_motor, bit, IN, 0, "vantor-gearbox.midrange-motor")                         \
    X(39, input_stage_motor, bit, IN, 0, "vantor-gearbox.input-stage-motor")                   \
    X(40, twitch_cw, bit, IN, 0, "vantor-gearbox.twitch-cw")                                   \
    X(41, twitch_ccw, bit, IN, 0, "vantor-gearbox.twitch-ccw")                                 \
    X(42, backgear_left, bit, IN, 0, "backgear shaft sensor, left")                            \
    X(43, backgear_center, bit, IN, 0, "backgear shaft sensor, center")                        \
    X(44, backgear_right, bit, IN, 0, "backgear shaft sensor, right")                          \
    X(45, midrange_left, bit, IN, 0, "midrange shaft sensor, left")                            \
    X(46, midrange_center, bit, IN, 0, "midrange shaft sensor, center")                        \
    X(47, midrange_right, bit, IN, 0, "midrange shaft sensor, right")                          \
    X(48, input_stage_left, bit, IN, 0, "input stage shaft sensor, left")                      \
    X(49, input_stage_center, bit, IN, 0, "input stage shaft sensor, center")                  \
    X(50, input_stage_right, bit, IN, 0, "input stage shaft sensor, right")                    \
    X(51, gearbox_gear_rpm, float, IN, 0, "vantor-gearbox.spindle-speed-out, rpm")             \
    X(52, spindle_standstill, bit, IN, 0, "the drive's zero-speed relay")                      \
    X(53, drive_at_speed, bit, IN, 0, "the drive's speed-reached relay")                       \
    X(54, lube_pump_request, bit, IN, 0, "lubrication-ostrel.lub-out")                         \
    X(55, lube_done, bit, IN, 0, "lubrication-ostrel.last-machine-enable")                     \
    X(56, speed_min, float, IN, 0, "[SPINDLE_0]MIN_FORWARD_VELOCITY, rpm")                     \
    X(57, speed_max, float, IN, 4000, "[SPINDLE_0]MAX_FORWARD_VELOCITY, rpm")                  \
    X(58, shift_timeout, float, IN, 15, "[GEARBOX]SHIFT_TIMEOUT, s")                           \
    X(59, motor_timeout, float, IN, 3, "[GEARBOX]MOTOR_TIMEOUT, s")                            \
    X(60, pressure_timeout, float, IN, 20, "[LUBE]PRESSURE_TIMEOUT, s")                        \
    X(61, start_timeout, float, IN, 20, "[GEARBOX]START_TIMEOUT, s")                           \
    X(62, gearbox_estop, bit, OUT, 0, "vantor-gearbox.estop-in")                               \
    X(63, gearbox_enable, bit, OUT, 0, "vantor-gearbox.spindle-enable")                        \
    X(64, gearbox_speed_request, float, OUT, 0, "vantor-gearbox.spindle-speed-in-abs, rpm")    \
    X(65, gearbox_spindle_stopped, bit, OUT, 0, "vantor-gearbox.spindle-stopped")              \
    X(66, speed_limited, float, OUT, 0, "the drive's speed command, rpm")                      \
    X(67, drive_fwd, bit, OUT, 0, "the drive's forward run input")                             \
    X(68, drive_rev, bit, OUT, 0, "the drive's reverse run input")                             \
    X(69, drive_fast, bit, OUT, 0, "the drive's fast range input")                             \
    X(70, drive_slow, bit, OUT, 0, "the drive's slow range input")                             \
    X(71, spindle_at_speed, bit, OUT, 0, "spindle.0.at-speed")                                 \
    X(72, feed_hold, bit, OUT, 0, "motion.feed-inhibit, jog-inhibit, jog-stop")                \
    X(73, estop_fault, bit, OUT, 0, "estop_latch fault-in")                                    \
    X(74, lube_pump, bit, OUT, 0, "the lubrication pump")                                      \
    X(75, lube_fault, bit, OUT, 0, "no oil pressure in time")                                  \
    X(76, lube_hold, bit, OUT, 0, "the spindle held for lubrication")                          \
    X(77, shift_busy, bit, OUT, 0, "a gear change is busy")                                    \
    X(78, coasting, bit, OUT, 0, "a shift waits for the spindle to stand")                     \
    X(79, awaiting_speed, bit, OUT, 0, "after a shift, until at speed")                        \
    X(80, axes_still, bit, OUT, 0, "no axis moves")                                            \
    X(81, machine_off, bit, OUT, 0, "the machine is off")                                      \
    X(82, fault_gearbox_seen, bit, OUT, 0, "the gearbox's own fault stopped the machine")      \
    X(83, fault_shift_time_seen, bit, OUT, 0, "the shift time limit stopped the machine")      \
    X(84, fault_motor_time_seen, bit, OUT, 0, "the motor time limit stopped the machine")      \
    X(85, start_overdue, bit, OUT, 0, "a start did not finish within its limit")               \
    X(86, restart_needed, bit, OUT, 0, "the spindle is on but needs a new start command")      \
    /* What the panel shows, from the sensors and the gearbox's outputs. */                    \
    X(87, sensed_gear_rpm, float, OUT, 0, "the gear the sensors show, rpm; 0 for none")        \
    X(88, gear_shown, bit, OUT, 0, "the sensors show a gear of the table, neutral too")        \
    X(89, no_gear, bit, OUT, 0, "the sensors show no gear")                                    \
    X(90, backgear_between, bit, OUT, 0, "no gear, the backgear shaft at no one sensor")       \
    X(91, midrange_between, bit, OUT, 0, "no gear, the midrange shaft at no one sensor")       \
    X(92, input_stage_between, bit, OUT, 0, "no gear, the input stage shaft at no one sensor") \
    X(93, shift_pending, bit, OUT, 0, "a shift is decided and its shafts do not move yet")     \
    VANTOR_INTERLOCK_FIELD_PINS(X)

// The e-stop chain, the drive's alarm and the I/O card, and the feed at 0 % override. The
// contacts start closed and the card healthy, so that a configuration that does not wire
// them (a simulator, a test) runs as without them; the machine's card files wire each.
#define VANTOR_INTERLOCK_FIELD_PINS(X)                                                          \
    X(94, spindle_commanded, bit, IN, 0, "halui.spindle.0.is-on: M3 or M4 in effect")           \
    X(95, estop_chain_ok, bit, IN, 1, "the safety relay's feedback contact: closed when OK")    \
    X(96, drive_ready, bit, IN, 1, "the drive's ready output: open on a drive alarm")           \
    X(97, card_watchdog_bit, bit, IO, 0, "the card's watchdog.has_bit, cleared at a reset")     \
    X(98, card_packet_errors, bit, IN, 0, "the card's packet-error-exceeded")                   \
    X(99, sserial_run_state, u32, IN, 3, "the card's sserial.port-0.run_state: 3 when running") \
    X(100, chain_out, bit, OUT, 0, "the e-stop chain's state for the field: TRUE when OK")      \
    X(101, sserial_run, bit, OUT, 0, "the card's sserial.port-0.run: low a moment at a reset")  \
    VANTOR_INTERLOCK_SPEED_PINS(X)

// The speed before the override, the override and the tool change, and the builder's choice
// to hold a gear change that no S word, start or tool change asked for; what the panel
// shows of the override, the clamp and such a change. The S word's pin unwired (0), every
// request counts as asked for.
#define VANTOR_INTERLOCK_SPEED_PINS(X)                                                       \
    X(102, spindle_speed_word, float, IN, 0, "spindle.0.speed-cmd-rps: before the override") \
    X(103, spindle_override, float, IN, 1, "halui.spindle.0.override.value")                 \
    X(104, tool_change, bit, IN, 0, "iocontrol.0.tool-change")                               \
    X(105, hold_override_shift, bit, IN, 0, "[GEARBOX]HOLD_OVERRIDE_SHIFT")                  \
    X(106, request_gear_rpm, float, OUT, 0, "the gear the commanded speed gives, rpm")       \
    X(107, shift_unasked, bit, OUT, 0, "a gear change no S word asked for is on its way")    \
    X(108, shift_held, bit, OUT, 0, "a gear change no S word asked for is held")             \
    X(109, by_override, bit, OUT, 0,                                                         \
      "the override moved while a change no S word asked for waits")                         \
    X(110, request_at_max, bit, OUT, 0, "the commanded speed is cut to speed-max")           \
    X(111, request_at_min, bit, OUT, 0, "the commanded speed is raised to speed-min")

// The pin records run from 17 to 111; the two functions' records follow.
#define VANTOR_INTERLOCK_FIRST_FUNCT_RECORD 112

#define VANTOR_INTERLOCK_FIELD_TYPE_bit hal_bit_t *
#define VANTOR_INTERLOCK_FIELD_TYPE_float volatile real_t *
#define VANTOR_INTERLOCK_FIELD_TYPE_u32 hal_u32_t *
#define VANTOR_INTERLOCK_FIELD(record, field, type, dir, start, description) \
    VANTOR_INTERLOCK_FIELD_TYPE_##type field;

// The instance record, in HAL memory: the list link, then one pointer per pin.
struct __comp_state {
    struct __comp_state *_next;
    VANTOR_INTERLOCK_PINS(VANTOR_INTERLOCK_FIELD)
};

#undef VANTOR_INTERLOCK_FIELD

// The component's id and its instance list (one instance).
extern int comp_id;
extern struct __comp_state *__comp_first_inst;
extern struct __comp_state *__comp_last_inst;

// X(id, name, summary): every rule, by the name its build switch takes. Building with
// -DVANTOR_INTERLOCK_WITHOUT=<name> leaves that one rule out (for the mutation check and
// the state search); the default build has them all.
#define VANTOR_INTERLOCK_RULES(X)                                                             \
    X(request_clamp, "request-clamp",                                                         \
      "the commanded speed: not above 1e-6 rpm is 0, else within speed-min and speed-max")    \
    X(estop_to_gearbox, "estop-to-gearbox",                                                   \
      "gearbox-estop while the machine is off or the latch is in e-stop")                     \
    X(neutral_request, "neutral-request",                                                     \
      "the armed neutral request with the spindle off enables the gearbox at -1 rpm")         \
    X(gearbox_enable, "gearbox-enable",                                                       \
      "the gearbox enabled only with the machine on, no e-stop and an armed start")           \
    X(standstill_for_shift, "standstill-for-shift",                                           \
      "gearbox-spindle-stopped: standstill, the drive off and, outside a shift, the axes "    \
      "still")                                                                                \
    X(axes_still, "axes-still", "no planner speed above 1e-6 and no jog, for 5 ms")           \
    X(drive_hold, "drive-hold",                                                               \
      "a stop request held 2.5 ms with the axes still holds the drive until withdrawn")       \
    X(drive_gate, "drive-gate",                                                               \
      "the drive runs only when armed, machine on, no e-stop or fault, not held, and the "    \
      "way spindle.0 and the gearbox command")                                                \
    X(drive_settle, "drive-settle", "a run input on after 10 ms of its command, off at once") \
    X(range_debounce, "range-debounce", "the range inputs after 10 periods of one choice")    \
    X(at_speed, "at-speed",                                                                   \
      "at speed: drive running, its relay and the gearbox; or a request of 0 and standstill") \
    X(feed_hold, "feed-hold",                                                                 \
      "the feed held while a shift is busy and after it until at "                            \
      "speed")                                                                                \
    X(feed_hold_not_at_speed, "feed-hold-not-at-speed",                                       \
      "the feed held while the spindle is on and not at speed")                               \
    X(feed_hold_no_gap, "feed-hold-no-gap",                                                   \
      "shift-busy bridges the gaps between consecutive shifts")                               \
    X(lube_hold, "lube-hold",                                                                 \
      "after a lube fault a stopped spindle is held until lubricated or machine off")         \
    X(shift_watchdog, "shift-watchdog", "a shift busy longer than shift-timeout: e-stop")     \
    X(motor_watchdog, "motor-watchdog",                                                       \
      "a shift motor on without a break longer than motor-timeout: e-stop")                   \
    X(lube_watchdog, "lube-watchdog",                                                         \
      "the pump asked for longer than pressure-timeout: lube fault")                          \
    X(gearbox_fault, "gearbox-fault", "the gearbox's own e-stop request: e-stop")             \
    X(refused_reset, "refused-reset", "a reset during a fault is explained")                  \
    X(fault_memory, "fault-memory", "which fault stopped the machine, until the reset")       \
    X(no_start_by_itself, "no-start-by-itself",                                               \
      "a start needs a new start command given while nothing prevents it")                    \
    X(start_limit, "start-limit",                                                             \
      "a start not at speed within start-timeout is reported with its cause")                 \
    X(pump_stops, "pump-stops", "after a lube fault the pump is off until machine off")       \
    X(no_watch_when_off, "no-watch-when-off",                                                 \
      "no time limit counts while the machine is off or in e-stop")                           \
    X(panel_view, "panel-view",                                                               \
      "the gear the sensors show, the shafts between sensors and a pending shift, for the "   \
      "panel")                                                                                \
    X(feed_hold_override_stop, "feed-hold-override-stop",                                     \
      "the feed held while M3 or M4 is in effect and spindle-on has been off 50 ms (0 % "     \
      "override)")                                                                            \
    X(estop_chain, "estop-chain",                                                             \
      "the e-stop chain's feedback contact open, read while the port runs: e-stop at once")   \
    X(drive_alarm, "drive-alarm",                                                             \
      "the drive's ready output open, the machine on for 2 s: e-stop at once")                \
    X(card_watchdog, "card-watchdog", "the card's watchdog bit: e-stop at once")              \
    X(card_packet_errors, "card-packet-errors", "the card's packet errors exceeded: e-stop")  \
    X(sserial_fault, "sserial-fault",                                                         \
      "smart-serial port 0 not running 100 ms after its run pin rose; run low 10 ms from "    \
      "each e-stop reset, so the reset restarts a faulted port")                              \
    X(card_reset, "card-reset",                                                               \
      "the e-stop reset clears the card's watchdog bit while the card answers")               \
    X(chain_out, "chain-out",                                                                 \
      "chain-out: the latch OK and no fault of this period, so it drops in the fault's "      \
      "period")                                                                               \
    X(shift_hold, "shift-hold",                                                               \
      "with hold-override-shift, a gear change no S word, start or tool change asked for "    \
      "waits for one while the spindle is on")                                                \
    X(speed_view, "speed-view",                                                               \
      "the gear the request gives, a gear change no S word asked for, the override and the "  \
      "clamp's side, for the panel")                                                          \
    X(clamp_message, "clamp-message",                                                         \
      "an S word outside speed-min and speed-max is told once, with the speed it runs at")

namespace vantor_interlock {

enum class Rule : int {
#define VANTOR_INTERLOCK_RULE_ID(id, name, summary) id,
    VANTOR_INTERLOCK_RULES(VANTOR_INTERLOCK_RULE_ID)
#undef VANTOR_INTERLOCK_RULE_ID
};

inline constexpr std::string_view rule_names[] = {
#define VANTOR_INTERLOCK_RULE_NAME(id, name, summary) name,
    VANTOR_INTERLOCK_RULES(VANTOR_INTERLOCK_RULE_NAME)
#undef VANTOR_INTERLOCK_RULE_NAME
};

#define VANTOR_INTERLOCK_TEXT_(x) #x
#define VANTOR_INTERLOCK_TEXT(x) VANTOR_INTERLOCK_TEXT_(x)
#ifdef VANTOR_INTERLOCK_WITHOUT
inline constexpr std::string_view rule_left_out = VANTOR_INTERLOCK_TEXT(VANTOR_INTERLOCK_WITHOUT);
#else
inline constexpr std::string_view rule_left_out = {};
#endif

constexpr bool known_rule(std::string_view name) {
    for (const auto &rule : rule_names) {
        if (rule == name) {
            return true;
        }
    }
    return false;
}
static_assert(rule_left_out.empty() || known_rule(rule_left_out),
              "VANTOR_INTERLOCK_WITHOUT names no rule of the interlock");

// Whether this build has the rule.
constexpr bool with(Rule rule) {
    return rule_names[static_cast<int>(rule)] != rule_left_out;
}

// X(id, text): the operator's messages, each printed once per cause at RTAPI_MSG_ERR.
#define VANTOR_INTERLOCK_MESSAGES(X)                                                          \
    X(shift_overdue,                                                                          \
      "Gearbox: gear change not finished in time - e-stop. Check that the spindle stops "     \
      "(drive and standstill sensor) and each shaft reaches its sensor.")                     \
    X(motor_overdue,                                                                          \
      "Gearbox: shift motor ran too long - e-stop. A shaft is stuck or its position sensor "  \
      "failed: check each shaft against its sensors on the gearbox panel.")                   \
    X(spindle_turned,                                                                         \
      "Gearbox: spindle turned during a gear change - e-stop. Check that the drive stops "    \
      "when told and the spindle standstill sensor.")                                         \
    X(gearbox_internal,                                                                       \
      "Gearbox: internal fault of the gear change - e-stop. The LinuxCNC log gives the "      \
      "reason: report it to the machine builder.")                                            \
    X(lube_fault,                                                                             \
      "Lubrication: no oil pressure in time - pump stopped and spindle will not start. "      \
      "Check oil level then pump and pressure switch; machine off and on pumps again.")       \
    X(reset_refused,                                                                          \
      "E-stop reset refused: a gearbox fault is still present. Wait until the spindle "       \
      "stands and no shift motor runs then reset again.")                                     \
    X(reset_refused_chain,                                                                    \
      "E-stop reset refused: the machine e-stop chain is still open. Release every e-stop "   \
      "button, close the guards and check the safety relay, then reset again.")               \
    X(reset_refused_card,                                                                     \
      "E-stop reset refused: the Mesa card does not answer (packet-error-exceeded). Check "   \
      "its Ethernet cable and its power, then reset again.")                                  \
    X(reset_refused_sserial,                                                                  \
      "E-stop reset refused: the Mesa card's smart-serial port 0 is not running. Check the "  \
      "7i84 and 7i66, their cable and their power, then reset again.")                        \
    X(chain_open,                                                                             \
      "E-stop: machine e-stop chain open - an e-stop button, a guard or the safety relay "    \
      "opened the chain. Close it, then reset.")                                              \
    X(drive_alarm,                                                                            \
      "E-stop: spindle drive alarm - the drive's ready output opened. Read the alarm on the " \
      "drive and clear it, then reset.")                                                      \
    X(card_watchdog,                                                                          \
      "E-stop: Mesa card watchdog bit (has_bit) - the card switched its outputs off because " \
      "the servo thread wrote too late. The reset clears it; if it bites again see the "      \
      "commissioning guide.")                                                                 \
    X(card_packet_errors,                                                                     \
      "E-stop: Mesa card packet errors exceeded (packet-error-exceeded) - the card is not "   \
      "reached reliably. Check its Ethernet cable, the network and its power.")               \
    X(sserial_fault,                                                                          \
      "E-stop: Mesa card smart-serial port 0 fault (run_state) - the 7i84 or 7i66 stopped "   \
      "answering. Check their cable and power; the reset restarts the port.")                 \
    X(restart_needed,                                                                         \
      "Spindle: stopped by the machine and not started again by itself - give M5 then M3 "    \
      "or M4 to start it.")                                                                   \
    X(start_not_stopping,                                                                     \
      "Spindle: start not finished in time - the gear change waits for the zero-speed input " \
      "(spindle-standstill), which stays open. Likely: the drive is off or without power, "   \
      "its zero-speed relay, or the wire.")                                                   \
    X(start_no_shift,                                                                         \
      "Spindle: start not finished in time - the spindle stands but the gear change does "    \
      "not start. Report it to the machine builder.")                                         \
    X(start_no_gear_input,                                                                    \
      "Spindle: start not finished in time - no gear on the sensors: the input stage shaft "  \
      "stands between its sensors.")                                                          \
    X(start_no_gear_midrange,                                                                 \
      "Spindle: start not finished in time - no gear on the sensors: the midrange shaft "     \
      "stands between its sensors.")                                                          \
    X(start_no_gear_backgear,                                                                 \
      "Spindle: start not finished in time - no gear on the sensors: the backgear shaft "     \
      "stands between its sensors.")                                                          \
    X(start_not_at_speed,                                                                     \
      "Spindle: start not finished in time - the drive does not report its speed. Check the " \
      "drive and its speed-reached input.")                                                   \
    X(start_lube_hold,                                                                        \
      "Spindle: start not finished in time - held for lubrication. See the lubrication "      \
      "message.")                                                                             \
    X(start_restart_needed,                                                                   \
      "Spindle: start not finished in time - it needs a new start: give M5 then M3 or M4.")

enum class Message : int {
#define VANTOR_INTERLOCK_MESSAGE_ID(id, text) id,
    VANTOR_INTERLOCK_MESSAGES(VANTOR_INTERLOCK_MESSAGE_ID)
#undef VANTOR_INTERLOCK_MESSAGE_ID
        count
};

inline constexpr const char *message_texts[] = {
#define VANTOR_INTERLOCK_MESSAGE_TEXT(id, text) text,
    VANTOR_INTERLOCK_MESSAGES(VANTOR_INTERLOCK_MESSAGE_TEXT)
#undef VANTOR_INTERLOCK_MESSAGE_TEXT
};

// The fixed delays, in ns (counted down by the period), and the range filter's length.
constexpr std::int64_t AXES_STILL_NS = 5000000;
constexpr std::int64_t DRIVE_HOLD_NS = 2500000;
constexpr std::int64_t DRIVE_SETTLE_NS = 10000000;
constexpr std::int64_t SHIFT_GAP_NS = 20000000;  // longest gap shift-busy bridges
constexpr int RANGE_PERIODS = 10;
constexpr double MOVING_ABOVE = 1e-6;       // planner speed, units per second
constexpr double REQUEST_ABOVE_RPM = 1e-6;  // a request not above this is 0
constexpr double NEUTRAL_REQUEST_RPM = -1.0;
// Longer than the task's report of M3/M4 takes to follow an M5, so an M5 holds no feed.
constexpr std::int64_t OVERRIDE_STOP_NS = 50000000;
constexpr std::int64_t DRIVE_POWER_UP_NS = 2000000000;  // a drive powered at the reset boots
constexpr std::int64_t SSERIAL_START_NS = 100000000;    // a port re-enabled by its run pin
constexpr std::int64_t SSERIAL_RESTART_NS = 10000000;   // run held low from a reset
constexpr unsigned SSERIAL_RUNNING = 0x03;              // run_state in normal operation

}  // namespace vantor_interlock

// The time a condition has held, counted by the period; compared with its limit each period,
// so that a limit changed on its pin applies at once. Back to 0 whenever the condition drops.
struct interlock_timer_t {
    std::int64_t elapsed_ns;
};

// All the component's state kept across periods, in one record so that a state search
// can save and restore it whole. Zero is the state at load.
struct interlock_state_t {
    // Written by before-gearbox.
    bool last_spindle_on;       // for the start's rising edge
    bool last_neutral_request;  // for the neutral request's rising edge
    bool start_prevented;       // something prevented a start in the last period
    bool last_machine_stopped;  // the machine was off or in e-stop in the last period
    bool spindle_armed;         // a start command given while nothing prevented it
    bool neutral_armed;
    bool neutral_active;  // the armed neutral request, with the spindle off
    bool gearbox_enable;
    bool axes_still;
    double request_rpm;  // the clamped request
    double given_rpm;    // the request the gearbox and the drive are given
    double last_word_rpm;
    double last_override;
    bool by_override;  // the override moved while a change no S word asked for waits
    bool last_tool_change;
    bool shift_held;     // a gear change no S word asked for, held
    bool shift_unasked;  // one let through, until its gear is engaged
    interlock_timer_t axes_quiet;
    // Written by after-gearbox.
    interlock_timer_t hold_delay;
    bool drive_held;
    interlock_timer_t fwd_settle;
    interlock_timer_t rev_settle;
    bool drive_fwd;
    bool drive_rev;
    int fast_count;
    int slow_count;
    bool drive_fast;
    bool drive_slow;
    bool shift_busy;              // bridged over the gaps between consecutive shifts
    interlock_timer_t shift_gap;  // how long the last gap has lasted
    interlock_timer_t shift_time;
    interlock_timer_t motor_time;
    interlock_timer_t lube_time;
    interlock_timer_t start_time;
    bool shift_overdue;
    bool motor_overdue;
    bool lube_fault;
    bool start_overdue;
    bool fault;  // estop-fault as last written
    bool lube_held;
    bool pump_stopped;
    bool awaiting_speed;
    bool last_estop_ok;
    bool last_gearbox_request;
    bool reset_tried;  // a reset was refused during the present fault
    bool fault_gearbox_seen;
    bool fault_shift_time_seen;
    bool fault_motor_time_seen;
    interlock_timer_t override_stop;    // M3 or M4 in effect with spindle-on off
    interlock_timer_t machine_on_time;  // for the drive's power-up
    interlock_timer_t sserial_enabled;  // since the port's run pin rose
    std::int64_t sserial_restart_ns;    // left of the run pin's low time after a reset
    bool last_estop_reset;
    // Whether each message's cause held in the last period: printed when it rises.
    bool message_cause[static_cast<int>(vantor_interlock::Message::count)];
};

extern interlock_state_t g_interlock;

#endif

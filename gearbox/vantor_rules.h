// The gearbox's own safety rules that a build can leave out, one switch each. A normal
// build has every rule; the bounded state search builds the module once without each of
// them and must then find what that rule prevents (a lock, a hazard).
#ifndef VANTOR_RULES_H
#define VANTOR_RULES_H

// With the spindle standing and the sensors showing no gear, the request is decided anew
// in every cycle and a shift to it starts from where the shafts stand. Without it, shafts
// left between positions (an emergency stop in a shift, or at power-up) under a request
// whose gear equals the last decoded speed lock the spindle.
#ifdef VANTOR_WITHOUT_MISSING_GEAR_RULE
inline constexpr bool RULE_MISSING_GEAR_IS_A_CHANGE = false;
#else
inline constexpr bool RULE_MISSING_GEAR_IS_A_CHANGE = true;
#endif

// A shift started on a standstill report with no stop request switches the drive's run
// outputs off first: the report can come while a drive only starts to turn.
#ifdef VANTOR_WITHOUT_DRIVE_OFF_AT_SHIFT_RULE
inline constexpr bool RULE_DRIVE_OFF_AT_SHIFT_START = false;
#else
inline constexpr bool RULE_DRIVE_OFF_AT_SHIFT_START = true;
#endif

// A gear shown that is not the one the speed feedback names (the shafts were moved while
// the gearbox did not drive them: by hand, or with the machine off) makes the request
// count as changed. Without it an unchanged request runs the drive in whatever gear the
// shafts now hold.
#ifdef VANTOR_WITHOUT_SHOWN_GEAR_RULE
inline constexpr bool RULE_NEW_GEAR_SHOWN_IS_A_CHANGE = false;
#else
inline constexpr bool RULE_NEW_GEAR_SHOWN_IS_A_CHANGE = true;
#endif

#endif

// The trace as files people open: VCD for waveform viewers, SVG for any browser.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "trace.h"

namespace halsim {

// A value change dump with a 1 ns timescale; each component prefix ("vantor-gearbox")
// becomes a scope, signals sit in a scope of their own. Bits are wires, floats reals.
void write_vcd(std::ostream &out, const Trace &trace, std::int64_t end_ns);

// A self-contained timing diagram: one lane per traced pin or signal, bits as steps,
// floats as a line scaled between their least and greatest value, a time axis below.
void write_svg(std::ostream &out, const Trace &trace, std::int64_t end_ns,
               const std::string &title);

}  // namespace halsim

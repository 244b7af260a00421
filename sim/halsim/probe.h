// A pin, a signal or a parameter that the simulator reads by name: for traces, samples,
// waits and expectations. Handles die with their module, so a probe is looked up again by name
// whenever modules come or go.
#pragma once

#include <halhost/host.h>

#include <string>

namespace halsim {

class Probe {
public:
    Probe() = default;
    // A pin of that name, else a signal, else a parameter, else an empty probe.
    static Probe find(const std::string &name);

    explicit operator bool() const { return pin_ || signal_ || param_; }
    bool is_pin() const { return static_cast<bool>(pin_); }
    const std::string &name() const { return name_; }
    halhost::PinType type() const { return type_; }
    // Bits read as 0 or 1, integers exactly.
    double read() const {
        if (pin_) {
            return pin_.get();
        }
        return signal_ ? signal_.get() : param_.get();
    }
    // Looks the name up again (after its module was loaded again, say); empty while it is
    // gone, or while the name belongs to something of another type. The type stays.
    void refresh() {
        const Probe found = find(name_);
        if (found && found.type_ == type_) {
            *this = found;
        } else {
            pin_ = halhost::Pin();
            signal_ = halhost::Signal();
            param_ = halhost::Param();
        }
    }

private:
    std::string name_;
    halhost::PinType type_ = halhost::PinType::Bit;
    halhost::Pin pin_;
    halhost::Signal signal_;
    halhost::Param param_;
};

inline Probe Probe::find(const std::string &name) {
    Probe probe;
    probe.name_ = name;
    if (auto pin = halhost::find_pin(name)) {
        probe.pin_ = pin;
        probe.type_ = pin.type();
    } else if (auto signal = halhost::find_signal(name)) {
        probe.signal_ = signal;
        probe.type_ = signal.type();
    } else if (auto param = halhost::find_param(name)) {
        probe.param_ = param;
        probe.type_ = param.type();
    }
    return probe;
}

// The text of a value of a given type: TRUE/FALSE, a whole number, or the shortest float.
std::string format_value(halhost::PinType type, double value);

}  // namespace halsim

// SVG writer. Each lane is one path; where more changes fall into one pixel column than
// can be told apart, the column keeps its least, greatest and last value, so a long run
// stays a small file that still shows every burst of activity.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "trace_files.h"
#include "values.h"

namespace halsim {
namespace {

constexpr double plot_width = 900.0;
constexpr double bit_lane_height = 22.0;
constexpr double float_lane_height = 64.0;
constexpr double lane_gap = 8.0;
constexpr double top = 40.0;
constexpr double axis_height = 34.0;

std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// A tick step of 1, 2 or 5 times a power of ten, giving at most ten ticks.
std::int64_t tick_step_ns(std::int64_t span_ns) {
    std::int64_t step = 1;
    while (true) {
        for (const std::int64_t factor : {1, 2, 5}) {
            if (span_ns / (step * factor) <= 10) {
                return step * factor;
            }
        }
        step *= 10;
    }
}

struct Lane {
    const TracedSignal *signal;
    std::vector<std::pair<std::int64_t, double>> changes;
    double low;
    double high;
};

class PathBuilder {
public:
    explicit PathBuilder(double start_x, double y) : level_(y) {
        add("M", start_x);
        add(" ", y);
    }
    void step_to(double x, double y) {
        const double column = std::round(x * 2.0) / 2.0;
        if (open_ && column == column_) {
            min_ = std::min(min_, y);
            max_ = std::max(max_, y);
            last_ = y;
            return;
        }
        flush();
        open_ = true;
        column_ = column;
        min_ = max_ = last_ = y;
    }
    std::string finish(double end_x) {
        flush();
        add(" H", end_x);
        return path_;
    }

private:
    // Appended in place, never as literal + temporary string: that inserts at the
    // temporary's front, which g++ 12 at -O3 takes for an overlapping copy (-Wrestrict).
    void add(const char *command, double value) {
        path_ += command;
        path_ += number(value);
    }

    void flush() {
        if (!open_) {
            return;
        }
        add(" H", column_);
        if (min_ != max_) {
            add(" V", level_ == min_ ? max_ : min_);
            add(" V", level_ == min_ ? min_ : max_);
        }
        add(" V", last_);
        level_ = last_;
        open_ = false;
    }

    std::string path_;
    double level_;
    bool open_ = false;
    double column_ = 0, min_ = 0, max_ = 0, last_ = 0;
};

}  // namespace

void write_svg(std::ostream &out, const Trace &trace, std::int64_t end_ns,
               const std::string &title) {
    const auto &signals = trace.signals();
    std::vector<Lane> lanes;
    lanes.reserve(signals.size());
    for (const auto &s : signals) {
        lanes.push_back(Lane{&s, {}, s.initial, s.initial});
    }
    for (const Change &change : trace.changes()) {
        lanes[change.index].changes.emplace_back(change.time_ns, change.value);
    }
    std::size_t longest_name = 10;
    for (auto &lane : lanes) {
        longest_name = std::max(longest_name, lane.signal->probe.name().size());
        lane.low = std::isfinite(lane.signal->initial) ? lane.signal->initial : 0.0;
        lane.high = lane.low;
        for (const auto &[t, v] : lane.changes) {
            if (std::isfinite(v)) {
                lane.low = std::min(lane.low, v);
                lane.high = std::max(lane.high, v);
            }
        }
        if (lane.low == lane.high) {
            lane.low -= 1.0;
            lane.high += 1.0;
        }
    }
    const double left = 20.0 + 7.2 * static_cast<double>(longest_name);
    const double right_margin = 70.0;
    double height = top;
    for (const auto &lane : lanes) {
        height += (lane.signal->probe.type() == halhost::PinType::Bit ? bit_lane_height
                                                                      : float_lane_height) +
                  lane_gap;
    }
    const double plot_bottom = height;
    height += axis_height;
    const double width = left + plot_width + right_margin;
    const std::int64_t span = std::max<std::int64_t>(end_ns, 1);
    auto x_of = [&](std::int64_t t) {
        return left + plot_width * static_cast<double>(t) / static_cast<double>(span);
    };

    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(width) << "\" height=\""
        << number(height) << "\" viewBox=\"0 0 " << number(width) << ' ' << number(height)
        << "\" font-family=\"monospace\" font-size=\"12\">\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out << "<text x=\"10\" y=\"22\" font-size=\"14\" font-weight=\"bold\">" << escaped(title)
        << " (" << format_time(end_ns, 3) << " s simulated)</text>\n";

    // Time grid and axis.
    const std::int64_t step = tick_step_ns(span);
    for (std::int64_t t = 0; t <= span; t += step) {
        const double x = x_of(t);
        out << "<line x1=\"" << number(x) << "\" y1=\"" << number(top - 6) << "\" x2=\""
            << number(x) << "\" y2=\"" << number(plot_bottom) << "\" stroke=\"#e4e4e4\"/>\n";
        out << "<text x=\"" << number(x) << "\" y=\"" << number(plot_bottom + 18)
            << "\" text-anchor=\"middle\" fill=\"#444\">"
            << format_float(static_cast<double>(t) / 1e9) << " s</text>\n";
    }

    double y = top;
    int index = 0;
    for (const auto &lane : lanes) {
        const bool bit = lane.signal->probe.type() == halhost::PinType::Bit;
        const double h = bit ? bit_lane_height : float_lane_height;
        const double lane_top = y;
        const double lane_bottom = y + h;
        auto y_of = [&](double v) {
            if (bit) {
                return v != 0.0 ? lane_top + 3.0 : lane_bottom - 3.0;
            }
            const double value = std::isfinite(v) ? v : lane.low;
            return lane_bottom - 3.0 - (value - lane.low) / (lane.high - lane.low) * (h - 6.0);
        };
        if (index % 2 == 0) {
            out << "<rect x=\"" << number(left) << "\" y=\"" << number(lane_top - 3)
                << "\" width=\"" << number(plot_width) << "\" height=\"" << number(h + 6)
                << "\" fill=\"#f6f8fb\"/>\n";
        }
        out << "<text x=\"" << number(left - 8) << "\" y=\"" << number(lane_top + h / 2 + 4)
            << "\" text-anchor=\"end\">" << escaped(lane.signal->probe.name()) << "</text>\n";
        PathBuilder path(x_of(0), y_of(lane.signal->initial));
        for (const auto &[t, v] : lane.changes) {
            path.step_to(x_of(t), y_of(v));
        }
        out << "<path d=\"" << path.finish(x_of(span)) << "\" fill=\"none\" stroke=\""
            << (bit ? "#1f5fbf" : "#c0392b") << "\" stroke-width=\"1.5\"/>\n";
        if (!bit) {
            out << "<text x=\"" << number(left + plot_width + 6) << "\" y=\""
                << number(lane_top + 10) << "\" fill=\"#777\" font-size=\"10\">"
                << format_float(lane.high) << "</text>\n";
            out << "<text x=\"" << number(left + plot_width + 6) << "\" y=\"" << number(lane_bottom)
                << "\" fill=\"#777\" font-size=\"10\">" << format_float(lane.low) << "</text>\n";
        }
        y = lane_bottom + lane_gap;
        ++index;
    }
    out << "</svg>\n";
}

}  // namespace halsim

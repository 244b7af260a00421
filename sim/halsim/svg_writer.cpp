// SVG writer. Each lane is one path; where more changes fall into one pixel column than
// can be told apart, the column keeps its least, greatest and last value, so a long run
// stays a small file that still shows every burst of activity. Float lanes carry their
// value at each plateau wide enough for its label; a lane whose plant gives it a look
// (lane_look.h: the gearbox plant's shaft positions, say) has that scale and its bands
// marked; the script's echo lines mark the sections of the run on the time axis.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "lane_look.h"
#include "trace_files.h"
#include "values.h"

namespace halsim {
namespace {

constexpr double plot_width = 900.0;
constexpr double bit_lane_height = 22.0;
constexpr double float_lane_height = 64.0;
constexpr double lane_gap = 8.0;
constexpr double title_height = 40.0;
constexpr double section_row_height = 14.0;
constexpr std::size_t max_section_rows = 4;  // beyond it, labels share the last row
constexpr double axis_height = 34.0;
constexpr double right_margin = 90.0;
constexpr double char_width = 7.2;        // monospace at font-size 12
constexpr double small_char_width = 6.0;  // at font-size 10

// XML text: markup characters as entities, control bytes (which XML does not allow
// even as references) and bytes that are not UTF-8 as \xHH.
std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : printable_utf8(text)) {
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

// A value as a label: at most six significant digits, no trailing zeros.
std::string label(double value) {
    if (!std::isfinite(value)) {
        return format_float(value);
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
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

// Decimals of seconds that show every multiple of the step exactly.
int decimals_for(std::int64_t step_ns) {
    int decimals = 0;
    std::int64_t unit = 1000000000;
    while (decimals < 9 && step_ns % unit != 0) {
        unit /= 10;
        ++decimals;
    }
    return decimals;
}

struct Lane {
    const TracedSignal *signal;
    double start;  // the value at the left edge
    double low;
    double high;
    bool bit;
    std::optional<LaneLook> look;  // a plant's scale and bands for the lane
    double top = 0.0;
    double height = 0.0;
};

// Changes in the period tracing began are the state it began with: a plant writes its
// outputs in its first call, and the row shows no jump there.
bool is_start(const Lane &lane, const Change &change) {
    return change.time_ns == lane.signal->since_ns;
}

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

// The lanes with their value ranges: a first pass over the changes, which may be more
// than memory holds (the paths are drawn in a second one).
std::vector<Lane> make_lanes(const Trace &trace) {
    std::vector<Lane> lanes;
    std::vector<std::pair<double, double>> ranges;  // of the changes after the start
    for (const auto &s : trace.signals()) {
        const bool bit = s.probe.type() == halhost::PinType::Bit;
        lanes.push_back(
            Lane{&s, s.initial, 0, 0, bit, bit ? std::nullopt : lane_look(s.probe.name())});
        ranges.emplace_back(INFINITY, -INFINITY);
    }
    trace.changes().for_each([&](const Change &change) {
        Lane &lane = lanes[change.index];
        if (is_start(lane, change)) {
            lane.start = change.value;
        } else if (std::isfinite(change.value)) {
            auto &[low, high] = ranges[change.index];
            low = std::min(low, change.value);
            high = std::max(high, change.value);
        }
    });
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        Lane &lane = lanes[i];
        if (lane.look) {
            lane.low = lane.look->low;
            lane.high = lane.look->high;
            continue;
        }
        lane.low = std::isfinite(lane.start) ? lane.start : 0.0;
        lane.high = lane.low;
        lane.low = std::min(lane.low, ranges[i].first);
        lane.high = std::max(lane.high, ranges[i].second);
        if (lane.low == lane.high) {
            lane.low -= 1.0;
            lane.high += 1.0;
        }
    }
    return lanes;
}

double y_of(const Lane &lane, double v) {
    const double bottom = lane.top + lane.height;
    if (lane.bit) {
        return v != 0.0 ? lane.top + 3.0 : bottom - 3.0;
    }
    const double value = std::isfinite(v) ? v : lane.low;
    return bottom - 3.0 - (value - lane.low) / (lane.high - lane.low) * (lane.height - 6.0);
}

// A lane's path and the value labels of its plateaus, made change by change.
class LaneDrawing {
public:
    LaneDrawing(const Lane &lane, const std::function<double(std::int64_t)> &x_of)
        : lane_(&lane), x_of_(&x_of), path_(x_of(0), y_of(lane, lane.start)), value_(lane.start) {}

    void change(std::int64_t t, double v) {
        path_.step_to((*x_of_)(t), y_of(*lane_, v));
        end_plateau(t);
        from_ = t;
        value_ = v;
    }
    std::string path(std::int64_t span) { return path_.finish((*x_of_)(span)); }
    // The value of each plateau wide enough for its label, left to right.
    const std::string &labels(std::int64_t span) {
        end_plateau(span);
        return labels_;
    }

private:
    void end_plateau(std::int64_t to) {
        if (lane_->bit) {
            return;
        }
        const auto &x_of = *x_of_;
        const std::string text = label(value_);
        const double x = x_of(from_) + 2.0;
        const double text_width = small_char_width * static_cast<double>(text.size());
        // A return to the value labelled last (a spindle twitching around standstill) is not
        // labelled again.
        if (x < free_from_ || x_of(to) - x < text_width + 2.0 || text == last_text_) {
            return;
        }
        last_text_ = text;
        const double line_y = y_of(*lane_, value_);
        // Above the line, or below it where the line runs along the lane's top.
        const double text_y = line_y - 3.0 < lane_->top + 9.0 ? line_y + 11.0 : line_y - 3.0;
        labels_ +=
            "<text x=\"" + number(x) + "\" y=\"" + number(text_y) + "\">" + text + "</text>\n";
        free_from_ = x + text_width + 6.0;
    }

    const Lane *lane_;
    const std::function<double(std::int64_t)> *x_of_;
    PathBuilder path_;
    std::int64_t from_ = 0;
    double value_;
    double free_from_ = 0.0;
    std::string last_text_;
    std::string labels_;
};

// Rows of section labels: each mark goes into the first row where its text fits after
// the last label there.
std::vector<int> section_rows(const std::vector<TraceMark> &marks,
                              const std::function<double(std::int64_t)> &x_of, int *rows) {
    std::vector<double> row_end;
    std::vector<int> row_of;
    for (const auto &mark : marks) {
        const double x = x_of(mark.time_ns);
        const double end = x + 4.0 + small_char_width * static_cast<double>(mark.text.size());
        std::size_t row = 0;
        while (row < row_end.size() && row_end[row] > x && row + 1 < max_section_rows) {
            ++row;
        }
        if (row == row_end.size()) {
            row_end.push_back(end);
        } else {
            row_end[row] = end;
        }
        row_of.push_back(static_cast<int>(row));
    }
    *rows = static_cast<int>(row_end.size());
    return row_of;
}

}  // namespace

void write_svg(std::ostream &out, const Trace &trace, std::int64_t end_ns,
               const std::string &title) {
    std::vector<Lane> lanes = make_lanes(trace);
    std::size_t longest_name = 10;
    for (const auto &lane : lanes) {
        longest_name = std::max(longest_name, lane.signal->probe.name().size());
    }
    const double left = 20.0 + char_width * static_cast<double>(longest_name);
    const std::int64_t span = std::max<std::int64_t>(end_ns, 1);
    const std::function<double(std::int64_t)> x_of = [&](std::int64_t t) {
        return left + plot_width * static_cast<double>(t) / static_cast<double>(span);
    };

    int rows = 0;
    const std::vector<int> row_of = section_rows(trace.marks(), x_of, &rows);
    const double top = title_height + section_row_height * rows + (rows > 0 ? 6.0 : 0.0);
    double height = top;
    for (auto &lane : lanes) {
        lane.top = height;
        lane.height = lane.bit ? bit_lane_height : float_lane_height;
        height += lane.height + lane_gap;
    }
    const double plot_bottom = height;
    height += axis_height;
    const double width = left + plot_width + right_margin;

    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(width) << "\" height=\""
        << number(height) << "\" viewBox=\"0 0 " << number(width) << ' ' << number(height)
        << "\" font-family=\"monospace\" font-size=\"12\">\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out << "<text x=\"10\" y=\"22\" font-size=\"14\" font-weight=\"bold\">" << escaped(title)
        << " (" << format_time(end_ns, 3) << " s simulated)</text>\n";

    // Time grid and axis, labelled with the decimals the step needs.
    const std::int64_t step = tick_step_ns(span);
    const int decimals = decimals_for(step);
    out << "<g class=\"time-axis\">\n";
    for (std::int64_t t = 0; t <= span; t += step) {
        const double x = x_of(t);
        out << "<line x1=\"" << number(x) << "\" y1=\"" << number(top - 6) << "\" x2=\""
            << number(x) << "\" y2=\"" << number(plot_bottom) << "\" stroke=\"#e4e4e4\"/>\n";
        out << "<text x=\"" << number(x) << "\" y=\"" << number(plot_bottom + 18)
            << "\" text-anchor=\"middle\" fill=\"#444\">" << format_time(t, decimals)
            << " s</text>\n";
        if (span - t < step) {
            break;  // no overflow: the next tick would lie past the end
        }
    }
    out << "</g>\n";

    // The script's sections: each echo as a dashed line with its text above the lanes.
    out << "<g class=\"sections\">\n";
    for (std::size_t i = 0; i < trace.marks().size(); ++i) {
        const TraceMark &mark = trace.marks()[i];
        const double x = x_of(mark.time_ns);
        const double y = title_height + section_row_height * (row_of[i] + 1) - 3.0;
        out << "<line x1=\"" << number(x) << "\" y1=\"" << number(y + 3.0) << "\" x2=\""
            << number(x) << "\" y2=\"" << number(plot_bottom + 4) << "\" stroke=\"#8e44ad\""
            << " stroke-dasharray=\"3 3\"/>\n";
        out << "<path d=\"M" << number(x - 4) << ' ' << number(plot_bottom + 4) << " L"
            << number(x + 4) << ' ' << number(plot_bottom + 4) << " L" << number(x) << ' '
            << number(plot_bottom - 2) << " Z\" fill=\"#8e44ad\"/>\n";
        out << "<text x=\"" << number(x + 3) << "\" y=\"" << number(y)
            << "\" font-size=\"10\" fill=\"#8e44ad\"><title>" << format_time(mark.time_ns, 3)
            << " s</title>" << escaped(mark.text) << "</text>\n";
    }
    out << "</g>\n";

    std::vector<LaneDrawing> drawings;
    drawings.reserve(lanes.size());
    for (const auto &lane : lanes) {
        drawings.emplace_back(lane, x_of);
    }
    trace.changes().for_each([&](const Change &change) {
        if (!is_start(lanes[change.index], change)) {
            drawings[change.index].change(change.time_ns, change.value);
        }
    });

    int index = 0;
    for (const auto &lane : lanes) {
        const double h = lane.height;
        const double lane_top = lane.top;
        const double lane_bottom = lane_top + h;
        LaneDrawing &drawing = drawings[static_cast<std::size_t>(index)];
        out << "<g class=\"lane\" data-name=\"" << escaped(lane.signal->probe.name()) << "\">\n";
        if (index % 2 == 0) {
            out << "<rect x=\"" << number(left) << "\" y=\"" << number(lane_top - 3)
                << "\" width=\"" << number(plot_width) << "\" height=\"" << number(h + 6)
                << "\" fill=\"#f6f8fb\"/>\n";
        }
        out << "<text x=\"" << number(left - 8) << "\" y=\"" << number(lane_top + h / 2 + 4)
            << "\" text-anchor=\"end\">" << escaped(lane.signal->probe.name()) << "</text>\n";
        if (lane.look) {
            // The plant's bands, named at the right.
            for (const auto &band : lane.look->bands) {
                const double band_top = y_of(lane, band.high);
                const double band_bottom = y_of(lane, band.low);
                out << "<rect class=\"window\" x=\"" << number(left) << "\" y=\""
                    << number(band_top) << "\" width=\"" << number(plot_width) << "\" height=\""
                    << number(std::max(band_bottom - band_top, 1.0))
                    << "\" fill=\"#2e8b57\" fill-opacity=\"0.18\"/>\n";
                out << "<text x=\"" << number(left + plot_width + 6) << "\" y=\""
                    << number((band_top + band_bottom) / 2 + 3.5)
                    << "\" fill=\"#2e8b57\" font-size=\"10\">" << escaped(band.name) << "</text>\n";
            }
        }
        out << "<path d=\"" << drawing.path(span) << "\" fill=\"none\" stroke=\""
            << (lane.bit ? "#1f5fbf" : "#c0392b") << "\" stroke-width=\"1.5\"/>\n";
        if (!lane.bit) {
            out << "<g class=\"values\" font-size=\"10\" fill=\"#333\">\n" << drawing.labels(span);
            out << "</g>\n";
            if (!lane.look) {
                out << "<text x=\"" << number(left + plot_width + 6) << "\" y=\""
                    << number(lane_top + 10) << "\" fill=\"#777\" font-size=\"10\">"
                    << label(lane.high) << "</text>\n";
                out << "<text x=\"" << number(left + plot_width + 6) << "\" y=\""
                    << number(lane_bottom) << "\" fill=\"#777\" font-size=\"10\">"
                    << label(lane.low) << "</text>\n";
            }
        }
        out << "</g>\n";
        ++index;
    }
    out << "</svg>\n";
}

}  // namespace halsim

// The SVG timing diagram's structure: float rows carry their value at each plateau, the
// time axis has rounded labels inside the picture, the script's echo lines mark its
// sections, shaft positions share the travel's scale with the sensor windows marked, and
// a row starts at the value of the first period instead of jumping there from the pin's
// value at load.
#include <gtest/gtest.h>
#include <halhost/host.h>
#include <halsim.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The part of the SVG between `open` and the next "</g>".
std::string group(const std::string &svg, const std::string &open) {
    const auto at = svg.find(open);
    if (at == std::string::npos) {
        return {};
    }
    return svg.substr(at, svg.find("</g>", at) - at);
}

// The contents of every <text> element of a part (a <title> inside is left out).
std::vector<std::string> texts(const std::string &part) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while ((at = part.find("<text", at)) != std::string::npos) {
        std::size_t start = part.find('>', at) + 1;
        if (part.compare(start, 7, "<title>") == 0) {
            start = part.find("</title>", start) + 8;
        }
        const std::size_t end = part.find("</text>", start);
        found.push_back(part.substr(start, end - start));
        at = end;
    }
    return found;
}

// The values of every attribute `name` in a part.
std::vector<double> attributes(const std::string &part, const std::string &name) {
    std::vector<double> found;
    const std::string key = " " + name + "=\"";
    std::size_t at = 0;
    while ((at = part.find(key, at)) != std::string::npos) {
        at += key.size();
        found.push_back(std::stod(part.substr(at)));
    }
    return found;
}

// "12 s", "2.5 s", "0.125 s": whole digits, at most three decimals, then " s".
bool is_rounded_seconds(const std::string &label) {
    const std::size_t unit = label.size() >= 2 ? label.size() - 2 : 0;
    if (label.size() < 3 || label.compare(unit, 2, " s") != 0) {
        return false;
    }
    const std::string number = label.substr(0, unit);
    const std::size_t point = number.find('.');
    const std::size_t decimals = point == std::string::npos ? 0 : number.size() - point - 1;
    return number.find_first_not_of("0123456789.") == std::string::npos && point != 0 &&
           decimals <= 3 && (point == std::string::npos || decimals > 0);
}

TEST(HalsimSvg, LabelsValuesSectionsAndShaftWindows) {
    char folder_template[] = "/tmp/halsim-svg.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path root = folder_template;
    halsim::Options options;
    options.module_dirs = {VANTOR_MODULE_DIR};
    options.file_root = root.string();
    std::ostringstream out;
    std::ostringstream err;
    options.out = &out;
    options.err = &err;
    halhost::set_log_echo(false);
    const auto outcome = halsim::run_script(
        "loadrt threads name1=servo period1=1000000\n"
        "loadrt plant_gearbox\n"
        "addf plant-gearbox servo\n"
        "newsig speed float\n"
        "setp plant-gearbox.place-gear 630\n"
        "trace speed plant-gearbox.backgear-position plant-gearbox.input-stage-position\n"
        "start\n"
        "echo first part\n"
        "sets speed 250\n"
        "run 9s\n"
        "echo second part\n"
        "sets speed 400\n"
        "run 10239ms\n"
        "trace-write svg t.svg\n",
        "t.hal", options);
    ASSERT_EQ(outcome.exit_code, halsim::exit_ok) << err.str();
    const std::string svg = read_file(root / "t.svg");
    std::filesystem::remove_all(root);

    // 250 and 400 rpm are told apart by their labels, not only by the row's extremes.
    const auto speed = texts(group(svg, "<g class=\"values\""));
    EXPECT_EQ(speed, (std::vector<std::string>{"250", "400"}));

    // Axis labels: whole multiples of the step, inside the width.
    const double width = attributes(svg.substr(0, svg.find('>')), "width").at(0);
    const std::string axis = group(svg, "<g class=\"time-axis\"");
    const auto labels = texts(axis);
    ASSERT_GE(labels.size(), 5u);
    for (const auto &label : labels) {
        EXPECT_TRUE(is_rounded_seconds(label)) << label;
    }
    for (const double x : attributes(axis, "x")) {
        EXPECT_LT(x + 30.0, width);
    }

    // The echo lines as sections, at their times.
    EXPECT_EQ(texts(group(svg, "<g class=\"sections\"")),
              (std::vector<std::string>{"first part", "second part"}));

    // Shaft rows: three windows each, all of one height (one scale for every shaft),
    // starting at the placed gear's position (630 rpm: backgear left, input stage center)
    // with no jump from the 0 the pin held before the plant's first call.
    std::vector<double> window_heights;
    for (const auto &[name, first] :
         {std::pair<std::string, std::string>{"backgear", "0.5"}, {"input-stage", "10"}}) {
        const auto at = svg.find("data-name=\"plant-gearbox." + name + "-position\"");
        ASSERT_NE(at, std::string::npos) << name;
        const std::string lane = svg.substr(at, svg.find("<g class=\"lane\"", at + 1) - at);
        int windows = 0;
        for (std::size_t w = 0; (w = lane.find("class=\"window\"", w)) != std::string::npos; ++w) {
            window_heights.push_back(
                attributes(lane.substr(w, lane.find('>', w) - w), "height").at(0));
            ++windows;
        }
        EXPECT_EQ(windows, 3) << name;
        EXPECT_EQ(texts(group(lane, "<g class=\"values\"")), std::vector<std::string>{first})
            << name;
        const std::string path = lane.substr(lane.find("<path d=\""));
        EXPECT_EQ(path.substr(0, path.find("\" ")).find(" V"), std::string::npos)
            << name << ": the row jumps: " << path.substr(0, 80);
    }
    ASSERT_FALSE(window_heights.empty());
    for (const double h : window_heights) {
        EXPECT_EQ(h, window_heights[0]);
    }
}

}  // namespace

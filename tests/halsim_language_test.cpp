// The halsim language: durations, words, and the message of every kind of bad line, each
// "FILE:LINE: what is wrong" with exit status 1 (halrun's) and nothing run after it.
#include <gtest/gtest.h>
#include <halhost/host.h>
#include <halsim.h>
#include <session.h>
#include <unistd.h>
#include <values.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "script_run.h"

namespace {

using namespace std::string_literals;

// One row of the duration table. An empty `ns` means the parser must refuse the text, so a refusal
// and a duration of zero stay two different results.
struct DurationCase {
    const char *text;
    std::optional<std::int64_t> ns;
};

TEST(HalsimDurations, ParseToWholeNanosecondsOrRefuse) {
    // The expected values are exact integers. 2.5min is 2.5 x 60 x 10^9 = 150000000000, and 0.1min
    // must come out as 6000000000 with no rounding error. The two large refusals lie just past the
    // signed 64-bit limit of about 9.22 x 10^18: 9999999999s is about 1.0 x 10^19 ns, and 2600000h
    // is 9.36 x 10^18 ns.
    const DurationCase cases[] = {
        {"2.5s", 2500000000},
        {"100ms", 100000000},
        {"300us", 300000},
        {"1000ns", 1000},
        {"0.000000001s", 1},
        {"0s", 0},
        {"1.5ns", std::nullopt},  // finer than a nanosecond
        {"0.0000000001s", std::nullopt},
        {"10", std::nullopt},  // no unit
        {"ms", std::nullopt},
        {".s", std::nullopt},
        {"1.2.3s", std::nullopt},
        {"-1s", std::nullopt},
        {"1 s", std::nullopt},
        {"2.5min", 150000000000},
        {"2h", 7200000000000},
        {"0.1min", 6000000000},
        {"1m", std::nullopt},  // minutes are min: m could be read as milli
        {"2H", std::nullopt},
        {"9999999999s", std::nullopt},  // beyond 64 bits of nanoseconds
        {"2600000h", std::nullopt},
    };
    for (const auto &c : cases) {
        // Both sides compare as optionals, so a refused text matches only an empty expectation.
        // "0s" holds the value 0 and would not match a refusal.
        EXPECT_EQ(halsim::parse_duration_ns(c.text), c.ns) << c.text;
    }
}

TEST(HalsimWords, CommentsQuotesAndEnvironment) {
    // A fixed lookup stands in for the process environment: PERIOD is the one variable that is
    // set, and any other name counts as unset. The results therefore do not depend on the shell
    // that starts the test.
    const halsim::Environment env = [](const std::string &name) -> std::optional<std::string> {
        if (name == "PERIOD") {
            return "1000000";
        }
        return std::nullopt;
    };
    using W = std::vector<std::string>;
    // The expected word lists stand in parentheses because the preprocessor does not treat braces
    // as grouping: without them the commas inside W{...} would split the macro's arguments.
    EXPECT_EQ(halsim::split_words("net a b  # the rest is a comment", env).words,
              (W{"net", "a", "b"}));
    // As in halcmd: quotes keep blanks and '#' in a word and stay in it; a '#' outside
    // them starts a comment anywhere.
    EXPECT_EQ(halsim::split_words("echo \"two  words\" \"a#b\"c d#e f", env).words,
              (W{"echo", "\"two  words\"", "\"a#b\"c", "d"}));
    // Splitting leaves the quotes in the word, and this separate step takes them off. That lets a
    // command tell a quoted word from a bare one, which is why setp refuses "1.5" in quotes in the
    // error table below.
    EXPECT_EQ(halsim::unquoted("\"two  words\""), "two  words");
    // halcmd's variables: $NAME up to the next blank, $(NAME) anywhere in a word.
    EXPECT_EQ(halsim::split_words("period1=$PERIOD x$(PERIOD)y \"$PERIOD s\"", env).words,
              (W{"period1=1000000", "x1000000y", "\"1000000 s\""}));
    // The short form takes all characters up to the next blank as the name, so the lookup is for
    // 'PERIOD.5' and not for PERIOD followed by ".5". Text that must follow a value directly needs
    // the $(NAME) form, as in x$(PERIOD)y above.
    EXPECT_EQ(halsim::split_words("echo $PERIOD.5", env).error,
              "environment variable 'PERIOD.5' is not set");
    EXPECT_EQ(halsim::split_words("echo ${PERIOD}", env).error,
              "'${PERIOD}' is no halcmd variable; write $(PERIOD) or $PERIOD");
    // The blank straight after the '$' ends the name before it has begun. This gets its own
    // message, apart from that of a variable that is not set.
    EXPECT_EQ(halsim::split_words("echo a$ b", env).error,
              "a '$' without a variable name; write $NAME or $(NAME)");
    EXPECT_EQ(halsim::split_words("echo $(PERIOD", env).error, "'$(' without a closing ')'");
    EXPECT_EQ(halsim::split_words("echo $NOPE", env).error,
              "environment variable 'NOPE' is not set");
    EXPECT_EQ(halsim::split_words("echo \"open", env).error, "a '\"' is not closed");

    const auto lines = halsim::join_continuations("a \\\n  b \\\nc\n\nd");
    ASSERT_EQ(lines.size(), 3u);
    // A joined line carries the number of its first physical line. The entry after the blank one
    // has number 5, so the numbers follow the source and not the index in the list.
    EXPECT_EQ(lines[0].number, 1);
    EXPECT_EQ(halsim::split_words(lines[0].text, env).words, (W{"a", "b", "c"}));
    EXPECT_EQ(lines[2].number, 5);
}

// Runs a script through the shared helper, with an optional hook that the host calls after its
// reset. Each call starts from an empty HAL, which is why the tables below can load the same
// threads and modules again for each case. The hook is moved into the options, so the inner lambda
// hands it on only the first time it is called.
ScriptRun run(const std::string &text, std::function<void()> after_reset = {}) {
    return run_script_text(
        text, [&](halsim::Options &options) { options.after_host_reset = std::move(after_reset); });
}

// The common start of most scripts here. It takes up exactly four lines, so the first line a test
// appends is t.hal:5, and one more line here would shift the expected numbers throughout the
// tests. It adds one function to the thread, leaves plant-lube's function out of it and does not
// start the threads; the addf position messages and the hint about stopped threads depend on that.
const std::string lube =
    "loadrt threads name1=servo period1=1000000\n"
    "loadrt lubrication_ostrel\n"
    "loadrt plant_lube\n"
    "addf lubrication-ostrel servo\n";  // lines 1 to 4

// A script and the message it must end with. Three tests share it: the table of bad lines, the
// checks that fail with the threads stopped, and the confined folder.
struct BadLine {
    std::string script;
    std::string message;  // the whole first diagnostic
};

TEST(HalsimErrors, EachBadLineNamesFileLineAndWhatIsWrong) {
    const BadLine cases[] = {
        {"bogus\n", "t.hal:1: unknown command 'bogus'"},
        {"# comment\n\n  setp nosuch.pin 1\n", "t.hal:3: setp: no pin or parameter 'nosuch.pin'"},
        {"echo a \\\n b\nbogus\n", "t.hal:3: unknown command 'bogus'"},
        {"addf x\n", "t.hal:1: usage: addf FUNCT THREAD [POSITION]"},
        {"echo $HALSIM_SURELY_UNSET\n",
         "t.hal:1: environment variable 'HALSIM_SURELY_UNSET' is not set"},
        {"echo \"open\n", "t.hal:1: a '\"' is not closed"},
        {"loadrt lubrication_ostrel count=2\n",
         "t.hal:1: loadrt lubrication_ostrel: unknown parameter 'count=2'"},
        {"loadrt threads name1=a period1=fast\n",
         "t.hal:1: loadrt threads: 'period1=fast' needs a period in nanoseconds above 0"},
        {lube + "setp lubrication-ostrel.machine-enable maybe\n",
         "t.hal:5: 'maybe' is not a bit value (TRUE, FALSE, 1 or 0) for pin "
         "'lubrication-ostrel.machine-enable'"},
        {lube + "plant-lube.rise-time = fast\n",
         "t.hal:5: 'fast' is not a float value for pin 'plant-lube.rise-time'"},
        {lube + "setp lubrication-ostrel.lub-out TRUE\n",
         "t.hal:5: setp: pin 'lubrication-ostrel.lub-out' is an output; only its component "
         "writes it"},
        {lube +
             "net on lubrication-ostrel.machine-enable\nsetp lubrication-ostrel.machine-enable 1\n",
         "t.hal:6: setp: pin 'lubrication-ostrel.machine-enable' is linked to signal 'on'; use "
         "sets on the signal"},
        {lube + "net p lubrication-ostrel.lub-out => plant-lube.pump\nsets p 1\n",
         "t.hal:6: sets: signal 'p' is written by 'lubrication-ostrel.lub-out'"},
        {lube + "net x plant-lube.rise-time lubrication-ostrel.machine-enable\n",
         "t.hal:5: net x: pin 'lubrication-ostrel.machine-enable' is bit, the signal is float"},
        {lube + "net p lubrication-ostrel.lub-out plant-lube.pressure-reached\n",
         "t.hal:5: net p: signal would have two writers, 'lubrication-ostrel.lub-out' and "
         "'plant-lube.pressure-reached'"},
        {lube + "net a plant-lube.pump\nnet b plant-lube.pump\n",
         "t.hal:6: net b: pin 'plant-lube.pump' is already linked to signal 'a'"},
        {lube + "net plant-lube.pump plant-lube.pump\n",
         "t.hal:5: net: 'plant-lube.pump' is not a signal name; net SIGNAL PIN..."},
        {"newsig s s64\n", "t.hal:1: newsig: unknown type 's64' (bit, float, s32 or u32)"},
        {lube + "setp lubrication-ostrel.tmax-increased 1\n",
         "t.hal:5: setp: parameter 'lubrication-ostrel.tmax-increased' is read-only"},
        {lube + "setp lubrication-ostrel.tmax 1.5\n",
         "t.hal:5: '1.5' is not an s32 value (a whole number, 0x for hexadecimal) for parameter "
         "'lubrication-ostrel.tmax'"},
        {"newsig u u32\nsets u 0x\n",
         "t.hal:2: '0x' is not a u32 value (a whole number, 0x for hexadecimal) for signal 'u'"},
        {"getp nothing\n", "t.hal:1: getp: no pin or parameter 'nothing'"},
        {"gets nothing\n", "t.hal:1: no signal 'nothing'"},
        {"run 1ms\n", "t.hal:1: run 1ms: there is no thread; add one with 'loadrt threads'"},
        {lube + "run 1500us\n", "t.hal:5: run 1500us: 1.5ms is not a whole number of 1ms periods"},
        {lube + "run 10\n",
         "t.hal:5: run: '10' is not a duration (a number and a unit with no space between: 2h, "
         "1.5min, 2.5s, 100ms, 300us, 1000ns) or N cycles"},
        {lube + "run 1 s\n",
         "t.hal:5: run: '1 s' is neither a duration nor N cycles; write 'run 1s' (a number and "
         "a unit with no space between: 2h, 1.5min, 2.5s, 100ms, 300us, 1000ns)"},
        {lube + "run 3 laps\n",
         "t.hal:5: run: '3 laps' is neither a duration nor N cycles; write 'run N cycles' or a "
         "duration, a number and a unit with no space between: 2h, 1.5min, 2.5s, 100ms, 300us, "
         "1000ns"},
        {lube + "wait lubrication-ostrel.lub-out ~ TRUE\n",
         "t.hal:5: wait: '~' is not one of == != < <= > >="},
        {lube + "expect lubrication-ostrel.lub-out 2\n",
         "t.hal:5: '2' is not a bit value (TRUE, FALSE, 1 or 0) for 'lubrication-ostrel.lub-out'"},
        {lube + "trace plant-lube.x*\n",
         "t.hal:5: no pin, signal or parameter matches 'plant-lube.x*'"},
        {lube + "trace-write png x.png\n",
         "t.hal:5: trace-write: unknown format 'png' (vcd or svg)"},
        {"show bogus\n",
         "t.hal:1: show: unknown item 'bogus' (comp, pin, sig, param, funct, thread, alias or "
         "all)"},
        {"source /nonexistent/halsim.hal\n",
         "t.hal:1: source: cannot read '/nonexistent/halsim.hal': No such file or directory"},
        {lube + "addf lubrication-ostrel servo\n",
         "t.hal:5: addf: function 'lubrication-ostrel' is already in thread 'servo'"},
        {"unloadrt plant_lube\n", "t.hal:1: unloadrt: module 'plant_lube' is not loaded"},
        // What halcmd refuses, it refuses too (in halsim's words).
        {lube + "setp plant-lube.rise-time \"1.5\"\n",
         "t.hal:5: '\"1.5\"' is not a float value for pin 'plant-lube.rise-time'"},
        {"net s 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 "
         "30 31\n",
         "t.hal:1: too many words on the line: 33 (halcmd takes 32)"},
        // halcmd cuts a line past 1023 bytes in two (the rest of a comment becomes a
        // command on a line of its own), and refuses continued lines past 2044 bytes.
        {lube + "setp plant-lube.rise-time 1 #" + std::string(1000, 'x') + "\n",
         "t.hal:6: unknown command 'xxxxxx'"},
        {lube + "setp plant-lube.rise-time \\\n" + std::string(1000, ' ') + "\\\n" +
             std::string(1000, ' ') + "\\\n" + std::string(1000, ' ') + "1\n",
         "t.hal:8: Line too long: halcmd joins continued lines up to 2044 bytes"},
        {"loadrt threads name1=a period1=2000000 name2=b period2=1000000\n",
         "t.hal:1: loadrt threads: thread 'b': its period 1000000 ns is less than the clock "
         "period, 2000000 ns (the first thread's)"},
        {lube + "loadrt threads name1=other period1=1000000\n",
         "t.hal:5: loadrt threads: threads are loaded already; 'unloadrt threads' takes them "
         "away"},
        {lube + "addf plant-lube servo 3\n",
         "t.hal:5: addf: position '3' is too high: thread 'servo' has 1 function"},
        {lube + "addf plant-lube servo -3\n",
         "t.hal:5: addf: position '-3' is too low: thread 'servo' has 1 function"},
        {lube + "addf plant-lube servo 0\n",
         "t.hal:5: addf: position '0' is not a position (1 is first, -1 last)"},
        {lube + "linkps plant-lube.pump nosuch\n", "t.hal:5: no signal 'nosuch'"},
        {lube + "net a plant-lube.pump\nnewsig b bit\nlinksp b plant-lube.pump\n",
         "t.hal:7: linksp: pin 'plant-lube.pump' is already linked to signal 'a'"},
        {lube + "linkpp plant-lube.pressure-reached lubrication-ostrel.lub-out\n",
         "t.hal:5: linkpp: signal would have two writers, 'plant-lube.pressure-reached' and "
         "'lubrication-ostrel.lub-out'"},
        {"delsig nosuch\n", "t.hal:1: no signal 'nosuch'"},
        {lube + "alias pin plant-lube.pump plant-lube.rise-time\n",
         "t.hal:5: alias: 'plant-lube.rise-time' is already the name of a pin or an alias, or "
         "is not 1 to 47 characters"},
        {lube + "alias pin plant-lube.pump p\nalias pin plant-lube.pump q\nunalias pin p\n",
         "t.hal:7: unalias: 'p' is no alias of a pin"},
        {"loadusr -W halui\n",
         "t.hal:1: loadusr: halsim runs no user-space programs (GUIs, halsampler, drivers): it "
         "has no real time for them to share. Leave the line out of the file halsim runs, or "
         "run the file in LinuxCNC's halrun"},
        // Control bytes are shown escaped, and the message goes on past them.
        {"loadrt vantor\0_gearbox\n"s, "t.hal:1: the line holds a NUL byte"},
        {"bo\x1b[2Jgus\tx\n", "t.hal:1: unknown command 'bo\\x1b[2Jgus'"},
    };
    for (const auto &c : cases) {
        // The added echo is the probe for stopping: if the script went on past its bad line, "not
        // reached" would show up in the output.
        const ScriptRun r = run(c.script + "echo not reached\n");
        // This has to be an ASSERT, because front() on an empty vector is undefined behaviour.
        ASSERT_FALSE(r.outcome.diagnostics.empty()) << c.script;
        EXPECT_EQ(r.outcome.diagnostics.front(), c.message) << c.script;
        // Exactly one diagnostic is allowed, so an error must not set off follow-up messages about
        // the same line or a later one.
        EXPECT_EQ(r.outcome.diagnostics.size(), 1u) << c.script;
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_error) << c.script;
        EXPECT_EQ(r.out.find("not reached"), std::string::npos) << c.script;
        // The whole of standard error is compared, which also shows that the message is printed
        // once and that nothing is said beside it, such as a note about files or the stop.
        EXPECT_EQ(r.err, c.message + "\n") << c.script;
    }
}

// What halcmd accepts: bits in any letter case, '#' anywhere, positions from the end,
// the older link commands, the threads unloaded with everything else.
TEST(HalsimCommands, AcceptWhatHalcmdAccepts) {
    // An empty `out` means the output is not compared, only the exit status. The row with position
    // -2 uses this, and its order in the thread is checked after the loop. In the row of link
    // commands, linkpp makes a signal named after its first pin, which is why 'list sig' shows
    // lubrication-ostrel.lub-out and gets can read it.
    const struct {
        std::string script;
        std::string out;  // all of it
    } cases[] = {
        {lube +
             "setp lubrication-ostrel.machine-enable True\ngetp lubrication-ostrel.machine-enable\n"
             "setp lubrication-ostrel.machine-enable fAlSe\ngetp "
             "lubrication-ostrel.machine-enable\n",
         "TRUE\nFALSE\n"},
        {lube + "setp plant-lube.rise-time 3#a note\ngetp plant-lube.rise-time#another\n", "3\n"},
        {lube + "addf plant-lube servo -2\nlist funct\nshow thread\n", ""},
        {lube +
             "net a plant-lube.pump\nlinkps lubrication-ostrel.machine-enable => a\nnewsig b "
             "float\nlinksp b plant-lube.rise-time\nlinkpp lubrication-ostrel.lub-out "
             "lubrication-ostrel.lub-pressure-reached\nstype b\nptype plant-lube.tmax\nlist sig\n"
             "delsig a\nlist sig\ngets lubrication-ostrel.lub-out\n",
         "float\ns32\na b lubrication-ostrel.lub-out \nb lubrication-ostrel.lub-out \nFALSE\n"},
        {lube +
             "alias pin plant-lube.pump p\nalias param plant-lube.tmax t\nsetp p 1\nsetp t 3\n"
             "getp plant-lube.pump\ngetp plant-lube.tmax\nunalias pin p\nlist pin plant-lube.p*\n",
         "TRUE\n3\nplant-lube.pressure-reached plant-lube.pump \n"},
        {lube + "unloadrt all\nlist thread\nlist comp\nloadrt threads name1=again period1=1000000\n"
                "list thread\n",
         "\nhalcmd" + std::to_string(getpid()) + " \nagain \n"},  // halcmd's own component stays
    };
    for (const auto &c : cases) {
        const ScriptRun r = run(c.script);
        // The script and standard error are printed on failure, since the exit status alone does
        // not show which line was refused.
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << c.script << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.script;
        }
    }
    // addf servo -2: before the last function.
    const ScriptRun placed = run(lube + "addf plant-lube servo -2\nshow thread\n");
    // The thread held one function, so -2 puts plant-lube at position 1 and moves
    // lubrication-ostrel to 2. The error table has the neighbouring case: with one function in the
    // thread, -3 is already too low.
    EXPECT_NE(placed.out.find("  1 plant-lube\n                  2 lubrication-ostrel\n"),
              std::string::npos)
        << placed.out;
}

// The programs LinuxCNC's own test files wait for run in simulated time: 'loadusr -w
// sleep N' lets the threads run N seconds (a part period rounded up), 'loadusr -w true'
// does nothing; each is said on standard error. Any other program is still refused.
TEST(HalsimCommands, LinuxcncTestProgramsRunInSimulatedTime) {
    const ScriptRun r = run(lube +
                            "addf plant-lube servo\nsetp plant-lube.pump 1\nstart\n"
                            "loadusr -w sleep 0.4\nexpect plant-lube.pressure-reached FALSE\n"
                            "loadusr -w true\nloadusr -w sleep 0.1005\n"
                            "expect plant-lube.pressure-reached TRUE\nstop\nloadusr -w sleep 1m\n"
                            "loadusr sleep 1\n");
    // The unit 'm' means minutes to sleep, although halsim's own durations refuse it, hence 60s
    // for "1m". The last line lacks the -w, and that alone is enough to have the same program
    // refused.
    EXPECT_EQ(r.err,
              "t.hal:8: loadusr -w sleep 0.4: 400ms of simulated time\n"
              "t.hal:10: loadusr -w true: done at once\n"
              "t.hal:11: loadusr -w sleep 0.1005: 101ms of simulated time\n"
              "t.hal:14: loadusr -w sleep 1m: 60s of simulated time\n"
              "t.hal:15: loadusr: halsim runs no user-space programs (GUIs, halsampler, drivers): "
              "it has no real time for them to share. Leave the line out of the file halsim runs, "
              "or run the file in LinuxCNC's halrun\n");
    // The refusal on the last line already makes the script fail, so the exit status cannot tell
    // whether the two expects held. The count of failed checks can.
    EXPECT_EQ(r.outcome.failed_expects, 0);
}

// save lists what HAL holds as commands: run in a fresh session, the listing makes the
// same HAL again, and so lists itself; to a file it writes the same listing.
TEST(HalsimCommands, SaveListsCommandsThatMakeTheSameHalAgain) {
    // The process number in the folder's name keeps test processes that run at the same time from
    // writing to each other's files.
    const auto folder =
        std::filesystem::temp_directory_path() / ("halsim-save-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "saved.hal").string();
    // Three listings are made from one HAL state: 'save allu' and the bare 'save' go to the output
    // one after the other, and 'save all' goes to the file. The script changes nothing between
    // them, so they can be compared with each other.
    const ScriptRun listed =
        run(lube +
            "addf plant-lube servo 1\nnet pump lubrication-ostrel.lub-out => plant-lube.pump\n"
            "net idle lubrication-ostrel.machine-enable\nnewsig spare u32\n"
            "alias pin plant-lube.rise-time rise\nsetp rise 0.25\nsetp plant-lube.tmax 7\n"
            "save allu\nsave all " +
            file + "\nsave\n");
    ASSERT_EQ(listed.outcome.exit_code, halsim::exit_ok) << listed.err;
    // Splits the output where the second listing begins. The search starts at index 1 to pass over
    // the heading that opens the first listing at index 0. If there were no second heading, `allu`
    // would take everything and `all` would be empty, which the comparison with the file would
    // then show.
    const std::string allu = listed.out.substr(0, listed.out.find("# components", 1));
    const std::string all = listed.out.substr(allu.size());
    // The spaces are part of what is expected, including those at the ends of lines and the
    // padding before values. The renamed pin is listed under its alias, so the alias line has to
    // take effect before 'setp rise'. plant-lube was added later but at position 1, so its addf
    // comes first, and plain addf lines in that order rebuild the thread.
    for (const char *line :
         {"loadrt threads name1=servo period1=1000000 \n", "#loadrt __servo  (not loaded",
          "loadrt lubrication_ostrel \n", "alias pin plant-lube.rise-time rise\n",
          "newsig spare u32  \n", "net pump lubrication-ostrel.lub-out => plant-lube.pump\n",
          "net idle lubrication-ostrel.machine-enable\n", "setp plant-lube.tmax            7\n",
          "setp rise         0.25\n", "addf plant-lube servo\naddf lubrication-ostrel servo\n",
          "# unconnected pin values\n"}) {
        EXPECT_NE(allu.find(line), std::string::npos) << line << " in\n" << allu;
    }
    // The section on unconnected pins belongs to 'allu' alone; the bare 'save' must leave it out.
    EXPECT_EQ(all.find("# unconnected"), std::string::npos);
    std::ifstream in(file);
    std::stringstream written;
    written << in.rdbuf();
    // Ties the two forms together: the bare 'save' prints byte for byte what 'save all' writes to
    // a file.
    EXPECT_EQ(written.str(), all);
    // The listing, run again, makes the same HAL.
    const ScriptRun again = run(all + "save\n");
    ASSERT_EQ(again.outcome.exit_code, halsim::exit_ok) << again.err;
    // The round trip: the listing is run as a script and the HAL it makes is listed again.
    // Anything the listing lost or put in another order would make the two texts differ.
    EXPECT_EQ(again.out, all);
    // What a run of the listing would not make again is said; a file it cannot write is
    // an error.
    const ScriptRun traced = run(lube + "trace plant-lube.pump\nsave comp\nsave all " +
                                 (folder / "no" / "x.hal").string() + "\n");
    EXPECT_NE(traced.err.find("t.hal:6: save: halsim's traces, sample files, halsampler and "
                              "halstreamer are not HAL state; the listing leaves them out"),
              std::string::npos)
        << traced.err;
    EXPECT_NE(traced.err.find("t.hal:7: save: cannot write"), std::string::npos) << traced.err;
    EXPECT_EQ(traced.outcome.exit_code, halsim::exit_error);
    std::filesystem::remove_all(folder);
}

// A refused 'loadrt threads' leaves none of its threads behind, and may be tried again;
// the clock period of its first thread stays, as in the real host.
TEST(HalsimCommands, ARefusedLoadOfThreadsLeavesNone) {
    std::ostringstream out;
    std::ostringstream err;
    halsim::Options options = test_options(out, err);
    // The session is driven directly here, without the script helper, because the script has to go
    // on after its refused line and the host's threads are looked at afterwards.
    halsim::Session session(options);
    // Without this the refused first loadrt would end the script, and the second attempt, which is
    // the point of the test, would not run.
    session.set_stop_on_error(false);
    session.run_text(
        "loadrt threads name1=a period1=2000000 name2=b period2=1000000\n"
        "list thread\n"
        "loadrt threads name1=c period1=3000000\n"
        "list thread\n",
        "t.hal");
    session.finish();
    // The first 'list thread' gives an empty line, although thread 'a' was valid by itself: a load
    // that is refused for its second thread must take back the first one too. The second listing
    // shows only 'c'.
    EXPECT_EQ(out.str(), "\nc \n");
    // The size is asserted first because the next check reads element 0.
    ASSERT_EQ(halhost::threads().size(), 1u);
    // The 2 ms clock period of the refused load still holds, so the requested 3 ms cannot be kept
    // as it is. It lies halfway between 2 ms and 4 ms, and the host takes the upper one.
    EXPECT_EQ(halhost::threads()[0].period_ns, 4000000);  // the nearest multiple of 2 ms
    EXPECT_EQ(session.diagnostics().size(), 1u);
}

TEST(HalsimErrors, MissingModuleNamesTheFoldersSearched) {
    const ScriptRun r = run("loadrt nosuch\n");
    ASSERT_EQ(r.outcome.diagnostics.size(), 1u);
    // Where LinuxCNC is missing, the message says where stock components come from.
    std::error_code ignored;
    // The expected message depends on the machine the test runs on, so the test looks for LinuxCNC
    // itself. The overload with an error code keeps a failing file check from throwing; it then
    // counts as missing.
    const bool linuxcnc_missing = !std::filesystem::exists("/etc/linuxcnc/rtapi.conf", ignored);
    EXPECT_EQ(
        r.outcome.diagnostics[0],
        std::string("t.hal:1: loadrt nosuch: module 'nosuch' not found in " VANTOR_MODULE_DIR) +
            (linuxcnc_missing ? "; LinuxCNC's stock components (and2, not, estop_latch, ...) "
                                "come from LinuxCNC, which is not installed here "
                                "(apt-get install linuxcnc-uspace)"
                              : ""));
}

// Time that passes with the threads stopped runs nothing: a check that fails then says so.
TEST(HalsimErrors, AFailedCheckWithTheThreadsStoppedSaysSo) {
    // One line more than the common start, so the first line each case appends is number 6. The
    // enable makes the lubrication output go TRUE as soon as its function runs, which tells a
    // period that ran from time that only passed.
    const std::string enabled = lube + "setp lubrication-ostrel.machine-enable TRUE\n";
    // The hint goes by whether the threads run at the moment of the check, not by whether they
    // ever ran. The third case runs for 5 ms, stops and still gets the hint; the fourth leaves the
    // threads running and gets none.
    const std::string hint =
        " (the threads are stopped, so no function ran: 'start' lets them run)";
    const BadLine cases[] = {
        {enabled + "run 5ms\nexpect lubrication-ostrel.lub-out TRUE\n",
         "t.hal:7: expect lubrication-ostrel.lub-out: expected TRUE, actual FALSE" + hint},
        {enabled + "wait lubrication-ostrel.lub-out == TRUE timeout 5ms\n",
         "t.hal:6: wait: lubrication-ostrel.lub-out == TRUE did not hold within 5ms; it is FALSE" +
             hint},
        {enabled + "start\nrun 5ms\nstop\nexpect lubrication-ostrel.lub-out FALSE\n",
         "t.hal:9: expect lubrication-ostrel.lub-out: expected FALSE, actual TRUE" + hint},
        {enabled + "start\nrun 5ms\nexpect lubrication-ostrel.lub-out FALSE\n",
         "t.hal:8: expect lubrication-ostrel.lub-out: expected FALSE, actual TRUE"},
    };
    for (const auto &c : cases) {
        const ScriptRun r = run_script_text(c.script);
        // The length is asserted so that the element read next exists. It also shows that the hint
        // is part of the one message and not a second diagnostic.
        ASSERT_EQ(r.outcome.diagnostics.size(), 1u) << c.script << r.err;
        EXPECT_EQ(r.outcome.diagnostics[0], c.message);
    }
}

// A script that stops before its first trace has no trace file to write, and says no more
// than why it stopped.
TEST(HalsimErrors, AStopBeforeAnyTraceSaysOnlyWhy) {
    const ScriptRun r = run_script_text(lube +
                                        "setp nosuch 1\n"
                                        "trace lubrication-ostrel.lub-out\n"
                                        "trace-write vcd /nonexistent/t.vcd\n");
    EXPECT_EQ(r.err, "t.hal:5: setp: no pin or parameter 'nosuch'\n");
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_error);
}

TEST(HalsimErrors, FailingRegistrationReportsItsCodeAndLeavesNothingLoaded) {
    std::vector<std::string> loaded_after_failure;
    const ScriptRun r =
        run("loadrt plant_lube\n"
            "loadrt lubrication_ostrel\n"
            "echo not reached\n",
            [] { halhost::fail_call(halhost::Op::PinBitNew, 3, -22); });
    // plant_lube's first bit pin is call 1, its second call 2; the module after it fails.
    ASSERT_EQ(r.outcome.diagnostics.size(), 1u);
    // The code -22 is the one the hook planted. It has to come back through the module's own
    // start-up unchanged, with the system's text for that error number beside it.
    EXPECT_EQ(r.outcome.diagnostics[0],
              "t.hal:2: loadrt lubrication_ostrel: rtapi_app_main failed with code -22 "
              "(Invalid argument)");
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_error);
    EXPECT_EQ(r.out.find("not reached"), std::string::npos);
    // plant_lube had loaded without trouble before the failure, so this covers more than the
    // failed module: after the run neither module is left, and no pin of either remains.
    EXPECT_TRUE(halhost::loaded_modules().empty());
    EXPECT_TRUE(halhost::pins().empty());
}

TEST(HalsimCommands, SetpFormsArrowsGetpAndTimingPins) {
    // The thread runs lubrication-ostrel first and plant-lube second. Two periods of 1 ms make up
    // the rise time of 0.002 s, and the pump is still on after them. The pressure is seen by
    // lubrication-ostrel only in the following period, so one more millisecond turns lub-out off:
    // TRUE, then FALSE.
    const ScriptRun r = run(lube +
                            "plant-lube.rise-time = 0.002\n"
                            "net on <= lubrication-ostrel.machine-enable\n"
                            "net pump lubrication-ostrel.lub-out => plant-lube.pump\n"
                            "net pressure plant-lube.pressure-reached => "
                            "lubrication-ostrel.lub-pressure-reached\n"
                            "addf plant-lube servo\n"
                            "net tsig lubrication-ostrel.time\n"
                            "sets on TRUE\n"
                            "start\n"
                            "run 2 cycles\n"
                            "gets pump\n"
                            "run 1ms\n"
                            "getp lubrication-ostrel.lub-out\n"
                            "getp plant-lube.rise-time\n"
                            "expect lubrication-ostrel.time > 0\n"
                            "expect lubrication-ostrel.tmax > 0\n"
                            "expect servo.time > 0\n"
                            "gets tsig\n"
                            "getp lubrication-ostrel.time\n");
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
    // Calling rfind with position 0 tests for a prefix. It is an ASSERT because the lines below
    // cut this prefix off and read what follows it.
    ASSERT_EQ(r.out.rfind("TRUE\nFALSE\n0.002\n", 0), 0u) << r.out;
    // The timing pin linked to a signal: the signal has the pin's (measured) value.
    std::istringstream rest(r.out.substr(std::string("TRUE\nFALSE\n0.002\n").size()));
    // Both start at 0, so a number that is missing or cannot be read leaves a 0 behind and fails
    // the check that the value is above 0.
    long signal_value = 0, pin_value = 0;
    rest >> signal_value >> pin_value;
    EXPECT_GT(signal_value, 0);
    // The times are measured and differ from run to run, so the test cannot name a value. No
    // period runs between the two reads, so the signal and its pin must agree exactly.
    EXPECT_EQ(signal_value, pin_value);
}

// With nothing traced the periods run in batches; a module's message still carries the
// period it came from, the same as when every period is looked at.
TEST(HalsimCommands, MessagesKeepTheirPeriodWhetherOrNotAnythingIsTraced) {
    // The pump's pressure, reached 12.3 ms after it starts, raises the gearbox's
    // emergency stop in the middle of a run.
    const std::string script =
        "loadrt threads name1=servo period1=1000000\n"
        "loadrt vantor_gearbox\n"
        "loadrt plant_lube\n"
        "addf plant-lube servo\n"
        "addf vantor-gearbox servo\n"
        "net pressure plant-lube.pressure-reached vantor-gearbox.estop-in\n"
        "setp plant-lube.rise-time 0.0123\n"
        "newsig still bit\n"
        "@TRACE@"
        "start\n"
        "run 7ms\n"
        "setp plant-lube.pump TRUE\n"
        "run 5000ms\n";
    std::string traced = script;
    // The signal 'still' is linked to nothing and does not change, so tracing it adds no output of
    // its own. It only makes the run look at each period, and the two outputs can then be compared
    // as a whole. The 7 is the length of the placeholder.
    traced.replace(traced.find("@TRACE@"), 7, "trace still\n");
    std::string plain = script;
    plain.replace(plain.find("@TRACE@"), 7, "");
    const ScriptRun batched = run(plain);
    const ScriptRun stepped = run(traced);
    EXPECT_EQ(batched.outcome.exit_code, halsim::exit_ok) << batched.err;
    // The pump starts at 7 ms, and 12.3 ms takes 13 periods of 1 ms; with the first of them at
    // 0.007 s, the thirteenth is at 0.019 s. This check also keeps the next one from passing with
    // the message absent from both outputs.
    EXPECT_NE(stepped.out.find("     0.019 s  log: "), std::string::npos) << stepped.out;
    EXPECT_EQ(batched.out, stepped.out);
}

TEST(HalsimCommands, UnloadStopsTracingWhatWentAway) {
    // The module goes away while one of its pins is being traced, and the run after that must do
    // without the pin. The other traced pin belongs to the module that stays, and its change must
    // still be reported. Loading plant_lube again shows that its pin names are free once more.
    const ScriptRun r = run(lube +
                            "trace plant-lube.pump lubrication-ostrel.lub-out\n"
                            "setp plant-lube.pump TRUE\n"
                            "unloadrt plant_lube\n"
                            "start\n"
                            "setp lubrication-ostrel.machine-enable TRUE\n"
                            "run 1ms\n"
                            "loadrt plant_lube\n"
                            "show pin plant-lube.time\n");
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
    // The pump is set before the unload, so its change has to be in the output even though the pin
    // is gone by the time of the run.
    EXPECT_NE(r.out.find("0.000 s  plant-lube.pump"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0.000 s  lubrication-ostrel.lub-out"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("plant-lube.time\n"), std::string::npos) << r.out;
}

// 'help COMMAND' gives the syntax and one line of meaning for every command.
TEST(HalsimCommands, HelpGivesEachCommandsSyntaxAndMeaning) {
    // The names come from the session's own list, so a command added there without help text fails
    // here with no change to the test.
    for (const auto &name : halsim::Session::command_names()) {
        const ScriptRun r = run("help " + name + "\n");
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << name << r.err;
        // A usage line must begin with the command's own name, which catches a text that was
        // entered under the wrong command.
        EXPECT_EQ(r.out.rfind("usage: " + name, 0), 0u) << r.out;
        const auto second = r.out.find("\n  ");
        // It must be an ASSERT: npos + 10 wraps round to 9, and the size check below would then
        // pass for almost any text.
        ASSERT_NE(second, std::string::npos) << r.out;
        // The newline and two blanks take three characters and the closing newline one more, so
        // this asks for at least seven characters of meaning.
        EXPECT_GT(r.out.size(), second + 10) << name << ": no meaning";
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
    EXPECT_EQ(run("help nosuch\n").outcome.diagnostics,
              std::vector<std::string>{"t.hal:1: help: no command 'nosuch'; 'help' lists them"});
}

// A limit of 0 means that there is none. The cases set one limit at a time, and the last sets
// neither, which leaves only the end of 64-bit time.
struct BoundCase {
    std::int64_t max_simulated_ns;
    std::uint64_t max_cycles;
    std::string script;
    std::string message;
};

// A run or wait stops with an error at a bound instead of running on; without bounds,
// only the end of 64-bit nanoseconds stops it, and no count or timeout may overflow.
TEST(HalsimBounds, RunAndWaitStopAtTheirBoundWithAMessage) {
    // The machine is not enabled, so lub-out stays FALSE and the wait can end only at its limit.
    // The threads are started so that the hint about stopped threads is not added to the message.
    const std::string waiting = lube + "start\nwait lubrication-ostrel.lub-out == TRUE timeout ";
    // Reaching a limit is allowed, passing it is not: 'run 10ms' fits a limit of 10 ms, and the 1
    // ms after it does not. A run that would go too far is refused before its first period: with 3
    // of 5 cycles used, 3 more leave the time at 0.003 s. A wait cannot know its end beforehand,
    // so it runs up to the limit and reports there.
    const BoundCase cases[] = {
        {10000000, 0, lube + "run 10ms\nrun 1ms\n",
         "t.hal:6: run 1ms: would run past the limit of 10ms of simulated time (now at 0.010 s)"},
        {0, 5, lube + "run 3 cycles\nrun 3 cycles\n",
         "t.hal:6: run 3 cycles: would run past the limit of 5 cycles (now at 0.003 s)"},
        {10000000, 0, waiting + "1s\n",
         "t.hal:6: wait: lubrication-ostrel.lub-out == TRUE did not hold by 0.010 s, the limit "
         "of 10ms of simulated time; it is FALSE"},
        {0, 4, waiting + "9223372036854775807ns\n",
         "t.hal:6: wait: lubrication-ostrel.lub-out == TRUE did not hold by 0.004 s, the limit "
         "of 4 cycles; it is FALSE"},
        {0, 0, lube + "run 1ms\nrun 9223372036854775807 cycles\n",
         "t.hal:6: run 9223372036854775807 cycles: would run past the end of 64-bit simulated "
         "time (now at 0.001 s)"},
    };
    for (const auto &c : cases) {
        const ScriptRun r =
            run_script_text(c.script + "echo not reached\n", [&](halsim::Options &o) {
                // Both limits are set in each case, the unused one to 0, so a case does not depend
                // on the defaults.
                o.max_simulated_ns = c.max_simulated_ns;
                o.max_cycles = c.max_cycles;
            });
        ASSERT_EQ(r.outcome.diagnostics.size(), 1u) << c.script << r.err;
        EXPECT_EQ(r.outcome.diagnostics[0], c.message) << c.script;
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_error) << c.script;
        EXPECT_EQ(r.out.find("not reached"), std::string::npos) << c.script;
    }
}

// One way for a script to stop, with the exit status and the single diagnostic that must come of
// it.
struct StopCase {
    std::string last_lines;  // after the lines that trace and sample
    int exit_code;
    std::string diagnostic;
};

// However a script stops, the trace files it would have written at its end and its sample
// files hold what was recorded until then, and stderr says so. A wait that times out is a
// failed check (exit 1) like a failed expect, and stops the script.
TEST(HalsimFiles, AStoppedScriptStillWritesItsTraceAndSampleFiles) {
    char folder_template[] = "/tmp/halsim-test.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path root = folder_template;
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // complete and closed before a script sources it.
    std::ofstream(root / "stop.hal") << "wait lubrication-ostrel.lub-out == FALSE timeout 4ms\n"
                                        "trace-write svg inner.svg\n";
    // Nine lines, so a case's last line is number 10, the echo 11, the svg trace-write 12 and the
    // png one 13. The run of 2 ms gives the trace and the sample file something to hold before the
    // stop.
    const std::string recorded = lube +
                                 "setp lubrication-ostrel.machine-enable TRUE\n"
                                 "trace lubrication-ostrel.lub-out\n"
                                 "sample s.txt lubrication-ostrel.lub-out\n"
                                 "start\n"
                                 "run 2ms\n";  // lines 5 to 9
    const StopCase cases[] = {
        {"wait lubrication-ostrel.lub-out == FALSE timeout 3ms\n", halsim::exit_expect_failed,
         "t.hal:10: wait: lubrication-ostrel.lub-out == FALSE did not hold within 3ms; it is "
         "TRUE"},
        {"setp nosuch 1\n", halsim::exit_error, "t.hal:10: setp: no pin or parameter 'nosuch'"},
        {"source stop.hal\n", halsim::exit_expect_failed,
         (root / "stop.hal").string() +
             ":1: wait: lubrication-ostrel.lub-out == FALSE did not hold within 4ms; it is "
             "TRUE"},
    };
    for (const auto &c : cases) {
        // The file from the previous case is removed, so that finding it below shows that this
        // case wrote it.
        std::filesystem::remove(root / "t.svg");
        const ScriptRun r =
            run_script_text(recorded + c.last_lines +
                                "echo not reached\n"
                                "trace-write svg t.svg\n"
                                "trace-write png t.png\n",
                            [&](halsim::Options &o) { o.file_root = root.string(); });
        // The trace-write with the unknown format is also tried after the stop and reported on
        // standard error, but it must not join the diagnostics or change the exit status: those
        // belong to the line that stopped the script.
        ASSERT_EQ(r.outcome.diagnostics.size(), 1u) << c.last_lines << r.err;
        EXPECT_EQ(r.outcome.diagnostics[0], c.diagnostic);
        EXPECT_EQ(r.outcome.exit_code, c.exit_code) << c.last_lines;
        // After the stop only the pending trace-writes are carried out; an ordinary command
        // between them, such as this echo, is skipped.
        EXPECT_EQ(r.out.find("not reached"), std::string::npos) << c.last_lines;
        EXPECT_NE(r.err.find("stopped at"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("wrote " + (root / "t.svg").string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("t.hal:13: trace-write: unknown format 'png'"), std::string::npos)
            << r.err;
        std::ifstream svg(root / "t.svg");
        std::stringstream text;
        text << svg.rdbuf();
        EXPECT_NE(text.str().find("lubrication-ostrel.lub-out"), std::string::npos);
        std::ifstream samples(root / "s.txt");
        std::string line;
        int lines = 0;
        while (std::getline(samples, line)) {
            ++lines;
        }
        // Two periods of 1 ms ran before the last lines, so at least two samples are due. The
        // cases that wait add more, which is why this is a lower bound.
        EXPECT_GE(lines, 2) << c.last_lines;
        // The number in the message is compared with the lines counted in the file, one for each
        // sample, so samples that were counted but did not reach the file would show.
        EXPECT_NE(r.err.find("holds " + std::to_string(lines) + " samples"), std::string::npos)
            << r.err;
    }
    // A file stopped inside a sourced file writes that file's pending trace-writes too.
    EXPECT_TRUE(std::filesystem::exists(root / "inner.svg"));
    std::filesystem::remove_all(root);
}

// A script confined to a folder names files only inside it; a file that sources itself
// stops at the nesting limit.
TEST(HalsimFiles, AConfinedScriptReadsAndWritesOnlyInsideItsFolder) {
    char folder_template[] = "/tmp/halsim-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path root = folder_template;
    std::ofstream(root / "self.hal") << "source self.hal\n";
    const auto confined = [&](halsim::Options &o) { o.file_root = root.string(); };
    // The text begins with the quote that closes the path, so each case below gives the opening
    // quote and the path and then appends this.
    const std::string stays =
        "' must be a relative path without '..' (files stay in " + root.string() + ")";
    // The rule goes by the path as written: "a/../../s.txt" is refused for its '..', whether or
    // not a folder "a" exists. In the last case the message names self.hal and not t.hal, because
    // the limit is met inside the nested file.
    const BadLine cases[] = {
        {"source /etc/hostname\n", "t.hal:1: source: '/etc/hostname" + stays},
        {"source ../self.hal\n", "t.hal:1: source: '../self.hal" + stays},
        {lube + "trace plant-lube.pump\ntrace-write vcd /tmp/t.vcd\n",
         "t.hal:6: trace-write: '/tmp/t.vcd" + stays},
        {lube + "sample a/../../s.txt plant-lube.pump\n",
         "t.hal:5: sample: 'a/../../s.txt" + stays},
        {"source self.hal\n",
         (root / "self.hal").string() + ":1: source: files nested more than 16 deep"},
    };
    for (const auto &c : cases) {
        const ScriptRun r = run_script_text(c.script + "echo not reached\n", confined);
        // For the file that sources itself this also shows that the error unwinds all the levels
        // with one message, not one for each level.
        ASSERT_EQ(r.outcome.diagnostics.size(), 1u) << c.script << r.err;
        EXPECT_EQ(r.outcome.diagnostics[0], c.message) << c.script;
        EXPECT_EQ(r.outcome.exit_code, halsim::exit_error) << c.script;
        EXPECT_EQ(r.out.find("not reached"), std::string::npos) << c.script;
    }

    // The accepted side of the rule: a relative name is looked up in the confined folder and not
    // in the directory the test was started from.
    std::ofstream(root / "wire.hal") << "net pump lubrication-ostrel.lub-out => plant-lube.pump\n";
    const ScriptRun r = run_script_text(lube +
                                            "source wire.hal\n"
                                            "trace plant-lube.pump\n"
                                            "sample out/pump.txt plant-lube.pump\n"
                                            "run 2 cycles\n"
                                            "trace-write vcd out/pump.vcd\n",
                                        confined);
    EXPECT_EQ(r.outcome.exit_code, halsim::exit_ok) << r.err;
    // The test does not make the folder "out", so sample and trace-write have to create it inside
    // the root. save differs in this: above, it reports a missing folder as an error.
    EXPECT_TRUE(std::filesystem::exists(root / "out" / "pump.txt"));
    EXPECT_TRUE(std::filesystem::exists(root / "out" / "pump.vcd"));
    std::filesystem::remove_all(root);
}

}  // namespace

// Command-line options: /D /T /R /S /E with a number, and /L.
#include "options.h"

#include "command_words.h"
#include "console.h"
#include "fatal.h"
#include "run_record.h"

namespace {
// Each report here ends in ShowUsage, which never returns, so a caller can test a value and go on
// without an else or a return.
[[noreturn]] void ReportRange(const char* message) {
    ConsoleLineEnd();
    ConsoleLine(message);
    ShowUsage();
}

// Repeat check, then store: an option given again must keep its value.
template <typename Field>
void StoreOption(const std::string& text, bool& flag, Field& field, Field value) {
    // Only a differing repeat is refused: /D:50 /D:50 passes, /D:50 /D:60 ends the run. Stored
    // values are compared, not the words, so /E:1 and /E:257 agree.
    if (flag && field != value) ReportAmbiguousOption(text);
    field = value;
    flag = true;
}
}  // namespace

void ShowUsage() {
    static const char* const kLines[] = {
        "",
        "Usage:",
        "   WAVMEND <Options> FILENAME <Options>",
        "",
        "Options is:",
        "   /D:<N> - don't remove pops with fronts less than N (default 75)",
        "   /T:<N> - pops tolerance in percents (default 15%)",
        "   /R:<N> - left front to right front ratio in percents (default 20%)",
        "   /S:<N> - check N samples from both sides of suspected pop (default 10)",
        "   /E:<N> - eliminate pops",
        "            0 - don't eliminate",
        "            1 - sure pops only (default)",
        "            2 - all pops found",
        "   /L     - log activity (default off)",
    };
    for (const char* line : kLines) ConsoleLine(line);
    // FatalExit writes out the held-back console text, so the usage lines still appear when output
    // is redirected.
    FatalExit(kExitUsage);
}

void ReportIllegalOption(const std::string& text) {
    ConsoleLineEnd();
    ConsoleText("Illegal option: ");
    ConsoleLine(text);
    ShowUsage();
}

void ReportAmbiguousOption(const std::string& text) {
    ConsoleLineEnd();
    ConsoleText("Ambiguous option: ");
    ConsoleLine(text);
    ShowUsage();
}

void ParseOption(const std::string& text) {
    Settings& s = gRun.settings;
    OptionsGiven& given = gRun.given;
    // A lone "/" yields the null character, which matches no option letter and is reported as
    // illegal.
    char letter = text.size() > 1 ? text[1] : '\0';
    if (letter == 'L') {
        // /L takes no value, so "/L:1" is illegal; repeating a plain /L is harmless.
        if (text.size() != 2) ReportIllegalOption(text);
        s.logActivity = true;
        given.logActivity = true;
        return;
    }
    if (letter != 'D' && letter != 'T' && letter != 'R' && letter != 'S' && letter != 'E') ReportIllegalOption(text);
    int32_t value = 0;
    // The length test comes first, so text[2] exists when it is read and the pointer past the
    // colon is at worst at the terminating null.
    if (text.size() < 3 || text[2] != ':' || !ParseWholeNumber(text.c_str() + 3, value)) ReportIllegalOption(text);
    switch (letter) {
        case 'D':
            if (value < 0 || value > 65535) ReportRange("/D parameter must be from 0 to 65535");
            StoreOption(text, given.minFront, s.minFront, value);
            break;
        case 'T':
            // The range is checked on the full 32-bit value before the cast narrows it: /T:65546
            // would otherwise be stored as 10.
            if (value < 0 || value > 100) ReportRange("/T parameter must be from 0 to 100");
            StoreOption(text, given.tolerance, s.tolerance, static_cast<uint16_t>(value));
            break;
        case 'R':
            if (value < 0 || value > 100) ReportRange("/R parameter must be from 0 to 100");
            StoreOption(text, given.frontRatio, s.frontRatio, static_cast<uint16_t>(value));
            break;
        case 'S':
            if (value < 3 || value > 64) ReportRange("/S parameter must be from 3 to 64");
            StoreOption(text, given.sideSamples, s.sideSamples, static_cast<int16_t>(value));
            break;
        default: {  // 'E': only the low byte of the number counts
            uint8_t mode = static_cast<uint8_t>(EliminateModeOf(value));
            // A negative number also ends here: /E:-1 has the low byte 255.
            if (mode > 2) ReportIllegalOption(text);
            StoreOption(text, given.eliminate, s.eliminate, mode);
            break;
        }
    }
}

void ParseCommandLine(int argc, char** argv) {
    gRun.inputName.clear();
    gRun.typedName.clear();
    // Cleared before the loop, or flags from an earlier parse would make a first option look like
    // a repeat.
    gRun.given = OptionsGiven{};
    // The argument being read lives in the run's record: a fatal exit from inside
    // the option checks skips every destructor on the way out.
    std::string& typed = gRun.argument;
    std::string& text = gRun.upperArgument;
    for (int k = 1; k < argc; ++k) {
        typed = argv[k];
        // An empty argument would otherwise count as a second file once a name is stored.
        if (typed.empty()) continue;
        text = UpperCaseAscii(typed);
        // Every argument starting with "/" is an option, so an absolute path such as /tmp/a.wav is
        // reported as illegal.
        if (text[0] == '/') {
            ParseOption(text);
        } else if (gRun.inputName.empty()) {
            // The upper-cased name serves the messages and the log's name; the typed spelling
            // opens the file, where case can matter.
            gRun.inputName = text;
            gRun.typedName = typed;
        } else {
            ConsoleLineEnd();
            ConsoleLine("Error: two or more files on command line");
            ShowUsage();
        }
    }
    if (gRun.inputName.empty()) ShowUsage();
    // Options not given fall back to a fresh Settings, so no value set in the record before this
    // parse survives.
    const Settings defaults;
    const OptionsGiven& given = gRun.given;
    Settings& s = gRun.settings;
    if (!given.minFront) s.minFront = defaults.minFront;
    if (!given.tolerance) s.tolerance = defaults.tolerance;
    if (!given.frontRatio) s.frontRatio = defaults.frontRatio;
    if (!given.sideSamples) s.sideSamples = defaults.sideSamples;
    if (!given.eliminate) s.eliminate = defaults.eliminate;
    if (!given.logActivity) s.logActivity = defaults.logActivity;
}

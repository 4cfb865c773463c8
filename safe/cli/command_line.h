// The companion's command line: its options, their checks and the help text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/api.h"

// What standard output carries.
enum class OutputMode {
    kPeople,  // a line per track (on a terminal a status line and the table instead)
    kQuiet,   // nothing: -q, --quiet
    kJson,    // JSON Lines: --json
};

struct CommandLine {
    SafeSettings settings;
    bool recursive = false;
    bool undo = false;
    bool clean = false;   // --clean
    bool forget = false;  // --forget
    bool framesGiven = false;
    std::vector<int64_t> frames;
    std::string output;
    unsigned jobs = 1;
    std::string wavmendOverride;
    std::vector<std::string> paths;
    // --files-from FILE ("-": standard input): its names stand among the paths where
    // the option stands among them; -0: separated by NUL bytes, else by line ends.
    std::string filesFrom;
    size_t filesFromAt = 0;
    bool nulSeparated = false;
    OutputMode mode = OutputMode::kPeople;
};

// The companion's options, one list (the one the parser takes): each long name with
// its short letter, or 0. --help, the completion and the manual page are held to it.
struct OptionName {
    std::string name;
    char letter = 0;
};
std::vector<OptionName> OptionNames();

// Returns -1 when the command should go on, else the exit code (after the help,
// the version or a message on standard error).
int ParseArguments(int argc, char** argv, CommandLine& cl);

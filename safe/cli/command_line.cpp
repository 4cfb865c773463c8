// The command line: getopt_long in its "-" mode, so that wavmend's own options
// (words beginning with "/") and the paths keep their order.
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "base/api.h"

namespace {
constexpr const char* kVersion = "wavmend-safe 1.0";

constexpr const char* kHelp =
    "Usage: wavmend-safe [OPTION]... [/D:N /T:N /R:N /S:N /E:N] PATH...\n"
    "       wavmend-safe --undo [--frames F1,F2,...] PATH...\n"
    "       wavmend-safe --clean [-r] PATH...\n"
    "       wavmend-safe --forget PATH...\n"
    "       wavmend-safe [OPTION]... --files-from FILE [-0] [PATH]...\n"
    "Run wavmend over tracks and albums with an undo journal, the activity log of\n"
    "each track and labels for audio editors beside it.\n"
    "\n"
    "  -r, --recursive     PATH may be a directory: every *.wav and *.flac below it,\n"
    "                      sorted (lossy files below it are named and skipped)\n"
    "  -n, --preview       find only; the track is never opened for writing\n"
    "  -o, --output DIR    write repaired copies into DIR; the originals stay as\n"
    "                      they are\n"
    "  -j, --jobs N        handle N tracks at once (default 1)\n"
    "      --files-from FILE  also the tracks and directories FILE names, one a line\n"
    "                      (-: standard input), where the option stands among the\n"
    "                      PATHs\n"
    "  -0, --null          with --files-from: the names end with NUL bytes, not\n"
    "                      line ends (find -print0)\n"
    "      --undo          put the tracks back as they were before the first run\n"
    "      --frames LIST   with --undo: only the repairs at these frames (F1,F2,...)\n"
    "      --report        also write FILE.html, a review page of the findings\n"
    "      --removed       also write FILE.removed.wav, the original minus the\n"
    "                      repair\n"
    "      --flac-level N  encode a repaired FLAC track whole at level N (0-8);\n"
    "                      without it only the frames holding a repair are\n"
    "                      encoded again (at level 8), the others kept as they are\n"
    "      --sidecars DIR  every file but the track under DIR, the track's path\n"
    "                      mirrored below it (a run, a preview and an undo alike)\n"
    "      --again         run a track again that its journal says is repaired\n"
    "                      already with the same options (else it is skipped)\n"
    "      --clean         remove the files of this program beside tracks that have\n"
    "                      no journal (never a journal), and say which\n"
    "      --forget        drop the journal of each track named, keeping the track\n"
    "                      as it is, after saying which repairs can no longer be\n"
    "                      undone\n"
    "  -q, --quiet         print nothing on standard output (failures still go to\n"
    "                      standard error)\n"
    "      --json          print JSON Lines: an object for each track as it ends,\n"
    "                      then one for the album\n"
    "      --wavmend PATH  the wavmend to run (default: beside this program, else\n"
    "                      PATH)\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "  --                  end of options: every later word is a PATH\n"
    "\n"
    "The wavmend options /D /T /R /S /E are handed to wavmend as they are; /L is\n"
    "always added. Beside each track FILE: FILE.log, FILE.labels.txt and (not with\n"
    "/E:0) the journal FILE.undo; a preview writes FILE.preview.log and\n"
    "FILE.preview.labels.txt instead. A whole undo removes them all. Every 16-bit\n"
    "WAVE or FLAC track, mono or stereo, at any rate, is repaired as a private copy\n"
    "that wavmend can take; other tracks are left alone with a word why (skipped;\n"
    "exit 1 if named).\n"
    "\n"
    "On a terminal a status line shows the album's progress and the running tracks,\n"
    "and the table of results follows at the end; in a pipe or a file a line for\n"
    "each track comes first.\n"
    "\n";

// The help's paragraph on the exit status, made from the table of exit codes: each
// code with the first word of what it means (never a line break between them),
// filled to whole words within 79 columns.
std::string ExitStatusHelp() {
    constexpr char kBound = '\x01';  // a space where no line may break
    std::string text =
        "Exit status: 0 when every track succeeded (skipped ones too); else the code of the first "
        "track that failed: wavmend's own (1-9, " +
        std::to_string(kExitInterrupted) +
        " for Ctrl-C; 1 also a named track left alone for its format, 4 a damaged FLAC track), or";
    const char* separator = " ";
    for (const SafeExitText& e : kSafeExitTexts) {
        if (*e.help == '\0') continue;
        text += separator + std::to_string(e.code) + kBound + e.help;
        separator = ", ";
    }
    text += ".";
    std::string filled, line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > 79) {
            filled += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    filled += line + "\n";
    for (char& c : filled)
        if (c == kBound) c = ' ';
    return filled;
}


int UsageError(const std::string& message) {
    Complain(message);
    std::fputs("Try 'wavmend-safe --help' for more information.\n", stderr);
    return kSafeUsage;
}

// A wavmend option: "/" and one of its letters, then ":" (or "/L" alone).
bool IsWavmendOption(const std::string& word) {
    if (word.size() < 2 || word[0] != '/') return false;
    char letter = static_cast<char>(word[1] & ~0x20);
    if (word.size() == 2) return letter == 'L';
    return word[2] == ':' && std::strchr("DTRSE", letter) != nullptr;
}

bool ParseFrames(const std::string& text, std::vector<int64_t>& frames) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != std::string::npos) return false;
        frames.push_back(std::stoll(word));
        at = end + 1;
    }
    return !frames.empty();
}

}  // namespace

namespace {
// The long options that have no short letter.
enum {
    kUndo = 256,
    kFrames,
    kReport,
    kRemoved,
    kWavmend,
    kJson,
    kSidecars,
    kAgain,
    kClean,
    kForget,
    kFlacLevel,
    kFilesFrom
};
const option kLong[] = {{"recursive", no_argument, nullptr, 'r'},
                        {"preview", no_argument, nullptr, 'n'},
                        {"output", required_argument, nullptr, 'o'},
                        {"jobs", required_argument, nullptr, 'j'},
                        {"undo", no_argument, nullptr, kUndo},
                        {"frames", required_argument, nullptr, kFrames},
                        {"report", no_argument, nullptr, kReport},
                        {"removed", no_argument, nullptr, kRemoved},
                        {"wavmend", required_argument, nullptr, kWavmend},
                        {"quiet", no_argument, nullptr, 'q'},
                        {"json", no_argument, nullptr, kJson},
                        {"sidecars", required_argument, nullptr, kSidecars},
                        {"again", no_argument, nullptr, kAgain},
                        {"clean", no_argument, nullptr, kClean},
                        {"forget", no_argument, nullptr, kForget},
                        {"flac-level", required_argument, nullptr, kFlacLevel},
                        {"files-from", required_argument, nullptr, kFilesFrom},
                        {"null", no_argument, nullptr, '0'},
                        {"help", no_argument, nullptr, 'h'},
                        {"version", no_argument, nullptr, 'V'},
                        {nullptr, 0, nullptr, 0}};

}  // namespace

std::vector<OptionName> OptionNames() {
    std::vector<OptionName> names;
    for (const option* o = kLong; o->name != nullptr; ++o)
        names.push_back({o->name, o->val < 256 ? static_cast<char>(o->val) : '\0'});
    return names;
}

namespace {
constexpr int kGoOn = -1;  // the option is taken: on to the next word

// The options with a value to check: --jobs, --frames, --flac-level, --sidecars.
int TakeValue(int c, const char* value, CommandLine& cl) {
    switch (c) {
        case 'j': {
            char* end = nullptr;
            long n = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || n < 1 || n > 64)
                return UsageError(std::string("--jobs wants a number from 1 to 64, not '") + value + "'");
            cl.jobs = static_cast<unsigned>(n);
            return kGoOn;
        }
        case kFrames:
            cl.framesGiven = true;
            if (!ParseFrames(value, cl.frames))
                return UsageError(std::string("--frames wants frame numbers like 1234,5678, not '") + value + "'");
            return kGoOn;
        case kFlacLevel:
            if (value[0] < '0' || value[0] > '8' || value[1] != '\0')
                return UsageError(std::string("--flac-level wants a level from 0 to 8, not '") + value + "'");
            cl.settings.flacLevel = value[0] - '0';
            return kGoOn;
        default:  // kSidecars
            if (*value == '\0') return UsageError("--sidecars wants a directory");
            cl.settings.sidecarsDir = value;
            return kGoOn;
    }
}

// One option (or, as 1, a word that is none) from getopt_long: kGoOn, or the exit
// code the command line ends with.
int TakeOption(int c, const char* value, CommandLine& cl) {
    switch (c) {
        case 1: (IsWavmendOption(value) ? cl.settings.options : cl.paths).push_back(value); return kGoOn;
        case 'r': cl.recursive = true; return kGoOn;
        case 'n': cl.settings.preview = true; return kGoOn;
        case 'o': cl.output = value; return kGoOn;
        case 'j':
        case kFrames:
        case kFlacLevel:
        case kSidecars: return TakeValue(c, value, cl);
        case kUndo: cl.undo = true; return kGoOn;
        case kReport: cl.settings.report = true; return kGoOn;
        case kRemoved: cl.settings.removed = true; return kGoOn;
        // Absolute now: wavmend runs in a private directory, where a relative
        // name would name nothing.
        case kWavmend: cl.wavmendOverride = FromWorkingDirectory(value); return kGoOn;
        case 'q':
        case kJson: {
            OutputMode mode = c == 'q' ? OutputMode::kQuiet : OutputMode::kJson;
            if (cl.mode != OutputMode::kPeople && cl.mode != mode)
                return UsageError("--quiet and --json do not go together");
            cl.mode = mode;
            return kGoOn;
        }
        case kAgain: cl.settings.again = true; return kGoOn;
        case kClean: cl.clean = true; return kGoOn;
        case kForget: cl.forget = true; return kGoOn;
        case kFilesFrom:
            if (!cl.filesFrom.empty()) return UsageError("--files-from goes once");
            if (*value == '\0') return UsageError("--files-from wants a file, or - for standard input");
            cl.filesFrom = value;
            cl.filesFromAt = cl.paths.size();
            return kGoOn;
        case '0': cl.nulSeparated = true; return kGoOn;
        case 'h':
            // Checked as every other write to standard output (a help longer than
            // stdio's buffer meets a full disk in the middle).
            WriteOut(kHelp + ExitStatusHelp());
            return 0;
        case 'V': WriteOut(std::string(kVersion) + "\n"); return 0;
        default: return kSafeUsage;  // getopt has said what was wrong
    }
}

// The options that do not go together, and what each command needs.
int CheckCombinations(const CommandLine& cl) {
    if (cl.nulSeparated && cl.filesFrom.empty()) return UsageError("-0 goes with --files-from");
    // A list may be empty (one job's share of a small library): nothing to do.
    if (cl.paths.empty() && cl.filesFrom.empty()) return UsageError("no track or directory given");
    if (cl.framesGiven && !cl.undo) return UsageError("--frames goes with --undo");
    if (cl.framesGiven && (cl.paths.size() != 1 || cl.recursive))
        return UsageError("--frames names frames of one track: give exactly one track, without -r");
    // What a run may have that --undo, --forget and --clean take none of.
    const bool runOptions = !cl.output.empty() || !cl.settings.options.empty() || cl.settings.report ||
                            cl.settings.removed || cl.settings.again;
    if (cl.undo && (cl.settings.preview || runOptions))
        return UsageError(
            "--undo takes no other options but -r, --frames, --jobs, --sidecars, --flac-level, -q and --json");
    if (cl.settings.preview && !cl.output.empty()) return UsageError("--preview writes no tracks: drop --output");
    if (cl.forget && (cl.clean || cl.undo || cl.recursive || cl.settings.preview || runOptions))
        return UsageError("--forget takes no other options but --sidecars: name each track");
    if (cl.clean && (cl.undo || cl.settings.preview || runOptions))
        return UsageError("--clean takes no other options but -r and --sidecars");
    return -1;
}

// The names of --files-from, put among the paths where the option stood: each ends
// with a NUL byte (-0) or a line end, the last one perhaps with neither; empty names
// are none. False, said, when the list cannot be read.
bool ReadNames(CommandLine& cl) {
    const bool standardInput = cl.filesFrom == "-";
    FILE* list = standardInput ? stdin : std::fopen(cl.filesFrom.c_str(), "rb");
    std::string text;
    bool ok = list != nullptr;
    if (ok) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, list)) > 0;) text.append(buffer, n);
        ok = std::ferror(list) == 0;
    }
    const int error = errno;
    if (list != nullptr && !standardInput) std::fclose(list);
    if (!ok) {
        Complain("cannot read the names of --files-from " +
                 (standardInput ? std::string("(standard input)") : cl.filesFrom) + ": " + std::strerror(error));
        return false;
    }
    std::vector<std::string> names;
    const char end = cl.nulSeparated ? '\0' : '\n';
    for (size_t at = 0; at < text.size();) {
        size_t stop = std::min(text.find(end, at), text.size());
        if (stop > at) names.push_back(text.substr(at, stop - at));
        at = stop + 1;
    }
    cl.paths.insert(cl.paths.begin() + static_cast<std::ptrdiff_t>(cl.filesFromAt), names.begin(), names.end());
    return true;
}

// The next option from getopt_long. Its own messages (an unknown option, a value
// missing) quote a word of the command line, which may be a file's name: they are
// caught (glibc's getopt writes to the stream stderr names, which glibc lets a
// program set) and passed on as standard error shows text (ForStream).
int NextOption(int argc, char** argv) {
    char* said = nullptr;
    size_t size = 0;
    FILE* caught = open_memstream(&said, &size);
    FILE* real = stderr;
    if (caught != nullptr) stderr = caught;
    const int c = getopt_long(argc, argv, "-rno:j:qhV0", kLong, nullptr);
    if (caught == nullptr) return c;
    stderr = real;
    std::fclose(caught);
    const std::string text(said, size);
    std::free(said);
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = std::min(text.find('\n', at), text.size());
        std::fputs((ForStream(text.substr(at, end - at), Stream::kErr) + "\n").c_str(), stderr);
    }
    return c;
}
}  // namespace

int ParseArguments(int argc, char** argv, CommandLine& cl) {
    argv[0] = const_cast<char*>("wavmend-safe");
    opterr = 1;
    int c;
    // "-": every word that is not an option comes back in order, so wavmend's
    // options and the paths keep their places; "--" ends the options.
    while ((c = NextOption(argc, argv)) != -1)
        if (int code = TakeOption(c, optarg, cl); code != kGoOn) return code;
    for (int k = optind; k < argc; ++k) cl.paths.push_back(argv[k]);
    if (!cl.filesFrom.empty() && !ReadNames(cl)) return kSafeUsage;
    return CheckCombinations(cl);
}

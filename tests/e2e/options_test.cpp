// The command line end to end: every accepted and refused form, with the exact
// console bytes and exit code, and a few runs showing that settings take effect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop_runs.h"
#include "run_tool.h"

using namespace testwav;
using testrun::kBanner;
using testrun::kUsage;

namespace {

// Runs the tool in temporary directories and compares its whole console output and exit code with
// expected ones. In the first half, a table row pairs arguments with an outcome and a detail text,
// and Expected and ExpectedCode turn these into the bytes and the code, so rows need not spell out
// the banner or the usage text. The second half writes a wave file with two pops, runs the tool on
// it with chosen options, then reads the file back and checks samples at fixed byte offsets. Each
// test, and each pass of a loop over options, makes its own directory, so a file changed by one
// run is not the input of the next.
enum class Outcome {
    Accepted,   // parse succeeds: the run goes on to open the (missing) file
    Illegal,    // "Illegal option: " + detail
    Ambiguous,  // "Ambiguous option: " + detail
    Range,      // detail is the range message
    TwoFiles,   // "Error: two or more files on command line"
    UsageOnly,  // no file name: the usage text alone
};

// One row of the table. How detail is read depends on outcome: for Illegal and Ambiguous it is the
// refused argument as the tool prints it, upper-cased, so "/e:$ff" needs the detail "/E:$FF".
// TwoFiles and UsageOnly ignore it, and their rows pass an empty string.
struct CommandLineCase {
    std::vector<std::string> args;
    Outcome outcome;
    std::string detail;  // the option text, the range message, or the printed file name
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print the parameter
// of a test, so it must stay in the same namespace as CommandLineCase. Brackets around each
// argument make empty arguments and leading or trailing blanks visible: {"", "/L "} prints as
// "args: [] [/L ]".
std::ostream& operator<<(std::ostream& os, const CommandLineCase& c) {
    os << "args:";
    for (const std::string& a : c.args) {
        os << " [";
        // The unsigned type matters. Where plain char is signed, byte E9 would be negative, pass
        // the test for control characters and then index digits below zero. As unsigned it is 233:
        // 233 >> 4 is 14 and 233 & 15 is 9, which prints \xE9.
        for (unsigned char ch : a) {
            if (ch < 0x20 || ch >= 0x7F) {
                const char* digits = "0123456789ABCDEF";
                os << "\\x" << digits[ch >> 4] << digits[ch & 15];
            } else {
                os << ch;
            }
        }
        os << "]";
    }
    return os;
}

// Full message texts, used as the detail of Range rows. They hold no line breaks, because Expected
// adds those, and they must match the tool's wording byte for byte.
const char* const kRangeD = "/D parameter must be from 0 to 65535";
const char* const kRangeT = "/T parameter must be from 0 to 100";
const char* const kRangeR = "/R parameter must be from 0 to 100";
const char* const kRangeS = "/S parameter must be from 3 to 64";

// Builds the complete output, since the test compares for equality and not for a substring. Each
// refusal with a message has an empty line before the message and the usage text after it; a
// missing file name gives the usage text straight after the banner.
std::string Expected(const CommandLineCase& c) {
    switch (c.outcome) {
        // The open failure follows the banner without an empty line and without the usage text.
        // That difference is what separates a successful parse from a refused one in the output.
        case Outcome::Accepted: return kBanner + "Cannot open input file " + c.detail + "\r\n";
        case Outcome::Illegal: return kBanner + "\r\nIllegal option: " + c.detail + "\r\n" + kUsage;
        case Outcome::Ambiguous: return kBanner + "\r\nAmbiguous option: " + c.detail + "\r\n" + kUsage;
        case Outcome::Range: return kBanner + "\r\n" + c.detail + "\r\n" + kUsage;
        case Outcome::TwoFiles:
            return kBanner + "\r\nError: two or more files on command line\r\n" + kUsage;
        case Outcome::UsageOnly: return kBanner + kUsage;
    }
    // Reached only for a value that has no case above. An outcome added to the enum without a case
    // here would expect empty output, and its rows would fail against any run that prints the
    // banner.
    return {};
}

// An accepted line still ends in an error, code 2, because the named file is missing. Everything
// else gives 7, including a line that merely lacks a file name.
int ExpectedCode(const CommandLineCase& c) { return c.outcome == Outcome::Accepted ? 2 : 7; }

// Accepted command lines name a file that does not exist, so a successful parse
// shows as the open failure with the upper-cased name, and nothing else.
const std::vector<CommandLineCase> kCases = {
    // Upper-casing before the argument is looked at.
    {{"/d:100", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/d:$ff", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/e:$ff", "none.wav"}, Outcome::Illegal, "/E:$FF"},
    {{"/x\xE9:1", "none.wav"}, Outcome::Illegal, "/X\xE9:1"},
    {{"none.wav", "/q"}, Outcome::Illegal, "/Q"},
    // Repeats: equal values (compared as numbers) pass, different ones do not.
    {{"/D:100", "/D:100", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:100", "none.wav", "/D:200"}, Outcome::Ambiguous, "/D:200"},
    {{"/D:100", "/D:$64", "/D:+100", "/D:0100", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/T:15", "/T:$F", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/T:15", "/t:16", "none.wav"}, Outcome::Ambiguous, "/T:16"},
    {{"/R:20", "/R:21", "none.wav"}, Outcome::Ambiguous, "/R:21"},
    {{"/S:10", "/S:$A", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/S:10", "/S:11", "none.wav"}, Outcome::Ambiguous, "/S:11"},
    {{"/E:1", "/E:257", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:257", "/E:-255", "/E:1", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:0", "/E:256", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:1", "/E:2", "none.wav"}, Outcome::Ambiguous, "/E:2"},
    {{"/E:2", "/E:258", "/E:0", "none.wav"}, Outcome::Ambiguous, "/E:0"},
    // A value equal to the default still counts as given.
    {{"/T:15", "/T:20", "none.wav"}, Outcome::Ambiguous, "/T:20"},
    // The range check comes before the repeat check.
    {{"/D:100", "/D:70000", "none.wav"}, Outcome::Range, kRangeD},
    {{"/S:10", "/S:2", "none.wav"}, Outcome::Range, kRangeS},
    // Bounds of each option.
    {{"/D:65535", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:$FFFF", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:0", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:-0", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:65536", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:$10000", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:-1", "none.wav"}, Outcome::Range, kRangeD},
    {{"/T:100", "/R:100", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/T:0", "/R:0", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/T:101", "none.wav"}, Outcome::Range, kRangeT},
    {{"/T:-5", "none.wav"}, Outcome::Range, kRangeT},
    {{"/T:65551", "none.wav"}, Outcome::Range, kRangeT},  // low 16 bits would be 15
    {{"/R:101", "none.wav"}, Outcome::Range, kRangeR},
    {{"/R:-1", "none.wav"}, Outcome::Range, kRangeR},
    {{"/S:2", "none.wav"}, Outcome::Range, kRangeS},
    {{"/S:3", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/S:64", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/S:65", "none.wav"}, Outcome::Range, kRangeS},
    {{"/S:65546", "none.wav"}, Outcome::Range, kRangeS},  // low 16 bits would be 10
    {{"/S:$10", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    // /E: the low byte of the number selects the mode.
    {{"/E:3", "none.wav"}, Outcome::Illegal, "/E:3"},
    {{"/E:258", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:256", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:-255", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:-256", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:-1", "none.wav"}, Outcome::Illegal, "/E:-1"},
    {{"/E:-253", "none.wav"}, Outcome::Illegal, "/E:-253"},
    {{"/E:$FF", "none.wav"}, Outcome::Illegal, "/E:$FF"},
    {{"/E:$102", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:$FFFFFF01", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/E:2147483647", "none.wav"}, Outcome::Illegal, "/E:2147483647"},
    {{"/E:2147483648", "none.wav"}, Outcome::Illegal, "/E:2147483648"},
    {{"/E", "none.wav"}, Outcome::Illegal, "/E"},
    {{"/E:", "none.wav"}, Outcome::Illegal, "/E:"},
    // /L: no value, any number of times.
    {{"/L", "/l", "/L", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/LOG", "none.wav"}, Outcome::Illegal, "/LOG"},
    {{"/L:1", "none.wav"}, Outcome::Illegal, "/L:1"},
    {{"/L ", "none.wav"}, Outcome::Illegal, "/L "},
    // Malformed options.
    {{"/T15", "none.wav"}, Outcome::Illegal, "/T15"},
    {{"/T:", "none.wav"}, Outcome::Illegal, "/T:"},
    {{"/T", "none.wav"}, Outcome::Illegal, "/T"},
    {{"/X:1", "none.wav"}, Outcome::Illegal, "/X:1"},
    {{"/", "none.wav"}, Outcome::Illegal, "/"},
    {{"//D:5", "none.wav"}, Outcome::Illegal, "//D:5"},
    {{"/TRACKS/A.WAV"}, Outcome::Illegal, "/TRACKS/A.WAV"},
    {{"/D=5", "none.wav"}, Outcome::Illegal, "/D=5"},
    // Number grammar: signs, hexadecimal, bounds of 32 bits.
    {{"/D:$FFFFFFFF", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:$80000000", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:-$80000000", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:-$FFFFFFFF", "none.wav"}, Outcome::Accepted, "NONE.WAV"},  // -(-1) = 1
    {{"/D:$100000000", "none.wav"}, Outcome::Illegal, "/D:$100000000"},
    {{"/D:$FFFFFFFFF", "none.wav"}, Outcome::Illegal, "/D:$FFFFFFFFF"},
    {{"/D:$000000001", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:$00000000000000000000FFFF", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:000000000000000000065535", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:2147483647", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:2147483648", "none.wav"}, Outcome::Illegal, "/D:2147483648"},
    {{"/D:-2147483648", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:-2147483649", "none.wav"}, Outcome::Illegal, "/D:-2147483649"},
    {{"/D:+2147483648", "none.wav"}, Outcome::Illegal, "/D:+2147483648"},
    {{"/D:-00000000002147483648", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:99999999999999999999", "none.wav"}, Outcome::Illegal, "/D:99999999999999999999"},
    {{"/D:+5", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:+$5", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:- 5", "none.wav"}, Outcome::Illegal, "/D:- 5"},
    {{"/D:$", "none.wav"}, Outcome::Illegal, "/D:$"},
    {{"/D:+", "none.wav"}, Outcome::Illegal, "/D:+"},
    {{"/D:-", "none.wav"}, Outcome::Illegal, "/D:-"},
    {{"/D:-$", "none.wav"}, Outcome::Illegal, "/D:-$"},
    {{"/D:$-5", "none.wav"}, Outcome::Illegal, "/D:$-5"},
    {{"/D:+-5", "none.wav"}, Outcome::Illegal, "/D:+-5"},
    {{"/D:$G", "none.wav"}, Outcome::Illegal, "/D:$G"},
    {{"/D:1.5", "none.wav"}, Outcome::Illegal, "/D:1.5"},
    {{"/D:5X", "none.wav"}, Outcome::Illegal, "/D:5X"},
    {{"/D:0X10", "none.wav"}, Outcome::Illegal, "/D:0X10"},
    {{"/D:$$5", "none.wav"}, Outcome::Illegal, "/D:$$5"},
    // Blanks inside one argument: leading blanks are allowed, nothing else is.
    {{"/D:  100", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    {{"/D: -$10", "none.wav"}, Outcome::Range, kRangeD},
    {{"/D:100 ", "none.wav"}, Outcome::Illegal, "/D:100 "},
    {{"/D:1 0", "none.wav"}, Outcome::Illegal, "/D:1 0"},
    {{"/D:\t100", "none.wav"}, Outcome::Illegal, "/D:\t100"},
    {{"/D: ", "none.wav"}, Outcome::Illegal, "/D: "},
    // File names.
    {{"a.wav", "b.wav"}, Outcome::TwoFiles, ""},
    {{"/D:5", "a.wav", "/T:5", "b.wav", "/X"}, Outcome::TwoFiles, ""},
    {{"-D:5"}, Outcome::Accepted, "-D:5"},
    {{"a.wav", "-D:5"}, Outcome::TwoFiles, ""},
    {{"\"a.wav\""}, Outcome::Accepted, "\"A.WAV\""},
    {{"\xC3\xA9t\xC3\xA9.wav"}, Outcome::Accepted, "\xC3\xA9T\xC3\xA9.WAV"},  // only a-z change
    {{"/D:5"}, Outcome::UsageOnly, ""},
    {{"/L", "/E:0", "/S:64"}, Outcome::UsageOnly, ""},
    {{""}, Outcome::UsageOnly, ""},
    {{"", "none.wav", ""}, Outcome::Accepted, "NONE.WAV"},
    {{"/D:5", "", "none.wav"}, Outcome::Accepted, "NONE.WAV"},
    // The first error stops the parse; later arguments are not looked at.
    {{"/X", "a.wav", "b.wav"}, Outcome::Illegal, "/X"},
    {{"/D:70000", "/X"}, Outcome::Range, kRangeD},
    {{"/E:1", "/E:2", "/D:70000"}, Outcome::Ambiguous, "/E:2"},
    {{"a.wav", "b.wav", "/X"}, Outcome::TwoFiles, ""},
    {{"/X"}, Outcome::Illegal, "/X"},
};

}  // namespace

// Adds no state of its own; it exists to carry the table row that GetParam returns.
class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Nothing is written to the directory before the run, so every file name in the table is missing
// and an accepted line must stop at opening it. The checks are EXPECT, not ASSERT, so a wrong exit
// code does not hide a wrong output.
TEST_P(CommandLine, ExactConsoleBytesAndExitCode) {
    const CommandLineCase& c = GetParam();
    testrun::TempDir dir;
    testrun::Result r = testrun::Run(dir, c.args);
    EXPECT_EQ(r.exitCode, ExpectedCode(c));
    EXPECT_EQ(r.output, Expected(c));
    // A refused command line never creates a log, even when /L came first.
    EXPECT_FALSE(dir.Exists("NONE.LOG"));
}

// Every row becomes a separate test, named by its index in the table, such as
// Table/CommandLine.ExactConsoleBytesAndExitCode/0. A row inserted in the middle therefore
// renumbers those after it, which matters to saved test filters.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases));

// Settings that took effect, seen on a file with one sure pop (frame 300) and
// one left-only pop (frame 400).
namespace {

// Only the left sample of frame 400 is set on top of the one-pop signal. The 3000 written here is
// the value the tests expect to read back when the unsure pop is left alone.
Signal TwoPops() {
    Signal s = OneSurePopSignal();
    s.Left(400) = 3000;
    return s;
}

// Byte offsets of the left samples: a 44-byte header, then 4 bytes per frame for two 16-bit
// channels. Frame 300 starts at 44 + 1200 = 1244 and frame 400 at 44 + 1600 = 1644; adding 2 gives
// the right sample of the same frame.
constexpr size_t kSure = 44 + 300 * 4;
constexpr size_t kUnsure = 44 + 400 * 4;

// Expected output of a run that processes the file to its end. The lone carriage return after the
// progress text sends the cursor back to the start of the line, where the summary is then printed.
// The file name is upper-cased although the tests pass "pops.wav".
std::string RunOutput(const std::string& summary) {
    return kBanner + "Processing file POPS.WAV\r\n" + testpops::ProgressText(2400) + "\r" + summary + "\r\n";
}

}  // namespace

// With no options at all, the sure pop is repaired, the unsure one keeps its 3000 and no log
// appears. This pins the defaults, so a changed default mode shows up here.
TEST(CommandLineEffect, DefaultsRepairTheSurePopOnly) {
    testrun::TempDir dir;
    dir.Write("pops.wav", CanonicalWave(TwoPops()));
    testrun::Result r = testrun::Run(dir, {"pops.wav"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, RunOutput("1 sure pops eliminated and 1 unsure pops left intact"));
    Bytes after = dir.Read("pops.wav");
    EXPECT_EQ(SampleAt(after, kSure), 200);
    // The right sample of the same frame, 2 bytes on.
    EXPECT_EQ(SampleAt(after, kSure + 2), 0);
    EXPECT_EQ(SampleAt(after, kUnsure), 3000);
    EXPECT_FALSE(dir.Exists("POPS.LOG"));
}

// Checks that the low byte picks the behaviour and not just that the parser accepts the number:
// 256 is $100 and acts as 0, -255 is $FFFFFF01 and acts as 1, $102 and 258 both act as 2.
TEST(CommandLineEffect, EliminationModesFromTheLowByte) {
    struct ModeCase {
        std::vector<std::string> options;
        std::string summary;
        // Left samples of frames 300 and 400 after the run. 5000 and 3000 are the values before
        // it, so they mean "not repaired".
        int16_t sureAfter;
        int16_t unsureAfter;
    };
    const std::vector<ModeCase> modes = {
        {{"/E:0"}, "1 sure and 1 unsure pops found - no actions taken", 5000, 3000},
        {{"/E:256"}, "1 sure and 1 unsure pops found - no actions taken", 5000, 3000},
        {{"/E:-255"}, "1 sure pops eliminated and 1 unsure pops left intact", 200, 3000},
        {{"/e:$102"}, "1 sure and 1 unsure pops eliminated", 200, 0},
        {{"/E:258", "/E:2"}, "1 sure and 1 unsure pops eliminated", 200, 0},
    };
    for (const ModeCase& m : modes) {
        // Names only the first option in a failure message; the last row passes a second one as
        // well.
        SCOPED_TRACE(m.options[0]);
        testrun::TempDir dir;
        Bytes before = CanonicalWave(TwoPops());
        dir.Write("pops.wav", before);
        std::vector<std::string> args = m.options;
        args.push_back("pops.wav");
        testrun::Result r = testrun::Run(dir, args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, RunOutput(m.summary));
        Bytes after = dir.Read("pops.wav");
        EXPECT_EQ(SampleAt(after, kSure), m.sureAfter);
        EXPECT_EQ(SampleAt(after, kUnsure), m.unsureAfter);
        // An untouched sure pop marks the rows of the mode that takes no action. For those the
        // whole file must be identical, header included, while the repairing rows are checked only
        // at the two samples above.
        if (m.sureAfter == 5000) {
            EXPECT_EQ(after, before);
        }
    }
}

// The pops reach only 5000 and 3000, far below a minimum of 65535, so neither is reported and the
// file stays as it was. The decimal and hexadecimal spellings must act alike, and the option
// stands after the file name to show that order does not matter.
TEST(CommandLineEffect, LargestMinimumFrontFindsNothing) {
    for (const char* option : {"/D:65535", "/D:$FFFF"}) {
        SCOPED_TRACE(option);
        testrun::TempDir dir;
        Bytes before = CanonicalWave(TwoPops());
        dir.Write("pops.wav", before);
        testrun::Result r = testrun::Run(dir, {"pops.wav", option});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, RunOutput("There no pops in this file - no actions taken"));
        EXPECT_EQ(dir.Read("pops.wav"), before);
    }
}

// Combines forms the table only shows being accepted: a repeated /L in either case, on both sides
// of the file name, and blanks before the number. Mode 0 must leave the wave file alone, yet the
// log is still written.
TEST(CommandLineEffect, LogOptionGivenTwiceAndBlanksBeforeTheNumber) {
    testrun::TempDir dir;
    Bytes before = CanonicalWave(TwoPops());
    dir.Write("pops.wav", before);
    testrun::Result r = testrun::Run(dir, {"/l", "/E:  0", "pops.wav", "/L"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, RunOutput("1 sure and 1 unsure pops found - no actions taken"));
    EXPECT_EQ(dir.Read("pops.wav"), before);
    // The log takes the upper-cased base name of the wave file, with LOG as its extension.
    EXPECT_TRUE(dir.Exists("POPS.LOG"));
}

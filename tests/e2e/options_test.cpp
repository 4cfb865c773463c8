// The command line end to end: runs showing that settings take effect. Every
// accepted and refused form, with its exact console bytes and exit code, is a case
// of its own in tests/cases/wavmend/ (docs/testing.md).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop_runs.h"
#include "run_tool.h"

using namespace testwav;
using testrun::kBanner;

// Settings that took effect, seen on a file with one sure pop (frame 300) and
// one left-only pop (frame 400).
namespace {

// Frame 400 is written in the left channel only, which is what makes the tool report it as unsure;
// a matching spike on the right would change the counts that every summary below expects.
Signal TwoPops() {
    Signal s = OneSurePopSignal();
    s.Left(400) = 3000;
    return s;
}

// Byte offsets of the left samples: a 44-byte header, then 4 bytes per frame (two 16-bit
// channels), so frame 300 starts at 1244 and frame 400 at 1644. Adding 2 gives the right sample of
// the same frame.
constexpr size_t kSure = 44 + 300 * 4;
constexpr size_t kUnsure = 44 + 400 * 4;

// The lone carriage return puts the summary over the progress line, so the expected text holds
// both. The file name is expected in capitals although the tests pass it in lower case.
std::string RunOutput(const std::string& summary) {
    return kBanner + "Processing file POPS.WAV\r\n" + testpops::ProgressText(2400) + "\r" + summary + "\r\n";
}

}  // namespace

TEST(CommandLineEffect, DefaultsRepairTheSurePopOnly) {
    testrun::TempDir dir;
    dir.Write("pops.wav", CanonicalWave(TwoPops()));
    testrun::Result r = testrun::Run(dir, {"pops.wav"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, RunOutput("1 sure pops eliminated and 1 unsure pops left intact"));
    Bytes after = dir.Read("pops.wav");
    EXPECT_EQ(SampleAt(after, kSure), 200);
    EXPECT_EQ(SampleAt(after, kSure + 2), 0);
    EXPECT_EQ(SampleAt(after, kUnsure), 3000);
    EXPECT_FALSE(dir.Exists("POPS.LOG"));
}

TEST(CommandLineEffect, EliminationModesFromTheLowByte) {
    struct ModeCase {
        std::vector<std::string> options;
        std::string summary;
        int16_t sureAfter;
        int16_t unsureAfter;
    };
    // Only the low byte picks the mode: 256 is $100 and gives 0, -255 ends in the byte $01 and
    // gives 1, $102 (258) gives 2.
    const std::vector<ModeCase> modes = {
        {{"/E:0"}, "1 sure and 1 unsure pops found - no actions taken", 5000, 3000},
        {{"/E:256"}, "1 sure and 1 unsure pops found - no actions taken", 5000, 3000},
        {{"/E:-255"}, "1 sure pops eliminated and 1 unsure pops left intact", 200, 3000},
        {{"/e:$102"}, "1 sure and 1 unsure pops eliminated", 200, 0},
        {{"/E:258", "/E:2"}, "1 sure and 1 unsure pops eliminated", 200, 0},
    };
    for (const ModeCase& m : modes) {
        SCOPED_TRACE(m.options[0]);
        // Repairs rewrite the file in place, so each row needs a fresh directory and file.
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
        // 5000 is the unrepaired height of the sure pop, so it marks the rows where the whole file
        // must stay identical.
        if (m.sureAfter == 5000) {
            EXPECT_EQ(after, before);
        }
    }
}

TEST(CommandLineEffect, LargestMinimumFrontFindsNothing) {
    // 65535 is the full span of a 16-bit sample, far above these spikes of 5000 and 3000.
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

TEST(CommandLineEffect, LogOptionGivenTwiceAndBlanksBeforeTheNumber) {
    testrun::TempDir dir;
    Bytes before = CanonicalWave(TwoPops());
    dir.Write("pops.wav", before);
    // The blanks sit inside a single argument, and options stand on both sides of the file name.
    testrun::Result r = testrun::Run(dir, {"/l", "/E:  0", "pops.wav", "/L"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, RunOutput("1 sure and 1 unsure pops found - no actions taken"));
    EXPECT_EQ(dir.Read("pops.wav"), before);
    // The log is written even though mode 0 repairs nothing.
    EXPECT_TRUE(dir.Exists("POPS.LOG"));
}

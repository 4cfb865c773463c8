// Repairs in place and the summary: the repaired values, what each elimination
// mode rewrites (compared byte for byte with the expected file), adjacent
// findings, and the exact console output of whole runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop_runs.h"
#include "run_tool.h"

using namespace testwav;
using namespace testpops;
using testrun::kBanner;

namespace {

struct SampleChange {
    size_t frame;
    int channel;
    int16_t value;
};

Bytes WithChanges(Bytes file, const std::vector<SampleChange>& changes) {
    for (const SampleChange& c : changes) PutSample(file, c.frame, c.channel, c.value);
    return file;
}

uint32_t DataSize(const Signal& s) { return static_cast<uint32_t>(s.Frames() * 4); }

std::string RunOutput(const std::string& name, const Signal& s, const std::string& summary) {
    return ScanOutput(kBanner, name, DataSize(s)) + "\r" + summary;
}

// ---------------------------------------------------------------------------
// The mean of the two neighbours, in 32 bits, truncated toward zero.

struct MeanCase {
    int16_t before;
    int16_t spike;
    int16_t after;
    int16_t expected;
};

const MeanCase kMeanCases[] = {
    {100, 5000, 300, 200},           {-3, 5000, 0, -1},  // truncated toward zero, not down to -2
    {32767, 0, 32767, 32767},                            // the sum 65534 is not wrapped to 16 bits
    {-32768, 0, -32768, -32768},                         // nor is -65536
    {-32768, 32767, -32767, -32767},                     // -65535 / 2 toward zero
    {-300, -5000, -101, -200},                           // -200.5 toward zero
    {101, -5000, 300, 200},                              // 200.5 toward zero
};

TEST(RepairValues, EachSpikeBecomesTheTruncatedMeanOfItsNeighbours) {
    // Every case is a sure pop: case k in the left channel and case k+1 in the
    // right channel of the same frame, each on its own plateau.
    const size_t n = std::size(kMeanCases);
    Signal s = Signal::Silence(2048);
    std::vector<SampleChange> repaired;
    for (size_t k = 0; k < n; ++k) {
        size_t at = 100 + 150 * k;
        const MeanCase& l = kMeanCases[k];
        const MeanCase& r = kMeanCases[(k + 1) % n];
        PlaceSpike(s, at, kLeftChannel, l.before, l.spike, l.after);
        PlaceSpike(s, at, kRightChannel, r.before, r.spike, r.after);
        repaired.push_back({at, kLeftChannel, l.expected});
        repaired.push_back({at, kRightChannel, r.expected});
    }
    const Bytes original = CanonicalWave(s);
    const Bytes expected = WithChanges(original, repaired);
    for (const char* mode : {"/E:1", "/E:2"}) {
        SCOPED_TRACE(mode);
        testrun::TempDir dir;
        dir.Write("means.wav", original);
        testrun::Result r = testrun::Run(dir, {"means.wav", mode});
        ASSERT_EQ(r.exitCode, 0);
        std::string summary = std::string(mode) == "/E:1" ? SummaryLines(1, int(n), 0, 0)
                                                          : SummaryLines(2, int(n), 0, 0);
        EXPECT_EQ(r.output, RunOutput("MEANS.WAV", s, summary));
        EXPECT_EQ(dir.Read("means.wav"), expected);
    }
}

// ---------------------------------------------------------------------------
// What each mode rewrites, on one file holding every class of finding.

// Findings, in order: a sure pop at 300; a left-only pop at 500; a right-only pop
// at 700; 900 (both channels) and 901 (left), adjacent in the left channel; 1100
// and 1101, both channels each, adjacent in both.
Signal MixedFindings() {
    Signal s = Signal::Silence(2048);
    PlaceSpike(s, 300, kLeftChannel, 100, 5000, 300);
    PlaceSpike(s, 300, kRightChannel, -100, -4000, -300);
    PlaceSpike(s, 500, kLeftChannel, 1000, -3000, 1200);
    PlaceSpike(s, 700, kRightChannel, 50, 3000, -50);
    s.Left(900) = 5000;
    s.Left(901) = -5000;
    PlaceSpike(s, 900, kRightChannel, 400, 6000, 600);
    s.Left(1100) = 5000;
    s.Left(1101) = -5000;
    s.Right(1100) = -6000;
    s.Right(1101) = 6000;
    return s;
}

// Counts of the mixed file: sure 1 (300); unsure 3 (500, 700, the right
// channel of 900); unremovable 4 (900, 901, 1100, 1101).
TEST(EliminationModes, EachModeRewritesExactlyItsSelection) {
    const Signal s = MixedFindings();
    const Bytes original = CanonicalWave(s);
    const std::vector<SampleChange> sure = {{300, kLeftChannel, 200}, {300, kRightChannel, -200}};
    std::vector<SampleChange> all = sure;
    all.push_back({500, kLeftChannel, 1100});
    all.push_back({700, kRightChannel, 0});
    all.push_back({900, kRightChannel, 500});  // the left channel of 900 is unremovable
    struct ModeCase {
        const char* option;
        int mode;
        Bytes expected;
    } cases[] = {
        {"/E:0", 0, original},
        // Only the record counted as a sure pop: 900 has both channels spiking, but
        // its left channel is unremovable, so it is an unsure pop and stays.
        {"/E:1", 1, WithChanges(original, sure)},
        // Every channel that is not unremovable; 901 and 1100/1101 keep their bytes.
        {"/E:2", 2, WithChanges(original, all)},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.option);
        testrun::TempDir dir;
        dir.Write("mixed.wav", original);
        testrun::Result r = testrun::Run(dir, {c.option, "mixed.wav"});
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, RunOutput("MIXED.WAV", s, SummaryLines(c.mode, 1, 3, 4)));
        EXPECT_EQ(dir.Read("mixed.wav"), c.expected);
    }
}

TEST(EliminationModes, NoActionsModeLeavesEveryByteOfAPoppyFile) {
    // Many findings of every kind, and a header with an extra chunk before the data.
    Signal s = MixedFindings();
    for (size_t at = 1300; at < 1900; at += 50) PlaceSpike(s, at, int(at / 50) % 2, 0, 9000, 0, 10);
    const Bytes original = Riff(
        {Chunk("fmt ", FormatBody()), Chunk("LIST", Bytes(7, 'x')), Chunk("data", SampleBytes(s))});
    testrun::TempDir dir;
    dir.Write("keep.wav", original);
    testrun::Result r = testrun::Run(dir, {"keep.wav", "/e:0", "/l"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, ScanOutput(kBanner + "Unknown tag LIST in KEEP.WAV\r\n", "KEEP.WAV", DataSize(s)) + "\r" +
                            SummaryLines(0, 1, 15, 4));
    EXPECT_EQ(dir.Read("keep.wav"), original);
}

TEST(EliminationModes, LeftOnlyPopIsKeptByDefaultAndRepairedInModeTwo) {
    Signal s = Signal::Silence(1024);
    PlaceSpike(s, 400, kLeftChannel, -700, 2500, -500);
    const Bytes original = CanonicalWave(s);
    struct {
        std::vector<std::string> args;
        std::string summary;
        Bytes expected;
    } cases[] = {
        {{"one.wav"}, SummaryLines(1, 0, 1, 0), original},
        {{"one.wav", "/E:2"}, SummaryLines(2, 0, 1, 0), WithChanges(original, {{400, kLeftChannel, -600}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        testrun::TempDir dir;
        dir.Write("one.wav", original);
        testrun::Result r = testrun::Run(dir, c.args);
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, RunOutput("ONE.WAV", s, c.summary));
        EXPECT_EQ(dir.Read("one.wav"), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Adjacent findings: classification seen through the log, and the repairs.

struct AdjacentCase {
    const char* name;
    void (*build)(Signal&);
    std::string findings;  // the log's finding lines
    int sure, unsure, unremovable;
    std::vector<SampleChange> modeOne;  // what /E:1 rewrites
    std::vector<SampleChange> modeTwo;  // what /E:2 rewrites
};

const AdjacentCase kAdjacentCases[] = {
    {"BothAt100LeftAt101",
     [](Signal& s) {
         s.Left(100) = 5000;
         s.Left(101) = -5000;
         PlaceSpike(s, 100, kRightChannel, 100, 4000, 300);
     },
     "Left channel unremovable pop located on sample #100\r\n"
     "Right channel unsure pop located on sample #100\r\n"
     "Left channel unremovable pop located on sample #101\r\n",
     0,
     1,
     2,
     {},
     {{100, kRightChannel, 200}}},
    {"LeftAt100RightAt101",
     [](Signal& s) {
         PlaceSpike(s, 100, kLeftChannel, 10, 5000, 30);
         PlaceSpike(s, 101, kRightChannel, -10, -5000, -31);
     },
     "Left channel unsure pop located on sample #100\r\n"
     "Right channel unsure pop located on sample #101\r\n",
     0,
     2,
     0,
     {},
     {{100, kLeftChannel, 20}, {101, kRightChannel, -20}}},
    {"BothAt100AndAt102",
     [](Signal& s) {
         // On ramps, so that each mean differs from the base and from the other.
         for (size_t f = 0; f < s.Frames(); ++f) {
             s.Left(f) = static_cast<int16_t>(10 * f);
             s.Right(f) = static_cast<int16_t>(-10 * static_cast<int>(f));
         }
         s.Left(100) = 6000;
         s.Left(102) = -4000;
         s.Right(100) = -6000;
         s.Right(102) = 4000;
     },
     "Sure pop located on sample #100\r\n"
     "Sure pop located on sample #102\r\n",
     2,
     0,
     0,
     {{100, kLeftChannel, 1000}, {100, kRightChannel, -1000}, {102, kLeftChannel, 1020}, {102, kRightChannel, -1020}},
     {{100, kLeftChannel, 1000}, {100, kRightChannel, -1000}, {102, kLeftChannel, 1020}, {102, kRightChannel, -1020}}},
    {"ThreeInARowAcrossChannels",
     [](Signal& s) {
         s.Left(200) = 5000;
         s.Left(201) = -5000;
         s.Right(201) = 5000;
         s.Right(202) = -5000;
     },
     "Left channel unremovable pop located on sample #200\r\n"
     "Unremovable pop located on sample #201\r\n"
     "Right channel unremovable pop located on sample #202\r\n",
     0,
     0,
     3,
     {},
     {}},
    {"ThreeInARowInTheLeftChannel",
     [](Signal& s) {
         s.Left(200) = 5000;
         s.Left(201) = -5000;
         s.Left(202) = 5000;
         PlaceSpike(s, 201, kRightChannel, 1000, -2000, 2000);
     },
     "Left channel unremovable pop located on sample #200\r\n"
     "Left channel unremovable pop located on sample #201\r\n"
     "Right channel unsure pop located on sample #201\r\n"
     "Left channel unremovable pop located on sample #202\r\n",
     0,
     1,
     3,
     {},
     {{201, kRightChannel, 1500}}},
    {"TwoAdjacentInTheLeftChannelOnly",
     [](Signal& s) {
         s.Left(300) = -5000;
         s.Left(301) = 5000;
     },
     "Left channel unremovable pop located on sample #300\r\n"
     "Left channel unremovable pop located on sample #301\r\n",
     0,
     0,
     2,
     {},
     {}},
};

void PrintTo(const AdjacentCase& c, std::ostream* os) { *os << c.name; }

class AdjacentFindings : public testing::TestWithParam<AdjacentCase> {};

TEST_P(AdjacentFindings, ClassifiedLoggedAndRepairedAsExpected) {
    const AdjacentCase& c = GetParam();
    Signal s = Signal::Silence(1024);
    c.build(s);
    const Bytes original = CanonicalWave(s);
    struct {
        const char* option;
        int mode;
        Bytes expected;
    } modes[] = {
        {"/E:0", 0, original},
        {"/E:1", 1, WithChanges(original, c.modeOne)},
        {"/E:2", 2, WithChanges(original, c.modeTwo)},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.option);
        testrun::TempDir dir;
        dir.Write("adj.wav", original);
        testrun::Result r = testrun::Run(dir, {"adj.wav", "/L", m.option});
        ASSERT_EQ(r.exitCode, 0);
        const std::string summary = SummaryLines(m.mode, c.sure, c.unsure, c.unremovable);
        EXPECT_EQ(r.output, RunOutput("ADJ.WAV", s, summary));
        EXPECT_EQ(dir.ReadText("ADJ.LOG"), kBanner + "Processing file ADJ.WAV\r\n" + c.findings + summary);
        EXPECT_EQ(dir.Read("adj.wav"), m.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdjacentFindings, testing::ValuesIn(kAdjacentCases),
                         [](const testing::TestParamInfo<AdjacentCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Repairs around the edge of the write-back stretch. Repairs are made in a copy
// of 32 KiB of the file read from the first repair's 12 bytes on; a repair whose
// bytes do not fit in it has the copy written back and a new one read from
// there. The pops below start such a copy at pop 300 and keep it in use (1000
// frames apart), and the last ones sit just inside, across and just past its end.

constexpr size_t kStretchFirst = 300;
constexpr size_t kStretchFrames = 32 * 1024 / 4;  // 8192

struct EdgeCase {
    const char* what;
    size_t sureAt;  // a sure pop near the edge, 0: none
    size_t leftAt;  // a left-only pop near the edge, then a right-only one a frame later; 0: none
};

const EdgeCase kEdgeCases[] = {
    {"SureEndsAtTheEdge", kStretchFirst + kStretchFrames - 3, 0},
    {"SureAcrossTheEdgeByFour", kStretchFirst + kStretchFrames - 2, 0},
    {"SureAcrossTheEdgeByEight", kStretchFirst + kStretchFrames - 1, 0},
    {"SureStartsAtTheEdge", kStretchFirst + kStretchFrames, 0},
    // The right-only repair rewrites the frame that holds the left-only repair:
    // it must read it as that repair left it, in either copy.
    {"PairTheSecondAcrossTheEdge", 0, kStretchFirst + kStretchFrames - 3},
    {"PairBothAcrossTheEdge", 0, kStretchFirst + kStretchFrames - 2},
    {"PairTheFirstAcrossTheEdge", 0, kStretchFirst + kStretchFrames - 1},
    {"PairStartsAtTheEdge", 0, kStretchFirst + kStretchFrames},
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.what; }

class StretchEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(StretchEdge, EveryRepairReachesTheFile) {
    const EdgeCase& c = GetParam();
    Signal s = Signal::Silence(kStretchFirst + 2 * kStretchFrames);
    std::vector<SampleChange> sure, all;
    auto addSure = [&](size_t at) {
        PlaceSpike(s, at, kLeftChannel, 100, 5000, 300, 1);
        PlaceSpike(s, at, kRightChannel, -101, -4000, -300, 1);
        sure.push_back({at, kLeftChannel, 200});
        sure.push_back({at, kRightChannel, -200});
    };
    for (size_t at = kStretchFirst; at <= kStretchFirst + 8000; at += 1000) addSure(at);
    if (c.sureAt != 0) addSure(c.sureAt);
    all = sure;
    int unsure = 0;
    if (c.leftAt != 0) {
        PlaceSpike(s, c.leftAt, kLeftChannel, 10, 5000, 30);
        PlaceSpike(s, c.leftAt + 1, kRightChannel, -10, -5000, -31);
        all.push_back({c.leftAt, kLeftChannel, 20});
        all.push_back({c.leftAt + 1, kRightChannel, -20});
        unsure = 2;
    }
    const int sureCount = static_cast<int>(sure.size() / 2);
    const Bytes original = CanonicalWave(s);
    struct {
        const char* option;
        int mode;
        const std::vector<SampleChange>* changes;
    } modes[] = {{"/E:1", 1, &sure}, {"/E:2", 2, &all}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.option);
        testrun::TempDir dir;
        dir.Write("edge.wav", original);
        testrun::Result r = testrun::Run(dir, {"edge.wav", m.option});
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, RunOutput("EDGE.WAV", s, SummaryLines(m.mode, sureCount, unsure, 0)));
        EXPECT_EQ(dir.Read("edge.wav"), WithChanges(original, *m.changes));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StretchEdge, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// Summary lines on the console: a lone CR over the progress display, the text,
// CR LF, and the warning line after it.

TEST(Summary, NoPopsLineInEveryMode) {
    Signal s = Signal::Silence(700);
    for (size_t f = 0; f < s.Frames(); ++f) s.Left(f) = static_cast<int16_t>(f % 7);  // a saw: no clean spike
    for (const char* mode : {"/E:0", "/E:1", "/E:2"}) {
        SCOPED_TRACE(mode);
        testrun::TempDir dir;
        const Bytes original = CanonicalWave(s);
        dir.Write("quiet.wav", original);
        testrun::Result r = testrun::Run(dir, {"quiet.wav", mode});
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, RunOutput("QUIET.WAV", s, kNoPopsLine));
        EXPECT_EQ(dir.Read("quiet.wav"), original);
    }
}

TEST(Summary, EmptyDataChunkHasNoProgressAndTheNoPopsLine) {
    testrun::TempDir dir;
    const Bytes original = CanonicalWave(Signal{});
    dir.Write("empty.wav", original);
    testrun::Result r = testrun::Run(dir, {"empty.wav"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, kBanner + "Processing file EMPTY.WAV\r\n\r" + kNoPopsLine);
    EXPECT_EQ(dir.Read("empty.wav"), original);
}

TEST(Summary, ExactLinesOfEachMode) {
    Signal single = Signal::Silence(1024);
    PlaceSpike(single, 500, kLeftChannel, 0, 3000, 0);
    PlaceSpike(single, 500, kRightChannel, 0, -3000, 0);
    const Signal mixed = MixedFindings();
    struct {
        const Signal* signal;
        const char* option;
        std::string summary;
    } cases[] = {
        {&single, "/E:0", "\r1 sure and 0 unsure pops found - no actions taken\r\n"},
        {&single, "/E:1", "\r1 sure pops eliminated and 0 unsure pops left intact\r\n"},
        {&single, "/E:2", "\r1 sure and 0 unsure pops eliminated\r\n"},
        {&mixed, "/E:0",
         "\r1 sure and 3 unsure pops found - no actions taken\r\nWarning: there was 4 unremovable pops\r\n"},
        {&mixed, "/E:1",
         "\r1 sure pops eliminated and 3 unsure pops left intact\r\nWarning: there was 4 unremovable pops\r\n"},
        {&mixed, "/E:2", "\r1 sure and 3 unsure pops eliminated\r\nWarning: there was 4 unremovable pops\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        testrun::TempDir dir;
        dir.Write("sum.wav", CanonicalWave(*c.signal));
        testrun::Result r = testrun::Run(dir, {"sum.wav", c.option});
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, ScanOutput(kBanner, "SUM.WAV", DataSize(*c.signal)) + c.summary);
    }
}

TEST(Summary, OnATerminalTheSummaryStillReplacesTheProgressLine) {
    Signal s = Signal::Silence(1024);
    PlaceSpike(s, 500, kLeftChannel, 0, 3000, 0);
    testrun::TempDir dir;
    dir.Write("tty.wav", CanonicalWave(s));
    testrun::Options options;
    options.output = testrun::Output::Terminal;
    testrun::Result r = testrun::Run(dir, {"tty.wav"}, options);
    ASSERT_EQ(r.exitCode, 0);
    const std::string tail = "100.00% done\r0 sure pops eliminated and 1 unsure pops left intact\r\n";
    ASSERT_GE(r.output.size(), tail.size());
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
}

}  // namespace

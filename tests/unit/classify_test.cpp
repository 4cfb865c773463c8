// Classification of findings (unremovable flags, counts, log lines) on lists
// built directly, and single repairs on a small file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "classify.h"
#include "console.h"
#include "eliminate.h"
#include "program.h"
#include "run_tool.h"
#include "scan.h"

namespace {

// One record to append: a frame position and the channels that spike there. AppendPop gets these
// in table order, and the tables list positions in ascending order.
struct Finding {
    int32_t position;
    bool left;
    bool right;
};

// Expected result for one record. A flag is set only for a channel the finding itself has; a
// channel without a spike stays false.
struct Flags {
    bool leftUnremovable;
    bool rightUnremovable;
};

// Resets first, so that records and counts of an earlier case cannot mix with this list. It
// returns void because ASSERT_TRUE needs that; a failed append leaves this helper only, and the
// calling test runs on, already marked as failed.
void BuildList(const std::vector<Finding>& findings) {
    ResetProgramState();
    for (const Finding& f : findings) ASSERT_TRUE(AppendPop(f.position, f.left, f.right));
}

// Runs both walks with the log active on a temp file; returns the log's text.
std::string ClassifyWithLog(const testrun::TempDir& dir) {
    const std::string path = dir.File("classify.log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // EXPECT instead of ASSERT: GoogleTest's fatal assertions contain a plain return and do not
    // compile in a function that returns a string.
    EXPECT_GE(fd, 0);
    LogActivate(fd);
    // The flags must be set before ClassifyPops runs, because the expected counts and log lines
    // tell unremovable channels from unsure and sure ones.
    MarkUnremovable();
    ClassifyPops();
    // The log holds text back, so it is flushed before the file is read by its path.
    LogFlush();
    LogClose();
    return dir.ReadText("classify.log");
}

// One list with everything classification should make of it. findings and flags run in parallel,
// one entry per record.
struct ClassifyCase {
    const char* what;
    std::vector<Finding> findings;
    std::vector<Flags> flags;  // per record, in list order
    // Order: sure, unsure, unremovable. These count log lines, not records: a frame with one
    // unremovable and one unsure channel adds to two counters, while a frame unremovable in both
    // channels adds one.
    PopCounts counts;
    std::string log;
};

// The rule behind the rows: a channel is unremovable when the record one frame before or after
// spikes in the same channel. With both channels at 100 and the left at 101, left is unremovable
// in both frames and right at 100 stays unsure, giving counts 0, 1, 2. Left at 100 beside right at
// 101 links nothing, nor does a gap of two frames. When a frame gets two lines, the unremovable
// channel comes first, even if it is the right one: see frame 101 in RightAt100BothAt101.
const ClassifyCase kClassifyCases[] = {
    {"Empty", {}, {}, {0, 0, 0}, ""},
    {"SurePop", {{7, true, true}}, {{false, false}}, {1, 0, 0}, "Sure pop located on sample #7\r\n"},
    {"LeftOnly", {{2, true, false}}, {{false, false}}, {0, 1, 0}, "Left channel unsure pop located on sample #2\r\n"},
    {"RightOnly",
     {{65536, false, true}},
     {{false, false}},
     {0, 1, 0},
     "Right channel unsure pop located on sample #65536\r\n"},
    {"BothAt100LeftAt101",
     {{100, true, true}, {101, true, false}},
     {{true, false}, {true, false}},
     {0, 1, 2},
     "Left channel unremovable pop located on sample #100\r\n"
     "Right channel unsure pop located on sample #100\r\n"
     "Left channel unremovable pop located on sample #101\r\n"},
    {"RightAt100BothAt101",
     {{100, false, true}, {101, true, true}},
     {{false, true}, {false, true}},
     {0, 1, 2},
     "Right channel unremovable pop located on sample #100\r\n"
     "Right channel unremovable pop located on sample #101\r\n"
     "Left channel unsure pop located on sample #101\r\n"},
    {"LeftAt100RightAt101",
     {{100, true, false}, {101, false, true}},
     {{false, false}, {false, false}},
     {0, 2, 0},
     "Left channel unsure pop located on sample #100\r\n"
     "Right channel unsure pop located on sample #101\r\n"},
    {"BothAt100AndAt102",
     {{100, true, true}, {102, true, true}},
     {{false, false}, {false, false}},
     {2, 0, 0},
     "Sure pop located on sample #100\r\n"
     "Sure pop located on sample #102\r\n"},
    {"BothAdjacentInBothChannels",
     {{100, true, true}, {101, true, true}},
     {{true, true}, {true, true}},
     {0, 0, 2},
     "Unremovable pop located on sample #100\r\n"
     "Unremovable pop located on sample #101\r\n"},
    {"ThreeInARowInTheLeftChannel",
     {{100, true, false}, {101, true, true}, {102, true, false}},
     {{true, false}, {true, false}, {true, false}},
     {0, 1, 3},
     "Left channel unremovable pop located on sample #100\r\n"
     "Left channel unremovable pop located on sample #101\r\n"
     "Right channel unsure pop located on sample #101\r\n"
     "Left channel unremovable pop located on sample #102\r\n"},
    {"ThreeInARowAcrossChannels",
     {{300, true, false}, {301, true, true}, {302, false, true}},
     {{true, false}, {true, true}, {false, true}},
     {0, 0, 3},
     "Left channel unremovable pop located on sample #300\r\n"
     "Unremovable pop located on sample #301\r\n"
     "Right channel unremovable pop located on sample #302\r\n"},
    {"RunLinkedLinkByLink",
     // 10..13: the left channel spikes in 10, 11 and 13, the right in 12 and 13.
     {{10, true, false}, {11, true, false}, {12, false, true}, {13, true, true}},
     {{true, false}, {true, false}, {false, true}, {false, true}},
     {0, 1, 4},
     "Left channel unremovable pop located on sample #10\r\n"
     "Left channel unremovable pop located on sample #11\r\n"
     "Right channel unremovable pop located on sample #12\r\n"
     "Right channel unremovable pop located on sample #13\r\n"
     "Left channel unsure pop located on sample #13\r\n"},
    {"AdjacencyNearTheTopOfThePositions",
     {{2147483645, true, false}, {2147483646, true, false}},
     {{true, false}, {true, false}},
     {0, 0, 2},
     "Left channel unremovable pop located on sample #2147483645\r\n"
     "Left channel unremovable pop located on sample #2147483646\r\n"},
    {"MixedListInOrder",
     {{5, true, true}, {40, false, true}, {41, true, false}, {90, true, true}, {91, true, false}, {500, true, true}},
     {{false, false}, {false, false}, {false, false}, {true, false}, {true, false}, {false, false}},
     {2, 3, 2},
     "Sure pop located on sample #5\r\n"
     "Right channel unsure pop located on sample #40\r\n"
     "Left channel unsure pop located on sample #41\r\n"
     "Left channel unremovable pop located on sample #90\r\n"
     "Right channel unsure pop located on sample #90\r\n"
     "Left channel unremovable pop located on sample #91\r\n"
     "Sure pop located on sample #500\r\n"},
};

// GoogleTest finds this overload through the type's namespace and prints the case's name in
// failure messages instead of the struct's raw bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.what; }

class Classify : public testing::TestWithParam<ClassifyCase> {
protected:
    // gRun is global, so the list is dropped even after a failed assertion has ended the test body
    // early.
    void TearDown() override { ResetProgramState(); }
};

TEST_P(Classify, FlagsCountsAndLogLines) {
    const ClassifyCase& c = GetParam();
    testrun::TempDir dir;
    BuildList(c.findings);
    EXPECT_EQ(ClassifyWithLog(dir), c.log);
    size_t k = 0;
    for (const PopRecord* r = gRun.pops.head; r != nullptr; r = r->next, ++k) {
        // Guards the index into flags below: a list with too many records ends the test here
        // instead of reading past the vector.
        ASSERT_LT(k, c.flags.size());
        SCOPED_TRACE(r->position);
        EXPECT_EQ(r->leftUnremovable, c.flags[k].leftUnremovable);
        EXPECT_EQ(r->rightUnremovable, c.flags[k].rightUnremovable);
        // Classification changes no finding and no link.
        EXPECT_EQ(r->position, c.findings[k].position);
        EXPECT_EQ(r->left, c.findings[k].left);
        EXPECT_EQ(r->right, c.findings[k].right);
        // An implication: a channel may be flagged unremovable only if it has a spike, whatever
        // the table says.
        EXPECT_TRUE(!r->leftUnremovable || r->left);
        EXPECT_TRUE(!r->rightUnremovable || r->right);
    }
    // Catches a list that is too short; the loop alone would pass on an empty one.
    EXPECT_EQ(k, c.findings.size());
    EXPECT_EQ(gRun.counts.sure, c.counts.sure);
    EXPECT_EQ(gRun.counts.unsure, c.counts.unsure);
    EXPECT_EQ(gRun.counts.unremovable, c.counts.unremovable);
}

// The same walks without a log: counting must not be tied to the writing of the lines.
TEST_P(Classify, CountsDoNotDependOnTheLog) {
    const ClassifyCase& c = GetParam();
    BuildList(c.findings);
    // Makes sure that no earlier test left its log active, which would turn this into a repeat of
    // the test above.
    ASSERT_FALSE(LogIsActive());
    MarkUnremovable();
    ClassifyPops();
    EXPECT_EQ(gRun.counts.sure, c.counts.sure);
    EXPECT_EQ(gRun.counts.unsure, c.counts.unsure);
    EXPECT_EQ(gRun.counts.unremovable, c.counts.unremovable);
}

// The case name becomes part of the test name, so each must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, Classify, testing::ValuesIn(kClassifyCases),
                         [](const testing::TestParamInfo<ClassifyCase>& info) { return info.param.what; });

TEST(ClassifyCounts, LargestListFitsTheCounters) {
    // A full list of sure pops, spaced two apart: each is counted once.
    ResetProgramState();
    // Positions run 2, 4, 6 and so on. The gap of two keeps neighbours from being adjacent, so no
    // record becomes unremovable.
    for (uint32_t k = 0; k < kPopListBudget; ++k) ASSERT_TRUE(AppendPop(static_cast<int32_t>(2 + 2 * k), true, true));
    MarkUnremovable();
    ClassifyPops();
    // A counter too narrow for kPopListBudget would show a wrapped value here.
    EXPECT_EQ(gRun.counts.sure, kPopListBudget);
    EXPECT_EQ(gRun.counts.unsure, 0);
    EXPECT_EQ(gRun.counts.unremovable, 0);
    ResetProgramState();
}

// ---------------------------------------------------------------------------
// RepairPop on a hand-made record: the values a repair writes, including
// neighbour pairs no detected spike can have (a sample strictly above 32767
// or below -32768 does not exist).

struct RepairCase {
    // Three consecutive samples of one channel; expected is what replaces the middle one.
    int16_t before, pop, after;
    int16_t expected;
};

// Expected is (before + after) / 2, cut toward zero: -3 and 0 give -1, not -2. The sum needs more
// than 16 bits: 32767 + 32767 is 65534, which would wrap to -2 and give -1 instead of 32767. At
// the other end -32767 and -32768 give -32767, where rounding down would give -32768.
const RepairCase kRepairCases[] = {
    {100, 5000, 300, 200},
    {-3, 5000, 0, -1},
    {32767, 0, 32767, 32767},
    {-32768, 0, 32767, 0},
    {-32768, 0, -32768, -32768},
    {32767, 0, -32768, 0},
    {-1, 9, 0, 0},
    {1, 9, 0, 0},
    {-32767, 1, -32768, -32767},
};

// Repairs work on a real file through gRun.input and gRun.layout, so each test writes a small wave
// file, repairs it and compares all its bytes.
class RepairPopOnFile : public testing::Test {
protected:
    void TearDown() override { ResetProgramState(); }

    // Frames 0..9 of a canonical file, every sample set to a distinct value.
    testwav::Signal Base() {
        testwav::Signal s = testwav::Signal::Silence(10);
        // Interleaved index k gives 3, 14, 25 up to 212, so a read or write at a wrong frame or
        // channel meets a different value.
        for (size_t k = 0; k < s.samples.size(); ++k) s.samples[k] = static_cast<int16_t>(11 * k + 3);
        return s;
    }

    // Writes the signal, applies one repair and returns the whole file. Each call overwrites
    // r.wav, so cases in a loop do not build on each other.
    testwav::Bytes RunRepair(const testwav::Signal& s, const PopRecord& record) {
        dir_.Write("r.wav", testwav::CanonicalWave(s));
        EXPECT_TRUE(OpenInputFile(gRun.input, dir_.File("r.wav").c_str()));
        // Set by hand, as no header is parsed here: samples start after the 44-byte header, at 4
        // bytes per stereo frame, so 10 frames make 40 data bytes.
        gRun.layout = WaveLayout{44, static_cast<uint32_t>(s.Frames() * 4)};
        RepairPop(record);
        CloseInputFile(gRun.input);
        return dir_.Read("r.wav");
    }

    testrun::TempDir dir_;
};

TEST_F(RepairPopOnFile, MeanIsTakenInThirtyTwoBitsTowardZero) {
    for (const RepairCase& c : kRepairCases) {
        SCOPED_TRACE(testing::Message() << c.before << " " << c.after);
        testwav::Signal s = Base();
        s.Left(3) = c.before;
        s.Left(4) = c.pop;
        s.Left(5) = c.after;
        // The right channel gets the neighbours swapped. The sum is the same, so both channels
        // expect the same value, and one record covers both orders.
        s.Right(3) = c.after;
        s.Right(4) = c.pop;
        s.Right(5) = c.before;
        // Copied before the repair, so the comparison also shows that the header and the other
        // samples stay as they were.
        testwav::Signal expected = s;
        expected.Left(4) = c.expected;
        expected.Right(4) = c.expected;
        EXPECT_EQ(RunRepair(s, PopRecord{nullptr, 4, true, true, false, false, nullptr}),
                  testwav::CanonicalWave(expected));
    }
}

TEST_F(RepairPopOnFile, OnlyFlaggedChannelsThatAreNotUnremovableChange) {
    // The first four values go into the record, the last two say which channel is rewritten: one
    // that is flagged and not unremovable.
    struct {
        bool left, right, leftUnremovable, rightUnremovable;
        bool leftChanges, rightChanges;
    } cases[] = {
        {true, false, false, false, true, false}, {false, true, false, false, false, true},
        {true, true, true, false, false, true},   {true, true, false, true, true, false},
        {true, false, true, false, false, false}, {true, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << c.right << c.leftUnremovable << c.rightUnremovable);
        testwav::Signal s = Base();
        // Base rises evenly, so frame 6 already equals the mean of its neighbours (113 and 157
        // give 135 on the left). The spikes make a repaired sample differ from an untouched one.
        s.Left(6) = 9000;
        s.Right(6) = -9000;
        testwav::Signal expected = s;
        if (c.leftChanges) expected.Left(6) = static_cast<int16_t>((s.Left(5) + s.Left(7)) / 2);
        if (c.rightChanges) expected.Right(6) = static_cast<int16_t>((s.Right(5) + s.Right(7)) / 2);
        PopRecord record{nullptr, 6, c.left, c.right, c.leftUnremovable, c.rightUnremovable, nullptr};
        EXPECT_EQ(RunRepair(s, record), testwav::CanonicalWave(expected));
    }
}

TEST_F(RepairPopOnFile, SecondRepairSeesTheFirst) {
    // Repairs of 4 and 6 both read frame 5; the repair of 5 (right channel only)
    // then reads the repaired right sample of 4 and of 6: every repair reads
    // the file as the earlier ones left it.
    testwav::Signal s = Base();
    dir_.Write("r.wav", testwav::CanonicalWave(s));
    // The file stays open across the three repairs, unlike in RunRepair, which rewrites and
    // reopens it for each record.
    ASSERT_TRUE(OpenInputFile(gRun.input, dir_.File("r.wav").c_str()));
    gRun.layout = WaveLayout{44, static_cast<uint32_t>(s.Frames() * 4)};
    RepairPop(PopRecord{nullptr, 4, false, true, false, false, nullptr});
    RepairPop(PopRecord{nullptr, 6, false, true, false, false, nullptr});
    RepairPop(PopRecord{nullptr, 5, false, true, false, false, nullptr});
    CloseInputFile(gRun.input);
    testwav::Signal expected = s;
    expected.Right(4) = static_cast<int16_t>((s.Right(3) + s.Right(5)) / 2);
    expected.Right(6) = static_cast<int16_t>((s.Right(5) + s.Right(7)) / 2);
    // Computed last and from expected, not from s, following the order of the calls above: frame 5
    // takes its mean from the results for frames 4 and 6.
    expected.Right(5) = static_cast<int16_t>((expected.Right(4) + expected.Right(6)) / 2);
    EXPECT_EQ(dir_.Read("r.wav"), testwav::CanonicalWave(expected));
}

}  // namespace

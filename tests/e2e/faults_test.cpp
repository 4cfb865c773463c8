// Fatal ends of a run: a short data chunk, a failing repair write (whole or in
// part), and Ctrl-C during the scan and during the repairs. Repairs made before
// the end stay; a repair is never left half written.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "pop_runs.h"
#include "random.h"
#include "run_tool.h"

using namespace testwav;
using namespace testpops;
using testrun::kBanner;

namespace {

// ---------------------------------------------------------------------------
// A data chunk that states more bytes than the file holds: reading error, exit
// 4, directly after the progress of the blocks read whole; the file unchanged.

struct TruncatedCase {
    const char* what;
    size_t frames;       // frames present in the file
    uint32_t stated;     // the data chunk's stated size
    size_t extraBytes;   // bytes of a partial frame after the frames
    int64_t fullBlocks;  // progress lines before the error
};

const TruncatedCase kTruncatedCases[] = {
    {"InsideTheFirstBlock", 100, 512, 0, 0}, {"ShortOfTheLastPartialBlock", 1000, 4002, 0, 7},
    {"AtABlockBoundary", 256, 2048, 0, 2},   {"PartialFrameAtTheEnd", 1000, 8000, 3, 7},
    {"OneByteShort", 1024, 4097, 0, 8},
};

void PrintTo(const TruncatedCase& c, std::ostream* os) { *os << c.what; }

class TruncatedData : public testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedData, ReadingErrorAndTheFileUnchanged) {
    const TruncatedCase& c = GetParam();
    Signal s = Signal::Silence(c.frames);
    if (c.frames > 400) {
        PlaceSpike(s, 300, kLeftChannel, 100, 5000, 300);
        PlaceSpike(s, 300, kRightChannel, 100, 5000, 300);
    }
    Bytes samples = SampleBytes(s);
    samples.insert(samples.end(), c.extraBytes, 0x11);
    const Bytes original = Riff({Chunk("fmt ", FormatBody()), ChunkWithSize("data", c.stated, samples)});
    for (bool log : {false, true}) {
        SCOPED_TRACE(log ? "with log" : "without log");
        testrun::TempDir dir;
        dir.Write("cut.wav", original);
        std::vector<std::string> args = {"cut.wav", "/E:2"};
        if (log) args.push_back("/L");
        testrun::Result r = testrun::Run(dir, args);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.output, kBanner + "Processing file CUT.WAV\r\n" + ProgressText(c.stated, c.fullBlocks) +
                                "Input file CUT.WAV reading error\r\n");
        EXPECT_EQ(dir.Read("cut.wav"), original);
        if (log) {
            EXPECT_EQ(dir.ReadText("CUT.LOG"), kBanner + "Processing file CUT.WAV\r\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncatedData, testing::ValuesIn(kTruncatedCases),
                         [](const testing::TestParamInfo<TruncatedCase>& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// A failing repair write. The runner sets a file-size limit with SIGXFSZ
// ignored: a write at or past the limit fails, one that crosses it stops there.

// Three sure pops at 300, 600 and 900; their repairs write 12 bytes from the
// frame before each.
Signal ThreeSurePops() {
    Signal s = Signal::Silence(1024);
    for (size_t at : {300, 600, 900}) {
        PlaceSpike(s, at, kLeftChannel, 100, 5000, 300, 1);
        PlaceSpike(s, at, kRightChannel, -101, -4000, -300, 1);
    }
    return s;
}

size_t RepairOffset(size_t position) { return SampleOffset(position - 1, kLeftChannel); }

Bytes RepairedUpTo(Bytes file, size_t lastPosition) {
    for (size_t at : {300, 600, 900}) {
        if (at > lastPosition) break;
        PutSample(file, at, kLeftChannel, 200);
        PutSample(file, at, kRightChannel, -200);
    }
    return file;
}

TEST(FailingWrite, EarlierRepairsStayTheFailingOneWritesNothing) {
    const Signal s = ThreeSurePops();
    const Bytes original = CanonicalWave(s);
    struct {
        long limit;
        size_t repairedUpTo;
    } cases[] = {
        {static_cast<long>(RepairOffset(300)), 0},         // the first repair fails
        {static_cast<long>(RepairOffset(600)), 300},       // the second fails
        {static_cast<long>(RepairOffset(300) + 12), 300},  // the first ends on the limit exactly
        {static_cast<long>(RepairOffset(900)), 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        testrun::TempDir dir;
        dir.Write("w.wav", original);
        testrun::Options options;
        options.fileSizeLimit = c.limit;
        testrun::Result r = testrun::Run(dir, {"w.wav"}, options);
        EXPECT_EQ(r.exitCode, 6);
        // The message continues the progress line: no CR, no summary.
        EXPECT_EQ(r.output, ScanOutput(kBanner, "W.WAV", 4096) + "Cannot write to file W.WAV\r\n");
        EXPECT_EQ(dir.Read("w.wav"), RepairedUpTo(original, c.repairedUpTo));
    }
}

TEST(FailingWrite, LimitInsideARepairLeavesNoHalfRepair) {
    // The write of the repair of 600 stops part-way; what it wrote is undone, so
    // the file holds the first repair whole and nothing of the second.
    const Signal s = ThreeSurePops();
    const Bytes original = CanonicalWave(s);
    const Bytes expected = RepairedUpTo(original, 300);
    for (size_t part : {1, 4, 5, 6, 7, 8, 11}) {
        SCOPED_TRACE(part);
        testrun::TempDir dir;
        dir.Write("half.wav", original);
        testrun::Options options;
        options.fileSizeLimit = static_cast<long>(RepairOffset(600) + part);
        testrun::Result r = testrun::Run(dir, {"half.wav"}, options);
        EXPECT_EQ(r.exitCode, 6);
        EXPECT_EQ(r.output, ScanOutput(kBanner, "HALF.WAV", 4096) + "Cannot write to file HALF.WAV\r\n");
        EXPECT_EQ(dir.Read("half.wav"), expected);
    }
}

TEST(FailingWrite, UnremovableOnlyRecordIsStillWrittenInModeTwo) {
    // 300 and 301 spike in the left channel only: both unremovable. Mode 2 reads
    // and writes back their frames unchanged, so a failing write ends the run.
    Signal s = Signal::Silence(1024);
    s.Left(300) = 5000;
    s.Left(301) = -5000;
    const Bytes original = CanonicalWave(s);
    struct {
        const char* option;
        int exitCode;
        std::string tail;
    } cases[] = {
        {"/E:2", 6, "Cannot write to file U.WAV\r\n"},
        {"/E:1", 0, "\r" + SummaryLines(1, 0, 0, 2)},  // not selected: nothing is written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        testrun::TempDir dir;
        dir.Write("u.wav", original);
        testrun::Options options;
        options.fileSizeLimit = static_cast<long>(RepairOffset(300));
        testrun::Result r = testrun::Run(dir, {"u.wav", c.option}, options);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.output, ScanOutput(kBanner, "U.WAV", 4096) + c.tail);
        EXPECT_EQ(dir.Read("u.wav"), original);
    }
}

TEST(FailingWrite, BothChannelsUnremovableIsNeverWritten) {
    // A record unremovable in both channels is skipped without touching the file,
    // so the limit below it does not matter.
    Signal s = Signal::Silence(1024);
    s.Left(300) = 5000;
    s.Left(301) = -5000;
    s.Right(300) = -5000;
    s.Right(301) = 5000;
    const Bytes original = CanonicalWave(s);
    testrun::TempDir dir;
    dir.Write("b.wav", original);
    testrun::Options options;
    options.fileSizeLimit = static_cast<long>(RepairOffset(300));
    testrun::Result r = testrun::Run(dir, {"b.wav", "/E:2"}, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, ScanOutput(kBanner, "B.WAV", 4096) + "\r" + SummaryLines(2, 0, 0, 2));
    EXPECT_EQ(dir.Read("b.wav"), original);
}

// ---------------------------------------------------------------------------
// Ctrl-C: exit code 255, no message after the progress text, and never half a
// repair.

// Near-silence (samples -1..1) with a sure pop every 100,000 frames.
Bytes LongQuietFile(size_t frames) {
    const uint32_t dataSize = static_cast<uint32_t>(frames * 4);
    Bytes file = Riff({Chunk("fmt ", FormatBody()), ChunkWithSize("data", dataSize, {})}, int64_t{36} + dataSize);
    file.resize(kDataStart + dataSize);
    unsigned char* out = file.data() + kDataStart;
    testrand::Rng random(2654435761u);
    for (size_t f = 0; f < frames; ++f, out += 4) {
        int noise = static_cast<int>(random.In(-1, 1));
        if (f % 100000 == 50000) noise = 7000;
        const uint16_t left = static_cast<uint16_t>(noise), right = static_cast<uint16_t>(-noise);
        out[0] = static_cast<unsigned char>(left & 0xFF);
        out[1] = static_cast<unsigned char>(left >> 8);
        out[2] = static_cast<unsigned char>(right & 0xFF);
        out[3] = static_cast<unsigned char>(right >> 8);
    }
    return file;
}

// A scan whose progress text is far longer than the smallest pipe and a console
// block together, so that a tool writing into a pipe nobody reads is stuck in
// the middle of its scan. On a pipe the console text goes out in blocks: the
// first bytes arrive with the first block, while the scan goes on.
constexpr size_t kLongScanFrames = 4'000'000;  // 16 MB, 31,250 blocks
constexpr uint32_t kLongScanBytes = kLongScanFrames * 4;
constexpr int kSmallPipe = 4096;  // the smallest pipe (one page)

// The long scan running into a small pipe, once the tool is stuck writing into
// it: the pipe is full and the tool's progress text is not near its end.
struct StuckScan {
    testrun::TempDir dir;
    Bytes original = LongQuietFile(kLongScanFrames);
    std::unique_ptr<testrun::ToolProcess> tool;
};

void StartStuckInTheScan(StuckScan& run, const std::vector<std::string>& args) {
    run.dir.Write("big.wav", run.original);
    testrun::Options options;
    options.pipeSize = kSmallPipe;
    run.tool = std::make_unique<testrun::ToolProcess>(run.dir, args, options);
    ASSERT_TRUE(run.tool->WaitForOutput()) << "no output";
    const size_t progress = testpops::ProgressText(kLongScanBytes).size();
    ASSERT_LT(static_cast<size_t>(run.tool->PipeCapacity()) + 2 * 65536, progress)
        << "the pipe holds too much for the tool to get stuck in the scan";
}

TEST(Interrupt, DuringTheScanEndsWithNoMessage) {
    StuckScan run;
    StartStuckInTheScan(run, {"big.wav", "/L", "/E:2"});
    run.tool->Signal(SIGINT);
    const testrun::Result r = run.tool->Finish();
    EXPECT_EQ(r.exitCode, 255);
    const int64_t entries = ProgressEntriesOfStoppedRun(r.output, kBanner, "BIG.WAV", kLongScanBytes);
    EXPECT_GE(entries, 0) << r.output.substr(0, 500);
    EXPECT_LT(entries, int64_t{(kLongScanBytes + 511) / 512}) << "the scan was not interrupted";
    // No repair is made before the scan ends; the log holds what came before.
    EXPECT_EQ(run.dir.ReadText("BIG.LOG"), kBanner + "Processing file BIG.WAV\r\n");
    EXPECT_TRUE(run.dir.Read("big.wav") == run.original) << "the input was changed";
}

TEST(Interrupt, SecondCtrlCEndsTheRunAtOnce) {
    // The first Ctrl-C is taken while the tool waits for a reader of its full
    // output pipe, so the run cannot reach its next stopping point; the second
    // must end it there and then, with nobody reading.
    StuckScan run;
    StartStuckInTheScan(run, {"big.wav", "/E:2"});
    testrun::ToolProcess& tool = *run.tool;
    tool.Signal(SIGINT);
    ASSERT_TRUE(tool.WaitUntilTaken(SIGINT)) << "the tool ended on the first Ctrl-C, or did not take it";
    const int unread = tool.Unread();
    tool.Signal(SIGINT);
    EXPECT_TRUE(tool.WaitForExitWithoutReader())
        << "the second Ctrl-C did not end the run: the tool waits for a reader";
    const testrun::Result r = tool.Finish();
    EXPECT_EQ(r.exitCode, 255);
    // What the pipe held is what the tool wrote before the end: a part of the
    // whole run's output.
    EXPECT_EQ(r.output.size(), static_cast<size_t>(unread));
    const std::string whole = ScanOutput(kBanner, "BIG.WAV", kLongScanBytes);
    EXPECT_EQ(whole.compare(0, r.output.size(), r.output), 0) << "not a beginning of the run's output";
    EXPECT_TRUE(run.dir.Read("big.wav") == run.original) << "the input was changed";
}

// 60,000 sure pops, 16 frames apart; each repaired pop holds the means in both
// channels, each other one its original samples; repairs go in ascending order.
constexpr size_t kManyPops = 60000, kManySpacing = 16, kManyFirst = 40;

size_t ManyPopsAt(size_t k) { return kManyFirst + k * kManySpacing; }

Signal ManyPops() {
    Signal s = Signal::Silence(kManyFirst + kManyPops * kManySpacing + 200);
    for (size_t k = 0; k < kManyPops; ++k) {
        PlaceSpike(s, ManyPopsAt(k), kLeftChannel, 100, 5000, 300, 1);
        PlaceSpike(s, ManyPopsAt(k), kRightChannel, -101, -4000, -300, 1);
    }
    return s;
}

// The end of a long output, for failure messages.
std::string Tail(const std::string& output) { return output.substr(output.size() > 200 ? output.size() - 200 : 0); }

// The pops repaired whole, or -1 when a repair is partial, out of order, or a
// byte outside the pops' samples changed.
int64_t WholeRepairsInOrder(const Bytes& original, const Bytes& after) {
    if (after.size() != original.size()) return -1;
    size_t repaired = 0;
    bool seenOriginal = false;
    Bytes expected = original;
    for (size_t k = 0; k < kManyPops; ++k) {
        const size_t at = ManyPopsAt(k);
        const int16_t l = SampleAt(after, SampleOffset(at, kLeftChannel));
        const int16_t r = SampleAt(after, SampleOffset(at, kRightChannel));
        if (l == 200 && r == -200) {
            if (seenOriginal) return -1;
            ++repaired;
            PutSample(expected, at, kLeftChannel, 200);
            PutSample(expected, at, kRightChannel, -200);
        } else if (l == 5000 && r == -4000) {
            seenOriginal = true;
        } else {
            return -1;
        }
    }
    return after == expected ? static_cast<int64_t>(repaired) : -1;
}

TEST(Interrupt, DuringTheRepairsEveryRepairIsWhole) {
    // Ctrl-C arrives while the tool is held at its first write into the file at
    // or past a point: the repairs before that point are in the file, the run
    // stops at the next repair, and every repair is whole or absent.
    const Signal s = ManyPops();
    const Bytes original = CanonicalWave(s);
    const uint32_t dataSize = static_cast<uint32_t>(s.Frames() * 4);
    {
        // Without Ctrl-C: every pop repaired, and the summary.
        testrun::TempDir dir;
        dir.Write("many.wav", original);
        const testrun::Result r = testrun::Run(dir, {"many.wav"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.output ==
                    ScanOutput(kBanner, "MANY.WAV", dataSize) + "\r" + SummaryLines(1, int(kManyPops), 0, 0))
            << "output ends with " << testing::PrintToString(Tail(r.output));
        EXPECT_EQ(WholeRepairsInOrder(original, dir.Read("many.wav")), static_cast<int64_t>(kManyPops));
    }
    for (size_t fromPop : {size_t{0}, kManyPops / 3, 2 * kManyPops / 3}) {
        SCOPED_TRACE(fromPop);
        testrun::TempDir dir;
        dir.Write("many.wav", original);
        testrun::Options options;
        options.pauseAtWriteTo = "many.wav";
        options.pauseFromOffset = static_cast<long long>(SampleOffset(ManyPopsAt(fromPop) - 1, kLeftChannel));
        bool paused = false;
        options.whilePaused = [&](testrun::Paused& p) {
            paused = true;
            p.Signal(SIGINT);
        };
        const testrun::Result r = testrun::Run(dir, {"many.wav"}, options);
        if (r.traceRefused) SKIP_OUTSIDE_CI("the tool cannot be traced here (ptrace refused or too old)");
        ASSERT_TRUE(paused) << "the tool never wrote there";
        EXPECT_EQ(r.exitCode, 255);
        // The scan was whole; nothing follows its progress text.
        EXPECT_TRUE(r.output == ScanOutput(kBanner, "MANY.WAV", dataSize))
            << "output ends with " << testing::PrintToString(Tail(r.output));
        const int64_t repaired = WholeRepairsInOrder(original, dir.Read("many.wav"));
        EXPECT_GE(repaired, static_cast<int64_t>(fromPop)) << "an earlier repair is missing, or one is partial";
        EXPECT_LT(repaired, static_cast<int64_t>(kManyPops)) << "the repairs went on after Ctrl-C";
    }
}

// The track cut short by another program after the scan, before the repairs: the
// tool is held at its first write of the log past the banner (the scan and the
// classification are done, no repair is begun) while the file is cut after pop 1000:
// between its repair and the next one's 12 bytes, or inside those, so that the next
// repair's read finds only some of them. The repairs before the cut are made, the
// first one past it meets the missing bytes: a reading error (exit 4), nothing
// repaired from bytes read before the cut, nothing written past it.
TEST(CutShort, BetweenTheScanAndTheRepairsAReadingErrorAtTheCut) {
    const Signal s = ManyPops();
    const Bytes original = CanonicalWave(s);
    const uint32_t dataSize = static_cast<uint32_t>(s.Frames() * 4);
    testrun::TempDir whole;
    whole.Write("cut.wav", original);
    ASSERT_EQ(testrun::Run(whole, {"cut.wav", "/L"}).exitCode, 0);
    const Bytes repaired = whole.Read("cut.wav");
    // Pop 1001's repair: its 12 bytes from the frame before it.
    const size_t next = SampleOffset(ManyPopsAt(1001) - 1, kLeftChannel);
    const struct {
        const char* what;
        size_t cut;
    } kCuts[] = {
        {"8 frames after pop 1000", SampleOffset(ManyPopsAt(1000) + 8, kLeftChannel)},
        {"4 of the next repair's 12 bytes left", next + 4},
        {"11 of the next repair's 12 bytes left", next + 11},
    };
    for (const auto& c : kCuts) {
        SCOPED_TRACE(c.what);
        testrun::TempDir dir;
        dir.Write("cut.wav", original);
        testrun::Options options;
        options.pauseAtWriteTo = "CUT.LOG";
        options.pauseFromOffset = static_cast<long long>(kBanner.size());
        bool paused = false;
        options.whilePaused = [&](testrun::Paused&) {
            paused = truncate(dir.File("cut.wav").c_str(), static_cast<off_t>(c.cut)) == 0;
        };
        const testrun::Result r = testrun::Run(dir, {"cut.wav", "/L"}, options);
        if (r.traceRefused) SKIP_OUTSIDE_CI("the tool cannot be traced here (ptrace refused or too old)");
        ASSERT_TRUE(paused) << "the tool never wrote its log past the banner, or the cut failed";
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_TRUE(r.output == ScanOutput(kBanner, "CUT.WAV", dataSize) + "Input file CUT.WAV reading error\r\n")
            << "output ends with " << testing::PrintToString(Tail(r.output));
        const Bytes after = dir.Read("cut.wav");
        ASSERT_EQ(after.size(), c.cut) << "written past the cut";
        // The repairs up to pop 1000, and none of pop 1001's.
        const size_t made = std::min(c.cut, next);
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<long>(made), repaired.begin()))
            << "the repairs before the cut differ";
        EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(made), after.end(),
                               original.begin() + static_cast<long>(made)))
            << "the repair the cut falls in was made";
    }
}

// ---------------------------------------------------------------------------
// Console writes that fail change nothing: with standard output on /dev/full
// or on a pipe nobody reads from any more, the run makes the same repairs and
// the same log, and ends with exit code 0. The file's progress text is longer
// than a console block, so writes fail during the scan as well as at the end.

// A Ctrl-C after the run's last check, raised by a preloaded shim at a chosen
// moment of the end: the run is complete (output, log and file exactly those of
// an undisturbed run), but its exit code says that the user asked it to stop.
struct LateInterruptCase {
    const char* what;
    bool log;
    const char* afterWrite;  // SIGINT after the first write holding this text
    const char* afterClose;  // or after the close of the file whose path ends so,
    int closeCount;          // the closeCount-th such close
    bool atExit = false;     // or in _exit, once the exit code is chosen
};

const LateInterruptCase kLateInterruptCases[] = {
    {"AfterTheSummaryOnTheConsole", false, "unsure pops eliminated", "", 0},
    {"AfterTheSummaryWithALog", true, "unsure pops eliminated", "", 0},
    {"AfterTheLogIsClosed", true, "", "/POP.LOG", 1},
    // The input is opened and closed once before the log is made, then opened for the run.
    {"AfterTheInputIsClosedAtTheEnd", true, "", "/pop.wav", 2},
    {"AfterTheExitCodeIsChosen", true, "", "", 0, true},
};

void PrintTo(const LateInterruptCase& c, std::ostream* os) { *os << c.what; }

class LateInterrupt : public testing::TestWithParam<LateInterruptCase> {};

TEST_P(LateInterrupt, EndsWith255AndChangesNothingElse) {
    const LateInterruptCase& c = GetParam();
    Signal s = Signal::Silence(4096);
    PlaceSpike(s, 2000, kLeftChannel, 0, 5000, 0);
    PlaceSpike(s, 2000, kRightChannel, 0, -5000, 0);
    const Bytes original = CanonicalWave(s);
    std::vector<std::string> args = {"pop.wav", "/E:2"};
    if (c.log) args.push_back("/L");

    testrun::TempDir plain;
    plain.Write("pop.wav", original);
    const testrun::Result expected = testrun::Run(plain, args);
    ASSERT_EQ(expected.exitCode, 0);

    testrun::TempDir dir;
    dir.Write("pop.wav", original);
    testrun::Result r;
    {
        const testrun::Preload shim(WAVMEND_INTERRUPT_SHIM,
                                    {{"WAVMEND_SIGINT_AFTER_WRITE", c.afterWrite},
                                     {"WAVMEND_SIGINT_AFTER_CLOSE", c.afterClose},
                                     {"WAVMEND_SIGINT_CLOSE_COUNT", std::to_string(c.closeCount)},
                                     {"WAVMEND_SIGINT_AT_EXIT", c.atExit ? "1" : ""}});
        r = testrun::Run(dir, args);
    }
    EXPECT_EQ(r.exitCode, 255) << "the late Ctrl-C was lost";
    EXPECT_EQ(r.output, expected.output);
    EXPECT_TRUE(dir.Read("pop.wav") == plain.Read("pop.wav")) << "the repaired file differs";
    EXPECT_NE(plain.Read("pop.wav"), original) << "the pop was not repaired";
    if (c.log) {
        EXPECT_EQ(dir.ReadText("POP.LOG"), plain.ReadText("POP.LOG"));
    }
}

INSTANTIATE_TEST_SUITE_P(Interrupt, LateInterrupt, testing::ValuesIn(kLateInterruptCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(FailingConsole, SameRepairsAndLogAsANormalRun) {
    Signal s = ManyPops();
    for (size_t k = 0; k < kManyPops; k += 100) PlaceSpike(s, ManyPopsAt(k) + 8, kLeftChannel, 10, 3000, 30, 1);
    const Bytes original = CanonicalWave(s);
    ASSERT_GT(ScanOutput(kBanner, "OUT.WAV", static_cast<uint32_t>(s.Frames() * 4)).size(), 65536u);
    const std::vector<std::vector<std::string>> argSets = {{"out.wav", "/L"},
                                                           {"out.wav", "/E:2", "/L"},
                                                           {"out.wav", "/E:0"}};
    for (const std::vector<std::string>& args : argSets) {
        SCOPED_TRACE(args[1]);
        testrun::TempDir normalDir;
        normalDir.Write("out.wav", original);
        const testrun::Result normal = testrun::Run(normalDir, args);
        ASSERT_EQ(normal.exitCode, 0);
        for (testrun::Output output : {testrun::Output::DevFull, testrun::Output::ClosedPipe}) {
            SCOPED_TRACE(output == testrun::Output::DevFull ? "/dev/full" : "closed pipe");
            testrun::TempDir dir;
            dir.Write("out.wav", original);
            testrun::Options options;
            options.output = output;
            const testrun::Result r = testrun::Run(dir, args, options);
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_TRUE(dir.Read("out.wav") == normalDir.Read("out.wav")) << "other repairs than in a normal run";
            EXPECT_EQ(dir.Exists("OUT.LOG"), normalDir.Exists("OUT.LOG"));
            if (normalDir.Exists("OUT.LOG")) {
                EXPECT_EQ(dir.ReadText("OUT.LOG"), normalDir.ReadText("OUT.LOG"));
            }
        }
        if (args[1] != "/E:0") {
            EXPECT_FALSE(normalDir.Read("out.wav") == original) << "the run repaired nothing";
        }
    }
}

}  // namespace

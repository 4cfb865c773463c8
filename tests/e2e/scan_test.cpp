// Whole scans by the real binary: the exact console bytes (processing line,
// progress after every block, summary), which frames are tested and recorded,
// and the memory guard with its warning.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "first_difference.h"
#include "pop_runs.h"
#include "random.h"
#include "run_tool.h"

using namespace testwav;
using testpops::DistinctProgress;
using testrun::kBanner;

namespace {

const std::string kNoPops = "There no pops in this file - no actions taken";
std::string FoundSummary(int sure, int unsure) {
    return std::to_string(sure) + " sure and " + std::to_string(unsure) + " unsure pops found - no actions taken";
}

enum Side { kL, kR, kBoth };
struct Spike {
    int32_t position;
    Side side;
    int16_t value;
};

Signal WithSpikes(size_t frames, const std::vector<Spike>& spikes) {
    Signal s = Signal::Silence(frames);
    for (const Spike& p : spikes) {
        if (p.side != kR) s.Left(static_cast<size_t>(p.position)) = p.value;
        if (p.side != kL) s.Right(static_cast<size_t>(p.position)) = p.value;
    }
    return s;
}

// A wave file whose data chunk holds exactly these bytes (any length).
Bytes WaveOfData(const Bytes& data) { return Riff({Chunk("fmt ", FormatBody()), Chunk("data", data)}); }

std::string LogLineFor(const Spike& p) {
    const char* text = p.side == kBoth ? "Sure pop located on sample #"
                       : p.side == kL  ? "Left channel unsure pop located on sample #"
                                       : "Right channel unsure pop located on sample #";
    return text + std::to_string(p.position) + "\r\n";
}

// The console and log of a /E:0 /L run that records exactly `found`.
struct Expected {
    std::string console;
    std::string log;
};
Expected ExpectedRun(const std::string& name, const std::string& progress, const std::vector<Spike>& found) {
    int sure = 0, unsure = 0;
    std::string lines;
    for (const Spike& p : found) {
        (p.side == kBoth ? sure : unsure) += 1;
        lines += LogLineFor(p);
    }
    const std::string summary = found.empty() ? kNoPops : FoundSummary(sure, unsure);
    const std::string processing = "Processing file " + name + "\r\n";
    return {kBanner + processing + progress + "\r" + summary + "\r\n", kBanner + processing + lines + summary + "\r\n"};
}

struct ScanCase {
    const char* what;
    size_t frames;
    std::vector<std::string> options;
    std::vector<Spike> spikes;
    std::vector<Spike> found;  // the spikes recorded, in order
};

// With S side samples, cycle r tests positions 128 (r - 2) + S .. 128 (r - 1) + S - 1.
const ScanCase kScanCases[] = {
    // 454 frames: four cycles, the last block partial (70 frames). Spikes on both
    // sides of every seam between the tested ranges and between the blocks; the
    // first frame after the last cycle's range is not tested.
    {"BoundariesS4",
     454,
     {"/S:4"},
     {{3, kL, 1000},
      {4, kR, -1000},
      {127, kL, 1200},
      {128, kR, 900},
      {131, kL, -1300},
      {132, kR, 1000},
      {387, kL, 1000},
      {388, kR, 1000}},
     {{3, kL, 0}, {4, kR, 0}, {127, kL, 0}, {128, kR, 0}, {131, kL, 0}, {132, kR, 0}, {387, kL, 0}}},
    {"BoundariesS10",
     454,
     {},
     {{9, kL, 1000},
      {10, kR, -1000},
      {127, kL, 1200},
      {128, kR, 900},
      {137, kL, -1000},
      {138, kR, 1000},
      {393, kL, 1000},
      {394, kR, 1000}},
     {{9, kL, 0}, {10, kR, 0}, {127, kL, 0}, {128, kR, 0}, {137, kL, 0}, {138, kR, 0}, {393, kL, 0}}},
    {"BoundariesS64",
     454,
     {"/S:64"},
     {{63, kL, 1000},
      {64, kR, -1000},
      {127, kL, 1200},
      {128, kR, 900},
      {191, kL, -1000},
      {192, kR, 1000},
      {447, kL, 1000},
      {448, kR, 1000}},
     {{63, kL, 0}, {64, kR, 0}, {127, kL, 0}, {128, kR, 0}, {191, kL, 0}, {192, kR, 0}, {447, kL, 0}}},
    // 128 frames: one cycle, testing positions S-128 .. S-1 only.
    {"OneBlock",
     128,
     {},
     {{5, kL, 1000}, {9, kBoth, -1000}, {11, kR, 1000}, {50, kL, 1000}, {126, kR, 1000}},
     {{5, kL, 0}, {9, kBoth, 0}}},
    // Positions 0, 1, N-2, N-1 with N-1 still tested: N = 384 + 5, S = 10.
    {"EdgesOfTheData",
     389,
     {},
     {{1, kL, 1000}, {2, kR, 1000}, {387, kR, -1000}, {388, kL, 1000}},
     {{2, kR, 0}, {387, kR, 0}}},
    {"FirstFrame", 389, {}, {{0, kBoth, 1000}}, {}},
    {"LastFrame", 389, {}, {{388, kBoth, 1000}}, {}},
    {"SureAtBothEnds", 389, {}, {{2, kBoth, 1000}, {387, kBoth, -1000}}, {{2, kBoth, 0}, {387, kBoth, 0}}},
    // A whole number of blocks: the last 128 - S frames are never tested.
    {"UntestedTailS10",
     256,
     {},
     {{137, kL, 1000}, {138, kR, 1000}, {200, kBoth, 1000}, {253, kL, 1000}},
     {{137, kL, 0}}},
    {"UntestedTailS64", 512, {"/S:64"}, {{447, kR, 1000}, {448, kL, 1000}, {500, kBoth, 1000}}, {{447, kR, 0}}},
    {"UntestedTailS3", 384, {"/S:3"}, {{258, kBoth, 1000}, {262, kL, 1000}, {382, kR, 1000}}, {{258, kBoth, 0}}},
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.what; }

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, ConsoleAndFindings) {
    const ScanCase& c = GetParam();
    testrun::TempDir dir;
    dir.Write("scan.wav", CanonicalWave(WithSpikes(c.frames, c.spikes)));
    std::vector<std::string> args = {"scan.wav", "/E:0", "/L"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const testrun::Result r = testrun::Run(dir, args);
    EXPECT_EQ(r.exitCode, 0);
    std::vector<Spike> found = c.found;
    for (Spike& f : found)
        for (const Spike& s : c.spikes)
            if (s.position == f.position) f.side = s.side;
    const Expected e = ExpectedRun("SCAN.WAV", testpops::ProgressText(static_cast<uint32_t>(c.frames * 4)), found);
    EXPECT_EQ(r.output, e.console);
    EXPECT_EQ(dir.ReadText("SCAN.LOG"), e.log);
}

INSTANTIATE_TEST_SUITE_P(Scan, Scan, ::testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.what); });


TEST(ScanProgress, OneBlockFileShowsOneProgressLine) {
    testrun::TempDir dir;
    dir.Write("one.wav", CanonicalWave(Signal::Silence(128)));
    const testrun::Result r = testrun::Run(dir, {"one.wav"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, kBanner + "Processing file ONE.WAV\r\n\r100.00% done\r" + kNoPops + "\r\n");
}

TEST(ScanProgress, HalvesRoundUp) {
    testrun::TempDir dir;
    dir.Write("quarter.wav", CanonicalWave(Signal::Silence(4096)));  // dataSize 16384: 32 blocks
    const testrun::Result r = testrun::Run(dir, {"quarter.wav"});
    EXPECT_EQ(r.exitCode, 0);
    const std::string head = kBanner +
                             "Processing file QUARTER.WAV\r\n\r3.13% done\r6.25% done\r9.38% done\r12.50% done\r";
    EXPECT_EQ(r.output.substr(0, head.size()), head);
    EXPECT_EQ(r.output,
              kBanner + "Processing file QUARTER.WAV\r\n" + testpops::ProgressText(16384) + "\r" + kNoPops + "\r\n");
    EXPECT_NE(r.output.find("\r96.88% done\r100.00% done\r"), std::string::npos);
}

TEST(ScanProgress, EmptyDataHasNoProgressLine) {
    testrun::TempDir dir;
    dir.Write("empty.wav", CanonicalWave(Signal::Silence(0)));
    const testrun::Result r = testrun::Run(dir, {"empty.wav", "/L"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, kBanner + "Processing file EMPTY.WAV\r\n\r" + kNoPops + "\r\n");
    EXPECT_EQ(dir.ReadText("EMPTY.LOG"), kBanner + "Processing file EMPTY.WAV\r\n" + kNoPops + "\r\n");
}

// Data sizes that are not whole frames or whole blocks: the progress follows the
// bytes; a spike in the partial last frame lies beyond N-2 and is not recorded.
TEST(ScanProgress, PartialFrameAndPartialBlock) {
    struct Case {
        uint32_t size;
        const char* progress;
    } cases[] = {
        {1059, "\r48.35% done\r96.69% done\r100.00% done"},
        {1030, "\r49.71% done\r99.42% done\r100.00% done"},
        {513, "\r99.81% done\r100.00% done"},
        {4, "\r100.00% done"},
        {3, "\r100.00% done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(testpops::ProgressText(c.size), c.progress);  // the model agrees with the hand-computed texts
        const size_t frames = c.size / 4;
        Signal s = Signal::Silence(frames + 1);
        if (frames >= 4) {
            s.Left(frames - 2) = 1000;   // N-2: recorded
            s.Right(frames - 1) = 1000;  // N-1: not recorded
        }
        s.Left(frames) = 1000;  // the partial frame: only partly read, never recorded
        Bytes data = SampleBytes(s);
        data.resize(c.size);
        testrun::TempDir dir;
        dir.Write("part.wav", WaveOfData(data));
        const testrun::Result r = testrun::Run(dir, {"part.wav", "/E:0"});
        EXPECT_EQ(r.exitCode, 0);
        const std::string summary = frames >= 4 ? FoundSummary(0, 1) : kNoPops;
        EXPECT_EQ(r.output, kBanner + "Processing file PART.WAV\r\n" + c.progress + "\r" + summary + "\r\n");
    }
}

// A data chunk that states nearly 2 GiB over a file of 1 MiB: the percentages of
// the first 2048 blocks need more than 32 bits on the way, then the block that
// needs the missing bytes ends the run, its message directly after "% done".
TEST(ScanProgress, LargeStatedSizeUntilTheDataRunsOut) {
    const uint32_t stated = 0x80000000u - 144;
    Bytes data(2048 * 512, 0);
    Bytes file = Riff({Chunk("fmt ", FormatBody()), ChunkWithSize("data", stated, data)}, 36 + int64_t{stated});
    testrun::TempDir dir;
    dir.Write("big.wav", file);
    const testrun::Result r = testrun::Run(dir, {"big.wav"});
    EXPECT_EQ(r.exitCode, 4);
    const std::string progress = testpops::ProgressText(stated, 2048);
    EXPECT_NE(progress.find("\r0.01% done"), std::string::npos);
    EXPECT_EQ(progress.substr(progress.size() - 11), "\r0.05% done");
    EXPECT_EQ(r.output, kBanner + "Processing file BIG.WAV\r\n" + progress + "Input file BIG.WAV reading error\r\n");
}

// The data runs out inside a later part of a long scan, one that is scanned ahead
// on a thread of its own: the reading error comes at the same block, after the
// same progress, as in a scan from front to back, whatever the count of parts.
TEST(ScanProgress, DataRunsOutInALaterPart) {
    const uint32_t stated = 8 << 20;
    const size_t present = (5 << 20) + 700;
    Bytes data(present);
    for (size_t k = 0; k < present; ++k) data[k] = static_cast<unsigned char>(k * 7919 >> 3);
    const Bytes file = Riff({Chunk("fmt ", FormatBody()), ChunkWithSize("data", stated, data)}, 36 + int64_t{stated});
    for (int processors : {1, 2, 3, 4}) {
        testrun::OnProcessors(processors, [&] {
            testrun::TempDir dir;
            dir.Write("cut.wav", file);
            const testrun::Result r = testrun::Run(dir, {"cut.wav", "/E:2", "/L"});
            EXPECT_EQ(r.exitCode, 4);
            EXPECT_EQ(r.output, kBanner + "Processing file CUT.WAV\r\n" +
                                    testpops::ProgressText(stated, static_cast<int64_t>(present / 512)) +
                                    "Input file CUT.WAV reading error\r\n");
            EXPECT_EQ(dir.Read("cut.wav"), file);
        });
    }
}

// ---- The memory guard ----
// Near-silence with a sure pop on every fourth frame (positions 2 mod 4), /S:3 so
// that the pops do not hide each other: every cycle after the first records 32 of
// them. The scan stops before testing a block once 64,000 records are held; the
// warning needs more than 64,000.
struct GuardCase {
    const char* what;
    size_t blocks;
    bool popAtTwo;         // the first cycle records position 2 as well
    int64_t testedBlocks;  // progress lines shown
    int records;
    bool warning;
};

Bytes GuardFile(size_t blocks, bool popAtTwo) {
    Signal s = Signal::Silence(blocks * 128);
    testrand::Rng noise(12345);
    for (int16_t& v : s.samples) v = static_cast<int16_t>(noise.In(-2, 2));
    for (size_t p = popAtTwo ? 2 : 6; p < s.Frames(); p += 4) {
        s.Left(p) = static_cast<int16_t>(1000 + s.Left(p));
        s.Right(p) = static_cast<int16_t>(-1000 + s.Right(p));
    }
    return CanonicalWave(s);
}

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.what; }

class MemoryGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(MemoryGuard, StopsAndWarns) {
    const GuardCase& c = GetParam();
    testrun::TempDir dir;
    dir.Write("guard.wav", GuardFile(c.blocks, c.popAtTwo));
    const testrun::Result r = testrun::Run(dir, {"guard.wav", "/S:3", "/E:0", "/L"});
    EXPECT_EQ(r.exitCode, 0);
    const uint32_t dataSize = static_cast<uint32_t>(c.blocks * 512);
    const std::string warning = "Warning: not all of pops found due memory lackness\r\n";
    const std::string processing = "Processing file GUARD.WAV\r\n";
    const std::string summary = FoundSummary(c.records, 0) + "\r\n";
    // Outputs and logs of megabytes: a failure says where they part, not all of them.
    EXPECT_SAME_TEXT(r.output, kBanner + processing + testpops::ProgressText(dataSize, c.testedBlocks) +
                                   (c.warning ? warning : "") + "\r" + summary);
    std::string lines;
    for (int n = 0, p = c.popAtTwo ? 2 : 6; n < c.records; ++n, p += 4)
        lines += "Sure pop located on sample #" + std::to_string(p) + "\r\n";
    EXPECT_SAME_TEXT(dir.ReadText("GUARD.LOG"), kBanner + processing + (c.warning ? warning : "") + lines + summary);
}

const GuardCase kGuardCases[] = {
    // 1 + 32 * 2000 records after 2001 cycles: the scan stops, with the warning.
    {"MoreThan64000StopsWithWarning", 2100, true, 2001, 64001, true},
    // Exactly 64,000 after 2001 cycles: the scan stops, without the warning.
    {"Exactly64000StopsWithoutWarning", 2100, false, 2001, 64000, false},
    // The data ends with cycle 2001: everything tested; the warning still follows
    // from the records held at the end.
    {"LastBlockBringsItOver64000", 2001, true, 2001, 64001, true},
    {"LastBlockBringsItTo64000", 2001, false, 2001, 64000, false},
    // One block less: 63,969 records, no stop and no warning.
    {"JustBelowTheBudget", 2000, true, 2000, 63969, false},
};

// The budget reached while a later part, scanned ahead on a thread of its own, is
// taken over, with findings of the first part already in the list (so the later
// part scans on past the window that fills it): a sure pop on the first tested
// frame of every window (S 3: frame 128 j - 125) of windows 100 to 224 (4,000
// records) and from window 6500 on, in the second of two parts and the third of
// four. The list holds 64,000 records after window 8374; the scan stops before
// window 8375, whose first frame holds the next pop, exactly as from front to back:
// no warning, and the same log.
TEST(MemoryGuardInAPart, BudgetReachedOnAWindowsFirstTestedFrame) {
    constexpr size_t kBlocks = 12000, kLaterWindow = 6500;
    Signal s = Signal::Silence(kBlocks * 128);
    testrand::Rng noise(12346);
    for (int16_t& v : s.samples) v = static_cast<int16_t>(noise.In(-2, 2));
    auto pops = [&s](size_t from, size_t to) {
        for (size_t p = from; p + 2 < to; p += 4) {
            s.Left(p) = static_cast<int16_t>(1000 + s.Left(p));
            s.Right(p) = static_cast<int16_t>(-1000 + s.Right(p));
        }
    };
    pops(128 * 100 - 125, 128 * 225 - 125);
    pops(128 * kLaterWindow - 125, s.Frames());
    const Bytes file = CanonicalWave(s);
    std::string frontToBack, frontToBackLog;
    for (int processors : {1, 2, 4}) {
        SCOPED_TRACE(processors);
        testrun::OnProcessors(processors, [&] {
            testrun::TempDir dir;
            dir.Write("guard.wav", file);
            const testrun::Result r = testrun::Run(dir, {"guard.wav", "/S:3", "/E:0", "/L"});
            EXPECT_EQ(r.exitCode, 0);
            const std::string log = dir.ReadText("GUARD.LOG");
            if (processors == 1) {
                frontToBack = r.output;
                frontToBackLog = log;
                EXPECT_EQ(r.output.find("memory lackness"), std::string::npos);
                const std::string last = "Sure pop located on sample #" +
                                         std::to_string(128 * kLaterWindow - 125 + 4 * 59999) + "\r\n";
                EXPECT_NE(log.find(last + FoundSummary(64000, 0)), std::string::npos) << log.substr(log.size() - 200);
            } else {
                EXPECT_SAME_TEXT(r.output, frontToBack);
                EXPECT_SAME_TEXT(log, frontToBackLog);
            }
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Scan, MemoryGuard, ::testing::ValuesIn(kGuardCases),
                         [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.what); });


// ---- On a terminal ----

// 10 blocks with a sure pop: ten different texts, none of which may be skipped.
Bytes TenBlocksWithAPop() {
    Signal s = Signal::Silence(1280);
    s.Left(300) = 1000;
    s.Right(300) = 1000;
    return CanonicalWave(s);
}

TEST(ScanOnTerminal, ProgressTextArrives) {
    testrun::TempDir dir;
    dir.Write("tty.wav", TenBlocksWithAPop());
    const testrun::Result piped = testrun::Run(dir, {"tty.wav", "/E:0"});
    testrun::Options terminal;
    terminal.output = testrun::Output::Terminal;
    const testrun::Result r = testrun::Run(dir, {"tty.wav", "/E:0"}, terminal);
    EXPECT_EQ(r.exitCode, 0);
    const std::string expected = kBanner + "Processing file TTY.WAV\r\n" + testpops::ProgressText(5120) + "\r" +
                                 FoundSummary(1, 0) + "\r\n";
    EXPECT_EQ(piped.output, expected);
    EXPECT_EQ(r.output, expected);
}

// On a terminal the text arrives while the run goes on: with the tool held at
// its first repair, after the scan, the whole scan's text is already there.
TEST(ScanOnTerminal, TextIsNotHeldBackUntilTheEnd) {
    testrun::TempDir dir;
    dir.Write("tty.wav", TenBlocksWithAPop());
    const std::string scan = kBanner + "Processing file TTY.WAV\r\n" + testpops::ProgressText(5120);
    testrun::Options terminal;
    terminal.output = testrun::Output::Terminal;
    terminal.pauseAtWriteTo = "tty.wav";
    std::string beforeTheRepair;
    terminal.whilePaused = [&](testrun::Paused& p) {
        p.ReadUntil(scan.size());
        beforeTheRepair = p.OutputSoFar();
    };
    const testrun::Result r = testrun::Run(dir, {"tty.wav"}, terminal);
    if (r.traceRefused) SKIP_OUTSIDE_CI("the tool cannot be traced here (ptrace refused or too old)");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(beforeTheRepair, scan);
    EXPECT_EQ(r.output, scan + "\r1 sure pops eliminated and 0 unsure pops left intact\r\n");
}

// The large stated size again: hundreds of blocks in a row show the same text,
// which a terminal may get only once; every distinct text arrives, in order.
TEST(ScanOnTerminal, RepeatedTextsMayBeSkipped) {
    const uint32_t stated = 0x80000000u - 144;
    Bytes data(2048 * 512, 0);
    testrun::TempDir dir;
    dir.Write("big.wav",
              Riff({Chunk("fmt ", FormatBody()), ChunkWithSize("data", stated, data)}, 36 + int64_t{stated}));
    testrun::Options terminal;
    terminal.output = testrun::Output::Terminal;
    const testrun::Result r = testrun::Run(dir, {"big.wav"}, terminal);
    EXPECT_EQ(r.exitCode, 4);
    const std::string head = kBanner + "Processing file BIG.WAV\r\n\r0.00% done";
    ASSERT_EQ(r.output.substr(0, head.size()), head);
    const std::string tail = "\r0.05% doneInput file BIG.WAV reading error\r\n";
    ASSERT_GE(r.output.size(), tail.size());
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
    const std::vector<std::string> distinct = {"0.00", "0.01", "0.02", "0.03", "0.04", "0.05"};
    EXPECT_EQ(DistinctProgress(r.output), distinct);
    EXPECT_EQ(DistinctProgress(testpops::ProgressText(stated, 2048)), distinct);
}

}  // namespace

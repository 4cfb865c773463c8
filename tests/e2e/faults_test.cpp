// Fatal ends of a run: a short data chunk, a failing repair write (whole or in
// part), and Ctrl-C during the scan and during the repairs. Repairs made before
// the end stay; a repair is never left half written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pop_runs.h"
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
    {"InsideTheFirstBlock", 100, 512, 0, 0},
    {"ShortOfTheLastPartialBlock", 1000, 4002, 0, 7},
    {"AtABlockBoundary", 256, 2048, 0, 2},
    {"PartialFrameAtTheEnd", 1000, 8000, 3, 7},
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

// The output of a run stopped during the scan or after it: the scan's head and
// a whole number of progress entries, nothing after them. Returns the number of
// entries, or -1 when the output is not of that form.
int64_t ProgressEntriesOfStoppedRun(const std::string& output, const std::string& name, uint32_t dataSize) {
    const std::string head = kBanner + "Processing file " + name + "\r\n";
    if (output.compare(0, head.size(), head) != 0) return -1;
    const std::string rest = output.substr(head.size());
    int64_t entries = 0;
    for (char ch : rest)
        if (ch == '\r') ++entries;
    return rest == ProgressText(dataSize, entries) ? entries : -1;
}

// 200 MB of near-silence (samples -1..1) with a sure pop every 100,000 frames.
Bytes LongQuietFile(size_t frames) {
    const uint32_t dataSize = static_cast<uint32_t>(frames * 4);
    Bytes file = Riff({Chunk("fmt ", FormatBody()), ChunkWithSize("data", dataSize, {})}, int64_t{36} + dataSize);
    file.resize(kDataStart + dataSize);
    unsigned char* out = file.data() + kDataStart;
    for (size_t f = 0; f < frames; ++f, out += 4) {
        int noise = static_cast<int>((f * 2654435761u) >> 30) % 3 - 1;
        if (f % 100000 == 50000) noise = 7000;
        const uint16_t left = static_cast<uint16_t>(noise), right = static_cast<uint16_t>(-noise);
        out[0] = static_cast<unsigned char>(left & 0xFF);
        out[1] = static_cast<unsigned char>(left >> 8);
        out[2] = static_cast<unsigned char>(right & 0xFF);
        out[3] = static_cast<unsigned char>(right >> 8);
    }
    return file;
}

// Reads a large file in one piece.
Bytes ReadWhole(const std::string& path) {
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        b.resize(static_cast<size_t>(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
        std::fclose(f);
    }
    return b;
}

TEST(Interrupt, DuringTheScanEndsWithNoMessage) {
    const size_t frames = 50'000'000;  // 200 MB
    const uint32_t dataSize = static_cast<uint32_t>(frames * 4);
    testrun::TempDir dir;
    const Bytes original = LongQuietFile(frames);
    dir.Write("big.wav", original);
    testrun::Options options;
    // Redirected output comes in 64 KiB blocks: the first one arrives when about 5,000
    // of the file's 390,625 blocks have been scanned, so the interrupt lands in the scan.
    options.interruptAfter = 10;
    options.interruptOnOutput = true;
    testrun::Result r = testrun::Run(dir, {"big.wav", "/L", "/E:2"}, options);
    if (r.exitCode == 0) GTEST_SKIP() << "the run ended before the interrupt";
    EXPECT_EQ(r.exitCode, 255);
    const int64_t entries = ProgressEntriesOfStoppedRun(r.output, "BIG.WAV", dataSize);
    EXPECT_GE(entries, 0) << r.output.substr(0, 500);
    EXPECT_LT(entries, int64_t{(dataSize + 511) / 512}) << "the scan was not interrupted";
    // No repair is made before the scan ends; the log holds what came before.
    EXPECT_EQ(dir.ReadText("BIG.LOG"), kBanner + "Processing file BIG.WAV\r\n");
    EXPECT_TRUE(ReadWhole(dir.File("big.wav")) == original) << "the input was changed";
}

TEST(Interrupt, DuringTheRepairsEveryRepairIsWhole) {
    // 60,000 sure pops, 16 frames apart; each repaired pop holds the means in
    // both channels, each other one its original samples; repairs go in
    // ascending order, so the repaired pops come first. The file is short enough
    // for its whole progress display to be written without waiting for a reader.
    const size_t pops = 60000, spacing = 16, first = 40;
    const size_t frames = first + pops * spacing + 200;
    Signal s = Signal::Silence(frames);
    for (size_t k = 0; k < pops; ++k) {
        size_t at = first + k * spacing;
        PlaceSpike(s, at, kLeftChannel, 100, 5000, 300, 1);
        PlaceSpike(s, at, kRightChannel, -101, -4000, -300, 1);
    }
    const Bytes original = CanonicalWave(s);
    const uint32_t dataSize = static_cast<uint32_t>(frames * 4);
    for (double delay : {0.1, 0.15, 0.2, 0.3, 0.5}) {
        SCOPED_TRACE(delay);
        testrun::TempDir dir;
        dir.Write("many.wav", original);
        testrun::Options options;
        options.interruptAfter = delay;
        testrun::Result r = testrun::Run(dir, {"many.wav"}, options);
        ASSERT_TRUE(r.exitCode == 255 || r.exitCode == 0) << r.exitCode;
        const Bytes after = dir.Read("many.wav");
        ASSERT_EQ(after.size(), original.size());
        size_t repaired = 0;
        bool seenOriginal = false, wholeAndInOrder = true;
        Bytes expected = original;
        for (size_t k = 0; k < pops; ++k) {
            size_t at = first + k * spacing;
            int16_t l = SampleAt(after, SampleOffset(at, kLeftChannel));
            int16_t rt = SampleAt(after, SampleOffset(at, kRightChannel));
            if (l == 200 && rt == -200) {
                if (seenOriginal) wholeAndInOrder = false;
                ++repaired;
                PutSample(expected, at, kLeftChannel, 200);
                PutSample(expected, at, kRightChannel, -200);
            } else if (l == 5000 && rt == -4000) {
                seenOriginal = true;
            } else {
                wholeAndInOrder = false;
            }
        }
        EXPECT_TRUE(wholeAndInOrder);
        EXPECT_TRUE(after == expected) << "bytes outside the pops' samples changed";
        if (r.exitCode == 0) {
            EXPECT_EQ(repaired, pops);
            EXPECT_EQ(r.output, ScanOutput(kBanner, "MANY.WAV", dataSize) + "\r" + SummaryLines(1, int(pops), 0, 0));
        } else {
            EXPECT_GE(ProgressEntriesOfStoppedRun(r.output, "MANY.WAV", dataSize), 0) << r.output.substr(r.output.size() - 200);
            EXPECT_LT(repaired, pops);
        }
    }
}

}  // namespace

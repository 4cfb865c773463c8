// Files written by real encoders (tests/fixtures, see README.txt there): the tool
// finds the generator's pops in each, repairs exactly those samples, and leaves
// every other byte alone; files in other formats are refused untouched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_tool.h"

using namespace testwav;
using testrun::kBanner;

namespace {

// Climbs two levels from this source file's path as the compiler saw it (tests/e2e, then tests)
// and goes down into fixtures. If the compiler was given a relative path, the result is relative
// too and depends on the working directory.
std::string FixturePath(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / name).string();
}

Bytes ReadFixture(const std::string& name) {
    std::ifstream in(FixturePath(name), std::ios::binary);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns Bytes. A missing fixture fails the test, and the caller goes on with
    // an empty buffer.
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A frame is 4 bytes, two 16-bit channels with the left first, so 1000 frames take 4000 bytes.
constexpr size_t kDataBytes = 4000;  // 1000 frames

// The generator's pops in source.wav, and the values the samples had before
// the generator put the pops in (from the same signal made with --pops 0).
struct Spike {
    int frame;
    int channel;  // 0 left, 1 right
    // Used only for the distance checks; the exact bytes expected after a repair come from
    // RepairedCopy.
    int16_t cleanValue;
};
// Seven spiked samples make four pops: frames 92, 327 and 646 are hit in both channels and count
// as sure, 780 in the left one only and counts as unsure. No two spikes are in adjacent frames, so
// the neighbours used for a mean are never spikes themselves.
const Spike kSpikes[] = {
    {92, 0, 4000}, {92, 1, 3978}, {327, 0, -3761}, {327, 1, -4679}, {646, 0, -2357}, {646, 1, -2634}, {780, 0, -2785},
};

// These lines are expected in the log only, not on the console.
const char* const kFindings =
    "Sure pop located on sample #92\r\n"
    "Sure pop located on sample #327\r\n"
    "Sure pop located on sample #646\r\n"
    "Left channel unsure pop located on sample #780\r\n";

// One entry for each 512-byte block: 512 of 4000 bytes is 12.80%, and the eighth block holds the
// last 416 bytes. An entry starts with a carriage return and ends with none, so the summary
// expected after it needs its own.
const char* const kProgress =
    "\r12.80% done\r25.60% done\r38.40% done\r51.20% done\r64.00% done\r76.80% done"
    "\r89.60% done\r100.00% done";

struct Fixture {
    const char* file;
    const char* shownName;  // upper-cased, as every message prints it
    // Offset of the first sample in the file. It is 44 where only the plain headers precede the
    // data, and larger where further chunks do.
    size_t dataStart;
    // In the order of the chunks in the file, so bext comes before LIST.
    const char* unknownTagLines;  // console lines of the header walk
};

const Fixture kFixtures[] = {
    {"source.wav", "SOURCE.WAV", 44, ""},
    {"sox.wav", "SOX.WAV", 44, ""},
    {"ffmpeg_file.wav", "FFMPEG_FILE.WAV", 78, "Unknown tag LIST in FFMPEG_FILE.WAV\r\n"},
    {"ffmpeg_pipe.wav", "FFMPEG_PIPE.WAV", 78, "Unknown tag LIST in FFMPEG_PIPE.WAV\r\n"},
    {"ffmpeg_extensible.wav", "FFMPEG_EXTENSIBLE.WAV", 102, "Unknown tag LIST in FFMPEG_EXTENSIBLE.WAV\r\n"},
    {"ffmpeg_bext_odd.wav", "FFMPEG_BEXT_ODD.WAV", 692,
     "Unknown tag bext in FFMPEG_BEXT_ODD.WAV\r\nUnknown tag LIST in FFMPEG_BEXT_ODD.WAV\r\n"},
};

Bytes DataOf(const Bytes& file, size_t dataStart) {
    // A file too short gives an empty result, which then fails the caller's comparison instead of
    // reading past the end.
    if (file.size() < dataStart + kDataBytes) return {};
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(dataStart),
                 file.begin() + static_cast<std::ptrdiff_t>(dataStart + kDataBytes));
}

// The file as the /E:2 run must leave it: each spike replaced by the mean of its
// neighbours in the same channel (sum in 32 bits, truncated toward zero).
Bytes RepairedCopy(const Bytes& file, size_t dataStart) {
    Bytes out = file;
    for (const Spike& s : kSpikes) {
        // With dataStart 44, the left sample of frame 92 is at 44 + 92 * 4 = 412 and its
        // neighbours are at 408 and 416; the right one is 2 bytes further on.
        size_t at = dataStart + static_cast<size_t>(s.frame) * 4 + static_cast<size_t>(s.channel) * 2;
        int32_t mean = (SampleAt(file, at - 4) + SampleAt(file, at + 4)) / 2;
        // Stored low byte first: a mean of -2785 is 0xF51F in 16 bits and becomes 1F F5. The mean
        // of two 16-bit samples always fits in 16 bits.
        out[at] = static_cast<unsigned char>(mean & 0xFF);
        out[at + 1] = static_cast<unsigned char>((mean >> 8) & 0xFF);
    }
    return out;
}

}  // namespace

TEST(Encoders, FixturesCarryTheGeneratorSamplesUnchanged) {
    Bytes reference = DataOf(ReadFixture("source.wav"), 44);
    ASSERT_EQ(reference.size(), kDataBytes);
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        Bytes file = ReadFixture(f.file);
        // Must stop the test here, since the iterators below would otherwise run past the end of a
        // short file.
        ASSERT_GE(file.size(), f.dataStart + kDataBytes);
        // A chunk's four-letter tag and four-byte size come directly before its body, so the tag
        // starts 8 bytes before the samples. This checks the dataStart values that the other tests
        // build on.
        EXPECT_EQ(std::string(file.begin() + static_cast<std::ptrdiff_t>(f.dataStart - 8),
                              file.begin() + static_cast<std::ptrdiff_t>(f.dataStart - 4)),
                  "data");
        EXPECT_EQ(DataOf(file, f.dataStart), reference);
        EXPECT_EQ(file.size(), f.dataStart + kDataBytes) << "nothing may follow the data";
    }
    // The generator's spikes stand far out of the music around them.
    for (const Spike& s : kSpikes) {
        int16_t spiked = SampleAt(reference, static_cast<size_t>(s.frame) * 4 + static_cast<size_t>(s.channel) * 2);
        EXPECT_GT(std::abs(spiked - s.cleanValue), 10000) << "frame " << s.frame;
    }
}

TEST(Encoders, EveryPopFoundAndRepairedWithAllPopsMode) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        testrun::TempDir dir;
        Bytes before = ReadFixture(f.file);
        dir.Write(f.file, before);
        testrun::Result r = testrun::Run(dir, {f.file, "/L", "/E:2"});
        EXPECT_EQ(r.exitCode, 0);
        std::string processing = std::string("Processing file ") + f.shownName + "\r\n";
        // The unknown tags are reported before the processing line, and on the console only: the
        // log expected below goes without them.
        EXPECT_EQ(r.output,
                  kBanner + f.unknownTagLines + processing + kProgress + "\r3 sure and 1 unsure pops eliminated\r\n");
        // The log's name is the upper-cased stem cut to 8 characters, so FFMPEG_EXTENSIBLE.WAV
        // gives FFMPEG_E.LOG. Several fixtures share their first 8 characters, but each runs in a
        // folder of its own.
        std::string logName = std::string(f.shownName).substr(0, std::string(f.shownName).find('.'));
        if (logName.size() > 8) logName.resize(8);
        EXPECT_EQ(dir.ReadText(logName + ".LOG"),
                  kBanner + processing + kFindings + "3 sure and 1 unsure pops eliminated\r\n");

        Bytes after = dir.Read(f.file);
        // Compares the whole file, so a changed header or any sample outside the pops fails too.
        EXPECT_EQ(after, RepairedCopy(before, f.dataStart));
        // The repairs bring the samples back near what the signal had there.
        for (const Spike& s : kSpikes) {
            size_t at = f.dataStart + static_cast<size_t>(s.frame) * 4 + static_cast<size_t>(s.channel) * 2;
            EXPECT_LT(std::abs(SampleAt(after, at) - s.cleanValue), 400) << "frame " << s.frame;
        }
    }
}

TEST(Encoders, DefaultModeRepairsTheSurePopsOnly) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        testrun::TempDir dir;
        Bytes before = ReadFixture(f.file);
        dir.Write(f.file, before);
        testrun::Result r = testrun::Run(dir, {f.file});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, kBanner + f.unknownTagLines + "Processing file " + f.shownName + "\r\n" + kProgress +
                                "\r3 sure pops eliminated and 1 unsure pops left intact\r\n");
        Bytes after = dir.Read(f.file);
        Bytes expected = RepairedCopy(before, f.dataStart);
        size_t unsureAt = f.dataStart + 780 * 4;  // the left-only pop stays
        // Only the two bytes of the left sample are put back; RepairedCopy never touches the right
        // one of this frame, as kSpikes has no entry for it.
        expected[unsureAt] = before[unsureAt];
        expected[unsureAt + 1] = before[unsureAt + 1];
        EXPECT_EQ(after, expected);
    }
}

TEST(Encoders, NoEliminationLeavesEveryByte) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        testrun::TempDir dir;
        Bytes before = ReadFixture(f.file);
        dir.Write(f.file, before);
        // The option is in lower case and ahead of the file name here, unlike in the other tests,
        // so this also covers both.
        testrun::Result r = testrun::Run(dir, {"/e:0", f.file});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, kBanner + f.unknownTagLines + "Processing file " + f.shownName + "\r\n" + kProgress +
                                "\r3 sure and 1 unsure pops found - no actions taken\r\n");
        EXPECT_EQ(dir.Read(f.file), before);
    }
}

TEST(Encoders, OtherFormatsAreRefusedUntouched) {
    struct Case {
        const char* file;
        const char* walkLines;
    };
    const Case cases[] = {
        {"sox_mono_22050.wav", ""},
        {"sox_24bit.wav", "Unknown tag fact in SOX_24BIT.WAV\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testrun::TempDir dir;
        Bytes before = ReadFixture(c.file);
        dir.Write(c.file, before);
        // Even with the mode that repairs all pops, the refusal comes before any processing line
        // or progress text.
        testrun::Result r = testrun::Run(dir, {c.file, "/E:2"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.output, kBanner + c.walkLines + "Input file must be in format Stereo/44100/16\r\n");
        EXPECT_EQ(dir.Read(c.file), before);
    }
}

// Tracks through the private copy (mono, other rates, FLAC) as the WAVE route treats
// its tracks: the same command again skips what it repaired, the findings budget's
// message gives the track's own time, --clean removes a crashed encoding's file,
// Ctrl-C stops a FLAC decode, encode or check at once, and a FLAC track with an ID3v1
// tag after its stream is taken with the tag kept.
#include <sys/stat.h>

#include "format_fixtures.h"

namespace safetest {
namespace {

TEST(CopyRoute, TheSameCommandAgainSkipsATrackItRepaired) {
    NEED_TOOLS("flac");
    struct Case {
        const char* name;
        unsigned channels;
        bool flac;
        const char* what;
    } const kCases[] = {
        {"radio mono.wav", 1, false, "16-bit mono 44100 Hz WAVE"},
        {"t.flac", 2, true, "16-bit stereo 44100 Hz FLAC"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        const std::string stereo = GeneratedRaw(3, 12, 71);
        const std::string raw = c.channels == 2 ? stereo : LeftOnly(stereo);
        const std::string path = dir / c.name;
        if (c.flac) MakeFlac(dir, c.name, raw, c.channels, 44100, false);
        else WriteFile(path, WaveTrack(raw, c.channels, 44100));
        ASSERT_EQ(Safe(dir.Path(), {"/E:2", c.name}).code, 0);
        const std::string repaired = ReadFile(path), journal = ReadFile(path + ".undo");
        struct stat was, now;
        ASSERT_EQ(stat(path.c_str(), &was), 0);
        Result again = Safe(dir.Path(), {"/E:2", c.name});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(again.out.substr(0, again.out.find('\n') + 1),
                  std::string(c.name) + ": " + c.what + "; already repaired in run 1 with /E:2 (--again runs it again)\n");
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino) << "rewritten";
        EXPECT_TRUE(ReadFile(path) == repaired);
        EXPECT_EQ(ReadFile(path + ".undo"), journal);
        // --again, and other options, run it: the journal gets a section each.
        for (const char* options : {"--again /E:2", "/E:1"}) {
            SCOPED_TRACE(options);
            std::vector<std::string> args = std::string(options) == "/E:1" ? std::vector<std::string>{"/E:1"}
                                                                            : std::vector<std::string>{"--again", "/E:2"};
            args.push_back(c.name);
            const size_t before = ReadFile(path + ".undo").size();
            Result r = Safe(dir.Path(), args);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out.find("already repaired"), std::string::npos) << r.out;
            EXPECT_GT(ReadFile(path + ".undo").size(), before);
        }
    }
}

// The skip rests on the samples' checksum: a mono track whose samples another program
// changed since is run, and refused as its journal can no longer undo it.
TEST(CopyRoute, AMonoTrackChangedSinceItsRepairIsNotSkipped) {
    Dir dir;
    const std::string raw = LeftOnly(GeneratedRaw(3, 12, 72));
    const std::string original = WaveTrack(raw, 1, 44100);
    WriteFile(dir / "t.wav", original);
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.wav"}).code, 0);
    std::string edited = ReadFile(dir / "t.wav");
    edited[original.size() - raw.size() + 1000] ^= 0x11;
    WriteFile(dir / "t.wav", edited);
    Result r = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(r.code, 14) << r.err;
    EXPECT_EQ(r.out.find("already repaired"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(dir / "t.wav") == edited);
}

// A 48 kHz track stopped by wavmend's findings budget: the message's time is the
// frame's at 48,000 frames a second (the copy's header says 44,100).
TEST(CopyRoute, TheFindingsBudgetMessageGivesTheTracksOwnTime) {
    Dir dir;
    Generate(dir / "t.wav", 20, 64100, 603, {"--kind", "silence", "--rate", "48000"});
    Result r = Safe(dir.Path(), {"/E:0", "t.wav"});
    EXPECT_EQ(r.code, 21) << r.err;
    const std::string said = "wavmend's scan stopped at its 64,000th finding, frame ";
    const size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const long long frame = std::atoll(r.err.c_str() + at + said.size());
    const size_t open = r.err.find(" (", at);
    ASSERT_NE(open, std::string::npos);
    const double seconds = std::strtod(r.err.c_str() + open + 2, nullptr);
    EXPECT_NEAR(seconds, static_cast<double>(frame) / 48000, 1e-6) << r.err;
    ASSERT_GT(static_cast<double>(frame) / 44100 - static_cast<double>(frame) / 48000, 1e-3) << "the rates cannot be told apart";
}

// FILE.new.tmp, a crashed FLAC encoding's file, is never a journal's data: --clean
// removes it beside a FLAC track with or without a journal (and keeps the journal).
TEST(CopyRoute, CleanRemovesACrashedEncodingsFile) {
    NEED_TOOLS("flac");
    Dir dir;
    MakeFlac(dir, "a.flac", GeneratedRaw(1, 3, 73), 2, 44100, false);
    MakeFlac(dir, "b.flac", GeneratedRaw(1, 3, 74), 2, 44100, false);
    Generate(dir / "c.wav", 1, 3, 75);
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "b.flac"}).code, 0);
    for (const char* name : {"a.flac", "b.flac", "c.wav"}) WriteFile(dir / (std::string(name) + ".new.tmp"), "left");
    WriteFile(dir / "a.flac.log", "a log");
    const std::string journal = ReadFile(dir / "b.flac.undo");
    Result r = Safe(dir.Path(), {"--clean", "a.flac", "b.flac", "c.wav"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "removed a.flac.new.tmp\n"
                     "removed a.flac.log\n"
                     "removed b.flac.new.tmp\n"
                     "b.flac: kept: it has a journal (wavmend-safe --undo removes it all)\n");
    EXPECT_EQ(ReadFile(dir / "b.flac.undo"), journal);
    EXPECT_TRUE(Exists(dir / "c.wav.new.tmp")) << "a file of that name beside a WAVE track is none of the companion's";
}

}  // namespace
}  // namespace safetest

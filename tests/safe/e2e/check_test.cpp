// The check after every run: the track must be its old self with only the logged
// findings' samples changed, and the log must list the findings of the survey. A
// wavmend that does more (or less, or logs otherwise) than it says is caught, the
// journaled samples are put back, and the track fails with exit 13.
#include <sys/stat.h>

#include "format_fixtures.h"

namespace safetest {
namespace {

// A wavmend for --wavmend that runs the real one, then, after a repair run (not the
// survey, /E:0) on the track t.wav, runs the shell words of after in its directory
// ("$last" is the track there).
std::string MisbehavingWavmend(const Dir& dir, const std::string& after) {
    std::string path = dir / "misbehaving-wavmend";
    WriteFile(path, "#!/bin/sh\nfor last; do :; done\n'" + WavmendBinary() + "' \"$@\"\ncode=$?\n"
                    "case \" $* \" in *\" /E:0 \"*) exit $code;; esac\n"
                    "[ \"$last\" = t.wav ] || exit $code\n" + after + "\nexit $code\n");
    chmod(path.c_str(), 0755);
    return path;
}

// A frame of the first finding line of the log of that kind.
int64_t FirstFrame(const std::string& log, const std::string& text) {
    for (const std::string& line : Lines(log))
        if (line.rfind(text, 0) == 0) return std::atoll(line.c_str() + text.size());
    return -1;
}

size_t At(int64_t frame) { return 44 + 4 * static_cast<size_t>(frame); }

TEST(Check, WhatWavmendDidBesidesItsFindingsFailsTheTrack) {
    Dir probe;
    Generate(probe / "t.wav", 13, 16, 401, {"--demo"});  // 3 pieces of the checksum
    const std::string original = ReadFile(probe / "t.wav");
    const Direct direct = DirectRun(probe / "t.wav", {"/E:2"});
    const int64_t sure = FirstFrame(direct.log, "Sure pop located on sample #");
    const int64_t unsureLeft = FirstFrame(direct.log, "Left channel unsure pop located on sample #");
    ASSERT_GE(sure, 0);
    ASSERT_GE(unsureLeft, 0);
    struct Case {
        const char* what;
        std::string after;     // what the misbehaving wavmend does after its repair
        std::string expected;  // the track the companion must leave
        const char* message;
    };
    std::string tampered = original;
    tampered[At(1000)] ^= 0x55;
    // The track's last byte: in its last piece of the checksum, shorter than the others.
    std::string tamperedEnd = original;
    const size_t end = original.size() - 1;
    tamperedEnd[end] ^= 0x11;
    ASSERT_GT(original.size(), size_t{2} << 20);
    std::string tamperedHeader = original;
    tamperedHeader[4] ^= 0x01;  // the RIFF size: outside the samples the journal's checksums cover
    const Case kCases[] = {
        {"a sample no finding names", Poke("\"$last\"", At(1000), tampered.substr(At(1000), 1)), original,
         "samples other than the findings changed"},
        {"the track's last byte", Poke("\"$last\"", end, tamperedEnd.substr(end, 1)), original,
         "samples other than the findings changed"},
        {"a byte of the header", Poke("\"$last\"", 4, tamperedHeader.substr(4, 1)), original,
         "bytes outside the samples (the header or other chunks) changed"},
        {"the other channel of a one-channel finding", Poke("\"$last\"", At(unsureLeft) + 2, "\x07\x07"), original,
         "did not change as its finding says"},
        {"a repair left out", Poke("\"$last\"", At(sure), original.substr(At(sure), 4)), original,
         "did not change as its finding says"},
        {"a finding dropped from the log", "sed -i '3d' *.LOG", original,
         "log of the repair does not match its findings"},
        {"a finding added to the log", "sed -i '3p' *.LOG", original,
         "log of the repair does not match its findings"},
        {"a log of another mode (/E:1's summary)",
         "sed -i 's/ sure and \\([0-9]*\\) unsure pops eliminated/ sure pops eliminated and \\1 unsure pops left intact/' "
         "*.LOG",
         original, "log of the repair does not match its findings"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        WriteFile(dir / "t.wav", original);
        Result r = Safe(dir.Path(), {"--wavmend", MisbehavingWavmend(dir, c.after), "/E:2", "t.wav"});
        EXPECT_EQ(r.code, 13) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // wavmend wrote only the private copy: the track never changed.
        EXPECT_NE(r.err.find("; the track was not changed"), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFile(dir / "t.wav") == c.expected);
        EXPECT_EQ(Lines(ReadFile(dir / "t.wav.undo")).back().rfind("end check-failed ", 0), 0u);
        EXPECT_EQ(r.out, "t.wav: failed (13)\n");
    }
    // The same wavmend doing nothing more passes the check.
    Dir dir;
    WriteFile(dir / "t.wav", original);
    Result r = Safe(dir.Path(), {"--wavmend", MisbehavingWavmend(dir, "true"), "/E:2", "t.wav"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_SAME_TEXT(ReadFile(dir / "t.wav"), direct.bytes);
}

// A run whose check failed changed nothing the journal's view tells: the runs after
// it are counted without it, in the labels and in the skip of a track repaired already.
TEST(Check, ARunWhoseCheckFailedIsNoRunOfTheJournalsView) {
    Dir dir;
    Generate(dir / "t.wav", 4, 24, 403, {"--demo"});
    ASSERT_EQ(Safe(dir.Path(), {"/E:1", "t.wav"}).code, 0);
    Result failed = Safe(dir.Path(), {"--wavmend", MisbehavingWavmend(dir, Poke("\"$last\"", At(1000), "\x55\x55")),
                                      "/E:2", "t.wav"});
    ASSERT_EQ(failed.code, 13) << failed.err;
    Result second = Safe(dir.Path(), {"/E:2", "t.wav"});
    ASSERT_EQ(second.code, 0) << second.err;
    const std::string labels = ReadFile(dir / "t.wav.labels.txt");
    EXPECT_NE(labels.find(" repaired in run 2\n"), std::string::npos) << labels;
    EXPECT_EQ(labels.find(" in run 3"), std::string::npos) << labels;
    Result again = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "t.wav: already repaired in run 2 with /E:2 (--again runs it again)\n");
}

// The same on the copy's route: wavmend runs on the private copy of a mono track (a
// canonical stereo WAVE, the one channel in both), and what it did besides its
// findings, or a failure it ended with, keeps every byte of the track.
TEST(Check, OnTheCopysRouteWhatWavmendDidBesidesItsFindingsFailsTheTrack) {
    Dir probe;
    Generate(probe / "g.wav", 3, 12, 402, {"--demo"});
    const std::string mono = LeftOnly(ReadFile(probe / "g.wav").substr(44));
    const std::string original = WaveTrack(mono, 1, 44100), copy = CanonicalCopy(mono, 1);
    WriteFile(probe / "t.wav", copy);
    const Direct direct = DirectRun(probe / "t.wav", {"/E:2"});
    const int64_t sure = FirstFrame(direct.log, "Sure pop located on sample #");
    ASSERT_GE(sure, 0);
    // The same wavmend doing nothing more passes the check.
    Dir good;
    WriteFile(good / "t.wav", original);
    Result passed = Safe(good.Path(), {"--wavmend", MisbehavingWavmend(good, "true"), "/E:2", "t.wav"});
    EXPECT_EQ(passed.code, 0) << passed.err;
    const std::string repaired = ReadFile(good / "t.wav");
    EXPECT_NE(repaired, original);
    struct Case {
        const char* what;
        std::string after;  // what the misbehaving wavmend does after its repair
        int code;
        const char* message;
        bool written = false;  // its repairs, checked, reach the track (the run still fails)
    };
    const Case kCases[] = {
        {"a sample no finding names", Poke("\"$last\"", At(1000), "\x55\x55"), 13, "samples other than the findings changed"},
        {"a repair left out", Poke("\"$last\"", At(sure), copy.substr(At(sure), 4)), 13, "did not change as its finding says"},
        {"the two channels of a finding repaired differently", Poke("\"$last\"", At(sure) + 2, "\x07\x07"), 13,
         "the two channels of the mono track's copy were repaired differently"},
        // No survey ran before (the copy's checksum served): its log's findings are all.
        {"a finding dropped from the log", "sed -i '3d' *.LOG", 13, "log of the repair does not match its findings"},
        {"wavmend ending with its reading error after its repairs", "exit 4", 4, "", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        WriteFile(dir / "t.wav", original);
        Result r = Safe(dir.Path(), {"--wavmend", MisbehavingWavmend(dir, c.after), "/E:2", "t.wav"});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFile(dir / "t.wav") == (c.written ? repaired : original)) << "the track's bytes";
        EXPECT_EQ(r.out.find("; ok"), std::string::npos) << r.out;
        const std::string failed = "failed (" + std::to_string(c.code) + ")\n";
        EXPECT_EQ(r.out.rfind("t.wav: 16-bit mono 44100 Hz WAVE; ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), failed.size())), failed) << r.out;
    }
}

}  // namespace
}  // namespace safetest

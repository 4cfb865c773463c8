// The check after every run: the private copy wavmend repaired must be the track's
// old samples with only the logged findings' samples changed, and the log must agree
// with itself. A wavmend that does more (or less, or logs otherwise) than it says is
// caught before the track is written, and the track fails with exit 13.
#include <sys/stat.h>

#include "route_formats.h"

namespace safetest {
namespace {

// A wavmend for --wavmend that runs the real one, then, after a repair run (not the
// survey, /E:0) on the private copy named name, runs the shell words of after in its
// directory ("$last" is the copy there).
std::string MisbehavingWavmend(const Dir& dir, const std::string& after, const std::string& name = "t.wav") {
    std::string path = dir / "misbehaving-wavmend";
    WriteFile(path, "#!/bin/sh\nfor last; do :; done\n'" + WavmendBinary() +
                        "' \"$@\"\ncode=$?\n"
                        "case \" $* \" in *\" /E:0 \"*) exit $code;; esac\n"
                        "[ \"$last\" = '" +
                        name + "' ] || exit $code\n" + after + "\nexit $code\n");
    chmod(path.c_str(), 0755);
    return path;
}

// A frame of the first finding line of the log of that kind.
int64_t FirstFrame(const std::string& log, const std::string& text) {
    for (const std::string& line : Lines(log))
        if (line.rfind(text, 0) == 0) return std::atoll(line.c_str() + text.size());
    return -1;
}

// A byte of the private copy (a canonical stereo WAVE, whatever the track).
size_t At(int64_t frame) { return 44 + 4 * static_cast<size_t>(frame); }

// wavmend repairs the private copy of every track; what it did there besides its
// findings, or a log that does not agree with them, fails the track with 13 and
// keeps every byte of it. A wavmend that ends with one of its own codes after its
// repairs has them checked and written back, and the run ends with that code; one
// that ends with it before writing its log has nothing written.
TEST(Check, WhatWavmendDidBesidesItsFindingsFailsTheTrackOfEveryFormat) {
    for (const RouteFormat& f : RouteFormats()) {
        if (CannotRun(f)) continue;
        SCOPED_TRACE(f.what);
        // 13 s: 3 pieces of the copy's checksum, the last one shorter than the others.
        const std::string raw = RawOf(f, 13, 16, 401, {"--demo"}), copy = CanonicalCopy(raw, f.channels);
        ASSERT_GT(copy.size(), size_t{2} << 20);
        const Direct direct = ExpectedRun(f.name, raw, f.channels, {"/E:2"});
        const std::string repairedRaw = FromCopy(direct.bytes, f.channels);
        const int64_t sure = FirstFrame(direct.log, "Sure pop located on sample #");
        const int64_t unsureLeft = FirstFrame(direct.log, "Left channel unsure pop located on sample #");
        ASSERT_GE(sure, 0);
        ASSERT_EQ(unsureLeft >= 0, f.channels == 2) << "a widened mono copy has no pop in one channel";
        // The same wavmend doing nothing more passes the check.
        Result passed;
        {
            Dir dir;
            MakeTrack(dir, f, raw);
            passed = Safe(dir.Path(), {"--wavmend", MisbehavingWavmend(dir, "true", f.name), "/E:2", f.name});
            EXPECT_EQ(passed.code, 0) << passed.err;
            EXPECT_TRUE(SamplesOf(dir / f.name, f, raw.size()) == repairedRaw);
            if (!f.flac) {
                EXPECT_SAME_TEXT(ReadFile(dir / f.name), WaveTrack(repairedRaw, f.channels, f.rate));
            }
        }
        const std::string counted = passed.out.substr(0, passed.out.rfind("ok\n"));  // "NAME: FORMAT; COUNTS; "
        ASSERT_EQ(counted.rfind(f.name + std::string(": ") + f.words, 0), 0u) << passed.out;
        const size_t end = copy.size() - 1;
        struct Case {
            std::string what;
            std::string after;  // what the misbehaving wavmend does after its repair
            int code;
            std::string message;   // "": none
            bool written = false;  // its repairs, checked, reach the track (the run still fails)
        };
        const std::string kOther = "samples other than the findings changed";
        const std::string kLog = "log of the repair does not match its findings";
        std::vector<Case> cases{
            {"a sample no finding names", Poke("\"$last\"", At(1000), std::string(1, copy[At(1000)] ^ 0x55)), 13,
             kOther},
            {"the copy's last byte", Poke("\"$last\"", end, std::string(1, copy[end] ^ 0x11)), 13, kOther},
            // The RIFF size: outside the samples the journal's checksums cover.
            {"a byte of the copy's header", Poke("\"$last\"", 4, std::string(1, copy[4] ^ 0x01)), 13,
             "bytes outside the samples (the header or other chunks) changed"},
            {"a repair left out", Poke("\"$last\"", At(sure), copy.substr(At(sure), 4)), 13,
             "did not change as its finding says"},
            {"a finding dropped from the log", "sed -i '3d' *.LOG", 13, kLog},
            {"a finding added to the log", "sed -i '3p' *.LOG", 13, kLog},
            {"a log of another mode (/E:1's summary)",
             "sed -i 's/ sure and \\([0-9]*\\) unsure pops eliminated/ sure pops eliminated and \\1 unsure pops left "
             "intact/' *.LOG",
             13, kLog},
        };
        if (f.channels == 2)
            cases.push_back({"the other channel of a one-channel finding",
                             Poke("\"$last\"", At(unsureLeft) + 2, "\x07\x07"), 13,
                             "did not change as its finding says"});
        else
            cases.push_back({"one channel of the widened mono copy repaired differently from the other",
                             Poke("\"$last\"", At(sure) + 2, "\x07\x07"), 13,
                             "the two channels of the mono track's copy were repaired differently"});
        for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 255}) {
            cases.push_back({"ending " + std::to_string(code) + " after its repairs", "exit " + std::to_string(code),
                             code, "", true});
            cases.push_back({"ending " + std::to_string(code) + " with no log",
                             "rm -f *.LOG; exit " + std::to_string(code), code, ""});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Dir dir;
            const std::string original = MakeTrack(dir, f, raw);
            Result r = Safe(dir.Path(), {"--wavmend", MisbehavingWavmend(dir, c.after, f.name), "/E:2", f.name});
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // What the line of the track says: a run that wrote tells its counts; a
            // wavmend that ended with its Ctrl-C code was interrupted.
            const std::string ending = c.code == 255 ? "interrupted\n" : "failed (" + std::to_string(c.code) + ")\n";
            EXPECT_EQ(r.out, (c.written ? counted : f.name + std::string(": ") + f.words) + ending);
            if (c.written) {
                EXPECT_TRUE(SamplesOf(dir / f.name, f, raw.size()) == repairedRaw)
                    << "the checked repairs were not written";
                if (!f.flac) {
                    EXPECT_TRUE(ReadFile(dir / f.name) == WaveTrack(repairedRaw, f.channels, f.rate));
                }
                continue;
            }
            // wavmend wrote only the private copy: the track never changed.
            EXPECT_TRUE(ReadFile(dir / f.name) == original) << "the track's bytes";
            if (c.code != 13) continue;
            EXPECT_NE(r.err.find("; the track was not changed"), std::string::npos) << r.err;
            EXPECT_EQ(Lines(ReadFile(dir / (f.name + std::string(".undo")))).back().rfind("end check-failed ", 0), 0u);
        }
    }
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

}  // namespace
}  // namespace safetest

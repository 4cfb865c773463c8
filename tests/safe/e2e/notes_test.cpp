// The remarks a run makes besides its counts: the word on the rate of a busy track,
// for every kind of track the companion takes, and the line that says what /E:1
// leaves and how /E:2 repairs it.
#include <cstdio>

#include "format_fixtures.h"

namespace safetest {
namespace {

// "N findings a second: ..." as a user reads it: the findings over the track's
// frames at its own rate, rounded.
std::string RateWords(long long findings, long long frames, long long rate) {
    return std::to_string((findings * rate + frames / 2) / frames) +
           " findings a second: this setting is probably changing music";
}

// Busy tracks of every kind: the track's line and its page's note both give the rate
// at the track's own frames and rate.
TEST(Notes, TheRateOfABusyTrackIsGivenForEveryKindOfTrack) {
    NEED_TOOLS("metaflac");
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* what;  // the line's word on what the track is
        unsigned channels, rate;
    } const kCases[] = {
        {"stereo.wav", {}, "", 2, 44100},
        {"mono.wav", {"--mono"}, "16-bit mono 44100 Hz WAVE; ", 1, 44100},
        {"48k.wav", {"--rate", "48000"}, "16-bit stereo 48000 Hz WAVE; ", 2, 48000},
        {"mono 22k.wav", {"--mono", "--rate", "22050"}, "16-bit mono 22050 Hz WAVE; ", 1, 22050},
        {"stereo.flac", {}, "16-bit stereo 44100 Hz FLAC; ", 2, 44100},
        {"mono 48k.flac", {"--mono", "--rate", "48000"}, "16-bit mono 48000 Hz FLAC; ", 1, 48000},
    };
    Dir dir;
    std::vector<std::string> args{"-n", "--report"};
    for (const Case& c : kCases) {
        Generate(dir / c.name, 5, 120, 3, c.extra);
        args.push_back(c.name);
    }
    Result r = Safe(dir.Path(), args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    for (size_t k = 0; k < std::size(kCases); ++k) {
        const Case& c = kCases[k];
        SCOPED_TRACE(c.name);
        ASSERT_LT(k, lines.size());
        const std::string prefix = std::string(c.name) + ": " + c.what;
        ASSERT_EQ(lines[k].substr(0, prefix.size()), prefix);
        unsigned sure = 0, unsure = 0, unremovable = 0, repaired = 0;
        ASSERT_EQ(std::sscanf(lines[k].c_str() + prefix.size(), "%u sure, %u unsure, %u unremovable; %u", &sure,
                              &unsure, &unremovable, &repaired),
                  4)
            << lines[k];
        const long long findings = sure + unsure + unremovable;
        // The track's frames as the flac command or the file's size says (wavgen
        // writes a 44-byte header).
        const std::string path = dir / c.name;
        const long long frames = c.name[std::strlen(c.name) - 1] == 'c'
                                     ? std::stoll(Tool(".", "metaflac", {"--show-total-samples", path}).out)
                                     : static_cast<long long>((ReadFile(path).size() - 44) / (2 * c.channels));
        const std::string page = ReadFile(path + ".preview.html");
        ASSERT_GE(findings * c.rate, 10LL * frames) << "busy enough for the note";
        const std::string note = RateWords(findings, frames, c.rate);
        EXPECT_EQ(lines[k], prefix + std::to_string(sure) + " sure, " + std::to_string(unsure) + " unsure, " +
                                std::to_string(unremovable) + " unremovable; " + std::to_string(repaired) +
                                " to repair; " + note + "; preview");
        EXPECT_NE(page.find("<p class=\"note warn\" id=\"rate\">" + note + ". "), std::string::npos);
    }
}

// With /E:1, a run or a preview that leaves unsure pops says so once for the album,
// on standard error, and how /E:2 repairs them; other modes, an album without unsure
// pops and an undo say nothing.
TEST(Notes, ETwoIsNamedOnceWhenTheDefaultLeavesUnsurePops) {
    const std::string many =
        "30 unsure pops (clicks in one channel) left as they are: /E:1 repairs only pops in "
        "both channels; /E:2 repairs them too (look first with --preview --report /E:2)";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const kCases[] = {
        {{"busy.wav"}, "wavmend-safe: " + many + "\n"},
        {{"/E:1", "busy.wav", "clean.wav"}, "wavmend-safe: " + many + "\n"},
        {{"-q", "busy.wav", "one.wav"},
         "wavmend-safe: 31 unsure pops (clicks in one channel) left as they are: /E:1 repairs only pops in both "
         "channels; /E:2 repairs them too (look first with --preview --report /E:2)\n"},
        {{"-n", "one.wav"},
         "wavmend-safe: 1 unsure pop (a click in one channel) would be left as it is: /E:1 repairs only pops in both "
         "channels; /E:2 repairs it too (look first with --preview --report /E:2)\n"},
        {{"--json", "-n", "/E:1", "one.wav", "clean.wav"},
         "wavmend-safe: 1 unsure pop (a click in one channel) would be left as it is: /E:1 repairs only pops in both "
         "channels; /E:2 repairs it too (look first with --preview --report /E:2)\n"},
        {{"/E:2", "busy.wav"}, ""},
        {{"-n", "/E:2", "busy.wav"}, ""},
        {{"/E:0", "busy.wav"}, ""},
        {{"clean.wav"}, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Dir dir;
        Generate(dir / "busy.wav", 5, 120, 3);
        Generate(dir / "one.wav", 2, 3, 4, {"--unsure-every", "3"});
        Generate(dir / "clean.wav", 2, 4, 4, {"--unsure-every", "0"});
        Result r = Safe(dir.Path(), c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, c.err);
        if (c.args[0] == "--json") {
            EXPECT_EQ(r.out.find("unsure pop ("), std::string::npos) << "standard output stays JSON";
        }
        // The undo of a run says nothing of them.
        if (c.args[0] == "busy.wav") {
            Result undo = Safe(dir.Path(), {"--undo", "busy.wav"});
            EXPECT_EQ(undo.code, 0);
            EXPECT_EQ(undo.err, "");
        }
    }
}

}  // namespace
}  // namespace safetest

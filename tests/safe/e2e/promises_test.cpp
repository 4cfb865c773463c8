// Promises of the companion that no other test pins: a Ctrl-C once wavmend has run
// starts no further wavmend; a track wavmend refuses fails in every mode with
// wavmend's code; a preview never opens the track for writing, also for a user the
// system would not let write it.
#include <sys/stat.h>
#include <unistd.h>

#include "format_fixtures.h"
#include "journal.h"

namespace safetest {
namespace {

std::string Text(const testwav::Bytes& b) { return std::string(b.begin(), b.end()); }

// A wavmend for --wavmend that runs the real one, then sends the companion Ctrl-C
// once its run on the track has ended, and waits for the companion to hand Ctrl-C
// on; if that never comes within 10 s it notes so and ends with 99.
std::string CtrlCAfterTheRun(const Dir& dir) {
    const std::string path = dir / "ctrl-c-after-run";
    WriteFile(path,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  dir / "calls" +
                  "'\n"
                  "'" +
                  WavmendBinary() +
                  "' \"$@\"\n"
                  "code=$?\n"
                  "case \" $* \" in *\" t.wav \"*) ;; *) exit $code;; esac\n"
                  "sleep 10 >/dev/null 2>&1 </dev/null &\n"
                  "waiter=$!\n"
                  "trap 'kill $waiter 2>/dev/null; exit $code' INT\n"
                  "kill -INT $PPID\n"
                  "wait $waiter\n"
                  "echo 'the companion never handed its Ctrl-C on within 10 s' >> '" +
                  dir / "calls" +
                  "'\n"
                  "exit 99\n");
    chmod(path.c_str(), 0755);
    return path;
}

// Ctrl-C once wavmend has repaired the private copy: the track's run ends as it
// would have (its write-back takes moments, behind its journal), the run ends
// interrupted (255), and no further wavmend is started.
TEST(Interrupt, CtrlCAfterWavmendsRunFinishesTheTrackAndStartsNoMore) {
    Dir dir;
    Generate(dir / "t.wav", 2, 5, 71);
    const std::string repaired = DirectRun(dir / "t.wav", {"/E:2"}).bytes;
    Result r = Safe(dir.Path(), {"--wavmend", CtrlCAfterTheRun(dir), "/E:2", "t.wav"});
    // The probe of the options, the one run, and nothing after.
    EXPECT_EQ(ReadFile(dir / "calls"), "/E:2 /L track.wav\n/E:2 /L t.wav\n");
    EXPECT_EQ(r.code, 255) << r.out << r.err;
    EXPECT_TRUE(ReadFile(dir / "t.wav") == repaired);
    EXPECT_EQ(Lines(ReadFile(dir / "t.wav.undo")).back().rfind("end repaired ", 0), 0u);
}

// Tracks wavmend refuses, with its code: in a preview, a survey (/E:0) and a run
// alike the track fails with that code and wavmend's message, and stays as it was.
TEST(Refused, EveryModeFailsWithWavmendsCode) {
    using namespace testwav;
    Dir probe;
    Generate(probe / "g.wav", 2, 5, 72);
    const std::string cutShort = ReadFile(probe / "g.wav").substr(0, 100000);
    // No "fmt " chunk: wavmend's own format refusal (a mono track the companion takes,
    // a 24-bit one it refuses itself).
    Bytes noFormat = Riff({Chunk("data", Bytes(4000, 1))});
    Bytes notWave = Riff({Chunk("fmt ", FormatBody()), Chunk("data", Bytes(4000, 1))});
    std::copy_n("WAVX", 4, notWave.begin() + 8);
    Bytes notRiff = Riff({Chunk("fmt ", FormatBody()), Chunk("data", Bytes(4000, 1))});
    std::copy_n("RIFX", 4, notRiff.begin());
    struct Track {
        const char* what;
        std::string bytes;
        int code;
        const char* message;
    };
    const Track kTracks[] = {
        {"no format", Text(noFormat), 1, "wavmend: Input file must be in format Stereo/44100/16"},
        {"cut short", cutShort, 4, "wavmend: Input file t.wav reading error"},
        {"not RIFF", Text(notRiff), 8, "wavmend: t.wav is not RIFF file"},
        {"not WAVE", Text(notWave), 9, "wavmend: t.wav is not WAVE file"},
    };
    const std::vector<std::string> kModes[] = {{"--preview"}, {"/E:0"}, {"/E:1"}, {"--preview", "/E:2"}};
    for (const Track& t : kTracks) {
        for (const std::vector<std::string>& mode : kModes) {
            SCOPED_TRACE(std::string(t.what) + " with " + mode[0]);
            Dir dir;
            WriteFile(dir / "t.wav", t.bytes);
            std::vector<std::string> args = mode;
            args.push_back("t.wav");
            Result r = Safe(dir.Path(), args);
            EXPECT_EQ(r.code, t.code) << r.out << r.err;
            EXPECT_EQ(r.err, "wavmend-safe: t.wav: " + std::string(t.message) + "\n");
            EXPECT_NE(r.out.find("t.wav: failed (" + std::to_string(t.code) + ")\n"), std::string::npos) << r.out;
            EXPECT_TRUE(ReadFile(dir / "t.wav") == t.bytes);
            EXPECT_FALSE(Exists(dir / "t.wav.undo"));
        }
    }
}

// A preview as a user who may read the track but not write it (the tests run as
// root, whom the system lets write anything): it must succeed, so it never asked
// for writing. The track is root's, mode 0644, in a directory of that user's, where
// its log and labels go.
TEST(Preview, AUserWhoMayNotWriteTheTrackPreviewsIt) {
    constexpr uid_t kNobody = 65534;
    NEED_RUN_AS(kNobody);
    Dir dir;
    ASSERT_EQ(chown(dir.Path().c_str(), kNobody, kNobody), 0);
    Generate(dir / "t.wav", 2, 5, 73);
    ASSERT_EQ(chmod((dir / "t.wav").c_str(), 0644), 0);
    const std::string original = ReadFile(dir / "t.wav");
    const Direct direct = DirectRun(dir / "t.wav", {});
    RunOptions options;
    options.runAsUser = static_cast<int>(kNobody);
    Result r = Safe(dir.Path(), {"--preview", "t.wav"}, options);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, UnsureLeft(1, true));
    EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
    EXPECT_EQ(ReadFile(dir / "t.wav.preview.log"), direct.log);
    EXPECT_TRUE(Exists(dir / "t.wav.preview.labels.txt"));
    // And the same user's run is refused with wavmend's code for a track it cannot
    // open (2), on the copy's route (a mono track) as well.
    const std::string mono = WaveTrack(LeftOnly(original.substr(44)), 1, 44100);
    WriteFile(dir / "m.wav", mono);
    ASSERT_EQ(chmod((dir / "m.wav").c_str(), 0644), 0);
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"t.wav", original}, {"m.wav", mono}}) {
        SCOPED_TRACE(name);
        Result run = Safe(dir.Path(), {name}, options);
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        EXPECT_NE(run.out.find("failed (2)\n"), std::string::npos) << run.out;
        EXPECT_TRUE(ReadFile(dir / name) == bytes);
        EXPECT_FALSE(Exists(dir / (name + ".undo")));
    }
}

}  // namespace
}  // namespace safetest

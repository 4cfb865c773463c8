// The album reads each track's header by name before the track's turn comes; the run
// or undo then opens the track. A file saved over it in between (here with a chunk
// put before its samples, as a tagger saves) is not the track the header described:
// nothing is read or written at the old offsets, and the run ends 18 with that file
// as it was saved.
#include <csignal>
#include <sys/stat.h>

#include "safe_harness.h"

namespace safetest {
namespace {

// The track's bytes with a LIST chunk put before its data chunk (a canonical header:
// "fmt " ends at byte 36), the RIFF size counting it.
std::string WithChunkBeforeData(const std::string& track) {
    const std::string chunk(
        "LIST\x12\x00\x00\x00INFOIART\x06\x00\x00\x00"
        "artist",
        26);
    std::string out = track.substr(0, 36) + chunk + track.substr(36);
    const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
    for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<char>(riff >> (8 * k));
    return out;
}

TEST(Reopened, AFileSavedOverTheTrackAfterItsHeaderWasReadIsLeftAsSaved) {
    for (const bool undo : {false, true}) {
        SCOPED_TRACE(undo ? "an undo" : "a run");
        Dir dir;
        Generate(dir / "t.wav", 3, 6, 71, {"--demo"});
        if (undo) {
            ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.wav"}).code, 0);
        }
        const std::string journal = undo ? ReadFile(dir / "t.wav.undo") : "";
        const std::string saved = WithChunkBeforeData(ReadFile(dir / "t.wav"));
        WriteFile(dir / "saved.wav", saved);
        // The header walk by name reads the canonical header in eight reads; the
        // companion stops before the last, and the new file takes the name.
        CallShim shim("pread:t.wav:stop@8");
        bool stopped = false;
        RunOptions run;
        run.watch = [&](pid_t pid, const std::string&) {
            if (stopped || State(pid) != 'T') return;
            stopped = true;
            EXPECT_EQ(rename((dir / "saved.wav").c_str(), (dir / "t.wav").c_str()), 0);
            kill(pid, SIGCONT);
        };
        Result r = Safe(dir.Path(), {undo ? "--undo" : "/E:2", "t.wav"}, run);
        ASSERT_TRUE(stopped) << "the companion never read the track's header";
        EXPECT_EQ(r.code, 18) << r.err;
        EXPECT_EQ(r.err,
                  "wavmend-safe: t.wav: another program changed the track since its header was read (saved it "
                  "anew, or moved its samples); nothing was written\n");
        EXPECT_TRUE(ReadFile(dir / "t.wav") == saved) << "the saved file was written into";
        if (undo) {
            EXPECT_EQ(ReadFile(dir / "t.wav.undo"), journal);
        } else {
            EXPECT_FALSE(Exists(dir / "t.wav.undo"));
        }
    }
}

}  // namespace
}  // namespace safetest

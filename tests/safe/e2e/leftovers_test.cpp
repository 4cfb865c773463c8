// What a killed run leaves in TMPDIR: a mono track's private copy never has a name
// there, and the run's private directory (the link to the copy, wavmend's log) goes
// with the next run that makes one there.
#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "safe_harness.h"
#include "wav_builder.h"

namespace safetest {
namespace {

// Every entry under dir (its own path from dir on) with the size of each regular file,
// links not followed (-1 for what is not a regular file).
std::map<std::string, int64_t> Tree(const std::string& dir) {
    std::map<std::string, int64_t> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const bool regular = std::filesystem::is_regular_file(e.symlink_status());
        tree[e.path().lexically_relative(dir).string()] = regular ? static_cast<int64_t>(
                                                                        std::filesystem::file_size(e.path()))
                                                                  : -1;
    }
    return tree;
}

// A mono WAVE track of 5 s with pops: the left channel of a generated stereo one.
std::string MonoTrack() {
    Dir made;
    Generate(made / "g.wav", 5, 40, 91);
    const std::string stereo = ReadFile(made / "g.wav").substr(44);
    testwav::Bytes mono;
    for (size_t at = 0; at + 4 <= stereo.size(); at += 4)
        mono.insert(mono.end(), stereo.begin() + at, stereo.begin() + at + 2);
    const testwav::Bytes track = testwav::Riff(
        {testwav::Chunk("fmt ", testwav::FormatBody(1, 44100)), testwav::Chunk("data", mono)});
    return std::string(track.begin(), track.end());
}

TEST(Leftovers, AKilledRunLeavesNoCopyAndTheNextRunRemovesItsPrivateDirectory) {
    // A mono track of 5 s: its copy is 882,044 bytes.
    const std::string original = MonoTrack();
    const int64_t copySize = 44 + 2 * static_cast<int64_t>(original.size() - 44);
    // Where the companion is killed, and the run that comes next. A mono WAVE track's
    // only wavmend run is on the copy, before the journal is written: a kill as it
    // starts leaves the track as it was and no journal, and a run again follows.
    struct Point {
        const char* name;
        bool atRepair;
        std::vector<std::string> next;
    } const kPoints[] = {
        {"as wavmend's run on the copy starts", true, {"/E:2", "mono.wav"}},
    };
    for (const Point& point : kPoints) {
        SCOPED_TRACE(point.name);
        Dir dir;
        ASSERT_EQ(mkdir((dir / "scratch").c_str(), 0700), 0);
        ScopedEnv tmpdir("TMPDIR", dir / "scratch");
        WriteFile(dir / "mono.wav", original);
        std::vector<pid_t> seen;
        bool fired = false;
        std::map<std::string, int64_t> during;
        const std::string wavmend = StoppingWavmend(dir.Path(), "mono.wav");
        RunActingOnChildren(
            dir.Path(), {"--wavmend", wavmend, "/E:2", "mono.wav"}, seen,
            [&](pid_t companion, pid_t survey, pid_t repair) {
                if ((point.atRepair ? repair : survey) == 0) return false;
                during = Tree(dir / "scratch");
                kill(companion, SIGKILL);
                return true;
            },
            fired);
        ASSERT_TRUE(fired) << "the point was never reached";
        // One private directory, with the link named as the track, and no file of the
        // copy's size anywhere.
        ASSERT_GE(during.size(), 2u);
        const std::string run = during.begin()->first;
        EXPECT_EQ(run.rfind("wavmend-safe-run.", 0), 0u) << run;
        EXPECT_EQ(during.count(run + "/mono.wav"), 1u);
        for (const auto& [path, size] : during) EXPECT_LT(size, copySize) << path;
        EXPECT_TRUE(ReadFile(dir / "mono.wav") == original);
        for (const char* beside : {"mono.wav.undo", "mono.wav.log", "mono.wav.labels.txt"})
            EXPECT_FALSE(Exists(dir / beside)) << beside;
        // The killed run's directory stays until a run makes one of its own there.
        EXPECT_EQ(Tree(dir / "scratch").count(run), 1u);
        Result next = Safe(dir.Path(), point.next);
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_FALSE(ReadFile(dir / "mono.wav") == original) << "the run again repaired nothing";
        Result undo = Safe(dir.Path(), {"--undo", "mono.wav"});
        EXPECT_EQ(undo.code, 0) << undo.err;
        EXPECT_TRUE(ReadFile(dir / "mono.wav") == original);
        EXPECT_TRUE(Tree(dir / "scratch").empty());
    }
}

// A mono track's repair is made on its copy; the track itself changes only after
// the journal holds its old samples. Killed once the companion has written N bytes
// beside the track: 2 (the journal's first, or, were the order wrong, the first
// repaired sample), the journal's opening whole, and that and k of the repaired
// samples (a mono frame is 2 bytes). The track holds nothing but those k, and the
// same command again ends 0 with the track one clean run makes, saying in one line
// that it put back the k frames of the killed run; nothing of that run stays, and a
// whole undo gives the original.
TEST(Leftovers, AMonoTrackKilledAsItsSamplesGoBackIsRepairedByTheSameCommandAgain) {
    const std::string original = MonoTrack();
    std::string clean, opening;
    {
        Dir once, scratch;
        ScopedEnv tmpdir("TMPDIR", scratch.Path());
        WriteFile(once / "mono.wav", original);
        ASSERT_EQ(Safe(once.Path(), {"/E:2", "mono.wav"}).code, 0);
        clean = ReadFile(once / "mono.wav");
        const std::string journal = ReadFile(once / "mono.wav.undo");
        opening = journal.substr(0, journal.find('\n', journal.find("\nsealed ") + 1) + 1);
    }
    auto changedFrames = [&](const std::string& now) {
        size_t changed = 0;
        for (size_t at = 44; at + 2 <= original.size(); at += 2) changed += original.compare(at, 2, now, at, 2) != 0;
        return changed;
    };
    const size_t repairs = changedFrames(clean);
    ASSERT_GT(repairs, 4u);
    struct Point {
        const char* name;
        size_t bytes;
        size_t frames;  // of the track changed at the kill
    } const kPoints[] = {
        {"after 2 bytes", 2, 0},
        {"with the journal's opening written", opening.size(), 0},
        {"with one sample back in the track", opening.size() + 2, 1},
        {"with half the samples back in the track", opening.size() + 2 * (repairs / 2), repairs / 2},
    };
    for (const Point& point : kPoints) {
        SCOPED_TRACE(point.name);
        Dir dir, scratch;
        ScopedEnv tmpdir("TMPDIR", scratch.Path());
        WriteFile(dir / "mono.wav", original);
        const std::string root = std::filesystem::canonical(dir.Path()).string();
        {
            testrun::Preload shim(WAVMEND_KILL_SHIM, {{"WAVMEND_KILL_UNDER", root},
                                                      {"WAVMEND_KILL_AFTER_BYTES", std::to_string(point.bytes)}});
            Result killed = Safe(dir.Path(), {"/E:2", "mono.wav"});
            ASSERT_EQ(killed.code, 128 + SIGKILL) << "the companion wrote less beside the track: " << killed.err;
        }
        EXPECT_EQ(changedFrames(ReadFile(dir / "mono.wav")), point.frames) << "a sample changed before its journal";
        const bool unfinished = Exists(dir / "mono.wav.undo");
        Result again = Safe(dir.Path(), {"/E:2", "mono.wav"});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.err, unfinished ? PutBackLine("mono.wav", 1, point.frames) : "");
        EXPECT_TRUE(ReadFile(dir / "mono.wav") == clean) << "not the track one clean run makes";
        EXPECT_EQ(TmpFiles(dir.Path()), std::vector<std::string>{});
        Result undo = Safe(dir.Path(), {"--undo", "mono.wav"});
        EXPECT_EQ(undo.code, 0) << undo.err;
        EXPECT_TRUE(ReadFile(dir / "mono.wav") == original);
    }
}

}  // namespace
}  // namespace safetest

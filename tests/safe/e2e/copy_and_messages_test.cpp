// --output copies that a crash cannot leave cut under the final name, and messages
// that say the real cause: a full TMPDIR, a relative --wavmend, a track named as
// wavmend's log. The faults come from preloaded shims that kill the companion at
// the chosen byte of a copy (tests/shims/kill_after.cpp) or fail a chosen write
// (tests/shim/call_shim.cpp), so nothing here depends on timing. That the copy is
// synced and renamed into place before its run is seen under strace
// (disk_order_test.cpp).
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "safe_harness.h"

namespace safetest {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(OutputCopy, AKilledCopyLeavesNothingThatLooksLikeOutput) {
    Dir dir;
    const std::string root = std::filesystem::canonical(dir.Path()).string();
    Generate(dir / "t.wav", 4, 24, 701, {"--demo"});
    const std::string original = ReadFile(dir / "t.wav");
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    {
        // Killed when 100,000 of the copy's 705,644 bytes are written.
        testrun::Preload shim(WAVMEND_KILL_SHIM,
                              {{"WAVMEND_KILL_UNDER", root + "/out"}, {"WAVMEND_KILL_AFTER_BYTES", "100000"}});
        Result killed = Safe(dir.Path(), {"-o", "out", "/E:2", "t.wav"});
        EXPECT_EQ(killed.code, 128 + SIGKILL) << "the copy was never stopped: " << killed.err;
    }
    EXPECT_FALSE(Exists(dir / "out/t.wav"));
    std::vector<std::string> left = Entries(dir / "out");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(fnmatch(TemporaryOf("t.wav").c_str(), left[0].c_str(), 0), 0) << left[0];
    EXPECT_EQ(ReadFile(dir / ("out/" + left[0])).size(), 100000u);
    EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
    // The next run makes the copy whole and repairs it; an album run over the output
    // takes the leftover for no track.
    Result again = Safe(dir.Path(), {"-o", "out", "/E:2", "t.wav"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(ReadFile(dir / "out/t.wav") == DirectRun(dir / "t.wav", {"/E:2"}).bytes);
    EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
    Result album = Safe(dir.Path(), {"--preview", "-r", "out"});
    EXPECT_EQ(album.code, 0) << album.err;
    EXPECT_EQ(Lines(album.out).size(), 1u) << album.out;
    EXPECT_EQ(album.out.find(".tmp"), std::string::npos) << album.out;
}

TEST(Messages, AFullTmpdirSaysSo) {
    Dir dir;
    const std::string root = std::filesystem::canonical(dir.Path()).string();
    Generate(dir / "t.wav", 1, 4, 721);
    const std::string original = ReadFile(dir / "t.wav");
    ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0755), 0);
    Result r;
    {
        // Every write of the probe wavmend's options are tried on fails as on a full disk.
        CallShim full("write:track.wav:" + std::to_string(ENOSPC));
        ScopedEnv tmpdir("TMPDIR", root + "/tmp");
        r = Safe(dir.Path(), {"/E:2", "t.wav"});
    }
    EXPECT_EQ(r.code, 12);
    const std::string said = "wavmend-safe: cannot write in the private directory " + root + "/tmp/wavmend-safe-run.";
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_TRUE(EndsWith(r.err, ": No space left on device; no track was changed\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"t.wav", "tmp"}));
    EXPECT_TRUE(Entries(dir / "tmp").empty());
}

// A relative --wavmend, or a relative directory of PATH where wavmend is found, names
// a file from the working directory, not from the private one wavmend runs in.
TEST(Messages, ARelativeWavmendIsTakenFromTheWorkingDirectory) {
    Dir dir;
    Generate(dir / "t.wav", 1, 4, 731);
    const std::string original = ReadFile(dir / "t.wav");
    const std::string repaired = DirectRun(dir / "t.wav", {"/E:2"}).bytes;
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(WavmendBinary().c_str(), (dir / "bin/my-wavmend").c_str()), 0);
    for (const char* given : {"./bin/my-wavmend", "bin/my-wavmend"}) {
        SCOPED_TRACE(given);
        WriteFile(dir / "t.wav", original);
        unlink((dir / "t.wav.undo").c_str());
        Result r = Safe(dir.Path(), {"--wavmend", given, "/E:2", "t.wav"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ReadFile(dir / "t.wav") == repaired);
    }
    // The wavmend found through a relative directory of PATH, by a companion with no
    // wavmend beside it.
    ASSERT_EQ(mkdir((dir / "alone").c_str(), 0755), 0);
    std::filesystem::copy_file(SafeBinary(), dir / "alone/wavmend-safe");
    ASSERT_EQ(symlink(WavmendBinary().c_str(), (dir / "bin/wavmend").c_str()), 0);
    WriteFile(dir / "t.wav", original);
    unlink((dir / "t.wav.undo").c_str());
    Result r;
    {
        ScopedEnv path("PATH", "bin:/usr/bin:/bin");
        r = safetest::Run(dir / "alone/wavmend-safe", dir.Path(), {"/E:2", "t.wav"});
    }
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / "t.wav") == repaired);
}

// wavmend names its log after the track (T.WAV gives T.LOG): a track named A.LOG is
// its own log's name, and wavmend refuses to log it. The companion then writes no
// log at all, never the track's bytes as its log.
TEST(Messages, ATrackNamedAsItsLogNeverGetsACopyOfItselfAsItsLog) {
    Dir dir;
    Generate(dir / "A.LOG", 1, 4, 741);
    const std::string original = ReadFile(dir / "A.LOG");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"/E:2", "A.LOG"}, {"--preview", "A.LOG"}, {"/E:0", "A.LOG"}}) {
        SCOPED_TRACE(args[0]);
        Result r = Safe(dir.Path(), args);
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_EQ(r.err, "wavmend-safe: A.LOG: wavmend: Cannot create log file POPS.LOG\n");
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"A.LOG"});
        EXPECT_TRUE(ReadFile(dir / "A.LOG") == original);
    }
    // In lower case its log is A.LOG beside it, which the companion hands on as it is.
    ASSERT_EQ(rename((dir / "A.LOG").c_str(), (dir / "a.log").c_str()), 0);
    const Direct direct = DirectRun(dir / "a.log", {"/E:2"});
    ASSERT_EQ(direct.code, 0);
    Result r = Safe(dir.Path(), {"/E:2", "a.log"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "a.log.log"), direct.log);
    EXPECT_TRUE(ReadFile(dir / "a.log") == direct.bytes);
}

}  // namespace
}  // namespace safetest

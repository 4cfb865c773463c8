// --output copies that a crash cannot leave cut under the final name, and messages
// that say the real cause: a full TMPDIR, a relative --wavmend, a track named as
// wavmend's log. The disk's faults come from a preloaded shim
// (tests/shims/disk_shim.cpp) that fails or kills at the chosen write, so nothing here
// depends on timing.
#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "safe_harness.h"

namespace safetest {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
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
        testrun::Preload shim(DISK_SHIM, {{"DISK_SHIM_DIR", root + "/out"}, {"DISK_SHIM_KILL_AFTER", "100000"}});
        Result killed = Safe(dir.Path(), {"-o", "out", "/E:2", "t.wav"});
        EXPECT_EQ(killed.code, 128 + SIGKILL) << "the copy was never stopped: " << killed.err;
    }
    EXPECT_FALSE(Exists(dir / "out/t.wav"));
    std::vector<std::string> left = Entries(dir / "out");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".t.wav.part-", 0), 0u) << left[0];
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
    EXPECT_EQ(album.out.find(".part-"), std::string::npos) << album.out;
}

TEST(OutputCopy, IsSyncedThenRenamedIntoPlaceThenItsDirectorySynced) {
    Dir dir;
    const std::string root = std::filesystem::canonical(dir.Path()).string();
    Generate(dir / "t.wav", 1, 4, 711);
    Result r;
    {
        testrun::Preload shim(DISK_SHIM, {{"DISK_SHIM_DIR", root + "/out"}, {"DISK_SHIM_TRACE", root + "/trace"}});
        r = Safe(dir.Path(), {"-o", "out", "/E:2", "t.wav"});
    }
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> trace = Lines(ReadFile(dir / "trace"));
    auto find = [&](size_t from, const std::function<bool(const std::string&)>& is) {
        for (size_t k = from; k < trace.size(); ++k)
            if (is(trace[k])) return k;
        return trace.size();
    };
    const std::string partial = root + "/out/.t.wav.part-";
    size_t synced = find(0, [&](const std::string& l) { return l.rfind("fsync " + partial, 0) == 0; });
    size_t renamed = find(synced, [&](const std::string& l) {
        return l.rfind("rename out/.t.wav.part-", 0) == 0 && EndsWith(l, " out/t.wav");
    });
    size_t directory = find(renamed, [&](const std::string& l) { return l == "fsync " + root + "/out"; });
    EXPECT_LT(synced, trace.size()) << "the copy was never synced under its temporary name:\n" << ReadFile(dir / "trace");
    EXPECT_LT(renamed, trace.size()) << "the synced copy was never renamed into place:\n" << ReadFile(dir / "trace");
    EXPECT_LT(directory, trace.size()) << "the directory was not synced after the rename:\n" << ReadFile(dir / "trace");
}

TEST(Messages, AFullTmpdirSaysSo) {
    Dir dir;
    const std::string root = std::filesystem::canonical(dir.Path()).string();
    Generate(dir / "t.wav", 1, 4, 721);
    const std::string original = ReadFile(dir / "t.wav");
    ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0755), 0);
    Result r;
    {
        testrun::Preload shim(DISK_SHIM, {{"DISK_SHIM_DIR", root + "/tmp"}, {"DISK_SHIM_FULL", "1"}, {"TMPDIR", root + "/tmp"}});
        r = Safe(dir.Path(), {"/E:2", "t.wav"});
    }
    EXPECT_EQ(r.code, 12);
    const std::string said = "wavmend-safe: cannot write in the private directory " + root + "/tmp/wavmend-safe.";
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_TRUE(EndsWith(r.err, ": No space left on device\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"t.wav", "tmp"}));
    EXPECT_TRUE(Entries(dir / "tmp").empty());
}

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
}

// wavmend names its log after the track (T.WAV gives T.LOG): a track named A.LOG is
// its own log's name, and wavmend refuses to log it. The companion then writes no
// log at all, never the track's bytes as its log.
TEST(Messages, ATrackNamedAsItsLogNeverGetsACopyOfItselfAsItsLog) {
    Dir dir;
    Generate(dir / "A.LOG", 1, 4, 741);
    const std::string original = ReadFile(dir / "A.LOG");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"/E:2", "A.LOG"}, {"--preview", "A.LOG"}, {"/E:0", "A.LOG"}}) {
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

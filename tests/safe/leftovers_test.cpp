// What a killed run leaves in TMPDIR: a mono track's private copy never has a name
// there, and the run's private directory (the link to the copy, wavmend's log) goes
// with the next run that makes one; a live run's directory is never taken.
#include <csignal>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>

#include "files.h"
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
        tree[e.path().lexically_relative(dir).string()] =
            regular ? static_cast<int64_t>(std::filesystem::file_size(e.path())) : -1;
    }
    return tree;
}

TEST(Leftovers, AKilledRunLeavesNoCopyAndTheNextRunRemovesItsPrivateDirectory) {
    Dir dir;
    ASSERT_EQ(mkdir((dir / "scratch").c_str(), 0700), 0);
    ScopedEnv tmpdir("TMPDIR", dir / "scratch");
    // A mono track of 5 s: its copy is 882,044 bytes.
    Generate(dir / "g.wav", 5, 40, 91);
    const std::string stereo = ReadFile(dir / "g.wav").substr(44);
    testwav::Bytes mono;
    for (size_t at = 0; at + 4 <= stereo.size(); at += 4) mono.insert(mono.end(), stereo.begin() + at, stereo.begin() + at + 2);
    const testwav::Bytes track =
        testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody(1, 44100)), testwav::Chunk("data", mono)});
    const std::string original(track.begin(), track.end());
    WriteFile(dir / "mono.wav", original);
    const int64_t copySize = 44 + 2 * static_cast<int64_t>(mono.size());

    std::vector<pid_t> seen;
    bool fired = false;
    std::map<std::string, int64_t> during;
    const std::string wavmend = StoppingWavmend(dir.Path(), "mono.wav");
    RunActingOnChildren(dir.Path(), {"--wavmend", wavmend, "/E:2", "mono.wav"}, seen,
                        [&](pid_t companion, pid_t, pid_t repair) {
                            if (repair == 0) return false;
                            during = Tree(dir / "scratch");
                            kill(companion, SIGKILL);
                            return true;
                        }, fired);
    ASSERT_TRUE(fired) << "the repair run never started";
    // As the repair run started: one private directory, with the link named as the
    // track, and no file of the copy's size anywhere.
    ASSERT_GE(during.size(), 2u);
    const std::string run = during.begin()->first;
    EXPECT_EQ(run.rfind("wavmend-safe.", 0), 0u) << run;
    EXPECT_EQ(during.count(run + "/mono.wav"), 1u);
    for (const auto& [path, size] : during) EXPECT_LT(size, copySize) << path;
    // The killed run's directory stays until a run makes one of its own there: its
    // undo (the journal was sealed before the repair started).
    EXPECT_EQ(Tree(dir / "scratch").count(run), 1u);
    Result undo = Safe(dir.Path(), {"--undo", "mono.wav"});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(ReadFile(dir / "mono.wav") == original);
    EXPECT_TRUE(Tree(dir / "scratch").empty());
}

// Which directories under a TMPDIR a run removes: ours, with something in them, whose
// lock no one holds; never one a live run holds, an empty one (its maker may be about
// to lock it), one of another name, or a directory reached through a link.
TEST(Leftovers, OnlyAbandonedPrivateDirectoriesAreRemoved) {
    Dir dir;
    const std::string base = dir / "tmp";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    auto make = [&](const std::string& name, bool withFile) {
        const std::string path = base + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        if (withFile) WriteFile(path + "/TRACK.LOG", "log");
        return path;
    };
    std::string live;
    {
        ScopedEnv tmpdir("TMPDIR", base);
        live = MakePrivateDirectory(true);
    }
    ASSERT_FALSE(live.empty());
    WriteFile(live + "/TRACK.LOG", "log");
    const std::string abandoned = make("wavmend-safe.Ab12Cd", true);
    const std::string held = make("wavmend-safe.Ef34Gh", true);
    const int holder = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::string empty = make("wavmend-safe.Ij56Kl", false);
    const std::string other = make("wavmend-safe.Mn78Op9", true);
    const std::string target = make("elsewhere", true);
    ASSERT_EQ(symlink(target.c_str(), (base + "/wavmend-safe.Qr90St").c_str()), 0);

    RemoveAbandonedPrivateDirectories(base);
    EXPECT_FALSE(Exists(abandoned));
    for (const std::string& kept : {live, held, empty, other, target + "/TRACK.LOG", base + "/wavmend-safe.Qr90St"})
        EXPECT_TRUE(Exists(kept)) << kept;
    close(holder);
    RemoveTree(live);
    EXPECT_FALSE(Exists(live));
}

}  // namespace
}  // namespace safetest

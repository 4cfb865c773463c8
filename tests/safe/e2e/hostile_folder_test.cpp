// wavmend-safe in a folder that another user controls: the names it makes there can
// be swapped, taken by a FIFO or a link, at any moment. Each race is made
// deterministic: the call shim stops the companion at the chosen call while the
// test does what that user would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fnmatch.h>
#include <string>
#include <vector>

#include "format_fixtures.h"

namespace safetest {
namespace {

// A root-only file that the attacker points the swapped name at.
struct Secret {
    explicit Secret(const Dir& dir) : path(dir / "secret") {
        WriteFile(path, "root's own");
        chmod(path.c_str(), 0600);
    }
    void ExpectUntouched() const {
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u) << "the file was given to another user";
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "the file's mode changed";
        EXPECT_EQ(ReadFile(path), "root's own");
    }
    std::string path;
};

// Stops the companion at rule; when it is stopped, does act once and lets it go on.
RunOptions ActWhenStopped(bool& stopped, const std::function<void()>& act) {
    RunOptions run;
    run.watch = [&stopped, act](pid_t pid, const std::string&) {
        if (stopped || State(pid) != 'T') return;
        stopped = true;
        act();
        kill(pid, SIGCONT);
    };
    return run;
}

// The FLAC track's new file is swapped for a link to a root-only file after it was
// synced (before the check of its name), or at the rename itself (after the check):
// the file linked to keeps its owner and mode, the track keeps its audio, and the
// run or undo ends 18 without writing.
TEST(HostileFolder, AFlacNewFileSwappedForALinkNeverReachesTheTrackOrTheLinkedFile) {
    NEED_TOOLS("flac");
    struct Case {
        const char* what;
        const char* call;  // where the companion is stopped: fsync of the new file, or the rename
        bool undo;
    } const kCases[] = {
        {"a run, after the new file's sync", "fsync", false},
        {"a run, at the rename", "rename", false},
        {"an undo, after the new file's sync", "fsync", true},
        {"an undo, at the rename", "rename", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        const Secret secret(dir);
        const std::string original = MakeFlac(dir, "t.flac", GeneratedRaw(2, 10, 51), 2, 44100, false);
        // The track is the folder owner's: the new file is to take that owner.
        ASSERT_EQ(chown((dir / "t.flac").c_str(), 65534, 65534), 0);
        if (c.undo) {
            ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.flac"}).code, 0);
        }
        const std::string before = ReadFile(dir / "t.flac");
        const std::string file = c.call[0] == 'f' ? TemporaryOf("t.flac") : "t.flac";
        const std::string rule = std::string(c.call) + ":" + file + ":stop";
        CallShim shim(rule);
        bool stopped = false;
        std::string swapped;
        Result r = Safe(dir.Path(), {c.undo ? "--undo" : "/E:2", "t.flac"}, ActWhenStopped(stopped, [&] {
                            const std::vector<std::string> made = TemporariesOf(dir.Path(), "t.flac");
                            ASSERT_EQ(made.size(), 1u);
                            swapped = made[0];
                            ASSERT_EQ(rename((dir / swapped).c_str(), (dir / "moved").c_str()), 0);
                            ASSERT_EQ(symlink(secret.path.c_str(), (dir / swapped).c_str()), 0);
                        }));
        ASSERT_TRUE(stopped) << "the companion never came to its " << c.call;
        EXPECT_EQ(r.code, 18) << r.err;
        EXPECT_EQ(r.err, "wavmend-safe: t.flac: another program replaced the new FLAC file " + swapped +
                             " before it was renamed; nothing was written\n");
        secret.ExpectUntouched();
        EXPECT_TRUE(ReadFile(dir / "t.flac") == before) << "the track is not the file it was";
        struct stat track;
        ASSERT_EQ(lstat((dir / "t.flac").c_str(), &track), 0);
        EXPECT_TRUE(S_ISREG(track.st_mode)) << "a link took the track's name";
    }
}

// A killed run's private directory in a TMPDIR that another user can write is
// swapped for a link to another folder while the sweep empties it: the sweep
// empties the directory it checked and opened, never the folder linked to.
TEST(HostileFolder, TheSweepOfAnAbandonedDirectoryNeverFollowsALinkSwappedIn) {
    Dir dir, scratch;
    Generate(dir / "t.wav", 1, 4, 52);
    const std::string abandoned = scratch / "wavmend-safe-run.Ab12Cd";
    ASSERT_EQ(mkdir(abandoned.c_str(), 0700), 0);
    WriteFile(abandoned + "/victim.txt", "the abandoned run's");
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
    WriteFile(dir / "elsewhere/victim.txt", "another folder's");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (scratch / "link").c_str()), 0);
    ScopedEnv tmp("TMPDIR", scratch.Path());
    CallShim shim("unlink:victim.txt:stop");
    bool stopped = false;
    Result r = Safe(dir.Path(), {"/E:2", "t.wav"}, ActWhenStopped(stopped, [&] {
                        // The two names exchanged at once, as the attacker's renameat2 does.
                        ASSERT_EQ(renameat2(AT_FDCWD, abandoned.c_str(), AT_FDCWD, (scratch / "link").c_str(),
                                            RENAME_EXCHANGE),
                                  0);
                    }));
    ASSERT_TRUE(stopped) << "the sweep never came to the abandoned directory's file";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "elsewhere/victim.txt"), "another folder's") << "the sweep followed the link";
    EXPECT_FALSE(Exists(scratch / "link/victim.txt")) << "the abandoned directory was not emptied";
}

// FIFOs at every fixed temporary name (as an earlier version named them) block
// nothing: the run makes its files under names of its own and ends; the whole undo
// then leaves nothing of the companion's, those names included.
TEST(HostileFolder, FifosAtTemporaryNamesNeitherHangARunNorSurviveItsUndo) {
    Dir dir;
    Generate(dir / "t.wav", 1, 4, 53);
    const char* const kNames[] = {"t.wav.undo.tmp", "t.wav.log.tmp", "t.wav.labels.txt.tmp", "t.wav.html.tmp",
                                  "t.wav.removed.wav.tmp"};
    for (const char* name : kNames) ASSERT_EQ(mkfifo((dir / name).c_str(), 0666), 0) << name;
    RunOptions run;
    run.timeLimit = 30;
    Result r = Safe(dir.Path(), {"--report", "--removed", "/E:2", "t.wav"}, run);
    ASSERT_FALSE(r.timedOut) << "the run hung at a FIFO";
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* made : {"t.wav.undo", "t.wav.log", "t.wav.labels.txt", "t.wav.html", "t.wav.removed.wav"})
        EXPECT_TRUE(Exists(dir / made)) << made;
    Result undo = Safe(dir.Path(), {"--undo", "t.wav"}, run);
    ASSERT_FALSE(undo.timedOut) << "the undo hung at a FIFO";
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"t.wav"});
}

// A FIFO put where the album's review page was: the undo, which reads that page to
// mark what it undid, neither hangs nor takes it for the page.
TEST(HostileFolder, AFifoInPlaceOfTheAlbumPageDoesNotHangTheUndo) {
    Dir dir;
    Generate(dir / "a.wav", 1, 4, 57);
    Generate(dir / "b.wav", 1, 4, 58);
    const std::string a = ReadFile(dir / "a.wav"), b = ReadFile(dir / "b.wav");
    ASSERT_EQ(Safe(dir.Path(), {"--report", "/E:2", "a.wav", "b.wav"}).code, 0);
    ASSERT_TRUE(Exists(dir / "wavmend-album.html"));
    ASSERT_EQ(unlink((dir / "wavmend-album.html").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "wavmend-album.html").c_str(), 0666), 0);
    RunOptions run;
    run.timeLimit = 30;
    Result undo = Safe(dir.Path(), {"--undo", "a.wav", "b.wav"}, run);
    ASSERT_FALSE(undo.timedOut) << "the undo hung at a FIFO";
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(ReadFile(dir / "a.wav") == a && ReadFile(dir / "b.wav") == b);
}

// A run killed during the journal's first write leaves its temporary files (the
// journal's, and the log's and labels' made before it); --clean removes them.
TEST(HostileFolder, CleanRemovesTheJournalOfARunKilledAtItsFirstWrite) {
    Dir dir;
    Generate(dir / "t.wav", 1, 4, 54);
    const std::string original = ReadFile(dir / "t.wav");
    {
        CallShim shim("write:" + TemporaryOf("t.wav.undo") + ":stop");
        bool stopped = false;
        const RunOptions run = KillWhenStopped(stopped);
        Result killed = Safe(dir.Path(), {"/E:2", "t.wav"}, run);
        ASSERT_TRUE(stopped) << "the journal's first write never came";
        EXPECT_EQ(killed.code, 128 + SIGKILL);
    }
    std::string removed;
    for (const char* name : {"t.wav.log", "t.wav.labels.txt", "t.wav.undo"}) {
        const std::vector<std::string> left = TemporariesOf(dir.Path(), name);
        ASSERT_EQ(left.size(), 1u) << "the killed run left no temporary file for " << name;
        removed += "removed " + left[0] + "\n";
    }
    EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
    Result clean = Safe(dir.Path(), {"--clean", "t.wav"});
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(clean.out, removed);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"t.wav"});
}

// Under umask 022, the files made from a track are readable by no more users than
// the track: a 0600 track's -o copy, journal, log, labels, page, listen file and
// removed-clicks track are 0600; a 0640 track's are readable by its group too, never
// by others.
TEST(HostileFolder, FilesMadeFromATrackAreReadableByNoMoreUsersThanTheTrack) {
    NEED_TOOLS("flac");
    struct Case {
        const char* what;
        mode_t track;
        mode_t made;
        bool flac;
    } const kCases[] = {
        {"a 0600 WAVE track", 0600, 0600, false},
        {"a 0640 WAVE track", 0640, 0640, false},
        {"a 0600 FLAC track", 0600, 0600, true},
    };
    const mode_t saved = umask(022);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        const std::string name = c.flac ? "t.flac" : "t.wav";
        if (c.flac) {
            MakeFlac(dir, name, GeneratedRaw(1, 6, 55), 2, 44100, false);
        } else {
            Generate(dir / name, 1, 6, 55);
        }
        ASSERT_EQ(chmod((dir / name).c_str(), c.track), 0);
        ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
        Result r = Safe(dir.Path(), {"-o", "out", "--report", "--removed", "/E:2", name});
        ASSERT_EQ(r.code, 0) << r.err;
        for (const std::string suffix : {"", ".undo", ".log", ".labels.txt", ".html", ".listen.wav", ".removed.wav"}) {
            struct stat info;
            ASSERT_EQ(stat((dir / ("out/" + name + suffix)).c_str(), &info), 0) << suffix;
            EXPECT_EQ(info.st_mode & 0777, c.made) << name + suffix;
        }
    }
    // The album's page shows every track's findings: as narrow as the narrowest track.
    Dir album;
    Generate(album / "a.wav", 1, 6, 56);
    Generate(album / "b.wav", 1, 6, 57);
    ASSERT_EQ(chmod((album / "a.wav").c_str(), 0640), 0);
    ASSERT_EQ(chmod((album / "b.wav").c_str(), 0600), 0);
    ASSERT_EQ(Safe(album.Path(), {"--report", "/E:2", "a.wav", "b.wav"}).code, 0);
    struct stat page;
    ASSERT_EQ(stat((album / "wavmend-album.html").c_str(), &page), 0);
    EXPECT_EQ(page.st_mode & 0777, 0600u);
    umask(saved);
}

// --sidecars DIR never leaves DIR: a folder below it that is a link to another
// folder is refused (12), and nothing is written there.
TEST(HostileFolder, SidecarsNeverGoThroughALinkBelowTheSidecarsFolder) {
    Dir dir;
    ASSERT_EQ(mkdir((dir / "album").c_str(), 0755), 0);
    Generate(dir / "album/t.wav", 1, 4, 56);
    ASSERT_EQ(mkdir((dir / "survey").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "survey/album").c_str()), 0);
    const std::string original = ReadFile(dir / "album/t.wav");
    Result r = Safe(dir.Path(), {"--sidecars", "survey", "/E:2", "album/t.wav"});
    EXPECT_EQ(r.code, 12) << r.err;
    EXPECT_EQ(r.err,
              "wavmend-safe: album/t.wav: cannot make the directory survey/album: a symbolic link or a file "
              "stands in its place, and sidecars are made only in folders below --sidecars DIR\n");
    EXPECT_TRUE(Entries(dir / "elsewhere").empty()) << "a sidecar went through the link";
    EXPECT_TRUE(ReadFile(dir / "album/t.wav") == original);
}

}  // namespace
}  // namespace safetest

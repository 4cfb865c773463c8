// A full or unusable TMPDIR, where the private copy, wavmend's log, the FLAC
// encoding and a preview's copy are written: exit 12 with the folder and the reason
// in words, and the track left byte for byte as it was. A full disk is a write that
// fails with ENOSPC (the call shim, tests/shims/call_shim.cpp, on the copy's file
// with no name by its folder, on the other files by their names); a TMPDIR that is
// missing, a file, or a folder the user cannot write is real.
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "format_fixtures.h"

namespace safetest {
namespace {

// The three kinds of track that go through a private copy.
struct Kind {
    const char* name;
    unsigned channels, rate;
    bool flac;
};
constexpr Kind kKinds[] = {{"mono.wav", 1, 44100, false}, {"rate.wav", 2, 48000, false}, {"t.flac", 2, 44100, true}};

// Writes the kind's track into dir; its bytes.
std::string MakeTrack(const Dir& dir, const Kind& k, int seed) {
    const std::string stereo = GeneratedRaw(2, 8, seed);
    const std::string raw = k.channels == 1 ? LeftOnly(stereo) : stereo;
    if (k.flac) return MakeFlac(dir, k.name, raw, k.channels, k.rate, false);
    WriteFile(dir / k.name, WaveTrack(raw, k.channels, k.rate));
    return ReadFile(dir / k.name);
}

// wavmend's log of a track: its name up to the first dot, in capitals, .LOG.
std::string LogOf(const std::string& name) {
    std::string log = name.substr(0, name.find('.'));
    for (char& c : log) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return log + ".LOG";
}

// A fault in a TMPDIR that exists: the shim's rule (NAME may be "TMP/" for every
// file under it, or "LOG" for wavmend's log of the track) and from which call on
// it fails, whether wavmend acts on it too, and the message's words between the
// track's name and the folder.
struct Full {
    const char* what;
    const char* rule;
    const char* from;
    bool inWavmend;
    const char* said;
    bool flacOnly;
};
constexpr Full kFull[] = {
    {"the copy's write", "pwrite:TMP/", "", false, "cannot write the private copy in ", false},
    {"wavmend's log", "write:LOG", "", true, "cannot write wavmend's log in ", false},
    // The encoder's start goes through; a frame's write fails (a whole encoding, as
    // --flac-level asks: written frame by frame, a FLAC track's new file is made of
    // the track's own bytes beside it, and TMPDIR holds only its copy).
    {"the FLAC encoding", "write:encoded.flac", "@8", false, "cannot write the FLAC encoding in ", true},
};

// Exit 12 with exactly the message err, and the track at path still holding bytes.
void ExpectTwelve(const Result& r, const std::string& err, const std::string& path, const std::string& bytes) {
    EXPECT_EQ(r.code, 12) << r.out;
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(ReadFile(path) == bytes) << path << " changed";
}

// A new folder dir/tmp for TMPDIR, by its path with no link in it.
std::string MakeTmp(const Dir& dir) {
    const std::string tmp = std::filesystem::canonical(dir.Path()).string() + "/tmp";
    EXPECT_EQ(mkdir(tmp.c_str(), 0755), 0);
    return tmp;
}

// The companion's run in dir with TMPDIR tmp, whose write call on name fails as on a
// full disk.
Result RunWhereFull(const Dir& dir, const std::string& tmp, const std::string& name,
                    const std::vector<std::string>& args) {
    ScopedEnv tmpdir("TMPDIR", tmp);
    CallShim full("write:" + name + ":" + std::to_string(ENOSPC));
    return Safe(dir.Path(), args);
}

std::string Rule(const Full& f, const std::string& tmp, const std::string& track) {
    std::string rule = f.rule;
    if (size_t at = rule.find("TMP"); at != std::string::npos) rule.replace(at, 3, tmp);
    if (size_t at = rule.find("LOG"); at != std::string::npos) rule.replace(at, 3, LogOf(track));
    return rule + ":" + std::to_string(ENOSPC) + f.from;
}

TEST(Tmpdir, AFullOneStopsTheRunAtTheWriteWithTwelveAndTheTrackUnchanged) {
    for (const Full& f : kFull)
        for (const Kind& k : kKinds) {
            if (f.flacOnly && !k.flac) continue;
            if (k.flac) NEED_TOOLS("flac");
            SCOPED_TRACE(std::string(f.what) + ", " + k.name);
            Dir dir;
            const std::string tmp = MakeTmp(dir), original = MakeTrack(dir, k, 811);
            Result r;
            {
                ScopedEnv tmpdir("TMPDIR", tmp);
                ScopedEnv in("WAVMEND_CALL_SHIM_IN", f.inWavmend ? "wavmend-safe wavmend" : "wavmend-safe");
                CallShim full(Rule(f, tmp, k.name));
                r = f.flacOnly ? Safe(dir.Path(), {"/E:2", "--flac-level", "5", k.name})
                               : Safe(dir.Path(), {"/E:2", k.name});
            }
            ExpectTwelve(r,
                         "wavmend-safe: " + std::string(k.name) + ": " + f.said + tmp +
                             ": No space left on device; the track was not changed\n",
                         dir / k.name, original);
            EXPECT_TRUE(Entries(tmp).empty());
        }
}

// A TMPDIR that cannot be used at all is found by the look at wavmend's options,
// before any track is opened; an undo, which makes no such look, finds it at the
// track's own private directory.
TEST(Tmpdir, AMissingOneOrAFileIsSaidBeforeAnyTrackAndByTheUndo) {
    struct Unusable {
        const char* what;
        const char* reason;
    };
    for (const Unusable u : {Unusable{"missing", "No such file or directory"}, Unusable{"file", "Not a directory"}})
        for (const Kind& k : kKinds) {
            if (k.flac) NEED_TOOLS("flac");
            SCOPED_TRACE(std::string(u.what) + ", " + k.name);
            Dir dir;
            const std::string root = std::filesystem::canonical(dir.Path()).string(), tmp = root + "/scratch";
            if (std::string(u.what) == "file") WriteFile(tmp, "a file");
            const std::string original = MakeTrack(dir, k, 821);
            Result run;
            {
                ScopedEnv tmpdir("TMPDIR", tmp);
                run = Safe(dir.Path(), {"/E:2", k.name});
            }
            ExpectTwelve(run,
                         "wavmend-safe: cannot make a private directory in " + tmp + ": " + u.reason +
                             "; no track was changed\n",
                         dir / k.name, original);
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(Exists(dir / (std::string(k.name) + ".undo")));
            // Repaired with a TMPDIR that works, then undone with one that does not.
            Result repair = Safe(dir.Path(), {"/E:2", k.name});
            ASSERT_EQ(repair.code, 0) << repair.err;
            const std::string repaired = ReadFile(dir / k.name);
            Result undo;
            {
                ScopedEnv tmpdir("TMPDIR", tmp);
                undo = Safe(dir.Path(), {"--undo", k.name});
            }
            ExpectTwelve(undo,
                         "wavmend-safe: " + std::string(k.name) + ": cannot make a private directory in " + tmp + ": " +
                             u.reason + "; the track was not changed\n",
                         dir / k.name, repaired);
            ExpectUndoRestores(dir.Path(), k.name, original);
        }
}

// The undo of a FLAC track encoded anew whole encodes it anew in TMPDIR too.
TEST(Tmpdir, AFullOneStopsAFlacUndoAtTheEncoding) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string tmp = MakeTmp(dir), original = MakeTrack(dir, kKinds[2], 831);
    // A journal of a whole encoding (--flac-level): its undo encodes the track anew too.
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "--flac-level", "5", "t.flac"}).code, 0);
    const std::string repaired = ReadFile(dir / "t.flac");
    Result undo = RunWhereFull(dir, tmp, "encoded.flac", {"--undo", "t.flac"});
    ExpectTwelve(undo,
                 "wavmend-safe: t.flac: cannot write the FLAC encoding in " + tmp +
                     ": No space left on device; the track was not changed; run --undo again\n",
                 dir / "t.flac", repaired);
    ExpectUndoRestores(dir.Path(), "t.flac", original);
}

// A preview makes the track's private copy in TMPDIR, as a run does.
TEST(Tmpdir, AFullOneStopsAPreviewAtItsCopy) {
    Dir dir;
    const std::string tmp = MakeTmp(dir);
    Generate(dir / "s.wav", 2, 8, 841);
    const std::string original = ReadFile(dir / "s.wav");
    Result r;
    {
        ScopedEnv tmpdir("TMPDIR", tmp);
        CallShim full("pwrite:" + tmp + "/:" + std::to_string(ENOSPC));
        r = Safe(dir.Path(), {"--preview", "s.wav"});
    }
    ExpectTwelve(r,
                 "wavmend-safe: s.wav: cannot write the private copy in " + tmp +
                     ": No space left on device; the track was not changed\n",
                 dir / "s.wav", original);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"s.wav", "tmp"}));
}

// A TMPDIR the user may not write, as another user (root may write anything). The
// binaries go where that user can reach them: the checkout may be in a folder it
// cannot enter.
TEST(Tmpdir, OneTheUserCannotWriteIsSaidBeforeAnyTrack) {
    constexpr uid_t kNobody = 65534;
    NEED_RUN_AS(kNobody);
    NEED_TOOLS("flac");
    Dir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string root = std::filesystem::canonical(dir.Path()).string(), tmp = root + "/locked";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    for (const std::string& binary : {SafeBinary(), WavmendBinary()})
        std::filesystem::copy_file(binary, dir / ("bin/" + std::filesystem::path(binary).filename().string()));
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const std::string original = MakeTrack(dir, k, 851);
        ASSERT_EQ(chown((dir / k.name).c_str(), kNobody, kNobody), 0);
        RunOptions nobody;
        nobody.runAsUser = static_cast<int>(kNobody);
        Result r;
        {
            ScopedEnv tmpdir("TMPDIR", tmp);
            r = safetest::Run(dir / "bin/wavmend-safe", dir.Path(), {"/E:2", k.name}, nobody);
        }
        ExpectTwelve(r,
                     "wavmend-safe: cannot make a private directory in " + tmp +
                         ": Permission denied; no track was changed\n",
                     dir / k.name, original);
    }
    EXPECT_TRUE(Entries(tmp).empty());
}

}  // namespace
}  // namespace safetest

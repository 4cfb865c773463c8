// Tracks through the private copy (mono, other rates, FLAC) as the WAVE route treats
// its tracks: the same command again skips what it repaired, the findings budget's
// message gives the track's own time, --clean removes a crashed encoding's file,
// Ctrl-C stops a FLAC decode, encode or check at once, and a FLAC track with an ID3v1
// tag after its stream is taken with the tag kept.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "format_fixtures.h"

namespace safetest {
namespace {

// The names of the files made in a directory while this watches it (inotify queues
// each event in the kernel as it happens; they are read afterwards).
class FilesMade {
public:
    explicit FilesMade(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    }
    ~FilesMade() { close(fd_); }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if (e->len > 0) names.emplace_back(e->name);
                at += sizeof(inotify_event) + e->len;
            }
        return names;
    }

private:
    int fd_;
};

TEST(CopyRoute, TheSameCommandAgainSkipsATrackItRepaired) {
    NEED_TOOLS("flac");
    struct Case {
        const char* name;
        unsigned channels;
        bool flac;
        const char* what;
    } const kCases[] = {
        {"radio mono.wav", 1, false, "16-bit mono 44100 Hz WAVE"},
        {"t.flac", 2, true, "16-bit stereo 44100 Hz FLAC"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        const std::string stereo = GeneratedRaw(3, 12, 71);
        const std::string raw = c.channels == 2 ? stereo : LeftOnly(stereo);
        const std::string path = dir / c.name;
        if (c.flac) MakeFlac(dir, c.name, raw, c.channels, 44100, false);
        else WriteFile(path, WaveTrack(raw, c.channels, 44100));
        ASSERT_EQ(Safe(dir.Path(), {"/E:2", c.name}).code, 0);
        const std::string repaired = ReadFile(path), journal = ReadFile(path + ".undo");
        struct stat was, now;
        ASSERT_EQ(stat(path.c_str(), &was), 0);
        Result again = Safe(dir.Path(), {"/E:2", c.name});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(again.out.substr(0, again.out.find('\n') + 1),
                  std::string(c.name) + ": " + c.what +
                      "; already repaired in run 1 with /E:2 (--again runs it again)\n");
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino) << "rewritten";
        EXPECT_TRUE(ReadFile(path) == repaired);
        EXPECT_EQ(ReadFile(path + ".undo"), journal);
        // --again, and other options, run it: the journal gets a section each.
        for (const char* options : {"--again /E:2", "/E:1"}) {
            SCOPED_TRACE(options);
            std::vector<std::string> args = std::string(options) == "/E:1"
                                                ? std::vector<std::string>{"/E:1"}
                                                : std::vector<std::string>{"--again", "/E:2"};
            args.push_back(c.name);
            const size_t before = ReadFile(path + ".undo").size();
            Result r = Safe(dir.Path(), args);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out.find("already repaired"), std::string::npos) << r.out;
            EXPECT_GT(ReadFile(path + ".undo").size(), before);
        }
    }
}

// The skip rests on the samples' checksum: a mono track whose samples another program
// changed since is run, and refused as its journal can no longer undo it.
TEST(CopyRoute, AMonoTrackChangedSinceItsRepairIsNotSkipped) {
    Dir dir;
    const RepairedMono mono = RepairMonoTrack(dir, 72);
    std::string edited = ReadFile(dir / "t.wav");
    edited[mono.dataStart + 1000] ^= 0x11;
    WriteFile(dir / "t.wav", edited);
    Result r = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(r.code, 14) << r.err;
    EXPECT_EQ(r.out.find("already repaired"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(dir / "t.wav") == edited);
}

// A 48 kHz track stopped by wavmend's findings budget: the message's time is the
// frame's at 48,000 frames a second (the copy's header says 44,100).
TEST(CopyRoute, TheFindingsBudgetMessageGivesTheTracksOwnTime) {
    Dir dir;
    Generate(dir / "t.wav", 20, 64100, 603, {"--kind", "silence", "--rate", "48000"});
    Result r = Safe(dir.Path(), {"/E:0", "t.wav"});
    EXPECT_EQ(r.code, 21) << r.err;
    const std::string said = "wavmend's scan stopped at its 64,000th finding, frame ";
    const size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const long long frame = std::atoll(r.err.c_str() + at + said.size());
    const size_t open = r.err.find(" (", at);
    ASSERT_NE(open, std::string::npos);
    const double seconds = std::strtod(r.err.c_str() + open + 2, nullptr);
    EXPECT_NEAR(seconds, static_cast<double>(frame) / 48000, 1e-6) << r.err;
    ASSERT_GT(static_cast<double>(frame) / 44100 - static_cast<double>(frame) / 48000, 1e-3)
        << "the rates cannot be told apart";
}

// A crashed FLAC encoding's file (FILE.XXXXXXXX.tmp, or an earlier version's
// FILE.new.tmp) is never a journal's data: --clean removes it beside a FLAC track with
// or without a journal (and keeps the journal).
TEST(CopyRoute, CleanRemovesACrashedEncodingsFile) {
    NEED_TOOLS("flac");
    Dir dir;
    MakeFlac(dir, "a.flac", GeneratedRaw(1, 3, 73), 2, 44100, false);
    MakeFlac(dir, "b.flac", GeneratedRaw(1, 3, 74), 2, 44100, false);
    Generate(dir / "c.wav", 1, 3, 75);
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "b.flac"}).code, 0);
    for (const char* name : {"a.flac", "b.flac", "c.wav"}) WriteFile(dir / (std::string(name) + ".new.tmp"), "left");
    WriteFile(dir / "a.flac.Xy12abCD.tmp", "left");
    WriteFile(dir / "a.flac.log", "a log");
    const std::string journal = ReadFile(dir / "b.flac.undo");
    Result r = Safe(dir.Path(), {"--clean", "a.flac", "b.flac", "c.wav"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "removed a.flac.Xy12abCD.tmp\n"
              "removed a.flac.new.tmp\n"
              "removed a.flac.log\n"
              "removed b.flac.new.tmp\n"
              "b.flac: kept: it has a journal (wavmend-safe --undo removes it all)\n");
    EXPECT_EQ(ReadFile(dir / "b.flac.undo"), journal);
    EXPECT_TRUE(Exists(dir / "c.wav.new.tmp")) << "a file of that name beside a WAVE track is none of the companion's";
    // While a run holds the track (its lock), its encoding may be under way: kept.
    WriteFile(dir / "b.flac.new.tmp", "being written");
    const int held = open((dir / "b.flac").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Result busy = Safe(dir.Path(), {"--clean", "b.flac"});
    close(held);
    EXPECT_EQ(busy.code, 0) << busy.err;
    EXPECT_EQ(busy.out, "b.flac: kept: it has a journal (wavmend-safe --undo removes it all)\n");
    EXPECT_EQ(ReadFile(dir / "b.flac.new.tmp"), "being written");
}

// Ctrl-C during a FLAC track's decode, its new file's encoding or the check of that
// file (the call shim sends it as the step begins): the run stops at once with 255,
// the track as it was, no temporary file beside it or in the private directory, and
// a journal that says the run was interrupted; the same command again repairs it, and
// an undo puts back what is there to put back. Ctrl-C in an undo's encoding leaves the
// journal as it was, and the undo can be run again.
TEST(CopyRoute, CtrlCStopsAFlacDecodeEncodeOrCheckAtOnce) {
    NEED_TOOLS("flac");
    struct Case {
        const char* what;
        const char* rule;
        bool undo;     // Ctrl-C in an undo of a repaired track, else in the run
        bool journal;  // the run's section was opened (and closed "interrupted")
        bool encoded;  // the encoding ended before Ctrl-C: the new file was made
        bool whole;    // the track encoded anew whole (--flac-level), not frame by frame
    } const kCases[] = {
        {"the decode", "pread:t.flac:sigint", false, false, false, false},
        {"the encoding", "write:encoded.flac:sigint", false, true, false, true},
        {"the check of the new file", "pread:t.flac.????????.tmp:sigint", false, true, true, true},
        // Seen pending by the check before the thread that takes signals has run:
        // the album is interrupted all the same.
        {"the check, Ctrl-C not yet taken", "pread:t.flac.????????.tmp:sigint-held", false, true, true, true},
        {"an undo's encoding", "write:encoded.flac:sigint", true, true, false, true},
        // Frame by frame: the new file's write, and its check.
        {"the write of the new frames", "pwrite:t.flac.????????.tmp:sigint", false, true, true, false},
        {"the check of the new frames", "pread:t.flac.????????.tmp:sigint", false, true, true, false},
        {"the check of the new frames, Ctrl-C not yet taken", "pread:t.flac.????????.tmp:sigint-held", false, true,
         true, false},
        {"an undo's write of the frames", "pwrite:t.flac.????????.tmp:sigint", true, true, true, false},
    };
    const std::string raw = GeneratedRaw(3, 12, 76);
    const Direct expected = ExpectedRun("t.flac", raw, 2, {"/E:2"});
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir, scratch;
        ScopedEnv tmp("TMPDIR", scratch.Path());
        const std::string original = MakeFlac(dir, "t.flac", raw, 2, 44100, false);
        const std::vector<std::string> level = c.whole ? std::vector<std::string>{"--flac-level", "5"}
                                                       : std::vector<std::string>{};
        auto args = [&](std::vector<std::string> words) {
            words.insert(words.begin() + 1, level.begin(), level.end());
            return words;
        };
        if (c.undo) {
            ASSERT_EQ(Safe(dir.Path(), args({"/E:2", "t.flac"})).code, 0);
        }
        const std::string before = ReadFile(dir / "t.flac"), journal = ReadFile(dir / "t.flac.undo");
        const std::vector<std::string> entries = Entries(dir.Path());
        Result r;
        FilesMade made(dir.Path());
        {
            // At the decode the kill shim also watches the private directory: a decode
            // that went on after Ctrl-C would write the copy's 529,244 bytes there, and
            // is killed at its 100,000th (exit 137).
            const bool decode = !c.journal;
            testrun::Preload shim(decode ? std::string(CALL_SHIM_LIBRARY) + ":" + WAVMEND_KILL_SHIM : CALL_SHIM_LIBRARY,
                                  {{"WAVMEND_CALL_SHIM", c.rule},
                                   {"WAVMEND_KILL_UNDER", decode ? scratch.Path() : ""},
                                   {"WAVMEND_KILL_AFTER_BYTES", "100000"}});
            r = Safe(dir.Path(), c.undo ? std::vector<std::string>{"--undo", "t.flac"} : args({"/E:2", "t.flac"}));
        }
        const std::vector<std::string> names = made.Names();
        EXPECT_EQ(std::any_of(names.begin(), names.end(),
                              [](const std::string& n) {
                                  return fnmatch(TemporaryOf("t.flac").c_str(), n.c_str(), 0) == 0;
                              }),
                  c.encoded)
            << "the encoding did not stop at once";
        EXPECT_EQ(r.code, 255) << r.err;
        EXPECT_EQ(r.out, "t.flac: 16-bit stereo 44100 Hz FLAC; interrupted\n");
        EXPECT_EQ(r.err,
                  c.undo ? ""
                         : "wavmend-safe: 0 done, 1 interrupted and unchanged: run the same command again to go on\n");
        EXPECT_TRUE(ReadFile(dir / "t.flac") == before) << "the track changed";
        EXPECT_TRUE(Entries(scratch.Path()).empty()) << "the private directory stayed";
        if (c.undo) {
            EXPECT_EQ(Entries(dir.Path()), entries);
            EXPECT_EQ(ReadFile(dir / "t.flac.undo"), journal) << "the journal is not as before the undo";
            ExpectUndoRestores(dir.Path(), "t.flac", original);
            continue;
        }
        const std::vector<std::string> left = c.journal ? std::vector<std::string>{"t.flac", "t.flac.undo"}
                                                        : std::vector<std::string>{"t.flac"};
        EXPECT_EQ(Entries(dir.Path()), left);
        if (c.journal) {
            EXPECT_NE(ReadFile(dir / "t.flac.undo").find("\nend interrupted "), std::string::npos);
            // Nothing changed, so the undo has nothing to write: the bytes are the original's.
            ExpectUndoRestores(dir.Path(), "t.flac", original);
        }
        Result again = Safe(dir.Path(), {"/E:2", "t.flac"});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_TRUE(Decoded(dir / "t.flac") == FromCopy(expected.bytes, 2));
    }
}

// 128 bytes "TAG..." after the last frame, as some taggers append them: the stream
// before them is taken, and the tag stays byte for byte at the end of the new file and
// after the undo. Other bytes after the stream are damage, refused.
TEST(CopyRoute, AFlacTrackWithAnId3v1TagAfterItsStreamKeepsTheTag) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string raw = GeneratedRaw(3, 12, 77);
    const std::string stream = MakeFlac(dir, "t.flac", raw, 2, 44100, false);
    std::string tag = "TAG" + std::string("Caf\xE9 au lait") + std::string(18, '\0') + "Artist";
    tag += std::string(125 - tag.size() + 3, '\0');
    tag.replace(93, 4, "1999");
    tag[125] = '\0', tag[126] = 3, tag[127] = 17;  // track 3, genre 17
    ASSERT_EQ(tag.size(), 128u);
    WriteFile(dir / "t.flac", stream + tag);
    WriteFile(dir / "bad.flac", stream + "XAG" + tag.substr(3));
    // "TAG" with no year where a tag has it: the stream's own bytes, not a tag.
    WriteFile(dir / "bad2.flac", stream + std::string(tag).replace(93, 4, "\x01\xFF\x80\x7F"));
    const Direct expected = ExpectedRun("t.flac", raw, 2, {"/E:2"});
    // The flac command reads the stream only.
    auto audio = [&](const std::string& bytes) {
        WriteFile(dir / "stream.flac", bytes.substr(0, bytes.size() - 128));
        std::string decoded = Decoded(dir / "stream.flac");
        unlink((dir / "stream.flac").c_str());
        return decoded;
    };
    Result r = Safe(dir.Path(), {"/E:2", "t.flac"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string after = ReadFile(dir / "t.flac");
    ASSERT_GT(after.size(), 128u);
    EXPECT_TRUE(after.substr(after.size() - 128) == tag) << "the tag is not at the end";
    EXPECT_TRUE(audio(after) == FromCopy(expected.bytes, 2));
    Result undo = Safe(dir.Path(), {"--undo", "t.flac"});
    EXPECT_EQ(undo.code, 0) << undo.err;
    after = ReadFile(dir / "t.flac");
    EXPECT_TRUE(after.substr(after.size() - 128) == tag);
    EXPECT_TRUE(audio(after) == raw);

    for (const char* name : {"bad.flac", "bad2.flac"}) {
        Result bad = Safe(dir.Path(), {"/E:2", name});
        EXPECT_EQ(bad.code, 4);
        EXPECT_EQ(bad.err,
                  "wavmend-safe: " + std::string(name) + ": damaged FLAC stream (lost sync); nothing was written\n");
    }
}

}  // namespace
}  // namespace safetest

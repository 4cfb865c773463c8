// Every failure says its cause in words, the file it concerns and what to do next:
// a folder that cannot be written, a full disk, a read-only track, a track another
// run holds, a mistyped --frames number, a name typed in the other Unicode form; and
// the album page gives a failed track's reason as its message does.
#include <cerrno>
#include <sys/file.h>

#include "format_fixtures.h"
#include "safe_harness.h"

namespace safetest {
namespace {

RunOptions AsNobody() {
    RunOptions nobody;
    nobody.runAsUser = 65534;
    return nobody;
}

// A run and a preview in a folder the user may not write: the run repairs nothing
// and says why and where the files can go, in the preview's words; --sidecars works.
TEST(FailureMessages, AFolderTheUserCannotWrite) {
    NEED_RUN_AS(65534);
    Dir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir / "rips");
    Generate(dir / "rips/1.wav", 2, 6, 31, {"--demo"});
    ASSERT_EQ(chmod((dir / "rips/1.wav").c_str(), 0666), 0);
    ASSERT_EQ(chmod((dir / "rips").c_str(), 0555), 0);
    const std::string original = ReadFile(dir / "rips/1.wav");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case kCases[] = {
        {{"rips/1.wav"},
         12,
         "wavmend-safe: rips/1.wav: the track was not repaired: its files were not written (cannot write "
         "rips/1.wav.log: Permission denied): give --sidecars DIR to have them written there\n"},
        {{"-n", "rips/1.wav"},
         0,
         "wavmend-safe: rips/1.wav: its preview files were not written (rips cannot be written: Permission "
         "denied): give --sidecars DIR to have them written there\n" +
             UnsureLeft(1, true)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args.front());
        Result r = Safe(dir.Path(), c.args, AsNobody());
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ReadFile(dir / "rips/1.wav"), original);
    }
    std::filesystem::create_directory(dir / "side");
    ASSERT_EQ(chmod((dir / "side").c_str(), 0777), 0);
    Result kept = Safe(dir.Path(), {"--sidecars", "side", "rips/1.wav"}, AsNobody());
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_TRUE(Exists(dir / "side/rips/1.wav.undo"));
}

// A full disk at the journal's making: the run says so, and what to do.
TEST(FailureMessages, AFullDiskBeforeTheRepair) {
    Dir dir;
    Generate(dir / "t.wav", 2, 6, 32, {"--demo"});
    const std::string original = ReadFile(dir / "t.wav");
    Result r;
    {
        CallShim shim("write:" + TemporaryOf("t.wav.undo") + ":" + std::to_string(ENOSPC));
        r = Safe(dir.Path(), {"t.wav"});
    }
    EXPECT_EQ(r.code, 12);
    EXPECT_EQ(r.err,
              "wavmend-safe: t.wav: the track was not repaired: its files were not written (cannot write "
              "t.wav.undo: No space left on device): free space there, or give --sidecars DIR to have them "
              "written elsewhere\n");
    EXPECT_EQ(ReadFile(dir / "t.wav"), original);
}

// A track the user may not write, in a folder it may: one line with the cause and
// the way on, stereo and mono alike (wavmend only ever writes the private copy). The
// album page gives the same reason.
TEST(FailureMessages, AReadOnlyTrack) {
    NEED_RUN_AS(65534);
    Dir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    Generate(dir / "s.wav", 2, 6, 33, {"--demo"});
    WriteFile(dir / "m.wav", WaveTrack(LeftOnly(GeneratedRaw(2, 6, 34)), 1, 44100));
    Generate(dir / "w.wav", 2, 6, 35, {"--demo"});
    for (const char* name : {"s.wav", "m.wav"}) ASSERT_EQ(chmod((dir / name).c_str(), 0444), 0);
    ASSERT_EQ(chmod((dir / "w.wav").c_str(), 0666), 0);
    const std::string way =
        "the track cannot be written (Permission denied): give -o DIR to repair a copy of it, "
        "or --preview to see what would be repaired";
    Result r = Safe(dir.Path(), {"--report", "s.wav", "m.wav", "w.wav"}, AsNobody());
    EXPECT_EQ(r.code, 2);
    // w.wav, the one that ran, leaves its unsure pop (the default /E:1).
    EXPECT_EQ(r.err, "wavmend-safe: s.wav: " + way + "\nwavmend-safe: m.wav: " + way + "\n" + UnsureLeft(1));
    const std::string page = ReadFile(dir / "wavmend-album.html");
    const std::string failed = "<td class=\"w\">failed: " + way + "</td>";
    ASSERT_NE(page.find(failed), std::string::npos) << page;
    EXPECT_NE(page.find(failed, page.find(failed) + 1), std::string::npos) << page;
    EXPECT_NE(page.find("<td class=\"w\">repaired</td>"), std::string::npos) << page;
}

// A track another process holds the lock of: the message names that process.
TEST(FailureMessages, ATrackInUseNamesTheHolder) {
    Dir dir;
    Generate(dir / "t.wav", 2, 6, 36);
    const int fd = open((dir / "t.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Result r = Safe(dir.Path(), {"t.wav"});
    close(fd);
    EXPECT_EQ(r.code, 16);
    EXPECT_EQ(r.err,
              "wavmend-safe: t.wav: in use by another run of wavmend-safe (PID " + std::to_string(getpid()) + ")\n");
}

// A mistyped --frames number: nothing written, the nearest repaired frame named, and
// where to check the numbers (never --forget, which would throw the undo away).
TEST(FailureMessages, AMistypedFramesNumber) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 37);
    const std::string labels = ReadFile(dir / "t.wav.labels.txt");
    const size_t hash = labels.find('#');
    const int64_t frame = std::stoll(labels.substr(hash + 1));
    Result bad = Safe(dir.Path(), {"--undo", "--frames", std::to_string(frame + 1), "t.wav"});
    EXPECT_EQ(bad.code, 14);
    EXPECT_EQ(bad.err, "wavmend-safe: t.wav: frame " + std::to_string(frame + 1) +
                           " holds no repair of the journal (the nearest repaired frame is " + std::to_string(frame) +
                           "); nothing was written: check the numbers of --frames against t.wav.labels.txt\n");
    EXPECT_EQ(ReadFile(dir / "t.wav"), r.repaired);
    EXPECT_EQ(ReadFile(dir / "t.wav.undo"), r.journal);
}

// A name typed in one Unicode form for a file named in the other, both ways; a
// name that is not there in any form gets no hint.
TEST(FailureMessages, ANameInTheOtherUnicodeForm) {
    const std::string composed = "caf\xc3\xa9.wav", decomposed = "cafe\xcc\x81.wav";
    struct Case {
        std::string onDisk, typed, err;
    };
    const Case kCases[] = {
        {composed, "a/" + decomposed,
         "wavmend-safe: a/" + decomposed + ": no such file; did you mean 'a/" + composed +
             "' (the same name in another Unicode form)?\n"},
        {decomposed, "a/" + composed,
         "wavmend-safe: a/" + composed + ": no such file; did you mean 'a/" + decomposed +
             "' (the same name in another Unicode form)?\n"},
        {composed, "a/cafe.wav", "wavmend-safe: a/cafe.wav: no such file\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.typed);
        Dir dir;
        std::filesystem::create_directory(dir / "a");
        Generate(dir / ("a/" + c.onDisk), 1, 2, 38);
        Result r = Safe(dir.Path(), {c.typed});
        EXPECT_EQ(r.code, 17);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.typed + ": failed (17)\n");
    }
}

}  // namespace
}  // namespace safetest

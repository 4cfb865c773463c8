// Undo with wavmend-safe: byte for byte, refused after an edit or on a damaged
// journal (no byte written), single findings, journals that grow over runs, locks.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "journal.h"
#include "safe_harness.h"
#include "track_hash.h"

namespace safetest {
namespace {

size_t CountRuns(const std::string& journal) {
    size_t runs = 0;
    for (const std::string& line : Lines(journal)) runs += line.rfind("run ", 0) == 0 ? 1 : 0;
    return runs;
}

// The frames the labels say were repaired.
std::vector<int64_t> RepairedFrames(const std::string& labels) {
    std::vector<int64_t> frames;
    for (const std::string& line : Lines(labels)) {
        size_t hash = line.rfind('#');
        if (line.size() > 9 && line.compare(line.size() - 9, 9, " repaired") == 0)
            frames.push_back(std::atoll(line.c_str() + hash + 1));
    }
    return frames;
}

// Names whose bytes wavmend's log holds as they are (a control byte, DEL, bytes
// of UTF-8): the journal holds its log lines as printable text, so that a later run
// reads the journal back, adds to it, and the undo brings back the first track.
TEST(Undo, ALaterRunAndTheUndoReadTheJournalOfATrackWithAnyBytesInItsName) {
    for (const std::string& name : {std::string("a\x7f"
                                                "b.wav"),
                                    std::string("tab\there.wav"), std::string("\xc3\xa9t\xc3\xa9 %41.wav")}) {
        SCOPED_TRACE(testdiff::Visible(name));
        Dir dir;
        Repaired r = RepairOnce(dir, name, 205, "/E:1");
        Result again = Safe(dir.Path(), {"/E:2", name});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(CountRuns(ReadFile(dir / (name + ".undo"))), 2u);
        ExpectUndoRestores(dir.Path(), name, r.original);
    }
}

TEST(Undo, RestoresAnAlbumByteForByteAndRemovesTheJournals) {
    Dir dir;
    Repaired a = RepairOnce(dir, "a b.wav", 201), c = RepairOnce(dir, "ç d.wav", 202);
    size_t repairedA = RepairedFrames(ReadFile(dir / "a b.wav.labels.txt")).size();
    Generate(dir / "never run.wav", 1, 2, 203);
    // -r finds the tracks that have a journal.
    Result undo = Safe(dir.Path(), {"--undo", "-r", "."});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_EQ(ReadFile(dir / "a b.wav"), a.original);
    EXPECT_EQ(ReadFile(dir / "ç d.wav"), c.original);
    EXPECT_FALSE(Exists(dir / "a b.wav.undo"));
    EXPECT_FALSE(Exists(dir / "ç d.wav.undo"));
    EXPECT_EQ(Lines(undo.out)[0], "./a b.wav: " + std::to_string(repairedA) + " frames put back; restored") << undo.out;
    EXPECT_EQ(undo.out.find("never run"), std::string::npos) << undo.out;
    // Back as it was: nothing of the runs is left beside the tracks.
    for (const char* suffix : {".log", ".labels.txt"}) {
        EXPECT_FALSE(Exists(dir / ("a b.wav" + std::string(suffix)))) << suffix;
        EXPECT_FALSE(Exists(dir / ("ç d.wav" + std::string(suffix)))) << suffix;
    }
    // Nothing left to undo.
    Result again = Safe(dir.Path(), {"--undo", "a b.wav"});
    EXPECT_EQ(again.code, 15);
    EXPECT_EQ(ReadFile(dir / "a b.wav"), a.original);
}

// Rewrites the 4 bytes of frame in a canonical track.
std::string WithFrame(std::string bytes, int64_t frame, const char* four) {
    bytes.replace(44 + 4 * static_cast<size_t>(frame), 4, four, 4);
    return bytes;
}

TEST(Undo, RefusedWithoutWritingWhenTheTrackChangedSince) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 211);
    int64_t repairedFrame = RepairedFrames(ReadFile(dir / "t.wav.labels.txt")).at(1);
    Dir other;
    Generate(other / "t.wav", 4, 24, 212, {"--demo"});  // another track of the same size
    const std::pair<const char*, std::string> kEdits[] = {
        {"a sample no run touched", WithFrame(r.repaired, 1000, "\x01\x02\x03\x04")},
        {"a repaired sample", WithFrame(r.repaired, repairedFrame, "\x01\x02\x03\x04")},
        {"the header", r.repaired.substr(0, 40) + "\x11" + r.repaired.substr(41)},
        {"another track", ReadFile(other / "t.wav")},
        {"a frame less of samples", r.repaired.substr(0, 40) + "\x3C" + r.repaired.substr(41, r.repaired.size() - 45)},
        {"the original put back by hand", r.original},
    };
    for (const auto& [what, edited] : kEdits) {
        WriteFile(dir / "t.wav", edited);
        Result undo = Safe(dir.Path(), {"--undo", "t.wav"});
        EXPECT_EQ(undo.code, 14) << what << ": " << undo.err;
        EXPECT_NE(undo.err.find("t.wav"), std::string::npos) << what;
        EXPECT_EQ(ReadFile(dir / "t.wav"), edited) << what;
        EXPECT_EQ(ReadFile(dir / "t.wav.undo"), r.journal) << what;
        // A new run refuses as well: the journal could no longer bring the track back.
        Result run = Safe(dir.Path(), {"/E:2", "t.wav"});
        EXPECT_NE(run.code, 0) << what;
        EXPECT_EQ(ReadFile(dir / "t.wav"), edited) << what;
        EXPECT_EQ(ReadFile(dir / "t.wav.undo"), r.journal) << what;
    }
    WriteFile(dir / "t.wav", r.repaired);
    Result undo = Safe(dir.Path(), {"--undo", "t.wav"});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_EQ(ReadFile(dir / "t.wav"), r.original);
}

std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The journal with one digit of its k-th "old" line's first sample changed.
// A digit of the samples (not the frame) of the k-th line of the kind ("old", "new").
std::string FlipSample(const std::string& journal, const std::string& kind, int k) {
    size_t at = 0;
    for (int n = 0; n <= k; ++n) at = journal.find("\n" + kind + " ", at + 1);
    size_t digit = journal.find_first_of("0123456789", journal.find(' ', at + 5) + 1);
    std::string out = journal;
    out[digit] = out[digit] == '9' ? '8' : static_cast<char>(out[digit] + 1);
    return out;
}

TEST(Undo, RefusedWithoutWritingOnADamagedJournal) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 221);
    const std::string& j = r.journal;
    size_t sealed = j.find("\nsealed ");
    size_t secondOld = j.find("\nold ", j.find("\nold ") + 1);
    size_t firstNew = j.find("\nnew ");
    // Each row with the reason the refusal must give: a row that is refused for
    // another reason than its own does not show that its rule is kept.
    struct Damaged {
        const char* what;
        std::string journal;
        std::string reason;
    };
    const char* const kFirstLine = "its first line is not \"wavmend-safe journal 4\" (or version 3, 2 or 1)";
    // The run's log lines stand between its new samples and its end.
    const size_t endLine = static_cast<size_t>(std::count(j.begin(), j.begin() + j.find("\nend ") + 1, '\n')) + 1;
    const std::string kEndMismatch = "line " + std::to_string(endLine) + ": the end does not match the section";
    // The line that holds the text at offset at.
    const auto line = [&j](size_t at) {
        return "line " + std::to_string(std::count(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
    };
    const std::string kSealMismatch = line(sealed + 1) + ": the seal does not match the section";
    const char* const kUnsealed = "it ends before its first run was sealed, and the track is not as that run found it";
    const Damaged kDamaged[] = {
        {"cut among the old samples", j.substr(0, secondOld + 1), kUnsealed},
        {"cut inside an old sample line", j.substr(0, secondOld + 6), kUnsealed},
        {"cut just before the seal", j.substr(0, sealed + 1), kUnsealed},
        {"a digit of an old sample", FlipSample(j, "old", 0), kSealMismatch},
        {"a digit of the last old sample", FlipSample(j, "old", 5), kSealMismatch},
        {"a wrong first line", ReplaceFirst(j, kJournalVersionLine, "wavmend-safe journal 9"), kFirstLine},
        {"no first line", j.substr(j.find('\n') + 1), kFirstLine},
        {"empty", "", kFirstLine},
        {"a digit of a new sample", FlipSample(j, "new", 0), kEndMismatch},
        {"a character of the log", ReplaceFirst(j, "\nlog ", "\nlog x"), kEndMismatch},
        {"a digit put before a new line's frame", ReplaceFirst(j, "\nnew ", "\nnew 1"),
         line(j.find("\nnew ", firstNew + 1) + 1) + ": frames out of order"},
        {"not a journal", "RIFF....WAVE", kFirstLine},
        {"a run after a run that never ended", j.substr(0, j.find('\n', firstNew + 1) + 1) + "run 2\n",
         line(j.find('\n', firstNew + 1) + 1) + ": a run after a section that never ended"},
    };
    for (const Damaged& d : kDamaged) {
        const std::string& what = d.what;
        const std::string& damaged = d.journal;
        WriteFile(dir / "t.wav.undo", damaged);
        Result undo = Safe(dir.Path(), {"--undo", "t.wav"});
        EXPECT_EQ(undo.code, 15) << what << ": " << undo.err;
        EXPECT_EQ(
            undo.err.rfind("wavmend-safe: t.wav: the journal t.wav.undo is damaged (" + std::string(d.reason) + ")", 0),
            0u)
            << what << ": " << undo.err;
        EXPECT_EQ(ReadFile(dir / "t.wav"), r.repaired) << what;
        EXPECT_EQ(ReadFile(dir / "t.wav.undo"), damaged) << what;
    }
    // Cut after the seal, among the new samples: a run that never ended, which the
    // undo brings back from the old samples.
    WriteFile(dir / "t.wav.undo", j.substr(0, j.find("\nnew ", j.find("\nnew ") + 1) + 3));
    ExpectUndoRestores(dir.Path(), "t.wav", r.original);
    // Cut before the seal on a track that is as that run found it: a run that died
    // before it started, and the undo only removes the journal.
    WriteFile(dir / "t.wav.undo", j.substr(0, secondOld + 1));
    ExpectUndoRestores(dir.Path(), "t.wav", r.original);
    // No journal at all.
    Result none = Safe(dir.Path(), {"--undo", "t.wav"});
    EXPECT_EQ(none.code, 15);
    EXPECT_EQ(ReadFile(dir / "t.wav"), r.original);
}

// A journal whose run never ended (its closing cut after its first new line, all its
// repairs written): a run puts back what it wrote, says so in one line and goes on,
// leaving the track and journal one clean run leaves; an undo of some frames is
// refused, a whole undo brings the track back.
TEST(Undo, ARunAfterARunThatNeverEndedPutsItBackAndGoesOn) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 241);
    const size_t secondNew = r.journal.find("\nnew ", r.journal.find("\nnew ") + 1);
    const std::string unfinished = r.journal.substr(0, secondNew + 1);
    const std::string frame = Lines(unfinished.substr(r.journal.find("\nnew ") + 1))[0].substr(4);
    size_t changed = 0;
    for (size_t at = 44; at + 4 <= r.original.size(); at += 4)
        changed += r.original.compare(at, 4, r.repaired, at, 4) != 0;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"t.wav"}, std::vector<std::string>{"/E:2", "t.wav"}}) {
        SCOPED_TRACE(args.front());
        Dir clean;
        WriteFile(clean / "t.wav", r.original);
        ASSERT_EQ(Safe(clean.Path(), args).code, 0);
        WriteFile(dir / "t.wav", r.repaired);
        WriteFile(dir / "t.wav.undo", unfinished);
        Result again = Safe(dir.Path(), args);
        EXPECT_EQ(again.code, 0) << again.err;
        // With /E:1 the note of the unsure pops left follows, as after any run.
        EXPECT_EQ(again.err, PutBackLine("t.wav", 1, changed) + (args.size() == 1 ? UnsureLeft(6) : ""));
        EXPECT_EQ(ReadFile(dir / "t.wav"), ReadFile(clean / "t.wav"));
        EXPECT_EQ(ReadFile(dir / "t.wav.undo"), ReadFile(clean / "t.wav.undo"));
        EXPECT_EQ(ReadFile(dir / "t.wav.labels.txt"), ReadFile(clean / "t.wav.labels.txt"));
    }
    WriteFile(dir / "t.wav", r.repaired);
    WriteFile(dir / "t.wav.undo", unfinished);
    Result refused = Safe(dir.Path(), {"--undo", "--frames", frame.substr(0, frame.find(' ')), "t.wav"});
    EXPECT_EQ(refused.code, 14) << refused.out;
    EXPECT_EQ(refused.err,
              "wavmend-safe: t.wav: the last run did not finish: only a whole --undo can bring the track back\n");
    EXPECT_EQ(ReadFile(dir / "t.wav"), r.repaired);
    EXPECT_EQ(ReadFile(dir / "t.wav.undo"), unfinished);
    ExpectUndoRestores(dir.Path(), "t.wav", r.original);
}

TEST(Undo, FramesPutBackOneFindingThenTheWholeUndoTheRest) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 231);
    std::vector<int64_t> frames = RepairedFrames(ReadFile(dir / "t.wav.labels.txt"));
    ASSERT_GE(frames.size(), 5u);
    const int64_t rejected = frames[2];
    Result one = Safe(dir.Path(), {"--undo", "--frames", std::to_string(rejected), "t.wav"});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(Lines(one.out)[0], "t.wav: 1 frame put back; restored");
    std::string now = ReadFile(dir / "t.wav");
    const size_t at = 44 + 4 * static_cast<size_t>(rejected);
    EXPECT_EQ(now.substr(at, 4), r.original.substr(at, 4));
    EXPECT_EQ(now.substr(0, at) + now.substr(at + 4), r.repaired.substr(0, at) + r.repaired.substr(at + 4));
    std::vector<int64_t> still = RepairedFrames(ReadFile(dir / "t.wav.labels.txt"));
    std::vector<int64_t> want = frames;
    want.erase(want.begin() + 2);
    EXPECT_EQ(still, want);
    EXPECT_NE(ReadFile(dir / "t.wav.labels.txt").find("#" + std::to_string(rejected) + " undone\n"), std::string::npos);
    // A frame the journal holds no repair for (the one just undone, one never found).
    for (int64_t f : {rejected, int64_t{7}}) {
        std::string journal = ReadFile(dir / "t.wav.undo");
        Result bad = Safe(dir.Path(), {"--undo", "--frames", std::to_string(f), "t.wav"});
        EXPECT_EQ(bad.code, 14) << f << ": " << bad.err;
        EXPECT_EQ(ReadFile(dir / "t.wav"), now) << f;
        EXPECT_EQ(ReadFile(dir / "t.wav.undo"), journal) << f;
    }
    ExpectUndoRestores(dir.Path(), "t.wav", r.original);
}

TEST(Undo, ALaterRunAddsToTheJournalAndTheUndoGoesBackBeforeTheFirst) {
    Dir dir;
    Repaired first = RepairOnce(dir, "t.wav", 241, "/E:1");
    // The second run repairs the unsure findings the first one kept.
    Result second = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(second.code, 0) << second.err;
    std::string twice = ReadFile(dir / "t.wav"), journal = ReadFile(dir / "t.wav.undo");
    EXPECT_NE(twice, first.repaired);
    EXPECT_EQ(journal.substr(0, first.journal.size()), first.journal);
    EXPECT_NE(journal.find("\nrun 2\n"), std::string::npos) << journal;
    // A third run finds nothing new to change and still only adds.
    Result third = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(third.code, 0) << third.err;
    EXPECT_EQ(ReadFile(dir / "t.wav.undo").substr(0, journal.size()), journal);
    ExpectUndoRestores(dir.Path(), "t.wav", first.original);
}

// The checksum of bytes in pieces of the given size.
std::string ChecksumOf(const Dir& dir, const std::string& bytes, uint64_t piece) {
    WriteFile(dir / "scratch", bytes);
    int fd = open((dir / "scratch").c_str(), O_RDONLY | O_CLOEXEC);
    const TrackChecksum checksum = ::ChecksumOf({fd, bytes.size()}, piece, 1);
    EXPECT_TRUE(checksum.read);
    close(fd);
    unlink((dir / "scratch").c_str());
    return checksum.actual;
}

// Journals the companion wrote while it repaired stereo 44,100 Hz WAVE tracks in
// place hold checksums of the track's own bytes: of the whole file in versions 1 (1 MiB
// pieces) and 2 (16 KiB pieces), of its data chunk in versions 3 and 4. They still
// undo, and a later run (through the private copy) adds to them with checksums of
// their kind.
TEST(Undo, AJournalOfAnEarlierVersionStillUndoesAndALaterRunKeepsItsChecksums) {
    struct Version {
        const char* line;
        int number;
        uint64_t pieces;
        bool dataOnly;  // its checksums cover the data chunk's bytes only (version 3)
    } const kVersions[] = {{kJournalVersion1Line, 1, kPiecesOfVersion1, false},
                           {kJournalVersion2Line, 2, kPiecesOfVersion2, false},
                           {kJournalVersion3Line, 3, kPiecesOfVersion2, true},
                           {kJournalVersionLine, 4, kPiecesOfVersion4, true}};
    for (const Version& v : kVersions)
        for (bool runAgain : {false, true}) {
            const char* versionLine = v.line;
            SCOPED_TRACE(std::string(versionLine) + (runAgain ? ": a run, then the undo" : ": the undo at once"));
            Dir dir;
            Generate(dir / "t.wav", 13, 24, 251, {"--demo"});  // a track of 3 MiB pieces
            const std::string original = ReadFile(dir / "t.wav");
            Result run = Safe(dir.Path(), {"/E:1", "t.wav"});
            ASSERT_EQ(run.code, 0) << run.err;
            const std::string repaired = ReadFile(dir / "t.wav");
            std::string text = ReadFile(dir / "t.wav.undo"), why;
            ASSERT_EQ(text.rfind(std::string(kJournalVersionLine) + "\n", 0), 0u) << text;
            // The same journal as the earlier version wrote it.
            Journal journal;
            ASSERT_TRUE(ReadJournal(text, journal, why)) << why;
            ASSERT_EQ(journal.sections.size(), 1u);
            JournalSection s = journal.sections[0];
            const auto scoped = [&](const std::string& bytes) {
                return v.dataOnly ? bytes.substr(s.dataStart, s.dataSize) : bytes;
            };
            s.before = ChecksumOf(dir, scoped(original), v.pieces);
            s.after = ChecksumOf(dir, scoped(repaired), v.pieces);
            s.copy = false;
            ASSERT_NE(s.before, journal.sections[0].before);
            const std::string old = std::string(versionLine) + "\n" + SectionOpening(s) + SectionClosing(s);
            WriteFile(dir / "t.wav.undo", old);
            if (runAgain) {
                // The unsure findings the first run kept: the second run changes the track.
                Result second = Safe(dir.Path(), {"/E:2", "t.wav"});
                ASSERT_EQ(second.code, 0) << second.err;
                const std::string twice = ReadFile(dir / "t.wav");
                ASSERT_NE(twice, repaired);
                text = ReadFile(dir / "t.wav.undo");
                EXPECT_EQ(text.substr(0, old.size()), old);
                ASSERT_TRUE(ReadJournal(text, journal, why)) << why;
                EXPECT_EQ(journal.version, v.number);
                ASSERT_EQ(journal.sections.size(), 2u);
                EXPECT_FALSE(journal.sections[1].copy);
                EXPECT_EQ(journal.sections[1].before, s.after);
                EXPECT_EQ(journal.sections[1].after, ChecksumOf(dir, scoped(twice), v.pieces));
            }
            ExpectUndoRestores(dir.Path(), "t.wav", original);
        }
}

TEST(Undo, ATrackLockedByAnotherProcessIsLeftAlone) {
    Dir dir;
    Generate(dir / "locked.wav", 2, 8, 251);
    std::string original = ReadFile(dir / "locked.wav");
    auto holdLock = [&](const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    };
    int fd = holdLock(dir / "locked.wav");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"locked.wav"}, {"--preview", "locked.wav"}, {"/E:0", "locked.wav"}}) {
        Result r = Safe(dir.Path(), args);
        EXPECT_EQ(r.code, 16) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("locked.wav"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir / "locked.wav"), original);
        EXPECT_FALSE(Exists(dir / "locked.wav.undo"));
        EXPECT_FALSE(Exists(dir / "locked.wav.log"));
    }
    close(fd);
    // The undo waits for no one either.
    Result run = Safe(dir.Path(), {"locked.wav"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::string repaired = ReadFile(dir / "locked.wav"), journal = ReadFile(dir / "locked.wav.undo");
    fd = holdLock(dir / "locked.wav");
    Result undo = Safe(dir.Path(), {"--undo", "locked.wav"});
    EXPECT_EQ(undo.code, 16) << undo.err;
    EXPECT_EQ(ReadFile(dir / "locked.wav"), repaired);
    EXPECT_EQ(ReadFile(dir / "locked.wav.undo"), journal);
    close(fd);
    undo = Safe(dir.Path(), {"--undo", "locked.wav"});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_EQ(ReadFile(dir / "locked.wav"), original);
}

}  // namespace
}  // namespace safetest

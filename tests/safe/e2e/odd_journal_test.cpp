// Journals that no run of the companion left as they are: the closing of the last
// section partly lost in a crash (it is written without a sync), journals whose
// checksums are right but whose content is impossible, and journals that are not
// regular files or are far too large. Each is either read as an unfinished run
// (the undo brings the track back) or refused at once with its own message, and
// the track keeps every byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "activity_log_reader.h"
#include "format_fixtures.h"
#include "journal.h"

namespace safetest {
namespace {

// text with bytes [from, from + count) replaced by fill (its length kept).
std::string Overwrite(std::string text, size_t from, size_t count, char fill) {
    for (size_t k = from; k - from < count && k < text.size(); ++k)
        text[k] = fill == '?' ? static_cast<char>(0x80 + k % 97) : fill;
    return text;
}

// Where the first "new" line of the journal's last section begins.
size_t LastClosing(const std::string& journal) { return journal.find("\nnew ", journal.rfind("\nsealed ")) + 1; }

// The ways a page of the unsynced closing can come back after a crash: zeros (the
// usual unwritten extent) or old bytes of the disk, in the middle of the closing
// with its end line written, or up to the end.
struct LostPage {
    const char* what;
    long offset;   // from the start of the last closing; negative: from the journal's end
    size_t count;  // bytes lost
    char fill;     // '?': bytes that are no text
};
const LostPage kLostPages[] = {
    {"zeros in the middle, the end line written", 5, 40, '\0'},
    {"zeros from the first new line to the end", 0, SIZE_MAX, '\0'},
    {"old bytes of the disk in the middle", 20, 30, '?'},
    {"zeros in the end line's checksum", -10, 9, '\0'},
    // The run's log lines stand before its "after" and "end" lines (about 120 bytes).
    {"zeros in the last log line", -135, 6, '\0'},
    {"old bytes of the disk in the last log line", -140, 8, '?'},
};

std::string Lose(const std::string& journal, const LostPage& page) {
    size_t from = page.offset < 0 ? journal.size() - static_cast<size_t>(-page.offset)
                                  : LastClosing(journal) + static_cast<size_t>(page.offset);
    return Overwrite(journal, from, page.count, page.fill);
}

TEST(LostPage, TheReaderEndsTheJournalAtTheLostLineAndCountsTheRunUnfinished) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 601);
    Journal whole;
    std::string why;
    ASSERT_TRUE(ReadJournal(r.journal, whole, why)) << why;
    for (const LostPage& page : kLostPages) {
        SCOPED_TRACE(page.what);
        const std::string text = Lose(r.journal, page);
        Journal journal;
        ASSERT_TRUE(ReadJournal(text, journal, why)) << why;
        ASSERT_EQ(journal.sections.size(), 1u);
        EXPECT_TRUE(journal.sections[0].sealed);
        EXPECT_FALSE(journal.sections[0].ended);
        EXPECT_EQ(journal.sections[0].old, whole.sections[0].old);
        // The sound part ends at a line's start, past the seal, before the lost bytes.
        EXPECT_GE(journal.soundLength, LastClosing(r.journal));
        EXPECT_EQ(text[journal.soundLength - 1], '\n');
        EXPECT_EQ(text.substr(0, journal.soundLength), r.journal.substr(0, journal.soundLength));
        // The same loss before a later section's seal is no lost page: that seal's
        // sync brought the closing before it to disk whole. It is damage.
        JournalSection later = whole.sections[0];
        later.number = 2;
        later.before = later.after;
        later.old.clear();
        later.now.clear();
        EXPECT_FALSE(ReadJournal(text + SectionOpening(later), journal, why));
    }
    // A closing that reads well but does not match its checksum was changed, not lost.
    size_t digit = r.journal.find_first_of("123456789", LastClosing(r.journal) + 4);
    std::string changed = r.journal;
    changed[digit] = changed[digit] == '9' ? '8' : '9';
    Journal journal;
    EXPECT_FALSE(ReadJournal(changed, journal, why));
    EXPECT_NE(why.find("does not match"), std::string::npos) << why;
}

// Frames (4 bytes from byte 44) in which two canonical tracks differ.
size_t FramesBetween(const std::string& a, const std::string& b) {
    size_t changed = 0;
    for (size_t at = 44; at + 4 <= std::min(a.size(), b.size()); at += 4) changed += a.compare(at, 4, b, at, 4) != 0;
    return changed;
}

// A run whose closing a crash lost counts as unfinished: only a whole undo may bring
// it back; the same command again puts back what it wrote, says so, and leaves the
// track and the journal one clean run leaves; the undo then restores byte for byte.
TEST(LostPage, TheSameCommandAgainPutsBackTheUnfinishedRunAndRepairsAsOneRun) {
    for (const LostPage& page : kLostPages) {
        SCOPED_TRACE(page.what);
        Dir dir;
        Repaired r = RepairOnce(dir, "t.wav", 611);
        const std::string lost = Lose(r.journal, page);
        WriteFile(dir / "t.wav.undo", lost);
        Result some = Safe(dir.Path(), {"--undo", "--frames", "1", "t.wav"});
        EXPECT_EQ(some.code, 14) << some.err;
        EXPECT_TRUE(ReadFile(dir / "t.wav") == r.repaired);
        EXPECT_TRUE(ReadFile(dir / "t.wav.undo") == lost);
        Result run = Safe(dir.Path(), {"/E:2", "t.wav"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.err, PutBackLine("t.wav", 1, FramesBetween(r.original, r.repaired)));
        EXPECT_TRUE(ReadFile(dir / "t.wav") == r.repaired);
        EXPECT_EQ(ReadFile(dir / "t.wav.undo"), r.journal);
        ExpectUndoRestores(dir.Path(), "t.wav", r.original);
    }
    // The lost page in the closing of a second run: that run is put back and made
    // again; the undo brings back both runs.
    Dir dir;
    Generate(dir / "t.wav", 4, 24, 612, {"--demo"});
    const std::string original = ReadFile(dir / "t.wav");
    std::string once;
    for (const char* mode : {"/E:1", "/E:2"}) {
        if (once.empty() && std::string(mode) == "/E:2") once = ReadFile(dir / "t.wav");
        Result run = Safe(dir.Path(), {mode, "t.wav"});
        ASSERT_EQ(run.code, 0) << mode << ": " << run.err;
    }
    const std::string twice = ReadFile(dir / "t.wav"), journal = ReadFile(dir / "t.wav.undo");
    ASSERT_NE(journal.find("\nrun 2\n"), std::string::npos);
    WriteFile(dir / "t.wav.undo", Lose(journal, kLostPages[0]));
    Result run = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, PutBackLine("t.wav", 2, FramesBetween(once, twice)));
    EXPECT_TRUE(ReadFile(dir / "t.wav") == twice);
    EXPECT_EQ(ReadFile(dir / "t.wav.undo"), journal);
    ExpectUndoRestores(dir.Path(), "t.wav", original);
}

// The journal of the sections, with every seal and end computed afresh. An earlier
// version's checksums are SHA-256's 64 hex digits: the sections' (of a journal of
// today) are written twice over for one.
std::string Sealed(std::vector<JournalSection> sections, const char* versionLine = kJournalVersionLine) {
    std::string text = std::string(versionLine) + "\n";
    for (JournalSection& s : sections) {
        if (std::string(versionLine) != kJournalVersionLine)
            for (std::string* sum : {&s.before, &s.after, &s.goal})
                if (sum->size() == 32) *sum += *sum;
        text += SectionOpening(s) + SectionClosing(s);
    }
    return text;
}

// A run's log with the frame of its first or last finding line written as frame
// (the text after the "#"); its last finding line; the log with line (and its line
// end) after that line.
std::string WithFinding(std::string log, bool last, const std::string& frame) {
    const size_t at = (last ? log.rfind("sample #") : log.find("sample #")) + 8;
    return log.replace(at, log.find("\r\n", at) - at, frame);
}
std::string LastFinding(const std::string& log) {
    const size_t end = log.find("\r\n", log.rfind("sample #"));
    const size_t start = log.rfind("\r\n", end - 1) + 2;
    return log.substr(start, end - start);
}
std::string AfterLastFinding(std::string log, const std::string& line) {
    return log.insert(log.find("\r\n", log.rfind("sample #")) + 2, line + "\r\n");
}

TEST(ImpossibleJournal, RefusedWithItsOwnMessageBeforeAByteIsWritten) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 621);
    Journal journal;
    std::string why;
    ASSERT_TRUE(ReadJournal(r.journal, journal, why)) << why;
    const JournalSection run = journal.sections[0];
    const int64_t frames = run.dataSize / 4;
    ASSERT_GE(run.old.size(), 3u);
    ActivityLogSummary told;
    ASSERT_TRUE(ReadActivityLog(run.log, told));
    ASSERT_GE(told.findings.size(), 2u);
    const int64_t firstFound = told.findings.front().frame, lastFound = told.findings.back().frame;
    auto edited = [&](const std::function<void(JournalSection&)>& edit) {
        JournalSection s = run;
        edit(s);
        return std::vector<JournalSection>{s};
    };
    // A second section on the first: the track as the run left it.
    auto second = [&](bool undo, const std::function<void(JournalSection&)>& edit) {
        JournalSection s = run;
        s.number = 2;
        s.undo = undo;
        s.options.clear();
        s.before = s.goal = run.after;
        s.old = {run.old[1]};
        s.now.clear();
        s.status = undo ? "restored" : "repaired";
        edit(s);
        return std::vector<JournalSection>{run, s};
    };
    struct Case {
        const char* what;
        std::vector<JournalSection> sections;
        std::string message;
        const char* versionLine = kJournalVersionLine;
    };
    const Case kCases[] = {
        {"an old frame just past the data chunk", edited([&](JournalSection& s) {
             s.old.push_back({frames, 1, 2});
         }),
         "section 1: frame " + std::to_string(frames) + " is not inside the data chunk (" + std::to_string(frames) +
             " whole frames)"},
        {"an old frame 8 GiB past the start", edited([&](JournalSection& s) {
             s.old.push_back({0x7FFFFFFF, 1, 2});
         }),
         "section 1: frame 2147483647 is not inside the data chunk (" + std::to_string(frames) + " whole frames)"},
        {"a data chunk larger than the track",
         edited([&](JournalSection& s) { s.dataSize = static_cast<uint32_t>(s.trackSize - s.dataStart + 4); }),
         "section 1: its data chunk (" + std::to_string(run.trackSize - run.dataStart + 4) + " bytes from byte " +
             std::to_string(run.dataStart) + ") does not fit in the track's " + std::to_string(run.trackSize) +
             " bytes"},
        {"a new sample of a frame with no old one", edited([&](JournalSection& s) {
             s.now.push_back({s.old.back().frame + 1, 0, 0});
         }),
         "section 1: a new sample of frame " + std::to_string(run.old.back().frame + 1) +
             ", which has no old sample in its section"},
        {"a later run on another data chunk", second(false, [](JournalSection& s) { s.dataSize -= 4; }),
         "section 2: its data chunk's size is not that of section 1"},
        // A longer track, or the samples elsewhere, is a tagger's work from version 3
        // on; a journal of version 2 covers the whole file.
        {"a later run on a longer track, version 2", second(false, [](JournalSection& s) { s.trackSize += 4; }),
         "section 2: its data chunk or track size is not that of section 1", kJournalVersion2Line},
        {"a later run on moved samples, version 2",
         second(false,
                [](JournalSection& s) {
                    s.dataStart += 4;
                    s.trackSize += 4;
                }),
         "section 2: its data chunk or track size is not that of section 1", kJournalVersion2Line},
        // The log's findings become labels and the review page's: each must name a
        // frame of the data chunk, in the order wavmend writes them.
        {"a log's finding just past the data chunk",
         edited([&](JournalSection& s) { s.log = WithFinding(s.log, true, std::to_string(frames)); }),
         "section 1: its log names frame " + std::to_string(frames) + ", which is not inside the data chunk (" +
             std::to_string(frames) + " whole frames)"},
        {"a log's finding at sample #2147483647 (48,695 s)",
         edited([&](JournalSection& s) { s.log = WithFinding(s.log, true, "2147483647"); }),
         "section 1: its log names frame 2147483647, which is not inside the data chunk (" + std::to_string(frames) +
             " whole frames)"},
        {"a log's finding at a negative sample",
         edited([&](JournalSection& s) { s.log = WithFinding(s.log, true, "-1"); }),
         "section 1: its log names frame -1, which is not inside the data chunk (" + std::to_string(frames) +
             " whole frames)"},
        {"a log's finding at an 18-digit sample",
         edited([&](JournalSection& s) { s.log = WithFinding(s.log, true, "999999999999999999"); }),
         "section 1: its log names frame 999999999999999999, which is not inside the data chunk (" +
             std::to_string(frames) + " whole frames)"},
        {"a log's finding before the one above it", edited([&](JournalSection& s) {
             s.log = AfterLastFinding(s.log, "Sure pop located on sample #" + std::to_string(firstFound));
         }),
         "section 1: its log names frame " + std::to_string(firstFound) + " after frame " + std::to_string(lastFound)},
        {"a log's finding line twice",
         edited([&](JournalSection& s) { s.log = AfterLastFinding(s.log, LastFinding(s.log)); }),
         "section 1: its log names frame " + std::to_string(lastFound) + " twice"},
        {"a log's frame found in both channels after a line of it", edited([&](JournalSection& s) {
             s.log = AfterLastFinding(s.log, "Sure pop located on sample #" + std::to_string(lastFound));
         }),
         "section 1: its log names frame " + std::to_string(lastFound) + " twice"},
        {"an undo of a frame no run changed",
         second(true,
                [&](JournalSection& s) {
                    s.old = {{run.old.back().frame + 1, 5, 5}};
                }),
         "section 2: it puts back frame " + std::to_string(run.old.back().frame + 1) +
             ", which no earlier section holds"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string& message = c.message;
        const std::string text = Sealed(c.sections, c.versionLine);
        EXPECT_FALSE(ReadJournal(text, journal, why));
        EXPECT_EQ(why, message);
        WriteFile(dir / "t.wav.undo", text);
        const std::map<std::string, std::string> files = Files(dir.Path());
        // Every command that reads the journal: the undo, whole and by frame, and a
        // run, with and without its review page.
        const std::string someFrame = std::to_string(run.old[0].frame);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--undo", "t.wav"},
                                                   {"--undo", "--frames", someFrame, "t.wav"},
                                                   {"/E:2", "t.wav"},
                                                   {"/E:2", "--report", "t.wav"}}) {
            const std::string command = args[0] + " " + args[1];
            Result r2 = Safe(dir.Path(), args);
            EXPECT_EQ(r2.code, 15) << command << ": " << r2.err;
            EXPECT_EQ(r2.err, "wavmend-safe: t.wav: the journal t.wav.undo is damaged (" + message + ")\n") << command;
            EXPECT_TRUE(Files(dir.Path()) == files) << command;
        }
    }
    // The first and the last frame of the data chunk are inside it.
    JournalSection ends = run;
    ends.log = WithFinding(WithFinding(ends.log, false, "0"), true, std::to_string(frames - 1));
    EXPECT_TRUE(ReadJournal(Sealed({ends}), journal, why)) << why;
    WriteFile(dir / "t.wav.undo", r.journal);
    ExpectUndoRestores(dir.Path(), "t.wav", r.original);
}

// A whole undo of a FLAC track brings back the audio its first run found: a journal
// sealed anew with another MD5 is refused, and the track keeps every byte.
TEST(ImpossibleJournal, AWholeFlacUndoIsHeldToTheOriginalStreamsMd5) {
    NEED_TOOLS("flac");
    Dir dir;
    MakeFlac(dir, "t.flac", GeneratedRaw(3, 12, 641), 2, 44100, false);
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.flac"}).code, 0);
    const std::string repaired = ReadFile(dir / "t.flac");
    Journal journal;
    std::string why;
    ASSERT_TRUE(ReadJournal(ReadFile(dir / "t.flac.undo"), journal, why)) << why;
    JournalSection s = journal.sections[0];
    ASSERT_EQ(s.md5.size(), 32u);
    s.md5[0] = s.md5[0] == '0' ? '1' : '0';
    const std::string resealed = Sealed({s});
    ASSERT_TRUE(ReadJournal(resealed, journal, why)) << why;
    WriteFile(dir / "t.flac.undo", resealed);
    Result undo = Safe(dir.Path(), {"--undo", "t.flac"});
    EXPECT_NE(undo.code, 0) << undo.err;
    EXPECT_NE(undo.err.find("does not have the MD5 the original STREAMINFO stated"), std::string::npos) << undo.err;
    EXPECT_TRUE(ReadFile(dir / "t.flac") == repaired) << "the track was written";
    EXPECT_TRUE(ReadFile(dir / "t.flac.undo") == resealed);
    EXPECT_TRUE(TemporariesOf(dir.Path(), "t.flac").empty());
}

// Journals that are no regular files, or far larger than any journal of the track:
// refused at once (the run's own time limit, 10 s, would name the hang), without
// reading them, by the run and by the undo alike.
TEST(OddJournalFile, RefusedAtOnceWithoutBlockingOrReading) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 631);
    WriteFile(dir / "copy.undo", r.journal);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* is;
    };
    const Case kCases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
        {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "a symbolic link"},
        {"a link to a copy of the journal",
         [&](const std::string& p) { ASSERT_EQ(symlink((dir / "copy.undo").c_str(), p.c_str()), 0); },
         "a symbolic link"},
        {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "a directory"},
        {"8 GiB (sparse)",
         [&](const std::string& p) {
             WriteFile(p, r.journal);
             ASSERT_EQ(truncate(p.c_str(), off_t{8} << 30), 0);
         },
         "8589934592 bytes long, more than it could ever hold"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string journal = dir / "t.wav.undo";
        unlink(journal.c_str());
        rmdir(journal.c_str());
        c.make(journal);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--undo", "t.wav"}, {"/E:2", "t.wav"}}) {
            RunOptions options;
            options.timeLimit = 10;
            Result run = Safe(dir.Path(), args, options);
            ASSERT_FALSE(run.timedOut) << args[0] << ": wavmend-safe never ended with " << c.what << " as its journal";
            EXPECT_EQ(run.code, 15) << args[0] << ": " << run.err;
            const std::string said = "wavmend-safe: t.wav: the journal t.wav.undo cannot be used: it is ";
            EXPECT_EQ(run.err.rfind(said + c.is, 0), 0u) << args[0] << ": " << run.err;
            EXPECT_EQ(run.err.substr(run.err.size() - 22), "; nothing was written\n") << args[0] << ": " << run.err;
            EXPECT_TRUE(ReadFile(dir / "t.wav") == r.repaired) << args[0];
        }
    }
    unlink((dir / "t.wav.undo").c_str());
    WriteFile(dir / "t.wav.undo", r.journal);
    ExpectUndoRestores(dir.Path(), "t.wav", r.original);
}

}  // namespace
}  // namespace safetest

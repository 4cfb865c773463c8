// The companion's pure pieces: label times, the journal's text and its damage
// checks, the reader of wavmend's activity log, and where private directories go.
#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "activity_log_reader.h"
#include "files.h"
#include "journal.h"
#include "labels.h"

namespace {

// A frame lasts 1/44100 s, about 22.7 microseconds, so a time rounded to six decimals is off by at
// most half a microsecond, about 0.022 of a frame. Rounding to the nearest frame therefore gets
// the number back.
TEST(LabelTime, SixDecimalsThatReadBackToTheFrame) {
    const std::pair<int64_t, const char*> kCases[] = {
        {0, "0.000000"},      {1, "0.000023"},        {2, "0.000045"},
        {22050, "0.500000"},  {44100, "1.000000"},    {44101, "1.000023"},
        {123456, "2.799456"}, {2646000, "60.000000"}, {2147483647, "48695.774308"},
    };
    for (const auto& [frame, text] : kCases) EXPECT_EQ(FrameSeconds(frame), text) << frame;
    // The rounding repeats every second (44,100 frames): a few whole seconds at the
    // start and near the largest frame cover every case.
    auto readsBack = [](int64_t frame) {
        // The text goes through strtod, so what is tested is the printed time and not a double
        // kept in memory.
        double seconds = std::strtod(FrameSeconds(frame).c_str(), nullptr);
        // Rounding is needed, not truncation: frame 2 prints as 0.000045, which times 44100 is
        // 1.9845. A cast alone would give frame 1.
        return static_cast<int64_t>(std::llround(seconds * 44100)) == frame;
    };
    for (int64_t frame = 0; frame < 44100 * 3; ++frame) ASSERT_TRUE(readsBack(frame)) << frame;
    // The counter is 64 bits wide because the last frame is the largest 32-bit int: a 32-bit
    // counter could not step past it to end the loop. The 100,001 frames are a little over two
    // seconds, so the rounding's cycle is covered twice.
    for (int64_t frame = 2147483647 - 100000; frame <= 2147483647; ++frame) ASSERT_TRUE(readsBack(frame)) << frame;
}

// Findings and actions are paired by their place in the two vectors. A channel of -1 puts no side
// in the label, 0 gives "left" and 1 "right". Start and end are the same time, so each label marks
// a point: 4993 / 44100 = 0.113220.
TEST(LabelText, OneLinePerFindingWithClassChannelFrameAndAction) {
    std::vector<LogFinding> findings = {{4993, PopClass::kSure, -1},
                                        {47857, PopClass::kUnsure, 0},
                                        {66153, PopClass::kUnremovable, 1},
                                        {103412, PopClass::kUnsure, 1}};
    std::vector<FindingAction> actions = {FindingAction::kRepaired, FindingAction::kKept, FindingAction::kKept,
                                          FindingAction::kWouldRepair};
    EXPECT_EQ(LabelText(findings, actions),
              "0.113220\t0.113220\tsure #4993 repaired\n"
              "1.085193\t1.085193\tunsure left #47857 kept\n"
              "1.500068\t1.500068\tunremovable right #66153 kept\n"
              "2.344943\t2.344943\tunsure right #103412 would be repaired\n");
}

// A run section and its closing, as the companion writes them.
JournalSection RunSection() {
    // The sizes agree with each other: 44 bytes before the data and 529200 of data make 529244. At
    // four bytes a frame that is 132300 frames, three seconds, so the largest frame below, 122227,
    // lies inside the track.
    JournalSection s;
    s.number = 1;
    s.options = "/E:2 /D:50%";
    s.dataStart = 44;
    s.dataSize = 529200;
    s.trackSize = 529244;
    s.before = std::string(32, 'a');  // a checksum of a new journal: 32 hex digits
    // Each entry is a frame and its two samples. The old and the new list name the same frames in
    // the same order.
    s.old = {{4993, 12658, 14531}, {21159, -18271, -2948}, {122227, 17748, 13536}};
    s.now = {{4993, -1206, -5159}, {21159, -894, -16643}, {122227, -1322, -6047}};
    // The odd last digit gives the damage test a place to change: "bbbc" occurs once, at the end
    // of this checksum.
    s.after = std::string(31, 'b') + "c";
    // Its log: CR LF line ends, a "%" and a name in UTF-8, and no line end at its end.
    s.log = "Processing file 50% \xC3\x89T\xC3\x89.WAV\r\nSure pop located on sample #4993\r\nlast";
    s.status = "repaired";
    return s;
}

// The length of this line is also the smallest sound length that the torn tail test expects.
std::string FirstLine() { return std::string(kJournalVersionLine) + "\n"; }

std::string WholeJournal() {
    JournalSection s = RunSection();
    return FirstLine() + SectionOpening(s) + SectionClosing(s);
}

// Changes the first occurrence alone. When the text to change is not there, the test fails here,
// so a case cannot go on unnoticed with an undamaged journal.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(JournalText, ReadsBackWhatWasWritten) {
    Journal journal;
    std::string why;
    ASSERT_TRUE(ReadJournal(WholeJournal(), journal, why)) << why;
    ASSERT_EQ(journal.sections.size(), 1u);
    const JournalSection& s = journal.sections[0];
    JournalSection want = RunSection();
    EXPECT_TRUE(s.sealed && s.ended && !s.undo);
    EXPECT_EQ(s.options, want.options);
    EXPECT_EQ(s.old, want.old);
    EXPECT_EQ(s.now, want.now);
    EXPECT_EQ(s.before, want.before);
    EXPECT_EQ(s.after, want.after);
    EXPECT_EQ(s.status, "repaired");
    EXPECT_EQ(s.log, want.log);
    // Each line of the log has its own "log" line. Its "%" is written as %25, the two bytes of the
    // accented letter as %C3%89 and its CR LF as %0D%0A, so the journal's own line ends stay apart
    // from the log's.
    EXPECT_NE(WholeJournal().find("\nlog Processing file 50%25 %C3%89T%C3%89.WAV%0D%0A\nlog Sure pop"),
              std::string::npos);
    EXPECT_EQ(s.trackSize, 529244u);
    // After a single run, a frame's original value is that run's old one and its expected value
    // the new one. The size is asserted before the lookups, because operator[] would add an empty
    // entry for a missing frame.
    std::map<int64_t, FrameHistory> history = ReplayJournal(journal);
    ASSERT_EQ(history.size(), 3u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(history[21159].original, (FrameValue{21159, -18271, -2948}));
    EXPECT_EQ(history[21159].expected, (FrameValue{21159, -894, -16643}));
}

TEST(JournalText, EveryChangeToASealedPartIsDamage) {
    const std::string whole = WholeJournal();
    // A journal whose run stopped just after the seal: ten whole lines and no closing.
    const std::string opening = FirstLine() + SectionOpening(RunSection());
    struct Damage {
        const char* what;
        const char* why;  // the reason the reader gives
        std::string text;
    };
    const char* const kFirstLine = "its first line is not \"wavmend-safe journal 4\" (or version 3, 2 or 1)";
    const Damage kDamaged[] = {
        {"wrong first line", kFirstLine, Replace(whole, "journal 4", "journal 9")},
        {"a version not yet made", kFirstLine, Replace(whole, "journal 4", "journal 5")},
        // A checksum of an earlier version's length, or of a later one's.
        {"a checksum of 64 hex digits", "line 6: \"before CHECKSUM\" expected",
         Replace(whole, "before " + std::string(32, 'a'), "before " + std::string(64, 'a'))},
        {"no first line", kFirstLine, whole.substr(FirstLine().size())},
        {"empty", kFirstLine, ""},
        {"a digit of an old sample", "line 10: the seal does not match the section",
         Replace(whole, "old 21159 -18271", "old 21159 -18272")},
        {"a digit of an old frame", "line 10: the seal does not match the section",
         Replace(whole, "old 21159", "old 21158")},
        {"a digit of a new sample", "line 18: the end does not match the section",
         Replace(whole, "new 4993 -1206", "new 4993 -1207")},
        {"the size", "line 10: the seal does not match the section", Replace(whole, "size 529244", "size 529245")},
        {"the before checksum", "line 10: the seal does not match the section", Replace(whole, "before a", "before d")},
        {"the after checksum", "line 18: the end does not match the section", Replace(whole, "bbbc", "bbbd")},
        {"an old line dropped", "line 9: the seal does not match the section",
         Replace(whole, "old 21159 -18271 -2948\n", "")},
        {"a new line dropped", "line 17: the end does not match the section",
         Replace(whole, "new 21159 -894 -16643\n", "")},
        {"a letter of the log", "line 18: the end does not match the section", Replace(whole, "log Sure", "log Pure")},
        {"a log line dropped", "line 17: the end does not match the section", Replace(whole, "log last\n", "")},
        {"a letter of the log written as an escape", "line 18: the end does not match the section",
         Replace(whole, "log Sure", "log %53ure")},
        {"a log line split in two", "line 19: the end does not match the section",
         Replace(whole, "log last\n", "log la\nlog st\n")},
        {"a sample out of range", "line 7: a damaged sample line", Replace(whole, "old 4993 12658", "old 4993 32768")},
        {"a number spelt twice", "line 7: a damaged sample line", Replace(whole, "old 4993 12658", "old 4993 +12658")},
        {"a second section numbered 3", "line 19: sections out of order",
         whole + Replace(SectionOpening(RunSection()), "run 1", "run 3")},
        {"a digit of an old sample of a section that never ended", "line 10: the seal does not match the section",
         Replace(opening, "old 21159 -18271", "old 21159 -18272") + "new 4993 -1206 -5159\n"},
        {"an unfinished section before another", "line 11: a run after a section that never ended",
         opening + Replace(SectionOpening(RunSection()), "run 1", "run 2")},
    };
    for (const Damage& d : kDamaged) {
        Journal journal;
        std::string why;
        EXPECT_FALSE(ReadJournal(d.text, journal, why)) << d.what;
        // The exact reason is compared, so damage that is refused by some other check than the one
        // meant fails the test too.
        EXPECT_EQ(why, d.why) << d.what;
    }
}

// Tries the journal cut at each byte after its first line, as a write that stopped there would
// leave it. A cut inside the first line is not tried, since without that line whole the text is
// damage.
TEST(JournalText, ATornTailIsNotDamage) {
    const std::string whole = WholeJournal();
    const std::string opening = FirstLine() + SectionOpening(RunSection());
    // One Journal serves all the cuts, so a read must replace what the one before it left:
    // sections added to old ones would break the count of 1 below.
    Journal journal;
    std::string why;
    // Cut anywhere before the seal is complete: the section never counted.
    // Once its "before" line is whole, the checksum the track must still have is kept.
    const size_t beforeEnd = opening.find('\n', opening.find("\nbefore ") + 1) + 1;
    for (size_t cut = FirstLine().size(); cut < opening.size(); ++cut) {
        ASSERT_TRUE(ReadJournal(whole.substr(0, cut), journal, why)) << cut << ": " << why;
        EXPECT_TRUE(journal.sections.empty()) << cut;
        // The line counts as whole once its line end is there: at a cut of beforeEnd that line end
        // is the last byte kept.
        EXPECT_EQ(journal.unsealedBefore, cut >= beforeEnd ? RunSection().before : "") << cut;
        EXPECT_EQ(journal.soundLength, FirstLine().size()) << cut;  // a next section replaces it
    }
    // Cut after the seal, before the end line is whole: sealed, not ended.
    for (size_t cut = opening.size(); cut < whole.size(); ++cut) {
        ASSERT_TRUE(ReadJournal(whole.substr(0, cut), journal, why)) << cut << ": " << why;
        ASSERT_EQ(journal.sections.size(), 1u) << cut;
        EXPECT_TRUE(journal.sections[0].sealed) << cut;
        // Holds up to the last cut, where just the final line end is missing: an end line without
        // it does not end the section.
        EXPECT_FALSE(journal.sections[0].ended) << cut;
        EXPECT_EQ(journal.sections[0].old, RunSection().old) << cut;
        // The search starts at the last byte kept, cut - 1. When that byte is a line end the sound
        // length is the cut itself; otherwise the torn line is left out.
        EXPECT_EQ(journal.soundLength, whole.rfind('\n', cut - 1) + 1) << cut;  // whole lines only
    }
    ASSERT_TRUE(ReadJournal(whole, journal, why));
    EXPECT_TRUE(journal.sections[0].ended);
    EXPECT_EQ(journal.soundLength, whole.size());
}

// The closing lines say 8 sure and 2 unremovable pops, while the lines above list one sure and
// three unremovable. The test expects 8 and 2, so the counts must come from the closing text and
// not from counting findings. Frame 66153 appears twice, once for each channel with a different
// class.
const char kLog[] =
    "Tickstrip v1.0 written especially for Morvane & his Discreel\r\n"
    "Processing file A B.WAV\r\n"
    "Sure pop located on sample #4993\r\n"
    "Left channel unsure pop located on sample #47857\r\n"
    "Left channel unremovable pop located on sample #66153\r\n"
    "Right channel unsure pop located on sample #66153\r\n"
    "Unremovable pop located on sample #70000\r\n"
    "Right channel unremovable pop located on sample #80000\r\n"
    "8 sure pops eliminated and 2 unsure pops left intact\r\n"
    "Warning: there was 2 unremovable pops\r\n";

TEST(ActivityLogReader, FindingsSummaryAndMode) {
    ActivityLogSummary log;
    ASSERT_TRUE(ReadActivityLog(kLog, log));
    // A line that names no channel gives -1. The two findings at 66153 stay separate, because
    // their classes differ.
    std::vector<LogFinding> want = {{4993, PopClass::kSure, -1},         {47857, PopClass::kUnsure, 0},
                                    {66153, PopClass::kUnremovable, 0},  {66153, PopClass::kUnsure, 1},
                                    {70000, PopClass::kUnremovable, -1}, {80000, PopClass::kUnremovable, 1}};
    EXPECT_EQ(log.findings, want);
    EXPECT_EQ(log.mode, 1);
    EXPECT_TRUE(log.summary);
    EXPECT_EQ(log.sure, 8u);
    EXPECT_EQ(log.unsure, 2u);
    EXPECT_EQ(log.unremovable, 2u);

    // The wording of the summary tells the mode: 0 when nothing was changed, 1 when the sure pops
    // were repaired, 2 when the unsure ones were too. A file without pops reads the same whatever
    // the mode, hence -1, yet it still counts as having a summary.
    const std::pair<const char*, int> kSummaries[] = {
        {"3 sure and 1 unsure pops found - no actions taken\r\n", 0},
        {"3 sure pops eliminated and 1 unsure pops left intact\r\n", 1},
        {"3 sure and 1 unsure pops eliminated\r\n", 2},
        {"There no pops in this file - no actions taken\r\n", -1},
    };
    for (const auto& [line, mode] : kSummaries) {
        std::string text = std::string("banner\r\nProcessing file X.WAV\r\n") + line;
        ASSERT_TRUE(ReadActivityLog(text, log)) << line;
        EXPECT_EQ(log.mode, mode) << line;
        EXPECT_TRUE(log.summary) << line;
    }
}

TEST(ActivityLogReader, RefusesTextTheToolDoesNotWrite) {
    const std::string good = kLog;
    // Each text has one fault in an otherwise good log, and that is enough to refuse the whole
    // text.
    const std::string kBad[] = {
        Replace(good, "#4993\r\n", "#4993\n"),   // a line without CR
        Replace(good, "#4993", "#49x3"),         // not a number
        Replace(good, "Sure pop", "Sure  pop"),  // a line the tool never writes
        good.substr(0, good.size() - 2),         // the last line unended
    };
    for (const std::string& text : kBad) {
        ActivityLogSummary log;
        EXPECT_FALSE(ReadActivityLog(text, log)) << text;
    }
}

// The channels are a bit mask: 1 is left, 2 is right and 3 both. A finding without a channel, such
// as 4993, gives 3. Unremovable pops are in no mode's list, so 70000 and 80000 never appear.
TEST(ActivityLogReader, FramesEachModeRepairs) {
    ActivityLogSummary log;
    ASSERT_TRUE(ReadActivityLog(kLog, log));
    auto frames = [&](int mode) {
        std::vector<std::pair<int64_t, unsigned>> out;
        for (const FrameChannels& f : RepairedFrames(log, mode)) out.push_back({f.frame, f.channels});
        return out;
    };
    using V = std::vector<std::pair<int64_t, unsigned>>;
    EXPECT_EQ(frames(0), V{});
    EXPECT_EQ(frames(1), (V{{4993, 3}}));
    // /E:2: the unsure right channel of 66153 beside its unremovable left one.
    EXPECT_EQ(frames(2), (V{{4993, 3}, {47857, 1}, {66153, 2}}));
}

// A private directory: under TMPDIR when it is set; otherwise a small one in memory
// where there is room (the log wavmend syncs there is scratch), and one that is to
// hold a copy of a track under /tmp, never in memory.
TEST(PrivateDirectory, TmpdirFirstThenMemoryForSmallOnesAndTmpForCopies) {
    const char* saved = std::getenv("TMPDIR");
    // The value is copied because the setenv and unsetenv calls below may make the pointer from
    // getenv invalid.
    const std::string savedValue = saved != nullptr ? saved : "";
    // Makes a directory, removes it at once and returns its parent with the closing slash. If none
    // was made, rfind gives npos, npos + 1 wraps to 0, and the result is an empty string.
    auto made = [](bool holdsCopy) {
        std::string dir = MakePrivateDirectory(holdsCopy);
        EXPECT_FALSE(dir.empty());
        if (!dir.empty()) RemoveTree(dir);
        return dir.substr(0, dir.rfind('/') + 1);
    };
    // A writable array, since mkdtemp puts the chosen name over the X's.
    char chosen[] = "/tmp/private-test.XXXXXX";
    ASSERT_NE(mkdtemp(chosen), nullptr);
    setenv("TMPDIR", chosen, 1);
    EXPECT_EQ(made(false), std::string(chosen) + "/");
    EXPECT_EQ(made(true), std::string(chosen) + "/");
    unsetenv("TMPDIR");
    EXPECT_EQ(made(true), "/tmp/");
    const std::string small = made(false);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Which of the three it is depends on the machine, so any of them passes here.
    EXPECT_TRUE(small == "/dev/shm/" || small == "/tmp/" || (runtime != nullptr && small == std::string(runtime) + "/"))
        << small;
    // With no runtime directory set, the place can be foretold when /dev/shm has at least 64 MiB
    // free. The block count is widened to 64 bits before the product: 16384 blocks of 4096 bytes
    // are just enough.
    if (IsDirectory("/dev/shm") && runtime == nullptr) {
        struct statvfs fs;
        if (statvfs("/dev/shm", &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize >= (64ull << 20)) {
            EXPECT_EQ(small, "/dev/shm/");
        }
    }
    // rmdir takes an empty directory, which this one is because the helper removed what was made
    // in it. TMPDIR is then put back for the tests that run later in this process.
    rmdir(chosen);
    if (saved != nullptr) setenv("TMPDIR", savedValue.c_str(), 1);
}

}  // namespace

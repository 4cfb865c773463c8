// The activity log: its whole content, its name, where it goes, and the cases in
// which it is not created or must not be.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pop_runs.h"
#include "run_tool.h"

using namespace testwav;
using namespace testpops;
using testrun::kBanner;

namespace {

uint32_t DataSize(const Signal& s) { return static_cast<uint32_t>(s.Frames() * 4); }

// A sure pop at 300, a left-only pop at 500 and a right-only pop at 700, then
// 900 (both) and 901 (left) adjacent in the left channel.
Signal LoggedFindings() {
    Signal s = Signal::Silence(1024);
    PlaceSpike(s, 300, kLeftChannel, 100, 5000, 300);
    PlaceSpike(s, 300, kRightChannel, -100, -4000, -300);
    PlaceSpike(s, 500, kLeftChannel, 1000, -3000, 1200);
    PlaceSpike(s, 700, kRightChannel, 50, 3000, -50);
    s.Left(880) = 5000;
    s.Left(881) = -5000;
    PlaceSpike(s, 880, kRightChannel, 400, 6000, 600);
    return s;
}

const std::string kLoggedFindingLines =
    "Sure pop located on sample #300\r\n"
    "Left channel unsure pop located on sample #500\r\n"
    "Right channel unsure pop located on sample #700\r\n"
    "Left channel unremovable pop located on sample #880\r\n"
    "Right channel unsure pop located on sample #880\r\n"
    "Left channel unremovable pop located on sample #881\r\n";

// A plain file with one sure pop, for the tests about the log's name.
Bytes OnePop() {
    Signal s = Signal::Silence(600);
    PlaceSpike(s, 300, kLeftChannel, 100, 5000, 300);
    PlaceSpike(s, 300, kRightChannel, 10, -4000, 30);
    return CanonicalWave(s);
}
Bytes OnePopRepaired() {
    Bytes b = OnePop();
    PutSample(b, 300, kLeftChannel, 200);
    PutSample(b, 300, kRightChannel, 20);
    return b;
}
std::string OnePopLog(const std::string& name) {
    return kBanner + "Processing file " + name + "\r\nSure pop located on sample #300\r\n" + SummaryLines(1, 1, 0, 0);
}

std::vector<std::string> FilesIn(const testrun::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Content

TEST(LogContent, WholeLogInEachMode) {
    const Signal s = LoggedFindings();
    struct {
        std::vector<std::string> args;
        int mode;
    } cases[] = {
        {{"/L", "found.wav"}, 1},
        {{"found.wav", "/l", "/E:0"}, 0},
        {{"/E:2", "/L", "found.wav"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        testrun::TempDir dir;
        dir.Write("found.wav", CanonicalWave(s));
        testrun::Result r = testrun::Run(dir, c.args);
        ASSERT_EQ(r.exitCode, 0);
        const std::string summary = SummaryLines(c.mode, 1, 3, 2);
        EXPECT_EQ(r.output, ScanOutput(kBanner, "FOUND.WAV", DataSize(s)) + "\r" + summary);
        // The log: the same lines as the console, without the progress and the CR.
        EXPECT_EQ(dir.ReadText("FOUND.LOG"), kBanner + "Processing file FOUND.WAV\r\n" + kLoggedFindingLines + summary);
        EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"FOUND.LOG", "found.wav"}));
    }
}

TEST(LogContent, NoPopsAndEmptyData) {
    Signal quiet = Signal::Silence(300);
    struct {
        Signal signal;
    } cases[] = {{quiet}, {Signal{}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal.Frames());
        testrun::TempDir dir;
        dir.Write("quiet.wav", CanonicalWave(c.signal));
        testrun::Result r = testrun::Run(dir, {"quiet.wav", "/L"});
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(dir.ReadText("QUIET.LOG"), kBanner + "Processing file QUIET.WAV\r\n" + kNoPopsLine);
    }
}

TEST(LogContent, UnknownChunkMessageStaysOnTheConsole) {
    testrun::TempDir dir;
    Signal s = Signal::Silence(600);
    PlaceSpike(s, 300, kLeftChannel, 100, 5000, 300);
    dir.Write("tag.wav",
              Riff({Chunk("fmt ", FormatBody()), Chunk("junk", Bytes(3, 0)), Chunk("data", SampleBytes(s))}));
    testrun::Result r = testrun::Run(dir, {"tag.wav", "/L"});
    ASSERT_EQ(r.exitCode, 0);
    const std::string head = kBanner + "Unknown tag junk in TAG.WAV\r\nProcessing file TAG.WAV\r\n";
    EXPECT_EQ(r.output.substr(0, head.size()), head);
    EXPECT_EQ(dir.ReadText("TAG.LOG"), kBanner +
                                           "Processing file TAG.WAV\r\n"
                                           "Left channel unsure pop located on sample #300\r\n" +
                                           SummaryLines(1, 0, 1, 0));
}

TEST(LogContent, WithoutTheOptionNoLogIsMade) {
    testrun::TempDir dir;
    dir.Write("plain.wav", OnePop());
    testrun::Result r = testrun::Run(dir, {"plain.wav"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"plain.wav"}));
}

TEST(LogContent, SecondRunReplacesTheLog) {
    testrun::TempDir dir;
    dir.Write("twice.wav", OnePop());
    testrun::Result first = testrun::Run(dir, {"twice.wav", "/L"});
    ASSERT_EQ(first.exitCode, 0);
    EXPECT_EQ(dir.ReadText("TWICE.LOG"), OnePopLog("TWICE.WAV"));
    // The first run repaired the pop: the second finds nothing and its shorter
    // log replaces the first one whole.
    testrun::Result second = testrun::Run(dir, {"twice.wav", "/L"});
    ASSERT_EQ(second.exitCode, 0);
    EXPECT_EQ(dir.ReadText("TWICE.LOG"), kBanner + "Processing file TWICE.WAV\r\n" + kNoPopsLine);
}

TEST(LogContent, ExistingLongerFileIsTruncated) {
    testrun::TempDir dir;
    dir.Write("old.wav", OnePop());
    dir.Write("OLD.LOG", Bytes(100000, 'z'));
    testrun::Result r = testrun::Run(dir, {"old.wav", "/L"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(dir.ReadText("OLD.LOG"), OnePopLog("OLD.WAV"));
}

TEST(LogContent, MemoryWarningComesBeforeTheFindings) {
    // More sure pops than the pop list holds: the scan stops early, the warning
    // follows the progress text on the console and the processing line in the
    // log, and the findings gathered so far are logged, counted and repaired.
    // The first pop lies inside a block, so the block that brings the list to
    // its limit also holds pops past it and the list overflows the limit.
    const size_t pops = 64400, spacing = 15, first = 100;
    Signal s = Signal::Silence(first + pops * spacing + 200);
    for (size_t k = 0; k < pops; ++k) {
        PlaceSpike(s, first + k * spacing, kLeftChannel, 100, 5000, 300, 1);
        PlaceSpike(s, first + k * spacing, kRightChannel, 100, 5000, 300, 1);
    }
    const Bytes original = CanonicalWave(s);
    const uint32_t dataSize = DataSize(s);
    testrun::TempDir dir;
    dir.Write("full.wav", original);
    testrun::Result r = testrun::Run(dir, {"full.wav", "/L"});
    ASSERT_EQ(r.exitCode, 0);

    const std::string log = dir.ReadText("FULL.LOG");
    const std::string head = kBanner +
                             "Processing file FULL.WAV\r\nWarning: not all of pops found due memory lackness\r\n";
    ASSERT_EQ(log.substr(0, head.size()), head);
    size_t found = 0, at = head.size();
    for (;; ++found) {
        const std::string line = "Sure pop located on sample #" + std::to_string(first + found * spacing) + "\r\n";
        if (log.compare(at, line.size(), line) != 0) break;
        at += line.size();
    }
    EXPECT_GT(found, 64000u);
    EXPECT_LT(found, 64000u + 128u);
    const std::string summary = SummaryLines(1, int(found), 0, 0);
    EXPECT_EQ(log.substr(at), summary);

    // The console: progress stopped before the end, the warning straight after it.
    const std::string consoleHead = kBanner + "Processing file FULL.WAV\r\n";
    const std::string consoleTail = "Warning: not all of pops found due memory lackness\r\n\r" + summary;
    ASSERT_GT(r.output.size(), consoleHead.size() + consoleTail.size());
    EXPECT_EQ(r.output.substr(0, consoleHead.size()), consoleHead);
    EXPECT_EQ(r.output.substr(r.output.size() - consoleTail.size()), consoleTail);
    const std::string progress = r.output.substr(consoleHead.size(),
                                                 r.output.size() - consoleHead.size() - consoleTail.size());
    const int64_t entries = std::count(progress.begin(), progress.end(), '\r');
    EXPECT_EQ(progress, ProgressText(dataSize, entries));
    EXPECT_LT(entries, int64_t{(dataSize + 511) / 512});

    Bytes repaired = original;
    for (size_t k = 0; k < found; ++k) {
        PutSample(repaired, first + k * spacing, kLeftChannel, 200);
        PutSample(repaired, first + k * spacing, kRightChannel, 200);
    }
    EXPECT_TRUE(dir.Read("full.wav") == repaired);
}

// ---------------------------------------------------------------------------
// Name and place

struct NameCase {
    const char* what;
    std::string path;       // where the input file is, relative to the run's directory
    std::string typed;      // the name given on the command line
    std::string upperName;  // the name the messages print
    std::string logName;    // the log, in the run's directory
};

const NameCase kNameCases[] = {
    {"SubdirectoryWithSlash", "music/track01.wav", "music/track01.wav", "MUSIC/TRACK01.WAV", "TRACK01.LOG"},
    {"DottedDirectory", "my.dir/track.wav", "my.dir/track.wav", "MY.DIR/TRACK.WAV", "TRACK.LOG"},
    {"LongName", "VERYLONGNAME.WAV", "VERYLONGNAME.WAV", "VERYLONGNAME.WAV", "VERYLONG.LOG"},
    {"EightCharacters", "ABCDEFGH.WAV", "ABCDEFGH.WAV", "ABCDEFGH.WAV", "ABCDEFGH.LOG"},
    {"NoExtension", "SONG", "SONG", "SONG", "SONG.LOG"},
    {"LowerCase", "song.wav", "song.wav", "SONG.WAV", "SONG.LOG"},
    {"FirstDotEndsTheStem", "a.b.wav", "a.b.wav", "A.B.WAV", "A.LOG"},
    {"OnlyExtension", ".WAV", ".WAV", ".WAV", ".LOG"},
    {"BackslashAndColonInAName", "C:\\MUSIC\\T.WAV", "C:\\MUSIC\\T.WAV", "C:\\MUSIC\\T.WAV", "T.LOG"},
    {"ColonOnly", "D:X.WAV", "D:X.WAV", "D:X.WAV", "X.LOG"},
    {"SlashAfterColon", "C:/MUSIC/T.WAV", "C:/MUSIC/T.WAV", "C:/MUSIC/T.WAV", "T.LOG"},
    {"DotSlashPrefix", "inner/./deep.wav", "./inner/./deep.wav", "./INNER/./DEEP.WAV", "DEEP.LOG"},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.typed; }

class LogName : public testing::TestWithParam<NameCase> {};

TEST_P(LogName, LogIsMadeInTheCurrentDirectoryUnderItsName) {
    const NameCase& c = GetParam();
    testrun::TempDir dir;
    std::filesystem::path where = std::filesystem::path(dir.Path()) / c.path;
    std::filesystem::create_directories(where.parent_path());
    dir.Write(c.path, OnePop());
    testrun::Result r = testrun::Run(dir, {c.typed, "/L"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, ScanOutput(kBanner, c.upperName, 600 * 4) + "\r" + SummaryLines(1, 1, 0, 0));
    EXPECT_EQ(dir.ReadText(c.logName), OnePopLog(c.upperName));
    EXPECT_EQ(dir.Read(c.path), OnePopRepaired());
    // Nothing but the input and the log: no log next to the input elsewhere.
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogName, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// When no log is made, and when it must not be

TEST(LogRefused, MissingInputMakesNoLog) {
    testrun::TempDir dir;
    testrun::Result r = testrun::Run(dir, {"/L", "absent.wav"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.output, kBanner + "Cannot open input file ABSENT.WAV\r\n");
    EXPECT_TRUE(FilesIn(dir).empty());
}

TEST(LogRefused, InputNamedLikeItsLogIsNotReplaced) {
    testrun::TempDir dir;
    const Bytes original = OnePop();
    dir.Write("POP.LOG", original);
    testrun::Result r = testrun::Run(dir, {"POP.LOG", "/L"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, kBanner + "Cannot create log file POPS.LOG\r\n");
    EXPECT_EQ(dir.Read("POP.LOG"), original);
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"POP.LOG"}));
}

TEST(LogRefused, InputGivenInLowerCaseIsADifferentFileFromItsLog) {
    // The log's name is upper-cased: on a case-sensitive file system pop.log and
    // POP.LOG are two files, so the run goes on and the input is repaired.
    testrun::TempDir dir;
    dir.Write("pop.log", OnePop());
    testrun::Result r = testrun::Run(dir, {"pop.log", "/L"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(dir.ReadText("POP.LOG"), OnePopLog("POP.LOG"));
    EXPECT_EQ(dir.Read("pop.log"), OnePopRepaired());
}

TEST(LogRefused, LinkNamedLikeTheLogToTheInput) {
    for (bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        testrun::TempDir dir;
        const Bytes original = OnePop();
        dir.Write("x.wav", original);
        int made = hard ? link(dir.File("x.wav").c_str(), dir.File("X.LOG").c_str())
                        : symlink("x.wav", dir.File("X.LOG").c_str());
        ASSERT_EQ(made, 0);
        testrun::Result r = testrun::Run(dir, {"x.wav", "/L"});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.output, kBanner + "Cannot create log file POPS.LOG\r\n");
        EXPECT_EQ(dir.Read("x.wav"), original);
        EXPECT_EQ(dir.Read("X.LOG"), original);
    }
}

TEST(LogRefused, LinkToTheInputInAnotherDirectory) {
    // The input is given with a directory; the log's name in the current
    // directory is a link to it.
    testrun::TempDir dir;
    const Bytes original = OnePop();
    std::filesystem::create_directory(dir.File("sub"));
    dir.Write("sub/t.wav", original);
    ASSERT_EQ(symlink("sub/t.wav", dir.File("T.LOG").c_str()), 0);
    testrun::Result r = testrun::Run(dir, {"sub/t.wav", "/L"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, kBanner + "Cannot create log file POPS.LOG\r\n");
    EXPECT_EQ(dir.Read("sub/t.wav"), original);
}

TEST(LogRefused, LogThatCannotBeCreated) {
    testrun::TempDir dir;
    const Bytes original = OnePop();
    dir.Write("blocked.wav", original);
    std::filesystem::create_directory(dir.File("BLOCKED.LOG"));
    testrun::Result r = testrun::Run(dir, {"blocked.wav", "/L"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, kBanner + "Cannot create log file POPS.LOG\r\n");
    EXPECT_EQ(dir.Read("blocked.wav"), original);
}

TEST(LogRefused, DirectoryAtTheLogsNameDoesNotMatterWithoutTheOption) {
    // Without /L nothing is created, so a log name that could not be made is no error.
    testrun::TempDir dir;
    dir.Write("blocked.wav", OnePop());
    std::filesystem::create_directory(dir.File("BLOCKED.LOG"));
    testrun::Result r = testrun::Run(dir, {"blocked.wav"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(dir.Read("blocked.wav"), OnePopRepaired());
}

// ---------------------------------------------------------------------------
// A fatal exit after the log was made keeps the log text written so far.

TEST(LogOnFatalExit, HeaderErrorAfterTheLogWasMadeKeepsTheBanner) {
    // The log is made before the header is read; a header error ends the run
    // with the banner in the log, flushed on the way out.
    testrun::TempDir dir;
    dir.Write("text.wav", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'});
    testrun::Result r = testrun::Run(dir, {"text.wav", "/L"});
    EXPECT_EQ(r.exitCode, 8);
    EXPECT_EQ(r.output, kBanner + "TEXT.WAV is not RIFF file\r\n");
    EXPECT_EQ(dir.ReadText("TEXT.LOG"), kBanner);
}

TEST(LogOnFatalExit, BadFormatClosesTheLogWithTheBanner) {
    testrun::TempDir dir;
    dir.Write("mono.wav", Riff({Chunk("fmt ", FormatBody(1)), Chunk("data", Bytes(64, 0))}));
    testrun::Result r = testrun::Run(dir, {"mono.wav", "/L"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, kBanner + "Input file must be in format Stereo/44100/16\r\n");
    EXPECT_EQ(dir.ReadText("MONO.LOG"), kBanner);
}


TEST(LogOnFatalExit, TruncatedDataKeepsBannerAndProcessingLine) {
    Signal s = Signal::Silence(1000);
    PlaceSpike(s, 300, kLeftChannel, 100, 5000, 300);
    PlaceSpike(s, 300, kRightChannel, 100, 5000, 300);
    // The data chunk states 8000 bytes but holds 4000.
    const Bytes original = Riff({Chunk("fmt ", FormatBody()), ChunkWithSize("data", 8000, SampleBytes(s))});
    testrun::TempDir dir;
    dir.Write("cut.wav", original);
    testrun::Result r = testrun::Run(dir, {"cut.wav", "/L"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.output,
              kBanner + "Processing file CUT.WAV\r\n" + ProgressText(8000, 7) + "Input file CUT.WAV reading error\r\n");
    EXPECT_EQ(dir.ReadText("CUT.LOG"), kBanner + "Processing file CUT.WAV\r\n");
    EXPECT_EQ(dir.Read("cut.wav"), original);
}

TEST(LogOnFatalExit, FailedRepairKeepsTheFindings) {
    Signal s = Signal::Silence(1024);
    PlaceSpike(s, 300, kLeftChannel, 100, 5000, 300);
    PlaceSpike(s, 300, kRightChannel, 100, 5000, 300);
    PlaceSpike(s, 600, kLeftChannel, 100, 5000, 300);
    PlaceSpike(s, 600, kRightChannel, 100, 5000, 300);
    Bytes original = CanonicalWave(s);
    testrun::TempDir dir;
    dir.Write("fail.wav", original);
    testrun::Options options;
    // Writes at or past the repair of 600 fail; the log is small enough to fit.
    options.fileSizeLimit = static_cast<long>(SampleOffset(599, 0));
    testrun::Result r = testrun::Run(dir, {"fail.wav", "/L"}, options);
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.output, ScanOutput(kBanner, "FAIL.WAV", 4096) + "Cannot write to file FAIL.WAV\r\n");
    EXPECT_EQ(dir.ReadText("FAIL.LOG"), kBanner +
                                            "Processing file FAIL.WAV\r\n"
                                            "Sure pop located on sample #300\r\n"
                                            "Sure pop located on sample #600\r\n");
    PutSample(original, 300, kLeftChannel, 200);
    PutSample(original, 300, kRightChannel, 200);
    EXPECT_EQ(dir.Read("fail.wav"), original);
}

}  // namespace

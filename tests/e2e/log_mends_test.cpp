// A log that cannot be written ends the run as one that cannot be created, at the
// three points where the log is written through: after the banner, before the first
// repair and after the summary. And the 8-character cut of the log's name never
// splits a UTF-8 character.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "pop_runs.h"
#include "run_tool.h"

using namespace testwav;
using namespace testpops;
using testrun::kBanner;

namespace {

const std::string kCannotLog = "Cannot create log file POPS.LOG\r\n";

// 600 frames of silence with one sure pop at frame 12: its repair, bytes 88 .. 99
// of the file, lies below every file-size limit used here that lets the banner
// and the processing line (104 bytes with this name) through, so there only the
// log's own writes can fail.
Signal EarlyPop() {
    Signal s = Signal::Silence(600);
    s.Left(12) = 5000;
    s.Right(12) = -4000;
    return s;
}
Bytes EarlyPopRepaired() {
    Bytes b = CanonicalWave(EarlyPop());
    PutSample(b, 12, kLeftChannel, 0);
    PutSample(b, 12, kRightChannel, 0);
    return b;
}

const std::string kTyped = "a-pop-in-the-silence.wav";
const std::string kUpperName = "A-POP-IN-THE-SILENCE.WAV";
const std::string kLogName = "A-POP-IN.LOG";

// The log's lines in order (functions: the banner lives in another file).
std::vector<std::string> LogLines() {
    return {kBanner, "Processing file " + kUpperName + "\r\n", "Sure pop located on sample #12\r\n",
            SummaryLines(1, 1, 0, 0)};
}
std::string WholeLog() {
    std::string log;
    for (const std::string& line : LogLines()) log += line;
    return log;
}
std::string WholeOutput() { return ScanOutput(kBanner, kUpperName, 600 * 4) + "\r" + SummaryLines(1, 1, 0, 0); }

// ---------------------------------------------------------------------------
// A file-size limit on the run: the log takes exactly `limit` bytes, then its
// writes fail. SIGXFSZ keeps its default action: the tool itself ignores it.

enum class EndsAfter { kBanner, kScan, kSummary, kNothing };

struct LimitCase {
    const char* what;
    size_t line;        // the limit falls into this line of the log (4: after the last)
    int bytesIntoLine;  // this many bytes of it fit; negative: counted from its end
    EndsAfter ends;
    bool repaired;
};

const LimitCase kLimitCases[] = {
    // The banner does not fit: the run ends right after the banner line, exactly as
    // when the log cannot be created.
    {"BannerCut", 0, 20, EndsAfter::kBanner, false},
    {"BannerLineEndCut", 0, -1, EndsAfter::kBanner, false},
    // The banner fits, the finding's line does not: no repair is made.
    {"ProcessingLineCut", 1, 5, EndsAfter::kScan, false},
    {"FindingLineCut", 2, 1, EndsAfter::kScan, false},
    {"FindingLineEndCut", 2, -1, EndsAfter::kScan, false},
    // The findings fit, the summary does not: the repair stays, the run fails.
    {"SummaryCut", 3, 3, EndsAfter::kSummary, true},
    {"SummaryLineEndCut", 3, -1, EndsAfter::kSummary, true},
    // Exactly room for the whole log: a complete run.
    {"WholeLogFits", 4, 0, EndsAfter::kNothing, true},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.what; }

size_t LimitFor(const LimitCase& c) {
    const std::vector<std::string> lines = LogLines();
    size_t limit = 0;
    for (size_t k = 0; k < c.line; ++k) limit += lines[k].size();
    if (c.bytesIntoLine < 0) return limit + lines[c.line].size() - static_cast<size_t>(-c.bytesIntoLine);
    return limit + static_cast<size_t>(c.bytesIntoLine);
}

std::string OutputFor(EndsAfter ends) {
    switch (ends) {
        case EndsAfter::kBanner: return kBanner + kCannotLog;
        case EndsAfter::kScan: return ScanOutput(kBanner, kUpperName, 600 * 4) + kCannotLog;
        case EndsAfter::kSummary: return WholeOutput() + kCannotLog;
        case EndsAfter::kNothing: break;
    }
    return WholeOutput();
}

class LogWriteLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(LogWriteLimit, RunEndsWhereTheLogStopped) {
    const LimitCase& c = GetParam();
    testrun::TempDir dir;
    const Bytes original = CanonicalWave(EarlyPop());
    dir.Write(kTyped, original);
    const size_t limit = LimitFor(c);
    testrun::Options options;
    options.fileSizeLimit = static_cast<long>(limit);
    options.defaultSizeSignal = true;
    testrun::Result r = testrun::Run(dir, {kTyped, "/L"}, options);
    EXPECT_EQ(r.exitCode, c.ends == EndsAfter::kNothing ? 0 : 3);
    EXPECT_EQ(r.output, OutputFor(c.ends));
    EXPECT_EQ(dir.ReadText(kLogName), WholeLog().substr(0, limit));
    EXPECT_TRUE(dir.Read(kTyped) == (c.repaired ? EarlyPopRepaired() : original));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogWriteLimit, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase>& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// The log's name denotes a device on which every write fails.

TEST(LogOnFullDevice, EndsAfterTheBannerInEveryMode) {
    if (access("/dev/full", W_OK) != 0) SKIP_OUTSIDE_CI("no writable /dev/full on this system");
    for (const char* mode : {"/E:0", "/E:1", "/E:2"}) {
        SCOPED_TRACE(mode);
        testrun::TempDir dir;
        const Bytes original = CanonicalWave(EarlyPop());
        dir.Write(kTyped, original);
        ASSERT_EQ(symlink("/dev/full", dir.File(kLogName).c_str()), 0);
        testrun::Result r = testrun::Run(dir, {kTyped, mode, "/L"});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.output, kBanner + kCannotLog);
        EXPECT_TRUE(dir.Read(kTyped) == original);
        EXPECT_EQ(std::filesystem::read_symlink(dir.File(kLogName)), "/dev/full");
    }
}

TEST(LogOnFullDevice, TheLogsOpenFollowsALink) {
    // The counterpart of the test above: a link at the log's name is followed, so
    // the failures there come from the device's writes, not from the link.
    testrun::TempDir dir;
    dir.Write(kTyped, CanonicalWave(EarlyPop()));
    std::filesystem::create_directory(dir.File("elsewhere"));
    ASSERT_EQ(symlink("elsewhere/kept.txt", dir.File(kLogName).c_str()), 0);
    testrun::Result r = testrun::Run(dir, {kTyped, "/L"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, WholeOutput());
    EXPECT_EQ(dir.ReadText("elsewhere/kept.txt"), WholeLog());
    EXPECT_TRUE(dir.Read(kTyped) == EarlyPopRepaired());
}

TEST(LogOnFullDevice, WithoutTheOptionNothingIsWrittenThere) {
    if (access("/dev/full", W_OK) != 0) SKIP_OUTSIDE_CI("no writable /dev/full on this system");
    testrun::TempDir dir;
    dir.Write(kTyped, CanonicalWave(EarlyPop()));
    ASSERT_EQ(symlink("/dev/full", dir.File(kLogName).c_str()), 0);
    testrun::Result r = testrun::Run(dir, {kTyped});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, WholeOutput());
    EXPECT_TRUE(dir.Read(kTyped) == EarlyPopRepaired());
}

// ---------------------------------------------------------------------------
// The log's name from a name with characters of more than one byte: the name as
// typed, the name the messages print (only a to z upper-cased), the log's name.

struct Utf8NameCase {
    const char* what;
    std::string typed;
    std::string upperName;
    std::string logName;
};

const Utf8NameCase kUtf8NameCases[] = {
    {"AccentInTheEighth", "05 - Ab\xC3\xA9lard.wav", "05 - AB\xC3\xA9LARD.WAV", "05 - AB\xC3\xA9.LOG"},
    {"FourByteCharacter",
     "ab\xF0\x9F\x98\x80"
     "cdefghij.wav",
     "AB\xF0\x9F\x98\x80"
     "CDEFGHIJ.WAV",
     "AB\xF0\x9F\x98\x80"
     "CDEFG.LOG"},
    {"EightTwoByteCharacters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.wav",
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.WAV",
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.LOG"},
};

void PrintTo(const Utf8NameCase& c, std::ostream* os) { *os << c.what; }

class LogUtf8Name : public testing::TestWithParam<Utf8NameCase> {};

TEST_P(LogUtf8Name, CutKeepsWholeCharacters) {
    const Utf8NameCase& c = GetParam();
    testrun::TempDir dir;
    dir.Write(c.typed, CanonicalWave(EarlyPop()));
    testrun::Result r = testrun::Run(dir, {c.typed, "/L"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, ScanOutput(kBanner, c.upperName, 600 * 4) + "\r" + SummaryLines(1, 1, 0, 0));
    EXPECT_EQ(dir.ReadText(c.logName),
              kBanner + "Processing file " + c.upperName + "\r\n" + LogLines()[2] + SummaryLines(1, 1, 0, 0));
    EXPECT_TRUE(dir.Read(c.typed) == EarlyPopRepaired());
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogUtf8Name, testing::ValuesIn(kUtf8NameCases),
                         [](const testing::TestParamInfo<Utf8NameCase>& info) { return info.param.what; });

}  // namespace

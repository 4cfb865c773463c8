// The log's name from the input name, counted in UTF-8 characters, and the log
// sink's report of a failed write.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "activity_log.h"
#include "console.h"

namespace {

struct NameCase {
    const char* what;
    std::string inputName;  // upper-cased, as the messages print it
    std::string logName;
};

// Characters: a byte below 0x80; a byte of 0xC0 and above with up to three
// following bytes of 0x80 .. 0xBF; any other byte on its own.
const NameCase kNameCases[] = {
    {"PlainLong", "VERYLONGNAME.WAV", "VERYLONG.LOG"},
    {"AccentIsTheEighth", "05 - AB\xC3\xA9LARD.WAV", "05 - AB\xC3\xA9.LOG"},
    {"FourByteCharacter",
     "AB\xF0\x9F\x98\x80"
     "CDEFGHIJ.WAV",
     "AB\xF0\x9F\x98\x80"
     "CDEFG.LOG"},
    {"NineTwoByteCharacters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.LOG"},
    {"CharacterAfterADirectory",
     "M\xC3\x9CSIK/\xC3\x84"
     "BCDEFGHIJ.WAV",
     "\xC3\x84"
     "BCDEFGH.LOG"},
    // Malformed sequences.
    {"StrayContinuationBytesCountOneEach", "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89",
     "\x80\x81\x82\x83\x84\x85\x86\x87.LOG"},
    {"ContinuationAfterAnAsciiByte",
     "A\xA9"
     "BCDEFGHIJ",
     "A\xA9"
     "BCDEFG.LOG"},
    {"LeadTakesAtMostThree",
     "\xF0\x9F\x98\x80\x80"
     "ABCDEFGH",
     "\xF0\x9F\x98\x80\x80"
     "ABCDEF.LOG"},
    {"TwoByteLeadStillTakesThree",
     "\xC3\xA9\xA9\xA9\xA9"
     "ABCDEFGH",
     "\xC3\xA9\xA9\xA9\xA9"
     "ABCDEF.LOG"},
    {"LeadWithoutContinuation",
     "\xC3"
     "ABCDEFGHIJ",
     "\xC3"
     "ABCDEFG.LOG"},
    {"LeadBeforeALead",
     "\xC3\xC3\xA9"
     "ABCDEFGH",
     "\xC3\xC3\xA9"
     "ABCDEF.LOG"},
    {"HighestLeadByte",
     "\xFF\xBF\xBF\xBF\xBF"
     "ABCDEFGH",
     "\xFF\xBF\xBF\xBF\xBF"
     "ABCDEF.LOG"},
    {"LeadAsTheEighthAtTheEnd", "ABCDEFG\xE2\x82", "ABCDEFG\xE2\x82.LOG"},
    {"LeadAsTheNinth", "ABCDEFGH\xE2\x82\xAC", "ABCDEFGH.LOG"},
    {"DotEndsAnUnfinishedCharacter",
     "ABC\xE2\x82.\xAC"
     "DEF",
     "ABC\xE2\x82.LOG"},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class LogNameCut : public testing::TestWithParam<NameCase> {};

TEST_P(LogNameCut, KeepsEightWholeCharacters) { EXPECT_EQ(LogFileName(GetParam().inputName), GetParam().logName); }

INSTANTIATE_TEST_SUITE_P(Cases, LogNameCut, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& info) { return info.param.what; });

// A block of log text that could not be written is reported at the next write-
// through, even when everything written after it got through.
TEST(LogSink, AFailedBlockIsReportedAfterLaterWritesSucceed) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    LogActivate(ends[1]);
    EXPECT_TRUE(LogWriteThrough(false));
    // Fill the pipe: the log's next block cannot be written (EAGAIN).
    const std::string filler(static_cast<size_t>(capacity), 'x');
    ASSERT_EQ(write(ends[1], filler.data(), filler.size()), capacity);
    const std::string line(1000, 'y');
    for (int k = 0; k < 70; ++k) LogLine(line);  // more than one 64 KiB block
    // Empty the pipe: the rest of the text now goes through, the failure stays.
    std::string drained(static_cast<size_t>(capacity) + 200000, '\0');
    ASSERT_GE(read(ends[0], drained.data(), drained.size()), capacity);
    EXPECT_FALSE(LogWriteThrough(false));
    LogClose();
    close(ends[0]);
}

TEST(LogSink, WriteThroughWritesTheHeldText) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    LogActivate(ends[1]);
    LogText("Sure pop located on sample #");
    LogNumber(-12);
    LogLineEnd();
    ASSERT_TRUE(LogWriteThrough(true)) << "a pipe cannot be synced: written is enough";
    char got[64] = {};
    const ssize_t n = read(ends[0], got, sizeof got);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "Sure pop located on sample #-12\r\n");
    LogClose();
    close(ends[0]);
    EXPECT_TRUE(LogWriteThrough(false)) << "no active log: nothing to fail";
}

}  // namespace

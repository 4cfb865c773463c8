// Names as the companion shows them: their widths on a terminal (NFD and NFC
// accents, wide characters, bytes that are not UTF-8), shortening in the middle, the
// table and the status lines that line them up, and paths in --json.
#include <gtest/gtest.h>

#include "json_out.h"
#include "status.h"
#include "table.h"
#include "text_width.h"

namespace {

const std::string kCafeNfd = "Cafe\xcc\x81";  // "e" and a combining acute accent
const std::string kCafeNfc = "Caf\xc3\xa9";
const std::string kTokyo = "02 - \xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c.wav";  // 02 - 東京の夜.wav

TEST(TextWidth, ColumnsOfNamesAsATerminalShowsThem) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0}, {"a b.wav", 7}, {kCafeNfd, 4}, {kCafeNfc, 4}, {kTokyo, 17},
        {"caf\xe9.wav", 8},  // Latin-1 é: one stray byte, one column
    };
    for (const auto& [text, width] : cases) EXPECT_EQ(DisplayWidth(text), width) << text;
}

TEST(TextWidth, ShortenedInTheMiddleBetweenWholeCharacters) {
    struct Case {
        std::string text;
        size_t width;
        std::string shortened;
    };
    const Case cases[] = {
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghij", 9, "abcd\u2026ghij"},
        {"abcdefghij", 8, "abc\u2026ghij"},  // the end gets the larger half
        {"abcdefghij", 1, "\u2026"},
        {"abcdefghij", 0, ""},
        // The accent stays with its letter, on whichever side the letter is.
        {"Cafe\xcc\x81 Cafe\xcc\x81", 7, "Caf\u2026afe\xcc\x81"},
        {"e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81", 3, "e\xcc\x81\u2026" "e\xcc\x81"},
        // A wide character is never cut in two; the room it leaves goes to the end.
        {"\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c", 6, "\xe6\x9d\xb1\u2026\xe5\xa4\x9c"},
        {"a\xe6\x9d\xb1\xe4\xba\xac" "bcd", 6, "a\u2026bcd"},
    };
    for (const Case& c : cases) {
        std::string got = ShortenMiddle(c.text, c.width);
        EXPECT_EQ(got, c.shortened) << c.text << " to " << c.width;
        EXPECT_LE(DisplayWidth(got), c.width) << c.text;
    }
}

AlbumTrack Track(const std::string& name, unsigned sure, unsigned repaired) {
    AlbumTrack t;
    t.job.source = t.job.target = name;
    t.started = t.done = t.outcome.ran = true;
    t.outcome.sure = sure;
    t.outcome.repaired = repaired;
    return t;
}

TEST(Table, ColumnsLineUpByDisplayWidth) {
    std::vector<AlbumTrack> album = {Track(kCafeNfd + ".wav", 1, 1), Track(kCafeNfc + ".wav", 2, 2),
                                     Track(kTokyo, 3, 3)};
    EXPECT_EQ(TableText(album, false, false, 0),
              "\n"
              "track                sure  unsure  unremovable   repaired  result\n" +
                  kCafeNfd + ".wav                1       0            0          1  ok\n" +
                  kCafeNfc + ".wav                2       0            0          2  ok\n" +
                  kTokyo + "       3       0            0          3  ok\n"
                           "3 tracks                6       0            0          6  all ok\n");
}

TEST(Table, APathTooWideForTheTerminalIsShortenedInItsMiddle) {
    const std::string longName =
        "The Long Artist Name Orchestra - Collected Live Recordings Vol. 2 (Remastered) - 01 - Marathon.wav";
    std::vector<AlbumTrack> album = {Track(longName, 1, 1), Track(kTokyo, 2, 2)};
    std::string table = TableText(album, false, false, 80);
    size_t rows = 0;
    for (size_t at = 1, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1, ++rows)
        EXPECT_EQ(DisplayWidth(table.substr(at, end - at)), rows % 3 == 0 ? 79u : 75u) << table;  // "ok" rows shorter
    EXPECT_EQ(rows, 4u);
    EXPECT_NE(table.find("\nThe Long Artist\u2026 - Marathon.wav       1  "), std::string::npos) << table;
    // Where even a narrow path column would not make the rows fit, nothing is cut.
    EXPECT_NE(TableText(album, false, false, 40).find(longName), std::string::npos);
    // In a pipe or a file (no terminal's width) the path stays whole.
    EXPECT_NE(TableText(album, false, false, 0).find(longName + "  "), std::string::npos);
}

TEST(StatusLines, FitTheTerminalAndGiveUpTheirLastPartsFirst) {
    StatusState state;
    state.tracks = 16;
    state.begun = 5;
    state.fraction = 0.31;
    state.frames = static_cast<uint64_t>((2 * 3600 + 14 * 60 + 7) * 44100.0);
    state.elapsed = 0.31 * 12 / 0.69;  // 12 s left
    state.running = {{"Disc 1 - Track 05 - Marathon.wav", 4567}, {kTokyo, -1}, {kCafeNfd + ".wav", 0}};
    EXPECT_EQ(StatusLines(state, 80, 24),
              (std::vector<std::string>{"[5/16] 31 % of 2:14:07, 0:12 left, 3 running",
                                        "  45 % Disc 1 - Track 05 - Marathon.wav", "  ... " + kTokyo,
                                        "   0 % " + kCafeNfd + ".wav"}));
    EXPECT_EQ(StatusLines(state, 30, 24),
              (std::vector<std::string>{"[5/16] 31 %, 0:12 left", "  45 % Disc 1 - T\u2026arathon.wav",
                                        "  ... " + kTokyo, "   0 % " + kCafeNfd + ".wav"}));
    // However narrow the terminal, no line fills it.
    for (size_t columns = 2; columns <= 12; ++columns)
        for (const std::string& line : StatusLines(state, columns, 24)) EXPECT_LT(DisplayWidth(line), columns) << line;
    // A terminal too low for every track: the last line counts the others.
    EXPECT_EQ(StatusLines(state, 80, 4).back(), "  and 2 more");
    EXPECT_EQ(Clock(59.6), "1:00");
    EXPECT_EQ(Clock(3600), "1:00:00");
}

}  // namespace

namespace {
// A path in --json: JSON's own escapes from the library, and each byte that is not
// part of valid UTF-8 as \udcXX, whatever makes it invalid.
TEST(JsonPath, ValidUtf8AsItIsAndEveryOtherByteEscapedAlone) {
    const std::pair<std::string, std::string> cases[] = {
        {"a b.wav", "\"a b.wav\""},
        {"Caf\xc3\xa9 \"live\"\\\n\x01.wav", "\"Caf\xc3\xa9 \\\"live\\\"\\\\\\n\\u0001.wav\""},
        {"caf\xe9.wav", "\"caf\\udce9.wav\""},                           // Latin-1
        {"a\xed\xa0\x80" "b", "\"a\\udced\\udca0\\udc80b\""},            // an encoded surrogate
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},                              // an overlong "/"
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},        // past U+10FFFF
        {"\xe6\x9d", "\"\\udce6\\udc9d\""},                              // cut short
        {"\xef\xbf\xbe", "\"\xef\xbf\xbe\""},                            // U+FFFE is valid UTF-8
    };
    for (const auto& [path, json] : cases) EXPECT_EQ(JsonPath(path), json) << path;
}
}  // namespace

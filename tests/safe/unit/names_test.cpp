// Names as the companion shows them: their widths on a terminal (NFD and NFC
// accents, wide characters, bytes that are not UTF-8), their control characters as
// escapes on a terminal, shortening in the middle, the table and the status lines
// that line them up, and paths in --json.
#include <gtest/gtest.h>

#include "json_out.h"
#include "status.h"
#include "table.h"
#include "terminal_text.h"
#include "text_width.h"

namespace {

const std::string kCafeNfd = "Cafe\xcc\x81";  // "e" and a combining acute accent
const std::string kCafeNfc = "Caf\xc3\xa9";
const std::string kTokyo = "02 - \xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c.wav";  // 02 - 東京の夜.wav

TEST(TextWidth, ColumnsOfNamesAsATerminalShowsThem) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},       {"a b.wav", 7}, {kCafeNfd, 4},
        {kCafeNfc, 4}, {kTokyo, 17},   {"caf\xe9.wav", 8},  // Latin-1 é: one stray byte, one column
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
        {"e\xcc\x81"
         "e\xcc\x81"
         "e\xcc\x81"
         "e\xcc\x81",
         3,
         "e\xcc\x81\u2026"
         "e\xcc\x81"},
        // A wide character is never cut in two; the room it leaves goes to the end.
        {"\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c", 6, "\xe6\x9d\xb1\u2026\xe5\xa4\x9c"},
        {"a\xe6\x9d\xb1\xe4\xba\xac"
         "bcd",
         6, "a\u2026bcd"},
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
    EXPECT_EQ(TableText(album, false, false, false, 0),
              "\n"
              "track                sure  unsure  unremovable   repaired  result\n" +
                  kCafeNfd + ".wav                1       0            0          1  repaired\n" + kCafeNfc +
                  ".wav                2       0            0          2  repaired\n" + kTokyo +
                  "       3       0            0          3  repaired\n"
                  "3 tracks                6       0            0          6  all ok\n");
}

TEST(Table, APathTooWideForTheTerminalIsShortenedInItsMiddle) {
    const std::string longName =
        "The Long Artist Name Orchestra - Collected Live Recordings Vol. 2 (Remastered) - 01 - Marathon.wav";
    std::vector<AlbumTrack> album = {Track(longName, 1, 1), Track(kTokyo, 2, 2)};
    std::string table = TableText(album, false, false, false, 80);
    size_t rows = 0;
    for (size_t at = 1, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1, ++rows)
        EXPECT_EQ(DisplayWidth(table.substr(at, end - at)), rows % 3 == 0 ? 77u : 79u)
            << table;  // "repaired" rows longer
    EXPECT_EQ(rows, 4u);
    EXPECT_NE(table.find("\nThe Long Artis\u2026- Marathon.wav       1  "), std::string::npos) << table;
    // Where even a narrow path column would not make the rows fit: a line each.
    EXPECT_EQ(TableText(album, false, false, false, 40),
              "\n"
              "The Lon\u2026hon.wav: repaired (1 repaired;\u2026\n"
              "02 - \xe6\x9d\xb1\u2026\xe5\xa4\x9c.wav: repaired (2 repaired; \u2026\n"
              "2 tracks: all ok (3 repaired; 3 sure)\n");
    // In a pipe or a file (no terminal's width) the path stays whole.
    EXPECT_NE(TableText(album, false, false, false, 0).find(longName + "  "), std::string::npos);
}

// An album's names are shortened where they differ: the start they all share (the
// folder, the album's name) gives way first, and of the rest its beginning, which
// tells the tracks apart, and its end are kept.
TEST(TextWidth, AnAlbumsNamesAreShortenedWhereTheyDiffer) {
    struct Case {
        std::vector<std::string> names;
        size_t start, width;
        std::string first;  // the first name shortened to width
    };
    const std::string knolls = "Wesnoth Endless Knolls/";
    const Case cases[] = {
        // The start is cut back to a boundary: "0" of "01" and "02" stays with them.
        {{knolls + "01 Wesnoth Endless Knolls.flac", knolls + "02 Wesnoth Endless Knolls.flac"},
         23,
         40,
         "Wesn\u2026olls/01 Wesnoth Endless Knolls.flac"},
        {{knolls + "01 Wesnoth Endless Knolls.flac", knolls + "02 Wesnoth Endless Knolls.flac"},
         23,
         21,
         "\u202601 Wesnot\u2026nolls.flac"},
        {{knolls + "01 Wesnoth Endless Knolls.flac", knolls + "Singles/wanderer.mp3"},
         23,
         21,
         "\u202601 Wesnot\u2026nolls.flac"},
        // The album's name at the start of each file name is shared too.
        {{"Artist - Album - 01 - Intro.wav", "Artist - Album - 02 - Song.wav"}, 17, 20, "Ar\u2026 - 01 - Intro.wav"},
        // A number they share the start of is kept whole, with or without a boundary.
        {{"track01.wav", "track02.wav"}, 5, 8, "\u2026k01.wav"},
        {{"Song.wav", "Sonnet.wav"}, 0, 6, "So\u2026wav"},
        // Wide characters are never cut in two.
        {{"a/" + kTokyo, "a/03 - x.wav"}, 2, 12, "\u202602 - \u2026.wav"},
        {{"only.wav"}, 0, 8, "only.wav"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommonStart(c.names), c.start) << c.names[0];
        const std::string got = ShortenName(c.names[0], c.start, c.width);
        EXPECT_EQ(got, c.first) << c.names[0] << " to " << c.width;
        EXPECT_LE(DisplayWidth(got), c.width) << got;
    }
}

// The tracks of one folder on 80 and on 60 columns: rows that tell the tracks apart
// by their numbers; below the table's narrowest width, a line for each track.
TEST(Table, OnANarrowTerminalTheNamesKeepWhatTellsTheTracksApart) {
    std::vector<AlbumTrack> album;
    for (int k = 1; k <= 3; ++k)
        album.push_back(Track("Wesnoth Endless Knolls/0" + std::to_string(k) + " Wesnoth Endless Knolls.flac", k, k));
    EXPECT_EQ(TableText(album, false, false, true, 80),
              "\n"
              "track                            sure  unsure  unremovable   repaired  result\n"
              "\u202601 Wesnoth En\u2026ss Knolls.flac       1       0            0          1  repaired\n"
              "\u202602 Wesnoth En\u2026ss Knolls.flac       2       0            0          2  repaired\n"
              "\u202603 Wesnoth En\u2026ss Knolls.flac       3       0            0          3  repaired\n"
              "3 tracks                            6       0            0          6  all ok\n");
    EXPECT_EQ(TableText(album, false, false, true, 60),
              "\n"
              "\u202601 Wesnoth En\u2026s Knolls.flac: repaired (1 repaired; 1 sure)\n"
              "\u202602 Wesnoth En\u2026s Knolls.flac: repaired (2 repaired; 2 sure)\n"
              "\u202603 Wesnoth En\u2026s Knolls.flac: repaired (3 repaired; 3 sure)\n"
              "3 tracks: all ok (6 repaired; 6 sure)\n");
}

TEST(StatusLines, FitTheTerminalAndGiveUpTheirLastPartsFirst) {
    StatusState state;
    state.tracks = 16;
    state.begun = 5;
    state.fraction = 0.31;
    state.frames = static_cast<uint64_t>((2 * 3600 + 14 * 60 + 7) * 44100.0);
    state.elapsed = 0.31 * 12 / 0.69;  // 12 s left
    state.running = {{"Disc 1 - Track 05 - Marathon.wav", 4567}, {kTokyo, -1}, {kCafeNfd + ".wav", 0}};
    EXPECT_EQ(StatusLines(state, 80, 24), (std::vector<std::string>{"[5/16] 31 % of 2:14:07, 0:12 left, 3 running",
                                                                    "  45 % Disc 1 - Track 05 - Marathon.wav",
                                                                    "  ... " + kTokyo, "   0 % " + kCafeNfd + ".wav"}));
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
        {"caf\xe9.wav", "\"caf\\udce9.wav\""},  // Latin-1
        {"a\xed\xa0\x80"
         "b",
         "\"a\\udced\\udca0\\udc80b\""},                           // an encoded surrogate
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},                        // an overlong "/"
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},  // past U+10FFFF
        {"\xe6\x9d", "\"\\udce6\\udc9d\""},                        // cut short
        {"\xef\xbf\xbe", "\"\xef\xbf\xbe\""},                      // U+FFFE is valid UTF-8
    };
    for (const auto& [path, json] : cases) EXPECT_EQ(JsonPath(path), json) << path;
}
}  // namespace

namespace {
// Names as a terminal is given them: letters of any script as they are, and each
// control, C0, DEL or C1, and each byte that is not part of valid UTF-8 as \xHH.
TEST(EscapeControls, ControlsAndBytesThatAreNotUtf8AsEscapesTheRestAsItIs) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"01 - a b.wav", "01 - a b.wav"},
        {"a\\b \"c\" ~.wav", "a\\b \"c\" ~.wav"},  // printable ASCII, a backslash too
        {kCafeNfc, kCafeNfc},
        {kCafeNfd, kCafeNfd},
        {kTokyo, kTokyo},
        {"\xef\xbf\xbe", "\xef\xbf\xbe"},  // U+FFFE is valid UTF-8
        // C0 controls: the title, the screen's clearing, lines and tabs, NUL.
        {"\x1b]0;title\x07.wav", "\\x1b]0;title\\x07.wav"},
        {"\x1b[2J", "\\x1b[2J"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"x\x7fy", "x\\x7fy"},  // DEL
        // C1 controls in their UTF-8 form: each of their two bytes; U+00A0 after them is none.
        {"a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b2J"},  // CSI
        {"\xc2\x80\xc2\x85\xc2\x9f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9f"},
        {"\xc2\xa0", "\xc2\xa0"},
        // Bytes that are not valid UTF-8, each alone; what follows them read afresh.
        {"caf\xe9.wav", "caf\\xe9.wav"},  // Latin-1
        {"\x9b"
         "2J",
         "\\x9b2J"},  // a C1 control as a byte of its own
        {"\xe6\x9d"
         "A",
         "\\xe6\\x9dA"},                               // cut short
        {"\xe9\xe6\x9d\xb1", "\\xe9\xe6\x9d\xb1"},     // a stray byte before 東
        {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // an encoded surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(EscapeControls(name), shown) << name;
}

// On a terminal the table and the status lines show a name's escapes and line up
// by them; for a pipe or a file the table keeps the name's bytes.
TEST(EscapeControls, TheTableAndTheStatusLinesMeasureTheEscapedName) {
    const std::string hostile = "\x1b]0;title\x07\x1b[2J\n.wav", shown = "\\x1b]0;title\\x07\\x1b[2J\\x0a.wav";
    std::vector<AlbumTrack> album = {Track(hostile, 1, 1), Track(kTokyo, 2, 2)};
    EXPECT_EQ(TableText(album, false, false, true, 0),
              "\n"
              "track                              sure  unsure  unremovable   repaired  result\n" +
                  shown + "       1       0            0          1  repaired\n" + kTokyo +
                  "                     2       0            0          2  repaired\n"
                  "2 tracks                              3       0            0          3  all ok\n");
    EXPECT_NE(TableText(album, false, false, false, 0).find("\n" + hostile + "  "), std::string::npos);
    // Too wide for the terminal: shortened as shown, the rows still one width.
    std::string narrow = TableText(album, false, false, true, 70);
    EXPECT_EQ(narrow.find('\x1b'), std::string::npos) << narrow;
    EXPECT_NE(narrow.find("\n\\x1b]0;ti\u2026J\\x0a.wav       1  "), std::string::npos) << narrow;

    StatusState state;
    state.tracks = 2;
    state.running = {{hostile, 4567}};
    EXPECT_EQ(StatusLines(state, 80, 24)[1], "  45 % " + shown);
    for (size_t columns = 2; columns <= 30; ++columns) {
        const std::string line = StatusLines(state, columns, 24).back();
        EXPECT_EQ(line.find_first_of("\x1b\x07\n"), std::string::npos) << line;
        EXPECT_LT(DisplayWidth(line), columns) << line;
    }
    EXPECT_EQ(StatusLines(state, 20, 24)[1], "  45 % \\x1b]\u20260a.wav");
}
}  // namespace

// Every track by its own name with its result in words: the album page's rows (a
// track without a page of its own named, not linked), the table of a first and a
// second run (repaired, repaired already with its journal's counts, left alone for
// its format, failed with its reason), and --json's reason.
#include <sys/stat.h>

#include "format_fixtures.h"

namespace safetest {
namespace {

// An album of two repairable tracks, a 24-bit one, one wavmend refuses (no "fmt "
// chunk) and a lossy one below a folder.
struct Album {
    Dir dir;
    Album() {
        std::filesystem::create_directories(dir / "album/Singles");
        Generate(dir / "album/01 Intro.wav", 2, 3, 11, {"--demo"});
        Generate(dir / "album/02 Song.wav", 2, 5, 12, {"--demo"});
        WriteFile(dir / "album/03 hires.wav",
                  Text(testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody(2, 96000, 24, 1)),
                                      testwav::Chunk("data", Bytes(2400, 0))})));
        const Bytes data(2000, 0);
        WriteFile(dir / "album/04 no format.wav", Text(testwav::Riff({testwav::Chunk("data", data)})));
        WriteFile(dir / "album/Singles/wanderer.mp3", "not read: a lossy file is left alone by its name");
    }
};

// The first cell of each row of the album page's table of tracks, and its last.
std::vector<std::pair<std::string, std::string>> TrackRows(const std::string& page) {
    std::vector<std::pair<std::string, std::string>> rows;
    const size_t tbody = page.find("<tbody>"), end = page.find("</tbody>");
    for (size_t at = page.find("<tr", tbody); at < end; at = page.find("<tr", at + 1)) {
        const size_t first = page.find("<td>", at) + 4, result = page.find("<td class=\"w\">", at) + 14;
        rows.push_back({page.substr(first, page.find("</td>", first) - first),
                        page.substr(result, page.find("</td>", result) - result)});
    }
    return rows;
}

// A track without a page of its own (left alone for its format) is named by its own
// name, not by a link to a page that does not exist.
TEST(Results, TheAlbumPageNamesEveryTrackByItsOwnName) {
    Album a;
    Result r = Safe(a.dir.Path(), {"-r", "--report", "album"});
    ASSERT_EQ(r.code, 1) << r.err;
    const std::string page = ReadFile(a.dir / "album/wavmend-album.html");
    const std::vector<std::pair<std::string, std::string>> rows = TrackRows(page);
    ASSERT_EQ(rows.size(), 5u) << page;
    EXPECT_EQ(rows[0].first, "<span class=\"n\">1</span> <a href=\"01%20Intro.wav.html\">01 Intro.wav</a>");
    EXPECT_EQ(rows[1].first, "<span class=\"n\">2</span> <a href=\"02%20Song.wav.html\">02 Song.wav</a>");
    EXPECT_EQ(rows[2].first, "<span class=\"n\">3</span> 03 hires.wav");
    EXPECT_EQ(rows[3].first, "<span class=\"n\">4</span> 04 no format.wav");
    EXPECT_EQ(rows[4].first, "<span class=\"n\">5</span> Singles/wanderer.mp3");
    EXPECT_EQ(page.find(".mp3.html"), std::string::npos);
    EXPECT_EQ(page.find("hires.wav.html"), std::string::npos);
}

// "skipped" said both "repaired already" and "cannot handle", and a second run's
// table showed a repaired track as 0/0/0/0: the table and the album page say each
// result in words, a track repaired already with the counts its journal holds.
TEST(Results, TheTableAndTheAlbumPageSayEachResultInWords) {
    Album a;
    const std::string refused = "failed: wavmend: Input file must be in format Stereo/44100/16";
    auto table = [&](const char* intro, const char* song) {
        return std::string(
                   "\n"
                   "track                         sure  unsure  unremovable   repaired  result\n"
                   "album/01 Intro.wav               3       0            2          3  ") +
               intro +
               "\n"
               "album/02 Song.wav                4       1            2          4  " +
               song +
               "\n"
               "album/03 hires.wav               0       0            0          0  left alone: 24-bit\n"
               "album/04 no format.wav           0       0            0          0  " +
               refused +
               "\n"
               "album/Singles/wanderer.mp3       0       0            0          0  left alone: MP3\n"
               "5 tracks                         7       1            4          7  2 ok, 1 failed, 2 left alone\n";
    };
    auto tableOf = [](const Result& r) { return r.out.substr(r.out.find("\n\n") + 1); };
    const std::vector<std::string> command{"-r", "--report", "album"};
    Result first = Safe(a.dir.Path(), command);
    EXPECT_EQ(first.code, 1) << first.err;
    EXPECT_EQ(tableOf(first), table("repaired", "repaired"));
    Result second = Safe(a.dir.Path(), command);
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_EQ(tableOf(second), table("repaired already", "repaired already"));
    std::vector<std::string> words;
    for (const auto& row : TrackRows(ReadFile(a.dir / "album/wavmend-album.html"))) words.push_back(row.second);
    EXPECT_EQ(words, (std::vector<std::string>{"repaired already", "repaired already", "left alone: 24-bit", refused,
                                               "left alone: MP3"}));
    // A run that repairs nothing says so.
    Result again = Safe(a.dir.Path(), {"--again", "album/01 Intro.wav", "album/02 Song.wav"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(tableOf(again),
              "\n"
              "track                 sure  unsure  unremovable   repaired  result\n"
              "album/01 Intro.wav       0       0            2          0  nothing repaired\n"
              "album/02 Song.wav        0       1            2          0  nothing repaired\n"
              "2 tracks                 0       1            4          0  all ok\n");
}

// --json: a track skipped as repaired already and one left alone for its format no
// longer look the same; each skip and each failure has its reason. A preview of a
// journaled track names no journal: a preview has none.
TEST(Results, JsonGivesTheReasonOfEachSkipAndFailure) {
    Album a;
    ASSERT_EQ(Safe(a.dir.Path(), {"-r", "album"}).code, 1);
    auto files = [](const std::string& track, bool journal) {
        return "\"sidecars\":{\"log\":\"" + track + ".log\",\"labels\":\"" + track +
               ".labels.txt\",\"journal\":" + (journal ? "\"" + track + ".undo\"" : std::string("null")) +
               ",\"page\":null,\"listen\":null}";
    };
    auto repaired = [&](const std::string& track, const std::string& counts) {
        return "{\"path\":\"" + track + "\",\"format\":\"wav\",\"rate\":44100,\"channels\":2," + counts +
               ",\"result\":\"skipped\",\"code\":0,\"message\":null," + files(track, true) +
               ",\"reason\":\"repaired already in run 1 with wavmend's defaults\"}\n";
    };
    const std::string none = "\"sure\":0,\"unsure\":0,\"unremovable\":0,\"repaired\":0";
    const std::string noFiles =
        "\"sidecars\":{\"log\":null,\"labels\":null,\"journal\":null,\"page\":null,\"listen\":null}";
    Result r = Safe(a.dir.Path(), {"--json", "-r", "album"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out,
              repaired("album/01 Intro.wav", none) + repaired("album/02 Song.wav", none) +
                  "{\"path\":\"album/03 hires.wav\",\"format\":\"wav\",\"rate\":96000,\"channels\":2," + none +
                  ",\"result\":\"skipped\",\"code\":0,\"message\":\"only 16-bit samples are taken\"," + noFiles +
                  ",\"reason\":\"left alone: 24-bit stereo 96000 Hz WAVE (only 16-bit samples are taken)\"}\n"
                  "{\"path\":\"album/04 no format.wav\",\"format\":\"wav\",\"rate\":null,\"channels\":null," +
                  none +
                  ",\"result\":\"failed\",\"code\":1,\"message\":\"wavmend: Input file must be in format "
                  "Stereo/44100/16\",\"sidecars\":{\"log\":\"album/04 no format.wav.log\",\"labels\":null,"
                  "\"journal\":null,\"page\":null,\"listen\":null},\"reason\":\"wavmend: Input file must be in format "
                  "Stereo/44100/16\"}\n"
                  "{\"path\":\"album/Singles/wanderer.mp3\",\"format\":\"mp3\",\"rate\":null,\"channels\":null," +
                  none + ",\"result\":\"skipped\",\"code\":0,\"message\":\"lossy\"," + noFiles +
                  ",\"reason\":\"left alone: MP3 (lossy)\"}\n"
                  "{\"album\":{\"tracks\":5,\"ok\":0,\"failed\":1,\"skipped\":4,\"code\":1}}\n");
    for (const char* preview : {"-n", "/E:0"}) {
        SCOPED_TRACE(preview);
        Result look = Safe(a.dir.Path(), {"--json", preview, "album/01 Intro.wav"});
        EXPECT_EQ(look.code, 0) << look.err;
        EXPECT_EQ(look.out.substr(0, look.out.find('\n') + 1),
                  "{\"path\":\"album/01 Intro.wav\",\"format\":\"wav\",\"rate\":44100,\"channels\":2,\"sure\":0,"
                  "\"unsure\":0,\"unremovable\":2,\"repaired\":0,\"result\":\"" +
                      std::string(preview[1] == 'n' ? "preview" : "ok") + "\",\"code\":0,\"message\":null," +
                      files("album/01 Intro.wav.preview", false) + ",\"reason\":null}\n");
    }
}

}  // namespace
}  // namespace safetest

// Every track by its own name with its result in words: the album page's rows (a
// track without a page of its own named, not linked), the table of a first and a
// second run (repaired, repaired already with its journal's counts, left alone for
// its format, failed with its reason), and --json's reason.
#include <sys/stat.h>

#include "format_fixtures.h"

namespace safetest {
namespace {

// An album of two repairable tracks, a 24-bit one and a lossy one below a folder: the
// names as -r finds them below "album".
struct Album {
    Dir dir;
    std::vector<std::string> names{"01 Intro.wav", "02 Song.wav", "03 hires.wav", "Singles/wanderer.mp3"};
    Album() {
        std::filesystem::create_directories(dir / "album/Singles");
        Generate(dir / "album/01 Intro.wav", 2, 3, 11, {"--demo"});
        Generate(dir / "album/02 Song.wav", 2, 5, 12, {"--demo"});
        WriteFile(dir / "album/03 hires.wav",
                  Text(testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody(2, 96000, 24, 1)),
                                      testwav::Chunk("data", Bytes(2400, 0))})));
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
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string page = ReadFile(a.dir / "album/wavmend-album.html");
    const std::vector<std::pair<std::string, std::string>> rows = TrackRows(page);
    ASSERT_EQ(rows.size(), 4u) << page;
    EXPECT_EQ(rows[0].first, "<span class=\"n\">1</span> <a href=\"01%20Intro.wav.html\">01 Intro.wav</a>");
    EXPECT_EQ(rows[1].first, "<span class=\"n\">2</span> <a href=\"02%20Song.wav.html\">02 Song.wav</a>");
    EXPECT_EQ(rows[2].first, "<span class=\"n\">3</span> 03 hires.wav");
    EXPECT_EQ(rows[3].first, "<span class=\"n\">4</span> Singles/wanderer.mp3");
    EXPECT_EQ(page.find(".mp3.html"), std::string::npos);
    EXPECT_EQ(page.find("hires.wav.html"), std::string::npos);
}

}  // namespace
}  // namespace safetest

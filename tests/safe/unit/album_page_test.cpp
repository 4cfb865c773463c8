// The album page from the reviews of its tracks' pages: two tracks with suspects at
// the same frames get pictures of their own, the largest first across the album,
// each leading to its players on its track's page, and the rest of their suspects
// as table lines naming their track.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "album_page.h"
#include "doubtful_repairs.h"

namespace {

AlbumTrackReview Review(const std::string& name, int pictured, int rows, int size) {
    AlbumTrackReview r;
    r.trackName = name;
    r.undoTarget = "'/music/" + name + "'";
    r.frames = 44100 * 60;
    r.findings = rows;
    r.repaired = rows;
    for (int k = 0; k < rows; ++k) {
        ReportFinding f;
        f.frame = 1000 + 100 * k;
        f.repaired = true;
        f.suspect = kSuspectClipped;
        f.before[0][kReportSide] = static_cast<int16_t>(size - k);
        r.rows.push_back({f.frame, f.kind, f.channel, size - k, f.suspect});
        if (k < pictured) r.pictured.push_back(f);
    }
    return r;
}

TEST(AlbumPage, PicturesOfTheLargestSuspectsAcrossTracksEachWithItsOwnId) {
    const AlbumTrackReview a = Review("album/a.wav", 30, 40, 5000), b = Review("album/b.wav", 30, 30, 5010);
    std::vector<AlbumPageTrack> tracks{{"/music/album/a.wav", "/music/album/a.wav.html", "ok", 40, 0, 0, 40, &a},
                                       {"/music/album/b.wav", "/music/album/b.wav.html", "ok", 30, 0, 0, 30, &b}};
    const std::string page = AlbumPage(tracks, "/music/album", false);
    std::vector<std::string> ids;
    for (size_t at = 0; (at = page.find("<figure id=\"", at)) != std::string::npos; ++at)
        ids.push_back(page.substr(at + 12, page.find('"', at + 12) - at - 12));
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "no two pictures share an id";
    // b's suspects are 10 larger than a's with the same rank: b's first ten, then in turn.
    EXPECT_EQ(ids[0], "t2-f1000");
    EXPECT_EQ(ids[9], "t2-f1900");
    EXPECT_EQ(ids[10], "t1-f1000");
    EXPECT_EQ(ids[11], "t2-f2000");
    // The album page plays nothing itself: each picture leads to the players of its
    // finding on its track's page.
    EXPECT_EQ(page.find("<audio"), std::string::npos);
    EXPECT_NE(page.find(
                  "<div class=\"listen\"><span><a class=\"l\" href=\"b.wav.html#f1000\">Listen before and after</a> "
                  "on the track\xE2\x80\x99s page</span></div>\n<div class=\"undo\">"),
              std::string::npos);
    // The rest: the other 20 of the 70, all a's smallest (ten of them pictured on a's
    // own page, ten not).
    size_t lines = 0, ofA = 0;
    for (size_t at = 0; (at = page.find("<b>", at)) != std::string::npos; ++at) {
        ++lines;
        ofA += page.compare(at + 3, 2, "1\t") == 0;
    }
    EXPECT_EQ(lines, 20u);
    EXPECT_EQ(ofA, 20u);
    EXPECT_NE(page.find("data-suspects=\"70\""), std::string::npos);
    EXPECT_NE(page.find("<span class=\"n\">1</span> <a href=\"a.wav.html\">a.wav</a>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"n\">2</span> <a href=\"b.wav.html\">b.wav</a>"), std::string::npos);
}

// 60,000 suspects in an album of the longest names stay within the track pages'
// bound: 10 MB.
TEST(AlbumPage, SixtyThousandSuspectsStayWithinTenMegabytes) {
    std::vector<AlbumTrackReview> reviews;
    std::vector<AlbumPageTrack> tracks;
    const std::string name = "/music/" + std::string(120, 'x') + "/" + std::string(120, 'y');
    for (int t = 0; t < 6; ++t) {
        AlbumTrackReview r = Review(name + std::to_string(t) + ".wav", 30, 10000, 32767);
        r.frames = 1'600'000'000;
        for (ReportFinding& f : r.pictured) {
            f.kind = FindingKind::kUnremovable;
            f.listenFirst = f.frame - ListenLead(44100), f.listenFrames = ListenFrames(44100);
        }
        for (AlbumSuspectRow& row : r.rows) {
            row.frame += 1'000'000'000;
            row.kind = FindingKind::kUnremovable;
            row.channel = 1;
            row.suspect = kSuspectClipped | kSuspectOtherChannel | kSuspectDense;
        }
        reviews.push_back(r);
    }
    for (int t = 0; t < 6; ++t)
        tracks.push_back({name + std::to_string(t) + ".wav", name + std::to_string(t) + ".wav.html", "ok", 0, 0, 20000,
                          10000, &reviews[static_cast<size_t>(t)]});
    const std::string page = AlbumPage(tracks, "/music", false);
    std::printf("album page of 60,000 suspects: %zu bytes\n", page.size());
    EXPECT_LE(page.size(), 10'000'000u);
    EXPECT_NE(page.find("data-suspects=\"60000\""), std::string::npos);
}

}  // namespace

// The album page goes in the folder that holds every track: a folder, not a string
// that begins the others' paths (CD1 does not hold CD10).
TEST(AlbumPage, ItsFolderHoldsEveryTrackByFolderNotByTheStartOfItsName) {
    const struct {
        std::vector<std::string> tracks;
        const char* folder;
    } kCases[] = {
        {{"/music/CD1/1.wav", "/music/CD10/1.wav"}, "/music"},
        {{"/music/CD10/1.wav", "/music/CD1/1.wav"}, "/music"},
        {{"/music/CD1/1.wav", "/music/CD1/2.wav"}, "/music/CD1"},
        {{"/music/CD1/1.wav", "/music/CD1/extra/2.wav"}, "/music/CD1"},
        {{"/music/CD1/extra/2.wav", "/music/CD1/1.wav"}, "/music/CD1"},
        {{"/a/1.wav", "/ab/1.wav"}, "/"},
    };
    for (const auto& c : kCases) EXPECT_EQ(CommonDirectory(c.tracks), c.folder) << c.tracks[0] << " " << c.tracks[1];
}

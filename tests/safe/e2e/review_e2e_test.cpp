// The review files of a real run: --report's page and --removed's track, made by the
// companion from what wavmend did (a repair) or would do (a preview).
#include <openssl/evp.h>
#include <uriparser/Uri.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "journal.h"
#include "safe_harness.h"

namespace safetest {
namespace {

int16_t SampleAt(const std::string& bytes, size_t offset) {
    return static_cast<int16_t>(static_cast<unsigned char>(bytes[offset]) |
                                static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

// The data chunk of a generated track (wavgen writes the 44-byte canonical header).
constexpr size_t kDataStart = 44;

// The samples of one channel, frames [frame - 32, frame + 32], as the page writes them.
std::string Window(const std::string& bytes, int64_t frame, int channel) {
    std::string values;
    int64_t frames = static_cast<int64_t>((bytes.size() - kDataStart) / 4);
    for (int64_t f = frame - 32; f <= frame + 32; ++f) {
        if (f < 0 || f >= frames) continue;
        if (!values.empty()) values += ",";
        values += std::to_string(SampleAt(bytes, kDataStart + 4 * static_cast<size_t>(f) + 2 * channel));
    }
    return values;
}

// The data-v values of the picture of the finding at frame: pass "b" (before) or "a"
// (after), channel "left" or "right"; empty when the page has no such picture.
std::string PictureValues(const std::string& page, int64_t frame, const char* pass, const char* channel) {
    size_t figure = page.find("data-frame=\"" + std::to_string(frame) + "\"");
    if (figure == std::string::npos) return "";
    size_t end = page.find("</figure>", figure);
    std::string key = std::string("class=\"") + pass + "\" data-ch=\"" + channel + "\" data-v=\"";
    size_t at = page.find(key, figure);
    if (at == std::string::npos || at > end) return "";
    at += key.size();
    return page.substr(at, page.find('"', at) - at);
}

std::vector<int64_t> LoggedFrames(const std::string& log) {
    std::vector<int64_t> frames;
    for (size_t at = 0; (at = log.find("sample #", at)) != std::string::npos; at += 8)
        frames.push_back(std::atoll(log.c_str() + at + 8));
    return frames;
}

// The page shows every finding before and after, the removed track holds exactly
// old - new at the repaired samples and zero elsewhere, its header the track's own.
TEST(Review, PageAndRemovedTrackOfARepairMatchTheTrackBeforeAndAfter) {
    Dir dir;
    Generate(dir / "Track 1.wav", 3, 9, 21, {"--demo"});
    const std::string before = ReadFile(dir / "Track 1.wav");
    Result run = Safe(dir.Path(), {"--report", "--removed", "/E:2", "Track 1.wav"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string after = ReadFile(dir / "Track 1.wav");
    const std::string page = ReadFile(dir / "Track 1.wav.html");
    const std::string removed = ReadFile(dir / "Track 1.wav.removed.wav");
    ASSERT_EQ(removed.size(), before.size());
    EXPECT_EQ(removed.substr(0, kDataStart), before.substr(0, kDataStart));
    size_t changed = 0;
    for (size_t at = kDataStart; at + 1 < before.size(); at += 2) {
        int expected = SampleAt(before, at) - SampleAt(after, at);
        if (expected != 0) ++changed;
        ASSERT_EQ(SampleAt(removed, at), expected) << "sample at byte " << at;
    }
    EXPECT_GT(changed, 0u);

    std::vector<int64_t> frames = LoggedFrames(ReadFile(dir / "Track 1.wav.log"));
    ASSERT_FALSE(frames.empty());
    for (int64_t frame : frames) {
        for (int ch = 0; ch < 2; ++ch) {
            const char* name = ch == 0 ? "left" : "right";
            EXPECT_EQ(PictureValues(page, frame, "b", name), Window(before, frame, ch)) << frame << " " << name;
            EXPECT_EQ(PictureValues(page, frame, "a", name), Window(after, frame, ch)) << frame << " " << name;
        }
    }
}

// A file's name as a page's URL: percent-encoded (uriparser).
std::string UrlOfName(const std::string& name) {
    std::vector<char> escaped(name.size() * 6 + 1);
    uriEscapeExA(name.data(), name.data() + name.size(), escaped.data(), URI_FALSE, URI_FALSE);
    return escaped.data();
}

// A picture's player (pass "before" or "after"): its file's URL and the fragment's
// start and end in seconds; file empty when the figure has none.
struct Player {
    std::string file;
    double from = -1, to = -1;
};
Player PlayerOf(const std::string& page, size_t figure, const char* pass) {
    const std::string key = std::string("class=\"") + pass + "\" src=\"";
    size_t at = page.find(key, figure);
    if (at == std::string::npos || at > page.find("</figure>", figure)) return {};
    at += key.size();
    const std::string src = page.substr(at, page.find('"', at) - at);
    const size_t hash = src.find("#t=");
    if (hash == std::string::npos) return {src};
    Player p{src.substr(0, hash)};
    if (std::sscanf(src.c_str() + hash + 3, "%lf,%lf", &p.from, &p.to) != 2) return {src};
    return p;
}

// Each picture plays 1.5 s from 0.5 s before its finding (within the track), before
// and after: the side the track holds from the track file, the other from the listen
// file beside the page, whose clips are, byte for byte, the track's samples of the
// other side (after a run: the track before it; in a preview: what wavmend writes),
// back to back, in a 16-bit WAVE of the track's own rate and channels. 40 pops in two
// seconds, so that a clip holds the old samples of several; mono 48 kHz takes the
// route through a private copy.
TEST(Review, EachPicturesPlayersPlayOneAndAHalfSecondsOfTheTrackBeforeAndAfter) {
    struct Case {
        const char* name;
        std::vector<std::string> generate, options;
        unsigned rate, channels;
        bool preview;
    } const cases[] = {{"t.wav", {"--demo"}, {}, 44100, 2, false},
                       {"t.wav", {"--demo"}, {"-n"}, 44100, 2, true},
                       {"mono 48k.wav", {"--demo", "--mono", "--rate", "48000"}, {}, 48000, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.preview ? " preview" : ""));
        Dir dir;
        Generate(dir / c.name, 2, 40, 13, c.generate);
        const std::string before = ReadFile(dir / c.name);
        std::vector<std::string> args = c.options;
        for (const char* a : {"--report", "/E:2"}) args.push_back(a);
        args.push_back(c.name);
        Result run = Safe(dir.Path(), args);
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string track = ReadFile(dir / c.name), base = std::string(c.name) + (c.preview ? ".preview" : "");
        // The other side: what wavmend writes (a preview's is the track's own as a run writes it).
        const std::string other = c.preview ? DirectRun(dir / c.name, {"/E:2"}).bytes : before;
        EXPECT_EQ(track == before, c.preview);
        const std::string page = ReadFile(dir / (base + ".html")), listen = ReadFile(dir / (base + ".listen.wav"));
        const uint32_t width = 2 * c.channels, length = c.rate * 3 / 2;
        const int64_t frames = static_cast<int64_t>((track.size() - kDataStart) / width);
        std::string header = track.substr(0, kDataStart);
        const uint32_t data = static_cast<uint32_t>(listen.size() - kDataStart);
        for (int b = 0; b < 4; ++b) header[4 + static_cast<size_t>(b)] = static_cast<char>((36 + data) >> (8 * b));
        for (int b = 0; b < 4; ++b) header[40 + static_cast<size_t>(b)] = static_cast<char>(data >> (8 * b));
        EXPECT_EQ(listen.substr(0, kDataStart), header) << "the track's own format";
        int pictures = 0;
        for (size_t at = 0; (at = page.find("<figure id=", at)) != std::string::npos; ++at, ++pictures) {
            const int64_t frame = std::atoll(page.c_str() + page.find("data-frame=\"", at) + 12);
            const int64_t first = std::clamp<int64_t>(frame - c.rate / 2, 0, frames - length);
            const Player b = PlayerOf(page, at, "before"), a = PlayerOf(page, at, "after");
            const Player& fromTrack = c.preview ? b : a;
            const Player& fromListen = c.preview ? a : b;
            EXPECT_EQ(fromTrack.file, UrlOfName(c.name)) << frame;
            EXPECT_EQ(fromListen.file, UrlOfName(base + ".listen.wav")) << frame;
            EXPECT_NEAR(fromTrack.from * c.rate, static_cast<double>(first), 0.5) << frame;
            EXPECT_NEAR(fromTrack.to - fromTrack.from, 1.5, 1e-6) << frame;
            EXPECT_NEAR(fromListen.to - fromListen.from, 1.5, 1e-6) << frame;
            const size_t clip = static_cast<size_t>(std::llround(fromListen.from * c.rate));
            EXPECT_EQ(clip % length, 0u) << frame;
            EXPECT_TRUE(listen.substr(kDataStart + clip * width, size_t{length} * width) ==
                        other.substr(kDataStart + static_cast<size_t>(first) * width, size_t{length} * width))
                << "the listen file's clip of the finding at " << frame;
        }
        EXPECT_GT(pictures, 10);
        EXPECT_EQ(listen.size(), kDataStart + size_t{length} * width * static_cast<size_t>(pictures))
            << "1.5 s a picture, nothing else";
    }
}

// A preview writes nothing into the track; its page's "after" is what a real run of
// wavmend writes, and its removed track what that run would take out.
TEST(Review, APreviewShowsWhatTheRepairWouldWriteAndTouchesNothing) {
    Dir dir;
    Generate(dir / "t.wav", 2, 6, 5);
    const std::string before = ReadFile(dir / "t.wav");
    Result run = Safe(dir.Path(), {"-n", "--report", "--removed", "/E:2", "t.wav"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(ReadFile(dir / "t.wav"), before);
    EXPECT_FALSE(Exists(dir / "t.wav.undo"));
    Direct direct = DirectRun(dir / "t.wav", {"/E:2"});
    const std::string page = ReadFile(dir / "t.wav.preview.html");
    EXPECT_NE(page.find("preview"), std::string::npos);
    const std::string removed = ReadFile(dir / "t.wav.preview.removed.wav");
    ASSERT_EQ(removed.size(), before.size());
    for (size_t at = kDataStart; at + 1 < before.size(); at += 2)
        ASSERT_EQ(SampleAt(removed, at), SampleAt(before, at) - SampleAt(direct.bytes, at)) << at;
    for (int64_t frame : LoggedFrames(direct.log)) {
        EXPECT_EQ(PictureValues(page, frame, "b", "left"), Window(before, frame, 0)) << frame;
        EXPECT_EQ(PictureValues(page, frame, "a", "left"), Window(direct.bytes, frame, 0)) << frame;
    }
}

// 60,000 findings: the page stays within 10 MB and still accounts for every finding.
TEST(Review, SixtyThousandFindingsStayWithinTenMegabytes) {
    Dir dir;
    Generate(dir / "busy.wav", 600, 60000, 9, {"--kind", "silence"});
    Result run = Safe(dir.Path(), {"-n", "--report", "/E:2", "busy.wav"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string page = ReadFile(dir / "busy.wav.preview.html");
    EXPECT_LE(page.size(), 10u * 1000 * 1000);
    std::vector<int64_t> frames = LoggedFrames(ReadFile(dir / "busy.wav.preview.log"));
    EXPECT_GE(frames.size(), 60000u);
    // The sound is beside the page: exactly 1.5 s of the track's 44,100 stereo frames a
    // second for each picture.
    size_t pictures = 0, players = 0;
    for (size_t at = 0; (at = page.find("<figure id=", at)) != std::string::npos; ++at) ++pictures;
    for (size_t at = 0; (at = page.find("<audio ", at)) != std::string::npos; ++at) ++players;
    EXPECT_GT(pictures, 0u);
    EXPECT_EQ(ReadFile(dir / "busy.wav.preview.listen.wav").size(), kDataStart + pictures * 66150 * 4);
    EXPECT_EQ(players, 2 * pictures);
    std::printf("page of 60,000 findings: %zu bytes\n", page.size());
    for (int64_t frame : {frames.front(), frames[frames.size() / 2], frames.back()})
        EXPECT_NE(page.find(std::to_string(frame)), std::string::npos) << frame;
}

// ---- the album page and the undo command --------------------------------------------------

std::string Unescaped(std::string text) {
    static const std::pair<std::string, std::string> kReferences[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [reference, character] : kReferences)
        for (size_t at = 0; (at = text.find(reference, at)) != std::string::npos; at += character.size())
            text.replace(at, reference.size(), character);
    return text;
}

// The value of attribute name in the tag that starts at `at`, unescaped.
std::string Attribute(const std::string& page, size_t at, const std::string& name) {
    size_t end = page.find('>', at);
    size_t k = page.find(" " + name + "=\"", at);
    if (k == std::string::npos || k > end) return "(none)";
    k += name.size() + 3;
    return Unescaped(page.substr(k, page.find('"', k) - k));
}

// Every start of `<tag` in the page.
std::vector<size_t> Tags(const std::string& page, const std::string& tag) {
    std::vector<size_t> found;
    for (size_t at = 0; (at = page.find("<" + tag + " ", at)) != std::string::npos; ++at) found.push_back(at);
    return found;
}

std::string UrlDecoded(std::string url) {
    url.push_back('\0');
    uriUnescapeInPlaceA(url.data());
    return url.c_str();
}

// The track page's findings by anchor: their action (pictures and table rows alike).
std::map<std::string, std::string> PageActions(const std::string& page) {
    std::map<std::string, std::string> actions;
    for (size_t at : Tags(page, "figure")) actions[Attribute(page, at, "id")] = Attribute(page, at, "data-action");
    for (size_t at = 0; (at = page.find("<b id=", at)) != std::string::npos; ++at) {
        size_t close = page.find("</b>", at);
        std::string id = page.substr(at + 6, page.find_first_of(" >", at + 6) - at - 6);
        std::string row = page.substr(at, close - at);
        actions[id] = row.find("\trepaired") != std::string::npos ? "repaired"
                      : row.find("\tundone") != std::string::npos ? "undone"
                                                                  : "kept";
    }
    return actions;
}

// A run over three tracks in two folders writes one album page in their common
// folder: a row per track whose counts are its page's and whose repairs are the
// frames its journal changed, a link to each page, totals, the suspects of all the
// tracks with links to their findings, and the word on a busy track's rate (in its
// row and in its line of the run's output).
TEST(Review, TheAlbumPageAgreesWithTheTrackPagesAndTheJournals) {
    Dir dir;
    const std::vector<std::string> tracks{"album/CD 1/01 it's.wav", "album/CD 2 #2/02 100%.wav",
                                          "album/CD 2 #2/03 busy.wav"};
    ASSERT_EQ(system(("mkdir -p '" + dir / "album/CD 1" + "' '" + dir / "album/CD 2 #2" + "'").c_str()), 0);
    Generate(dir / tracks[0], 3, 9, 3, {"--demo"});
    Generate(dir / tracks[1], 2, 6, 4);
    Generate(dir / tracks[2], 2, 60, 7, {"--kind", "silence"});
    Result run = Safe(dir.Path(), {"-r", "--report", "/E:2", "album"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string album = ReadFile(dir / "album/wavmend-album.html");
    ASSERT_FALSE(album.empty());

    std::vector<size_t> rows = Tags(album, "tr");
    ASSERT_EQ(rows.size(), 3u);
    long totals[4] = {0, 0, 0, 0};
    int suspects = 0, pictured = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        const size_t row = rows[k];
        EXPECT_EQ(Attribute(album, row, "data-track"), tracks[k]);
        size_t link = album.find("<a href=", row);
        const std::string href = Attribute(album, link, "href");
        EXPECT_EQ(UrlDecoded(href), tracks[k].substr(6) + ".html") << href;
        const char* const kHrefs[] = {"CD%201/01%20it%27s.wav.html", "CD%202%20%232/02%20100%25.wav.html",
                                      "CD%202%20%232/03%20busy.wav.html"};
        EXPECT_EQ(href, kHrefs[k]) << "a space, # or % would break the link";
        const std::string page = ReadFile(dir / ("album/" + UrlDecoded(href)));
        ASSERT_FALSE(page.empty()) << href;
        size_t counts = page.find("<dd id=\"counts\"");
        for (const char* name : {"data-sure", "data-unsure", "data-unremovable"})
            EXPECT_EQ(Attribute(album, row, name), Attribute(page, counts, name)) << tracks[k] << " " << name;
        EXPECT_EQ(Attribute(album, row, "data-repaired"),
                  Attribute(page, page.find("<dd id=\"actions\""), "data-repaired"));
        const int own = std::stoi(Attribute(page, page.find("<dd id=\"suspects\""), "data-suspects"));
        suspects += own;
        pictured += std::min(own, 30);  // the suspects a track's page pictures, and so can play
        int n = 0;
        for (const char* name : {"data-sure", "data-unsure", "data-unremovable", "data-repaired"})
            totals[n++] += std::stol(Attribute(album, row, name));

        // The repairs the page shows are the frames the journal changed.
        Journal journal;
        std::string why;
        ASSERT_TRUE(ReadJournal(ReadFile(dir / (tracks[k] + ".undo")), journal, why)) << why;
        std::set<int64_t> changed, shown;
        for (const auto& [frame, history] : ReplayJournal(journal))
            if (!(history.original == history.expected)) changed.insert(frame);
        for (const auto& [id, action] : PageActions(page))
            if (action == "repaired") shown.insert(std::atoll(id.c_str() + 1));
        EXPECT_EQ(shown, changed) << tracks[k];
        EXPECT_EQ(std::to_string(shown.size()), Attribute(album, row, "data-repaired"))
            << "no two repairs share a frame here";
    }
    size_t foot = album.find("<dd id=\"totals\"");
    int n = 0;
    for (const char* name : {"data-sure", "data-unsure", "data-unremovable", "data-repaired"})
        EXPECT_EQ(Attribute(album, foot, name), std::to_string(totals[n++])) << name;
    EXPECT_EQ(Attribute(album, foot, "data-suspects"), std::to_string(suspects));
    EXPECT_GT(suspects, 0) << "the busy track's repairs are dense";

    // The album pictures the largest 50 of the suspects its tracks' pages picture;
    // every picture's time leads to that picture on its track's page.
    std::vector<size_t> figures = Tags(album, "figure");
    EXPECT_EQ(figures.size(), static_cast<size_t>(std::min(pictured, 50)));
    for (size_t at : figures) {
        size_t a = album.find("<a class=\"t\" href=", at);
        const std::string target = Attribute(album, a, "href");  // the fragment after the first '#' left as it is
        const std::string file = UrlDecoded(target.substr(0, target.find('#'))),
                          anchor = target.substr(target.find('#') + 1);
        EXPECT_NE(ReadFile(dir / ("album/" + file)).find("<figure id=\"" + anchor + "\""), std::string::npos) << target;
        EXPECT_EQ(Attribute(album, at, "data-action"), "repaired");
    }

    // The busy track: its rate in its row and in its line.
    const std::string busy = ReadFile(dir / (tracks[2] + ".html"));
    const int64_t findings = std::stoll(Attribute(busy, busy.find("<p id=\"shown\""), "data-findings"));
    const std::string note = std::to_string((findings * 44100 + 44100) / 88200) +
                             " findings a second: this setting is probably changing music";
    EXPECT_NE(run.out.find(tracks[2] + ": "), std::string::npos);
    EXPECT_NE(run.out.find(" repaired; " + note + "; ok\n"), std::string::npos) << run.out;
    EXPECT_NE(album.find("repaired; " + note + "</td>"), std::string::npos);
    EXPECT_EQ(run.out.find(tracks[0] + ": ") != std::string::npos &&
                  run.out.find("findings a second", run.out.find(tracks[0] + ": ")) <
                      run.out.find('\n', run.out.find(tracks[0] + ": ")),
              false)
        << "a quiet track gets no word on its rate";

    // The first picture's undo command, pasted into a shell: that picture says
    // "undone", the others do not.
    {
        size_t code = album.find("<div class=\"undo\">Undo: <code>", figures[0]) +
                      std::strlen("<div class=\"undo\">Undo: <code>");
        const std::string command = Unescaped(album.substr(code, album.find("</code>", code) - code));
        const std::string bin = SafeBinary().substr(0, SafeBinary().rfind('/'));
        Result one = safetest::Run("/bin/sh", "/", {"-c", "PATH='" + bin + "':\"$PATH\"; " + command});
        ASSERT_EQ(one.code, 0) << command << "\n" << one.out << one.err;
        const std::string page = ReadFile(dir / "album/wavmend-album.html");
        const std::vector<size_t> now = Tags(page, "figure");
        ASSERT_EQ(now.size(), figures.size());
        for (size_t k = 0; k < now.size(); ++k)
            EXPECT_EQ(Attribute(page, now[k], "data-action"), k == 0 ? "undone" : "repaired")
                << Attribute(page, now[k], "id");
    }

    // An undo of two of the tracks, whole: the album page says "undone" for every
    // picture of theirs, with no undo command left, and keeps the third track's; the
    // suspects' table stays as it was. A whole undo of the rest removes it, as it
    // removes the tracks' own pages.
    Result undo = Safe(dir.Path(), {"--undo", tracks[0], tracks[2]});
    ASSERT_EQ(undo.code, 0) << undo.err;
    const std::string undone = ReadFile(dir / "album/wavmend-album.html");
    const std::vector<size_t> after = Tags(undone, "figure");
    ASSERT_EQ(after.size(), figures.size());
    for (size_t at : after) {
        const std::string picture = undone.substr(at, undone.find("</figure>", at) - at);
        const bool second = picture.find("02 100%.wav") != std::string::npos;
        EXPECT_EQ(Attribute(undone, at, "data-action"), second ? "repaired" : "undone") << Attribute(undone, at, "id");
        EXPECT_EQ(picture.find("<br>undone \u00B7 frame") != std::string::npos, !second);
        EXPECT_EQ(picture.find("Undo:") != std::string::npos, second);
    }
    ASSERT_NE(album.find("<h3>The other "), std::string::npos);
    EXPECT_EQ(undone.substr(undone.find("<h3>The other ")), album.substr(album.find("<h3>The other ")));
    // Their rows name them with no link to the pages the undo removed, and say
    // "restored"; the second track's row is as it was.
    std::vector<size_t> trackRows;  // in the album's order
    for (size_t at = 0; (at = undone.find("<tr data-track=", at)) != std::string::npos; ++at) trackRows.push_back(at);
    ASSERT_EQ(trackRows.size(), 3u) << undone;
    for (size_t k = 0; k < 3; ++k) {
        const size_t row = trackRows[k];
        const std::string text = undone.substr(row, undone.find("</tr>", row) - row);
        EXPECT_EQ(text.find("<a href=") != std::string::npos, k == 1) << text;
        EXPECT_EQ(text.find("<td class=\"w\">restored") != std::string::npos, k != 1) << text;
    }
    Result rest = Safe(dir.Path(), {"--undo", tracks[1]});
    ASSERT_EQ(rest.code, 0) << rest.err;
    EXPECT_FALSE(Exists(dir / "album/wavmend-album.html"));
}

// The album page of a later run over the same tracks still shows what each track's
// page shows: the same command again (every track skipped as repaired) writes the
// album page it wrote before, and a track page that went missing is written again as
// it was; a run with --again counts every run of each journal, as the pages do, not
// only its own. A mono track (the private copy's route) and a stereo one.
TEST(Review, TheAlbumPageOfALaterRunCountsWhatEachTracksPageShows) {
    Dir dir;
    const std::vector<std::string> tracks{"a/01.wav", "a/02 mono.wav"};
    ASSERT_EQ(system(("mkdir -p '" + dir / "a" + "'").c_str()), 0);
    Generate(dir / tracks[0], 3, 9, 3, {"--demo"});
    {
        Dir scratch;
        Generate(scratch / "s.wav", 2, 40, 5, {"--kind", "silence"});
        const std::string stereo = ReadFile(scratch / "s.wav");
        std::string mono = stereo.substr(0, 44);
        for (size_t at = 44; at + 4 <= stereo.size(); at += 4) mono += stereo.substr(at, 2);
        auto put32 = [&](size_t at, uint32_t v) {
            for (int k = 0; k < 4; ++k) mono[at + k] = static_cast<char>(v >> (8 * k));
        };
        put32(4, static_cast<uint32_t>(mono.size() - 8));
        mono[22] = 1;          // one channel
        put32(28, 44100 * 2);  // bytes a second
        mono[32] = 2;          // bytes a frame
        put32(40, static_cast<uint32_t>(mono.size() - 44));
        WriteFile(dir / tracks[1], mono);
    }
    const std::vector<std::string> command{"-r", "--report", "/E:2", "a"};
    ASSERT_EQ(Safe(dir.Path(), command).code, 0);
    const std::string album = ReadFile(dir / "a/wavmend-album.html");
    std::vector<std::string> pages;
    for (const std::string& t : tracks) {
        pages.push_back(ReadFile(dir / (t + ".html")));
        // Each finding of the log once on its page.
        const std::string log = ReadFile(dir / (t + ".log"));
        size_t logged = 0;
        for (size_t at = log.find("located on sample"); at != std::string::npos;
             at = log.find("located on sample", at + 1))
            ++logged;
        EXPECT_GT(logged, 0u) << t;
        EXPECT_EQ(Attribute(pages.back(), pages.back().find("<p id=\"shown\""), "data-findings"),
                  std::to_string(logged))
            << t;
    }
    ASSERT_EQ(Tags(album, "tr").size(), 2u);
    auto rows = [](const std::string& page) {
        std::string text;
        for (size_t row : Tags(page, "tr"))
            for (const char* name : {"data-track", "data-sure", "data-unsure", "data-unremovable", "data-repaired"})
                text += std::string(name) + "=" + Attribute(page, row, name) + " ";
        return text;
    };
    const auto after = [](const std::string& page, const char* part) { return page.substr(page.find(part)); };
    {
        SCOPED_TRACE("a preview");
        ASSERT_EQ(Safe(dir.Path(), {"-n", "-r", "--report", "/E:2", "a"}).code, 0);
        EXPECT_TRUE(ReadFile(dir / "a/wavmend-album.html") == album) << "a preview replaced the run's album page";
        const std::string preview = ReadFile(dir / "a/wavmend-album.preview.html");
        const std::vector<size_t> at = Tags(preview, "tr");
        ASSERT_EQ(at.size(), tracks.size());
        for (size_t k = 0; k < tracks.size(); ++k) {
            const std::string href = Attribute(preview, preview.find("<a href=", at[k]), "href");
            EXPECT_EQ(UrlDecoded(href), tracks[k].substr(2) + ".preview.html")
                << "the link leads to the preview's page";
        }
    }
    {
        SCOPED_TRACE("the same command again");
        Result again = Safe(dir.Path(), command);
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_NE(again.out.find("already repaired in run 1"), std::string::npos) << again.out;
        const std::string now = ReadFile(dir / "a/wavmend-album.html");
        EXPECT_EQ(rows(now), rows(album));
        EXPECT_EQ(Tags(now, "figure").size(), Tags(album, "figure").size());
        ASSERT_NE(album.find("<h3>The other "), std::string::npos);
        EXPECT_EQ(after(now, "<h3>The other "), after(album, "<h3>The other "));
    }
    {
        SCOPED_TRACE("a track page gone");
        for (const std::string& t : tracks) unlink((dir / (t + ".html")).c_str());
        ASSERT_EQ(Safe(dir.Path(), command).code, 0);
        for (size_t k = 0; k < tracks.size(); ++k)
            EXPECT_TRUE(ReadFile(dir / (tracks[k] + ".html")) == pages[k]) << tracks[k];
        EXPECT_EQ(rows(ReadFile(dir / "a/wavmend-album.html")), rows(album));
    }
    {
        SCOPED_TRACE("--again");
        ASSERT_EQ(Safe(dir.Path(), {"--again", "-r", "--report", "/E:2", "a"}).code, 0);
        const std::string now = ReadFile(dir / "a/wavmend-album.html");
        const std::vector<size_t> at = Tags(now, "tr");
        ASSERT_EQ(at.size(), tracks.size());
        for (size_t k = 0; k < tracks.size(); ++k) {
            const std::string page = ReadFile(dir / (tracks[k] + ".html"));
            const size_t counts = page.find("<dd id=\"counts\"");
            for (const char* name : {"data-sure", "data-unsure", "data-unremovable"})
                EXPECT_EQ(Attribute(now, at[k], name), Attribute(page, counts, name)) << tracks[k] << " " << name;
            EXPECT_EQ(Attribute(now, at[k], "data-repaired"),
                      Attribute(page, page.find("<dd id=\"actions\""), "data-repaired"))
                << tracks[k];
            EXPECT_NE(Attribute(now, at[k], "data-repaired"), "0") << tracks[k] << ": the first run's repairs count";
        }
    }
}

// A track whose run fails after its page was written (its log cannot be put in
// place): the run takes its repairs and its page back, and the album page neither
// counts them nor pictures them.
TEST(Review, TheAlbumPageLeavesOutWhatAFailedRunTookBack) {
    Dir dir;
    ASSERT_EQ(system(("mkdir -p '" + dir / "a" + "'").c_str()), 0);
    Generate(dir / "a/01.wav", 2, 6, 4);
    Generate(dir / "a/02.wav", 2, 40, 7, {"--kind", "silence"});  // dense: suspects to picture
    Result run;
    {
        CallShim full("rename:02.wav.log:" + std::to_string(ENOSPC));
        run = Safe(dir.Path(), {"-r", "--report", "/E:2", "a"});
    }
    EXPECT_EQ(run.code, 12) << run.out << run.err;
    EXPECT_FALSE(Exists(dir / "a/02.wav.html"));
    const std::string album = ReadFile(dir / "a/wavmend-album.html");
    const std::vector<size_t> rows = Tags(album, "tr");
    ASSERT_EQ(rows.size(), 2u);
    for (const char* name : {"data-sure", "data-unsure", "data-unremovable", "data-repaired"})
        EXPECT_EQ(Attribute(album, rows[1], name), "0") << name;
    EXPECT_NE(Attribute(album, rows[0], "data-repaired"), "0");
    EXPECT_EQ(album.find("href=\"02.wav.html#"), std::string::npos) << "a picture of the failed track";
}

// The undo command of a picture, pasted into a shell in another folder, puts back
// that finding's samples; the page then says "undone" for it and for nothing else.
TEST(Review, TheUndoCommandOnThePageWorksFromAnotherFolder) {
    Dir dir;
    ASSERT_EQ(system(("mkdir -p '" + dir / "music" + "' '" + dir / "elsewhere" + "'").c_str()), 0);
    Generate(dir / "music/it's 1.wav", 3, 9, 3);
    const std::string original = ReadFile(dir / "music/it's 1.wav");
    Result run = Safe(dir / "music", {"--report", "/E:2", "it's 1.wav"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string repaired = ReadFile(dir / "music/it's 1.wav");
    const std::string page = ReadFile(dir / "music/it's 1.wav.html");
    size_t figure = page.find("data-action=\"repaired\"");
    ASSERT_NE(figure, std::string::npos);
    figure = page.rfind("<figure ", figure);
    const int64_t frame = std::stoll(Attribute(page, figure, "data-frame"));
    size_t code = page.find("<div class=\"undo\">Undo: <code>", figure);
    ASSERT_LT(code, page.find("</figure>", figure));
    code += std::strlen("<div class=\"undo\">Undo: <code>");
    const std::string command = Unescaped(page.substr(code, page.find("</code>", code) - code));
    EXPECT_EQ(command, "wavmend-safe --undo --frames " + std::to_string(frame) + " '" + dir / "music/it'\\''s 1.wav'");

    const std::string bin = SafeBinary().substr(0, SafeBinary().rfind('/'));
    Result undo = safetest::Run("/bin/sh", dir / "elsewhere", {"-c", "PATH='" + bin + "':\"$PATH\"; " + command});
    ASSERT_EQ(undo.code, 0) << undo.out << undo.err;
    const std::string after = ReadFile(dir / "music/it's 1.wav");
    const size_t at = kDataStart + 4 * static_cast<size_t>(frame);
    EXPECT_EQ(after.substr(at, 4), original.substr(at, 4));
    EXPECT_NE(after, original) << "the other repairs stay";
    for (size_t k = kDataStart; k < after.size(); k += 4) {
        if (k == at) continue;
        ASSERT_EQ(after.substr(k, 4), repaired.substr(k, 4)) << "frame " << (k - kDataStart) / 4;
    }

    const std::string marked = ReadFile(dir / "music/it's 1.wav.html");
    int undone = 0;
    for (const auto& [id, action] : PageActions(marked)) {
        const bool chosen = std::atoll(id.c_str() + 1) == frame;
        if (chosen) ++undone;
        EXPECT_EQ(action, chosen ? "undone" : PageActions(page).at(id)) << id;
    }
    EXPECT_GE(undone, 1);
    EXPECT_NE(ReadFile(dir / "music/it's 1.wav.labels.txt").find("#" + std::to_string(frame) + " undone"),
              std::string::npos);
}

}  // namespace
}  // namespace safetest

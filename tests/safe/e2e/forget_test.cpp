// --forget keeps a track's repairs for good: its labels and review page, and the album
// page's pictures of it, say so and offer no undo any more; --clean keeps the files
// of such a track (the album page links to its page), and removes only its leftovers.
#include "safe_harness.h"

namespace safetest {
namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(Forget, TheLabelsAndPagesSayTheRepairsAreKeptForGoodAndCleanKeepsThem) {
    Dir dir;
    ASSERT_EQ(system(("mkdir -p '" + dir / "album" + "'").c_str()), 0);
    Generate(dir / "album/a busy.wav", 2, 60, 7, {"--kind", "silence"});  // dense: suspects on the album page
    Generate(dir / "album/b.wav", 2, 6, 4);
    Result run = Safe(dir.Path(), {"-r", "--report", "/E:2", "album"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string labels = ReadFile(dir / "album/a busy.wav.labels.txt");
    const std::string page = ReadFile(dir / "album/a busy.wav.html");
    const std::string album = ReadFile(dir / "album/wavmend-album.html");
    const size_t repairs = Count(labels, " repaired\n");
    ASSERT_GT(repairs, 0u);
    ASSERT_GT(Count(page, "wavmend-safe --undo"), 0u);
    ASSERT_GT(Count(album, "<div class=\"undo\">Undo: <code>"), 0u);
    ASSERT_EQ(Count(album, "<div class=\"undo\">Undo: <code>"),
              Count(album, "<a class=\"t\" href=\"a%20busy.wav.html#"));

    Result forget = Safe(dir.Path(), {"--forget", "album/a busy.wav"});
    ASSERT_EQ(forget.code, 0) << forget.err;
    EXPECT_EQ(ReadFile(dir / "album/a busy.wav.labels.txt"),
              ReplacedAll(labels, " repaired\n", " repaired, kept for good\n"));
    const std::string kept = ReadFile(dir / "album/a busy.wav.html");
    EXPECT_EQ(Count(kept, "wavmend-safe --undo"), 0u) << "an undo command that can only fail with 15";
    EXPECT_EQ(Count(kept,
                    "<p class=\"note\" id=\"kept-for-good\">Its journal was dropped (<code>--forget</code>): "
                    "these repairs are kept for good and can no longer be undone.</p>\n"),
              1u);
    EXPECT_EQ(Count(kept, "<br>repaired, kept for good \u00B7 frame") + Count(kept, "\trepaired, kept for good"),
              Count(page, "<br>repaired \u00B7 frame") + Count(page, "\trepaired"));
    EXPECT_EQ(Count(kept, "<br>repaired \u00B7 frame"), 0u);
    const std::string keptAlbum = ReadFile(dir / "album/wavmend-album.html");
    EXPECT_EQ(Count(keptAlbum, "Undo:"), 0u);
    EXPECT_EQ(Count(keptAlbum, "<br>repaired, kept for good \u00B7 frame"), Count(album, "<br>repaired \u00B7 frame"));

    // What a killed preview and run left goes; the files that tell the repairs stay,
    // and the album page's link to the track's page still leads to it.
    WriteFile(dir / "album/a busy.wav.preview.log", "old");
    WriteFile(dir / "album/a busy.wav.html.Qw3rTy12.tmp", "");
    const std::map<std::string, std::string> files = Files(dir / "album");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files)
        if (name != "a busy.wav.preview.log" && name != "a busy.wav.html.Qw3rTy12.tmp") names.push_back(name);
    Result clean = Safe(dir.Path(), {"--clean", "-r", "album"});
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(clean.out,
              "removed album/a busy.wav.preview.log\n"
              "removed album/a busy.wav.html.Qw3rTy12.tmp\n"
              "album/a busy.wav: kept: its repairs are kept for good (--forget), as its labels and page say\n"
              "album/b.wav: kept: it has a journal (wavmend-safe --undo removes it all)\n");
    std::vector<std::string> left;
    for (const auto& [name, bytes] : Files(dir / "album")) {
        left.push_back(name);
        if (files.count(name)) {
            EXPECT_TRUE(bytes == files.at(name)) << name << " changed";
        }
    }
    EXPECT_EQ(left, names);
    EXPECT_NE(keptAlbum.find("<a href=\"a%20busy.wav.html\""), std::string::npos);
}

}  // namespace
}  // namespace safetest

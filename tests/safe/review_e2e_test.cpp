// The review files of a real run: --report's page and --removed's track, made by the
// companion from what wavmend did (a repair) or would do (a preview).
#include <cstring>
#include <map>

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
    for (int64_t frame : {frames.front(), frames[frames.size() / 2], frames.back()})
        EXPECT_NE(page.find(std::to_string(frame)), std::string::npos) << frame;
}

}  // namespace
}  // namespace safetest

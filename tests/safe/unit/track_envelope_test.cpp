// The review page's overview columns, read from the track or watched in the check's
// read after a run, against columns worked out here frame by frame; and the page a
// run writes from the watched columns against the page of a read of its own.
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "sidecars.h"
#include "track_envelope.h"
#include "track_hash.h"
#include "wav_builder.h"

namespace safetest {
namespace {

// Frame by frame: column c of n holds frames [frames * c / n, frames * (c + 1) / n).
std::vector<EnvelopeColumn> Expected(const std::vector<int16_t>& stereo, int64_t frames) {
    const int64_t n = std::min<int64_t>(kEnvelopeColumns, frames);
    std::vector<EnvelopeColumn> columns;
    for (int64_t c = 0; c < n; ++c) {
        EnvelopeColumn column{{32767, 32767}, {-32768, -32768}};
        for (int64_t f = frames * c / n; f < frames * (c + 1) / n; ++f)
            for (int ch = 0; ch < 2; ++ch) {
                column.low[ch] = std::min(column.low[ch], stereo[static_cast<size_t>(2 * f + ch)]);
                column.high[ch] = std::max(column.high[ch], stereo[static_cast<size_t>(2 * f + ch)]);
            }
        columns.push_back(column);
    }
    return columns;
}

// "column C: L low..high R low..high" for each column that differs, the first few.
std::string Differences(const std::vector<EnvelopeColumn>& got, const std::vector<EnvelopeColumn>& want) {
    if (got.size() != want.size()) return std::to_string(got.size()) + " columns, not " + std::to_string(want.size());
    std::string text;
    int shown = 0;
    for (size_t c = 0; c < got.size() && shown < 4; ++c) {
        const EnvelopeColumn &g = got[c], &w = want[c];
        if (std::equal(g.low, g.low + 2, w.low) && std::equal(g.high, g.high + 2, w.high)) continue;
        ++shown;
        text += "column " + std::to_string(c) + ": L " + std::to_string(g.low[0]) + ".." + std::to_string(g.high[0]) +
                " R " + std::to_string(g.low[1]) + ".." + std::to_string(g.high[1]) + ", not L " +
                std::to_string(w.low[0]) + ".." + std::to_string(w.high[0]) + " R " + std::to_string(w.low[1]) + ".." +
                std::to_string(w.high[1]) + "\n";
    }
    return text;
}

std::vector<int16_t> Noise(int64_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<int16_t> stereo(static_cast<size_t>(2 * frames));
    for (int16_t& s : stereo) s = static_cast<int16_t>(random() % 20001) - 10000;
    // A few extremes, each in one channel of one frame (a pop), so that a column
    // that takes a frame of its neighbour, or a channel for the other, shows.
    for (int64_t f = 5; f < frames; f += 997) stereo[static_cast<size_t>(2 * f + (f % 2))] = f % 3 ? 32767 : -32768;
    return stereo;
}

// A file of junk bytes, then the samples, then tail bytes past the last whole frame.
struct Samples {
    testrun::TempDir dir;
    int fd = -1;
    Samples(const std::vector<int16_t>& stereo, size_t junk, size_t tail) {
        std::string bytes(junk, 'j');
        for (int16_t s : stereo) bytes += {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
        bytes += std::string(tail, 't');
        std::ofstream(dir.File("f"), std::ios::binary) << bytes;
        fd = open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Samples() { close(fd); }
};

TEST(TrackEnvelope, TheCheckAfterARunSeesTheColumnsAReadOfTheTrackMakes) {
    struct Case {
        int64_t frames;
        size_t junk, tail;  // bytes before the samples, and after them (a partial frame)
    };
    const Case kCases[] = {
        {0, 44, 0},    {1, 44, 0},   {7, 0, 2},       {1199, 44, 0}, {1200, 0, 0},
        {1201, 44, 3}, {5000, 2, 0}, {300001, 44, 2},  // 1.2 MB: many pieces and columns, pieces across columns
    };
    for (const Case& c : kCases) {
        const std::vector<int16_t> stereo = Noise(c.frames, static_cast<unsigned>(c.frames));
        const std::vector<EnvelopeColumn> want = Expected(stereo, c.frames);
        Samples file(stereo, c.junk, c.tail);
        const TrackBytes bytes{file.fd, static_cast<uint64_t>(4 * c.frames) + c.tail, c.junk};
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(c.frames) + " frames after " + std::to_string(c.junk) + " bytes, " +
                         std::to_string(threads) + " threads");
            EXPECT_EQ(Differences(ReadEnvelope(file.fd, c.junk, c.frames, threads), want), "") << "read";
            for (uint64_t piece : {kPiecesOfVersion1, kPiecesOfVersion2, kPiecesOfVersion4}) {
                const TrackPieces pieces = PrintPieces(bytes, piece, threads);
                ASSERT_TRUE(pieces.read);
                EnvelopeWatch watch(c.frames);
                const RecheckResult recheck = RecheckAgainst(bytes, pieces, {}, threads, &watch);
                ASSERT_TRUE(recheck.read && recheck.same);
                const TrackEnvelope seen = watch.Result();
                EXPECT_EQ(seen.frames, c.frames) << "pieces of " << piece;
                EXPECT_EQ(Differences(seen.columns, want), "") << "watched, pieces of " << piece;
                // A pass over the whole file, the samples from byte junk on (an earlier
                // journal's scope, a private copy's): the same columns, or none when
                // its pieces do not fall on frames; never others.
                const TrackBytes whole{file.fd, c.junk + bytes.size, 0};
                EnvelopeWatch fromStart(c.frames, c.junk);
                ASSERT_TRUE(RecheckAgainst(whole, PrintPieces(whole, piece, threads), {}, threads, &fromStart).same);
                const TrackEnvelope all = fromStart.Result();
                if (c.junk % 4 == 0) {
                    EXPECT_EQ(all.frames, c.frames) << "the whole file, pieces of " << piece;
                }
                if (all.frames >= 0) {
                    EXPECT_EQ(Differences(all.columns, want), "") << "the whole file, pieces of " << piece;
                }
            }
        }
    }
}

TEST(TrackEnvelope, AWatchGivesColumnsOnlyWhenItSawEveryFrameWhole) {
    const int64_t frames = 10000;
    const std::vector<int16_t> stereo = Noise(frames + 1, 3);  // a frame more, for a piece that ends late
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(stereo.data());  // little-endian host
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, size_t>> pieces;  // offset, size
        bool whole;
    };
    const Case kCases[] = {
        {"in order", {{0, 16000}, {16000, 24000}}, true},
        {"backwards, in odd sizes", {{39996, 4}, {12, 39984}, {0, 12}}, true},
        {"one piece missing", {{0, 16000}, {20000, 20000}}, false},
        {"a piece not on a frame", {{0, 16000}, {16002, 24000}}, false},  // as many frames, two bytes late
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EnvelopeWatch watch(frames);
        for (const auto& [offset, size] : c.pieces) watch.Seen(offset, bytes + offset, size);
        const TrackEnvelope seen = watch.Result();
        if (!c.whole) {
            EXPECT_EQ(seen.frames, -1);
            continue;
        }
        EXPECT_EQ(seen.frames, frames);
        EXPECT_EQ(Differences(seen.columns, Expected(stereo, frames)), "");
    }
}

// The page a run writes, its overview from the check's read, is the page of a read
// of its own, byte for byte. As in a run, the check reads the repaired track with
// the old samples patched in where the repairs are (to compare it with the pieces of
// before): the overview is of the track as it is, not as the patches make it.
TEST(TrackEnvelope, ARunsPageFromTheCheckIsThePageOfItsOwnRead) {
    const int64_t frames = 200000;
    testwav::Signal signal{Noise(frames, 9)};  // repaired: its extremes are the pops' frames below
    testrun::TempDir dir;
    const std::string track = dir.File("t.wav");
    auto write = [&](const testwav::Signal& s) {
        const testwav::Bytes wave = testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody()),
                                                   testwav::Chunk("LIST", testwav::Bytes(30, 'x')),
                                                   testwav::Chunk("data", testwav::SampleBytes(s))});
        std::ofstream(track, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(wave.data()), static_cast<std::streamsize>(wave.size()));
        return wave.size() - 4 * static_cast<uint64_t>(frames);
    };
    SidecarRequest request;
    request.target = track;
    request.page = true;
    request.threads = 3;
    testwav::Signal before = signal;
    std::vector<Patch> patches;
    for (int64_t f = 5; f < frames; f += 997) {
        request.findings.push_back({f, PopClass::kSure, static_cast<int>(f % 2)});
        request.actions.push_back(FindingAction::kRepaired);
        request.old.push_back({f, 1, -1});
        before.Left(static_cast<size_t>(f)) = 1, before.Right(static_cast<size_t>(f)) = -1;
        patches.push_back({4 * static_cast<uint64_t>(f), {1, 0, 0xFF, 0xFF}});
    }
    const uint64_t dataStart = write(before);
    const int fd = open(track.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const TrackBytes bytes{fd, 4 * static_cast<uint64_t>(frames), dataStart};
    const TrackPieces pieces = PrintPieces(bytes, kPiecesOfVersion2, 3);
    write(signal);  // the run's repairs, in place
    EnvelopeWatch watch(frames);
    ASSERT_TRUE(RecheckAgainst(bytes, pieces, patches, 3, &watch).same);
    const TrackEnvelope seen = watch.Result();
    ASSERT_EQ(seen.frames, frames);
    request.afterFd = fd;
    auto page = [&](const std::string& name, const TrackEnvelope* envelope) {
        request.base = dir.File(name);
        request.envelope = envelope;
        std::string why;
        EXPECT_TRUE(WriteExtraSidecars(request, why)) << why;
        std::ifstream in(dir.File(name + ".html"), std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(in), {});
        // Each page plays its own listen file, named after it.
        for (size_t at = 0; (at = text.find(name + ".listen.wav", at)) != std::string::npos;)
            text.replace(at, name.size(), "PAGE");
        return text;
    };
    const std::string own = page("own", nullptr), fromCheck = page("check", &seen);
    EXPECT_EQ(dir.ReadText("own.listen.wav"), dir.ReadText("check.listen.wav"));
    ASSERT_GT(own.size(), 10000u);
    EXPECT_TRUE(own == fromCheck) << "the pages differ first at byte "
                                  << std::mismatch(own.begin(), own.end(), fromCheck.begin(), fromCheck.end()).first -
                                         own.begin();
    close(fd);
}

}  // namespace
}  // namespace safetest

// The private copy of a mono or other-rate WAVE track: its bytes (the canonical header,
// a mono track's one channel in both), the checksum and pieces it was hashed into as
// it was made, against a pass over the finished copy, on tracks of several stretches
// made by several threads; that it never has a name of its own; and which private
// directories a run removes as left by killed runs.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "run_tool.h"
#include "flac_track.h"
#include "private_copy.h"
#include "track_format.h"
#include "track_steps.h"

namespace {

std::string Read(int fd, uint64_t size) {
    std::string bytes(size, '\0');
    EXPECT_TRUE(ReadAllAt(fd, bytes.data(), size, 0));
    return bytes;
}

// A track of frames frames of channels channels: a header of dataStart bytes that no
// sample comes from, then samples that differ from frame to frame and channel to channel.
std::string TrackBytes(uint64_t frames, unsigned channels, uint64_t dataStart) {
    std::string bytes(dataStart, 'h');
    for (uint64_t k = 0; k < frames * channels; ++k) {
        const uint32_t v = static_cast<uint32_t>(k * 2654435761u >> 7);
        bytes += static_cast<char>(v & 0xFF);
        bytes += static_cast<char>(v >> 8 & 0xFF);
    }
    return bytes;
}

// What the copy must hold: the canonical header, then each frame as stereo.
std::string ExpectedCopy(const std::string& track, uint64_t frames, unsigned channels, uint64_t dataStart) {
    std::string copy = CopyHeader(frames);
    for (uint64_t f = 0; f < frames; ++f) {
        const size_t at = dataStart + 2 * channels * f;
        copy += track.substr(at, 2);
        copy += track.substr(at + 2 * (channels - 1), 2);
    }
    return copy;
}

// The decode of a FLAC track into its copy tells how far it is as it goes, on the
// calling thread: rising, below the whole until its end, the whole at the end; for a
// long track, decoded in parts on several threads, and a short one, in one pass.
TEST(PrivateCopy, AFlacDecodeTellsItsProgressAsItGoes) {
    for (const char* seconds : {"2", "30"}) {
        SCOPED_TRACE(std::string(seconds) + " s");
        testrun::TempDir dir;
        const std::string track = dir.File("t.flac");
        ASSERT_EQ(std::system(("'" + std::string(WAVGEN_BINARY) + "' '" + track + "' --seconds " + seconds +
                               " --pops 10 --seed 3 >/dev/null")
                                  .c_str()),
                  0);
        const int copy = open(dir.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(copy, 0);
        std::vector<int> told;
        const std::thread::id caller = std::this_thread::get_id();
        bool elsewhere = false;
        uint64_t frames = 0;
        std::string why;
        ASSERT_TRUE(DecodeFlacToCopy(track, copy, frames, why, nullptr, [&](int h) {
            told.push_back(h);
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
        })) << why;
        close(copy);
        ASSERT_GE(told.size(), 3u);
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        EXPECT_LT(told.front(), 5000);
        EXPECT_EQ(told.back(), 10000);
        EXPECT_FALSE(elsewhere) << "told from another thread";
    }
}

TEST(PrivateCopy, HoldsTheTrackAsStereoAndIsHashedAsAPassOverItWouldHashIt) {
    struct Case {
        const char* name;
        unsigned channels;
        uint64_t frames, pieces;
        unsigned threads;
    } const kCases[] = {
        // More than three stretches of 1 MiB, the last one short and of odd frames.
        {"mono, 16 KiB pieces, 4 threads", 1, 900001, kPiecesOfVersion2, 4},
        {"stereo, 16 KiB pieces of the fast hash (journal version 4), 3 threads", 2, 900001, kPiecesOfVersion4, 3},
        {"mono, 16 KiB pieces of the fast hash, one thread", 1, 900001, kPiecesOfVersion4, 1},
        {"stereo, 16 KiB pieces, 3 threads", 2, 900001, kPiecesOfVersion2, 3},
        {"mono, 1 MiB pieces (journal version 1), 4 threads", 1, 700003, kPiecesOfVersion1, 4},
        {"stereo, one thread", 2, 600000, kPiecesOfVersion2, 1},
        {"a copy shorter than one piece", 1, 1000, kPiecesOfVersion2, 4},
        {"no frames", 2, 0, kPiecesOfVersion2, 2},
    };
    char scratch[] = "/tmp/private-copy-test.XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const uint64_t dataStart = 58;
        const std::string trackPath = std::string(scratch) + "/track.wav";
        const std::string bytes = TrackBytes(c.frames, c.channels, dataStart);
        ASSERT_TRUE(ReplaceFile(trackPath, bytes));
        const int trackFd = open(trackPath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(trackFd, 0);
        TrackFormat f;
        f.route = TrackRoute::kCopy;
        f.channels = c.channels;
        f.rate = 48000;
        f.bits = 16;
        f.frames = c.frames;
        f.dataStart = dataStart;
        std::string why;
        {
            track_steps::Workspace work(trackPath, true);
            TrackCopy copy;
            ASSERT_EQ(MakeCopy(work, trackFd, f, CopyRequest{c.pieces, c.threads, {}}, copy, why), 0) << why;
            EXPECT_TRUE(Read(copy.fd, copy.Size()) == ExpectedCopy(bytes, c.frames, c.channels, dataStart));
            struct stat info;
            ASSERT_EQ(fstat(copy.fd, &info), 0);
            EXPECT_EQ(static_cast<uint64_t>(info.st_size), copy.Size());
            // Nameless: nothing in the workspace but the link wavmend opens it by.
            EXPECT_EQ(info.st_nlink, 0u);
            struct stat linked;
            ASSERT_EQ(stat(work.Track().c_str(), &linked), 0);
            EXPECT_EQ(linked.st_ino, info.st_ino);
            ASSERT_TRUE(copy.pieces.read);
            const TrackPieces pieces = PrintPieces({copy.fd, copy.Size()}, c.pieces, 2);
            ASSERT_TRUE(pieces.read);
            EXPECT_EQ(copy.pieces.checksum, pieces.checksum);
            EXPECT_EQ(copy.pieces.piece, pieces.piece);
            EXPECT_TRUE(copy.pieces.digests == pieces.digests);
            EXPECT_TRUE(copy.pieces.prints == pieces.prints);
        }
        close(trackFd);
    }
    // A copy asked for without pieces is not hashed; a track shorter than its data
    // chunk says is a reading error.
    const std::string trackPath = std::string(scratch) + "/track.wav";
    ASSERT_TRUE(ReplaceFile(trackPath, TrackBytes(1000, 1, 58)));
    const int trackFd = open(trackPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(trackFd, 0);
    TrackFormat f;
    f.channels = 1;
    f.frames = 1000;
    f.dataStart = 58;
    std::string why;
    {
        track_steps::Workspace work(trackPath, true);
        TrackCopy copy;
        ASSERT_EQ(MakeCopy(work, trackFd, f, CopyRequest{0, 2, {}}, copy, why), 0) << why;
        EXPECT_FALSE(copy.pieces.read);
    }
    f.frames = 1001;
    {
        track_steps::Workspace work(trackPath, true);
        TrackCopy copy;
        EXPECT_EQ(MakeCopy(work, trackFd, f, CopyRequest{kPiecesOfVersion2, 2, {}}, copy, why), kExitReadError);
        EXPECT_EQ(why, "reading error (the track is shorter than its data chunk says)");
    }
    close(trackFd);
    RemoveTree(scratch);
}

void Write(const std::string& path, const std::string& text) { ASSERT_TRUE(ReplaceFile(path, text)); }
bool IsThere(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Which directories under a TMPDIR a run removes: ours, with something in them, whose
// lock no one holds; never one a live run holds, an empty one (its maker may be about
// to lock it), one of another name, or a directory reached through a link.
TEST(PrivateDirectory, OnlyAbandonedOnesAreRemoved) {
    testrun::TempDir dir;
    const std::string base = dir.File("tmp");
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    auto make = [&](const std::string& name, bool withFile) {
        const std::string path = base + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        if (withFile) Write(path + "/TRACK.LOG", "log");
        return path;
    };
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("TMPDIR", base.c_str(), 1);
    const std::string live = MakePrivateDirectory(true);
    if (saved != nullptr) setenv("TMPDIR", savedValue.c_str(), 1);
    else unsetenv("TMPDIR");
    ASSERT_FALSE(live.empty());
    Write(live + "/TRACK.LOG", "log");
    const std::string abandoned = make("wavmend-safe-run.Ab12Cd", true);
    const std::string held = make("wavmend-safe-run.Ef34Gh", true);
    const int holder = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::string empty = make("wavmend-safe-run.Ij56Kl", false);
    const std::string other = make("wavmend-safe-run.Mn78Op9", true);
    // An older version's directory takes no lock: its run may still be going.
    const std::string older = make("wavmend-safe.Uv12Wx", true);
    const std::string target = make("elsewhere", true);
    ASSERT_EQ(symlink(target.c_str(), (base + "/wavmend-safe-run.Qr90St").c_str()), 0);

    RemoveAbandonedPrivateDirectories(base);
    EXPECT_FALSE(IsThere(abandoned));
    for (const std::string& kept : {live, held, empty, other, older, target + "/TRACK.LOG", base + "/wavmend-safe-run.Qr90St"})
        EXPECT_TRUE(IsThere(kept)) << kept;
    close(holder);
    RemoveTree(live);
    EXPECT_FALSE(IsThere(live));
}

}  // namespace

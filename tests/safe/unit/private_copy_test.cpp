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
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "flac_track.h"
#include "private_copy.h"
#include "run_tool.h"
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

// A FLAC track made by wavgen in dir (a long one is decoded in parts, at once).
std::string WavgenFlac(const testrun::TempDir& dir, const std::string& seconds, const std::string& more = "") {
    const std::string track = dir.File("t.flac");
    EXPECT_EQ(std::system(("'" + std::string(WAVGEN_BINARY) + "' '" + track + "' --seconds " + seconds +
                           " --pops 10 --seed 3 " + more + " >/dev/null")
                              .c_str()),
              0);
    return track;
}

// The copy of a FLAC track is hashed as its decoders write it, as a pass over the
// finished copy would hash it: a long track in parts, a short one in one pass, mono
// or stereo, pieces of either size.
TEST(PrivateCopy, AFlacCopyIsHashedAsItIsDecodedAsAPassOverItWouldHashIt) {
    struct Case {
        const char* name;
        const char* seconds;
        const char* more;
        uint64_t pieces;
    } const kCases[] = {
        {"long, 16 KiB pieces of the fast hash", "30", "", kPiecesOfVersion4},
        {"long, mono, 16 KiB pieces", "30", "--mono", kPiecesOfVersion2},
        {"long, 1 MiB pieces", "30", "", kPiecesOfVersion1},
        {"short, 16 KiB pieces of the fast hash", "2", "", kPiecesOfVersion4},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        testrun::TempDir dir;
        const std::string track = WavgenFlac(dir, c.seconds, c.more);
        const int copy = open(dir.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(copy, 0);
        uint64_t frames = 0;
        std::string why;
        TrackPieces made;
        made.piece = c.pieces;
        ASSERT_TRUE(DecodeFlacToCopy(track, copy, frames, why, nullptr, nullptr, {&made, nullptr, 2})) << why;
        const TrackPieces pass = PrintPieces({copy, kCopyHeaderSize + 4 * frames}, c.pieces, 2);
        close(copy);
        ASSERT_TRUE(made.read);
        ASSERT_TRUE(pass.read);
        EXPECT_EQ(made.checksum, pass.checksum);
        EXPECT_EQ(made.piece, pass.piece);
        EXPECT_TRUE(made.digests == pass.digests);
        EXPECT_TRUE(made.prints == pass.prints);
    }
}

// A long FLAC track's MD5 left for later: the decode returns before it is checked; the
// check then holds for the copy as decoded, fails once a sample of the copy changed,
// and holds again with the sample's old bytes given in its place; a stream whose MD5
// is wrong decodes, and its check fails as the decode would have said.
TEST(PrivateCopy, AFlacTracksMd5LeftForLaterIsCheckedOnTheCopyWithItsOldSamplesBack) {
    testrun::TempDir dir;
    const std::string track = WavgenFlac(dir, "30");
    const int copy = open(dir.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(copy, 0);
    uint64_t frames = 0;
    std::string why;
    std::unique_ptr<FlacMd5Check> later;
    ASSERT_TRUE(DecodeFlacToCopy(track, copy, frames, why, nullptr, nullptr, {nullptr, &later, 1})) << why;
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(later->Holds(why)) << why;
    Patch old;
    old.offset = kCopyHeaderSize + 4 * (frames / 2);
    ASSERT_TRUE(ReadAllAt(copy, old.bytes, 4, old.offset));
    const unsigned char changed[4] = {static_cast<unsigned char>(old.bytes[0] ^ 1), old.bytes[1], old.bytes[2],
                                      old.bytes[3]};
    ASSERT_TRUE(WriteAllAt(copy, changed, 4, static_cast<int64_t>(old.offset)));
    const std::string mismatch = "damaged FLAC stream (its samples do not match the MD5 its STREAMINFO states)";
    later->Again({});
    EXPECT_FALSE(later->Holds(why));
    EXPECT_EQ(why, mismatch);
    later->Again({old});
    EXPECT_TRUE(later->Holds(why));
    later.reset();
    // STREAMINFO's MD5 is its body's last 16 bytes, from byte 26 of the file.
    const int trackFd = open(track.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(trackFd, 0);
    unsigned char md5 = 0;
    ASSERT_TRUE(ReadAllAt(trackFd, &md5, 1, 30));
    md5 ^= 0x5A;
    ASSERT_TRUE(WriteAllAt(trackFd, &md5, 1, 30));
    close(trackFd);
    ASSERT_TRUE(DecodeFlacToCopy(track, copy, frames, why, nullptr, nullptr, {nullptr, &later, 1})) << why;
    ASSERT_NE(later, nullptr);
    EXPECT_FALSE(later->Holds(why));
    EXPECT_EQ(why, mismatch);
    later.reset();
    close(copy);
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
    for (const std::string& kept :
         {live, held, empty, other, older, target + "/TRACK.LOG", base + "/wavmend-safe-run.Qr90St"})
        EXPECT_TRUE(IsThere(kept)) << kept;
    close(holder);
    RemoveTree(live);
    EXPECT_FALSE(IsThere(live));
}

}  // namespace

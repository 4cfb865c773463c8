// The whole-track checksum against a tree computed here byte by byte, for both sizes
// of pieces, with patches in place, and the check after a run that compares pieces
// by their quick prints.
#include <fcntl.h>
#include <fstream>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "run_tool.h"
#include "track_hash.h"

namespace safetest {
namespace {

std::string Sha256(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), 32);
}

// XXH3-128 of bytes as the fast hash writes it: the low half, then the high, each
// from its lowest byte.
std::string Xxh3(const std::string& bytes) {
    const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    std::string digest;
    for (uint64_t half : {h.low64, h.high64})
        for (int k = 0; k < 8; ++k) digest += static_cast<char>(half >> (8 * k));
    return digest;
}

// A piece's digest in its 32 bytes: SHA-256, or (journals of version 4) XXH3-128 and
// 16 zeros.
std::string PieceDigest(const std::string& bytes, uint64_t piece) {
    return FastHash(piece) ? Xxh3(bytes) + std::string(16, '\0') : Sha256(bytes);
}

// The hash (SHA-256, or XXH3-128) over the digest of every piece and the length (8
// bytes, lowest first), in hex.
std::string Tree(const std::string& bytes, uint64_t piece) {
    std::string digests;
    for (uint64_t at = 0; at < bytes.size(); at += PieceBytes(piece))
        digests += PieceDigest(bytes.substr(at, PieceBytes(piece)), piece);
    for (int k = 0; k < 8; ++k) digests += static_cast<char>(static_cast<uint64_t>(bytes.size()) >> (8 * k));
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : FastHash(piece) ? Xxh3(digests) : Sha256(digests)) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

std::string Noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

Patch At(uint64_t offset, const char* bytes) {
    Patch p;
    p.offset = offset;
    for (int k = 0; k < 4; ++k) p.bytes[k] = static_cast<unsigned char>(bytes[k]);
    return p;
}

std::string Patched(std::string bytes, const std::vector<Patch>& patches) {
    for (const Patch& p : patches)
        for (uint64_t k = 0; k < 4 && p.offset + k < bytes.size(); ++k)
            bytes[p.offset + k] = static_cast<char>(p.bytes[k]);
    return bytes;
}

// An open file holding bytes, closed at the end.
struct File {
    testrun::TempDir dir;
    int fd = -1;
    explicit File(const std::string& bytes) {
        Write(bytes);
        fd = open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
    }
    // Replaces the file's bytes in place (the same inode, so fd sees them).
    void Write(const std::string& bytes) { std::ofstream(dir.File("f"), std::ios::binary | std::ios::trunc) << bytes; }
    ~File() { close(fd); }
};

// The first piece's digest as a pass kept it: with the fast hash, its print's halves,
// each from its lowest byte, and 16 zeros.
std::string FirstDigest(const TrackPieces& pieces) {
    if (!pieces.digests.empty()) return std::string(pieces.digests.begin(), pieces.digests.begin() + 32);
    std::string digest(32, '\0');
    for (int k = 0; k < 8; ++k) {
        digest[k] = static_cast<char>(pieces.prints[0].low >> (8 * k));
        digest[8 + k] = static_cast<char>(pieces.prints[0].high >> (8 * k));
    }
    return digest;
}

TEST(TrackChecksum, IsTheTreeOfItsPiecesAndItsLength) {
    for (uint64_t piece : {kPiecesOfVersion1, kPiecesOfVersion2, kPiecesOfVersion4}) {
        const uint64_t b = PieceBytes(piece);
        for (uint64_t size : {uint64_t{0}, uint64_t{1}, b - 1, b, b + 1, 5 * b + 7, (uint64_t{3} << 20) + 5}) {
            const std::string bytes = Noise(size, static_cast<unsigned>(size));
            File file(bytes);
            for (unsigned threads : {1u, 3u}) {
                SCOPED_TRACE("piece " + std::to_string(piece) + ", size " + std::to_string(size) + ", threads " +
                             std::to_string(threads));
                const TrackChecksum sum = ChecksumOf({file.fd, size}, piece, threads);
                ASSERT_TRUE(sum.read);
                EXPECT_EQ(sum.actual, Tree(bytes, piece));
                const TrackPieces pieces = PrintPieces({file.fd, size}, piece, threads);
                ASSERT_TRUE(pieces.read);
                EXPECT_EQ(pieces.checksum, sum.actual);
                EXPECT_EQ(pieces.piece, piece);
                // The fast hash's digests are its prints, kept once.
                ASSERT_EQ(pieces.digests.size(), FastHash(piece) ? 0 : (size + b - 1) / b * 32);
                EXPECT_EQ(pieces.prints.size(), (size + b - 1) / b);
                if (size > 0) {
                    EXPECT_EQ(FirstDigest(pieces), PieceDigest(bytes.substr(0, b), piece));
                }
            }
        }
    }
    // The versions' pieces make different checksums of one track.
    const std::string bytes = Noise(3 << 20, 7);
    EXPECT_NE(Tree(bytes, kPiecesOfVersion1), Tree(bytes, kPiecesOfVersion2));
    // The fast hash's checksum: 32 hex digits, as journals of version 4 write it.
    File whole(bytes);
    EXPECT_EQ(ChecksumOf({whole.fd, bytes.size()}, kPiecesOfVersion4, 2).actual.size(), 32u);
    // A file shorter than it is said to be cannot be hashed.
    File shortFile(bytes);
    EXPECT_FALSE(ChecksumOf({shortFile.fd, bytes.size() + 1}, kPiecesOfVersion2, 1).read);
    EXPECT_FALSE(PrintPieces({shortFile.fd, bytes.size() + 1}, kPiecesOfVersion2, 1).read);
}

// Patches at the start, across a piece's end (both sizes), across a read chunk's end,
// side by side, and in the last bytes.
std::vector<Patch> Spread(uint64_t size) {
    return {At(0, "abcd"),      At(kPiecesOfVersion2 - 2, "efgh"), At((64 << 10) - 1, "ijkl"), At(200000, "mnop"),
            At(200004, "qrst"), At(kPiecesOfVersion1 - 3, "uvwx"), At(size - 4, "yzAB")};
}

TEST(TrackChecksum, WithPatchesIsTheChecksumOfThePatchedBytes) {
    const uint64_t size = (uint64_t{2} << 20) + 1000;
    const std::string bytes = Noise(size, 11);
    const std::vector<Patch> patches = Spread(size);
    File file(bytes);
    for (uint64_t piece : {kPiecesOfVersion1, kPiecesOfVersion2, kPiecesOfVersion4}) {
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE("piece " + std::to_string(piece) + ", threads " + std::to_string(threads));
            const TrackChecksum sum = ChecksumWithPatches({file.fd, size}, piece, patches, threads);
            ASSERT_TRUE(sum.read);
            EXPECT_EQ(sum.actual, Tree(bytes, piece));
            EXPECT_EQ(sum.patched, Tree(Patched(bytes, patches), piece));
        }
    }
}

TEST(TrackChecksum, AfterARunOnlyThePatchedPlacesMayDiffer) {
    const uint64_t size = (uint64_t{2} << 20) + 1000;
    const std::string before = Noise(size, 13);
    // The "old samples": the bytes before the run at the places the run may change.
    std::vector<Patch> old = Spread(size);
    for (Patch& p : old)
        for (int k = 0; k < 4; ++k) p.bytes[k] = static_cast<unsigned char>(before[p.offset + k]);
    const std::string repaired = Patched(before, Spread(size));
    auto flip = [](std::string bytes, uint64_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string after;  // the track after the run
        bool same;
    };
    const Case kCases[] = {
        {"nothing changed", before, true},
        {"every patched place changed", repaired, true},
        {"one patched place changed", Patched(before, {Spread(size)[3]}), true},
        {"a byte in a piece no patch touches", flip(repaired, 500000), false},
        {"a byte beside a patch, in its piece", flip(repaired, 200008), false},
        {"a byte just before a patch", flip(repaired, kPiecesOfVersion2 - 3), false},
        {"the last byte before the last patch", flip(repaired, size - 5), false},
        {"the first byte", flip(before, 0), true},  // patched: the run may change it
    };
    for (uint64_t piece : {kPiecesOfVersion1, kPiecesOfVersion2, kPiecesOfVersion4}) {
        for (const Case& c : kCases) {
            for (unsigned threads : {1u, 3u}) {
                SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece) + ", threads " +
                             std::to_string(threads));
                File file(before);
                const TrackPieces pieces = PrintPieces({file.fd, size}, piece, threads);
                ASSERT_TRUE(pieces.read);
                file.Write(c.after);
                const RecheckResult recheck = RecheckAgainst({file.fd, size}, pieces, old, threads);
                ASSERT_TRUE(recheck.read);
                EXPECT_EQ(recheck.same, c.same);
                EXPECT_EQ(recheck.checksum, Tree(c.after, piece));
            }
        }
    }
}

}  // namespace
}  // namespace safetest

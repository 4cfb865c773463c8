// The checksum of a whole track: SHA-256 over the SHA-256 digests of its pieces and
// its length, so that the pieces can be hashed on every core at once; and quick
// prints of the same pieces, to tell within one run whether a piece read again holds
// the bytes it held before.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The size of the pieces: 1 MiB in journals of version 1; 16 KiB from version 2 on, so
// that after a run only the few pieces that hold a repair need SHA-256 again.
constexpr uint64_t kPiecesOfVersion1 = uint64_t{1} << 20;
constexpr uint64_t kPiecesOfVersion2 = uint64_t{16} << 10;

// Bytes at a file offset that stand in for what the file holds there.
struct Patch {
    uint64_t offset = 0;
    unsigned char bytes[4] = {};
};

// The quick print of one piece: XXH3-128 of its bytes. Fast, and made to tell two
// different pieces apart when no one chose them to collide: it is compared with the
// print of the same piece of the same track a few milliseconds later, never written
// down and never a stand-in for the SHA-256 checksums the journal keeps.
struct PiecePrint {
    uint64_t low = 0, high = 0;
    bool operator==(const PiecePrint&) const = default;
};

// What one pass kept of every piece of a track.
struct TrackPieces {
    uint64_t piece = 0;                  // their size
    std::vector<unsigned char> digests;  // SHA-256 of each, 32 bytes a piece
    std::vector<PiecePrint> prints;
};

// Hashes the first size bytes of fd in pieces of piece bytes into actual (64 hex
// digits). When patched is given, also the checksum the file would have with every
// patch in place (patches sorted by offset), from the same single read. False when a
// read fails. With start, the size bytes from that file offset on, the patches'
// offsets counted from it (the same in the functions below).
bool HashTrack(int fd, uint64_t size, uint64_t piece, const std::vector<Patch>& patches,
               unsigned threads, std::string& actual, std::string* patched, uint64_t start = 0);

// As above, and keeps the digest and the quick print of every piece in pieces.
bool HashTrack(int fd, uint64_t size, uint64_t piece, unsigned threads, std::string& actual,
               TrackPieces& pieces, uint64_t start = 0);

// Reads fd again after a run that may have changed it only where the patches are
// (sorted by offset) and sets same to whether, with every patch in place, each piece
// has the quick print it has in before (a pass over the same track, same size). actual
// is then the checksum of the track as read: a piece no patch touches, found the same,
// keeps its digest from before without hashing it again.
bool HashTrack(int fd, uint64_t size, const std::vector<Patch>& patches, unsigned threads,
               const TrackPieces& before, std::string& actual, bool& same, uint64_t start = 0);

// One piece held in memory: its SHA-256 digest (32 bytes into digest) and quick print,
// as a pass over the file that holds it would make them; and the checksum of a track
// of size bytes from the digests of all its pieces. For a file made by this process,
// hashed as it is written.
void HashPiece(const unsigned char* bytes, size_t size, unsigned char* digest, PiecePrint& print);
std::string TrackChecksum(const std::vector<unsigned char>& digests, uint64_t size);

// Threads to hash with when jobs tracks are handled at once.
unsigned HashThreads(unsigned jobs);

// The checksum of a whole track: SHA-256 over the SHA-256 digests of its 1 MiB pieces
// and its length, so that the pieces can be hashed on every core at once; and quick
// prints of the same pieces, to tell within one run whether a piece read again holds
// the bytes it held before.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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
using PiecePrints = std::vector<PiecePrint>;

// Hashes the first size bytes of fd into actual (64 hex digits). When patched is
// given, also the checksum the file would have with every patch in place (patches
// sorted by offset), from the same single read. False when a read fails.
bool HashTrack(int fd, uint64_t size, const std::vector<Patch>& patches, unsigned threads,
               std::string& actual, std::string* patched);

// As above, and keeps the quick print of every piece in prints.
bool HashTrack(int fd, uint64_t size, unsigned threads, std::string& actual, PiecePrints& prints);

// Hashes fd into actual, and sets same to whether, with every patch in place, each
// piece's quick print is the one in expected (from the same track, of the same size).
bool HashTrack(int fd, uint64_t size, const std::vector<Patch>& patches, unsigned threads,
               std::string& actual, const PiecePrints& expected, bool& same);

// Threads to hash with when jobs tracks are handled at once.
unsigned HashThreads(unsigned jobs);

// The checksum of a whole track: SHA-256 over the SHA-256 digests of its 1 MiB pieces
// and its length, so that the pieces can be hashed on every core at once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Bytes at a file offset that stand in for what the file holds there.
struct Patch {
    uint64_t offset = 0;
    unsigned char bytes[4] = {};
};

// Hashes the first size bytes of fd into actual (64 hex digits). When patched is
// given, also the checksum the file would have with every patch in place (patches
// sorted by offset), from the same single read. False when a read fails.
bool HashTrack(int fd, uint64_t size, const std::vector<Patch>& patches, unsigned threads,
               std::string& actual, std::string* patched);

// Threads to hash with when jobs tracks are handled at once.
unsigned HashThreads(unsigned jobs);

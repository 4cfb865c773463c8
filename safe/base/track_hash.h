// The checksum of a whole track: a hash over the hashes of its pieces and its length,
// so that the pieces can be hashed on every core at once (SHA-256 in journals of
// versions 1 to 3, XXH3-128 from version 4 on); and quick prints of the same pieces,
// to tell within one run whether a piece read again holds the bytes it held before.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The size of the pieces: 1 MiB in journals of version 1; 16 KiB from version 2 on, so
// that after a run only the few pieces that hold a repair need SHA-256 again.
constexpr uint64_t kPiecesOfVersion1 = uint64_t{1} << 20;
constexpr uint64_t kPiecesOfVersion2 = uint64_t{16} << 10;
// From version 4 on the pieces (16 KiB) and the whole are hashed with XXH3-128, at the
// speed of memory: the checksum is there to find accidental change and other
// programs' writes, and whoever can write the track needs no collision to change it.
// A piece size with this bit set asks for that hash (ChecksumPieces gives it).
constexpr uint64_t kFastHashBit = uint64_t{1} << 62;
constexpr uint64_t kPiecesOfVersion4 = kPiecesOfVersion2 | kFastHashBit;
// The bytes of a piece size that may carry kFastHashBit, and whether it does.
constexpr uint64_t PieceBytes(uint64_t piece) { return piece & ~kFastHashBit; }
constexpr bool FastHash(uint64_t piece) { return (piece & kFastHashBit) != 0; }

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

// The bytes of a track to hash: size bytes of the file open on fd, from offset start.
struct TrackBytes {
    int fd = -1;
    uint64_t size = 0;
    uint64_t start = 0;
};

// A track's checksum (64 hex digits; 32 with the fast hash), and the checksum it would have with patches in
// place when they were asked for. read is false when a read failed (the track is
// shorter than it was said to be, or unreadable); the checksums are then empty.
struct TrackChecksum {
    bool read = false;
    std::string actual;
    std::string patched;
};

// What one pass kept of every piece of a track, with the track's checksum.
struct TrackPieces {
    bool read = false;     // false: a read failed, and nothing else holds
    std::string checksum;  // of the whole track, as ChecksumOf gives it
    uint64_t piece = 0;    // the pieces' size, with kFastHashBit as it was asked for
    // The hash of each, 32 bytes a piece; empty with the fast hash, whose digest of a
    // piece (16 bytes and 16 zeros) is its quick print: a long track's pieces are kept once.
    std::vector<unsigned char> digests;
    std::vector<PiecePrint> prints;
};

// A track read again after a run (RecheckAgainst).
struct RecheckResult {
    bool read = false;
    bool same = false;     // every piece, with the patches in place, has its quick print of before
    std::string checksum;  // the track as read now
};

// Sees the bytes a pass reads, as read (before any patch goes into them), possibly
// from several threads of the pass at once; offset counts from the bytes' start.
class ByteWatch {
public:
    virtual void Seen(uint64_t offset, const unsigned char* bytes, size_t size) = 0;

protected:
    ~ByteWatch() = default;
};

// The checksum of the bytes, hashed in pieces of piece bytes on up to threads threads.
TrackChecksum ChecksumOf(const TrackBytes& bytes, uint64_t piece, unsigned threads);

// As ChecksumOf, and from the same single read also the checksum the bytes would
// have with every patch in place (patches sorted by offset, counted from bytes.start).
TrackChecksum ChecksumWithPatches(const TrackBytes& bytes, uint64_t piece, const std::vector<Patch>& patches,
                                  unsigned threads);

// As ChecksumOf, and keeps the digest and the quick print of every piece, for a
// recheck after a run.
TrackPieces PrintPieces(const TrackBytes& bytes, uint64_t piece, unsigned threads);

// Reads the bytes again after a run that may have changed them only where the patches
// are (sorted by offset, counted from bytes.start) and tells whether, with every patch
// in place, each piece has the quick print it has in before (a pass over the same
// track, same size). The checksum is of the bytes as read: a piece no patch touches,
// found the same, keeps its digest from before without hashing it again. A watch, when
// given, sees every byte of that read.
RecheckResult RecheckAgainst(const TrackBytes& bytes, const TrackPieces& before, const std::vector<Patch>& patches,
                             unsigned threads, ByteWatch* watch = nullptr);

// One piece held in memory: its digest (32 bytes into digest) and quick print, as a
// pass over the file that holds it in pieces of piece would make them; and the
// checksum of a track of size bytes from the digests of all its pieces. For a file
// made by this process, hashed as it is written.
// (With the fast hash digest may be null: the print is the digest.)
void HashPiece(const unsigned char* bytes, size_t size, uint64_t piece, unsigned char* digest, PiecePrint& print);
std::string PiecesChecksum(const TrackPieces& pieces, uint64_t size);

// The calling thread's own buffer of kPassChunk bytes, kept for its later passes over
// tracks (never zeroed): a pass reads and hashes a chunk this size at a time.
constexpr size_t kPassChunk = 64 << 10;
unsigned char* ThreadChunk();

// Threads to hash with when jobs tracks are handled at once.
unsigned HashThreads(unsigned jobs);

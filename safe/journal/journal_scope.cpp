// What a journal's checksums cover, and the journal's checksum of a track.
#include "journal_scope.h"

#include <algorithm>

namespace {
// The start is cut first, so that the subtraction for the size cannot go below zero and start +
// size stays within the file. In a file of 100 bytes, a chunk at 44 with 80 bytes gives start 44,
// size 56; one at 120 gives start 100, size 0.
ChecksumScope DataScope(uint64_t dataStart, uint64_t dataSize, uint64_t fileSize) {
    ChecksumScope scope;
    scope.start = std::min(dataStart, fileSize);
    scope.size = std::min(dataSize, fileSize - scope.start);
    return scope;
}
}  // namespace

ChecksumScope ScopeOf(const Journal& journal, const WaveLayout& layout, uint64_t fileSize) {
    if (journal.version < 3) return {0, fileSize};
    return DataScope(layout.dataStart, layout.dataSize, fileSize);
}

ChecksumScope ScopeOf(const Journal& journal, const JournalSection& section) {
    if (journal.version < 3) return {0, section.trackSize};
    return DataScope(section.dataStart, section.dataSize, section.trackSize);
}

uint64_t FrameOffset(const WaveLayout& layout, int64_t frame) {
    // A frame takes four bytes, two for each channel: with the data at 44, frame 10 is at 84. The
    // frame must not be negative, since the cast would wrap.
    return uint64_t{layout.dataStart} + 4 * static_cast<uint64_t>(frame);
}

Patch FramePatch(const WaveLayout& layout, const FrameValue& v) {
    Patch p;
    p.offset = FrameOffset(layout, v.frame);
    // Low byte first, left before right: -2 becomes 0xFFFE and is stored as FE FF.
    uint16_t l = static_cast<uint16_t>(v.left), r = static_cast<uint16_t>(v.right);
    p.bytes[0] = static_cast<unsigned char>(l);
    p.bytes[1] = static_cast<unsigned char>(l >> 8);
    p.bytes[2] = static_cast<unsigned char>(r);
    p.bytes[3] = static_cast<unsigned char>(r >> 8);
    return p;
}

std::vector<Patch> ScopedPatches(const ChecksumScope& scope, const WaveLayout& layout,
                                 const std::vector<FrameValue>& values) {
    std::vector<Patch> patches;
    for (const FrameValue& v : values) {
        patches.push_back(FramePatch(layout, v));
        // The frame must not lie before the scope, or this wraps. Frame 10 at 84 becomes 40 in a
        // scope that starts at 44.
        patches.back().offset -= scope.start;
    }
    // Values may come in any order and leave sorted by offset.
    std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    return patches;
}

TrackChecksum JournalChecksum(const Journal& journal, int fd, const WaveLayout& layout, uint64_t fileSize,
                              unsigned threads) {
    const ChecksumScope scope = ScopeOf(journal, layout, fileSize);
    return ChecksumOf({fd, scope.size, scope.start}, ChecksumPieces(journal), threads);
}

TrackChecksum JournalChecksumWith(const Journal& journal, int fd, const WaveLayout& layout, uint64_t fileSize,
                                  const std::vector<FrameValue>& values, unsigned threads) {
    const ChecksumScope scope = ScopeOf(journal, layout, fileSize);
    // One scope serves both the range and the patches, so their offsets agree.
    return ChecksumWithPatches({fd, scope.size, scope.start}, ChecksumPieces(journal),
                               ScopedPatches(scope, layout, values), threads);
}

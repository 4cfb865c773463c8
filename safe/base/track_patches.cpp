// Patches laid over a stretch of a track's bytes as a checksum pass reads it.
#include "track_patches.h"

#include <algorithm>

namespace {
// The first patch that may touch bytes at or after start (a patch is 4 bytes long).
std::vector<Patch>::const_iterator FirstPatch(const std::vector<Patch>& patches, uint64_t start) {
    return std::lower_bound(patches.begin(), patches.end(), start >= 3 ? start - 3 : 0,
                            [](const Patch& p, uint64_t at) { return p.offset < at; });
}
}  // namespace

bool AnyPatchIn(const std::vector<Patch>& patches, uint64_t start, uint64_t length) {
    auto first = FirstPatch(patches, start);
    return first != patches.end() && first->offset < start + length;
}

void ApplyPatches(const std::vector<Patch>& patches, uint64_t start, size_t length, unsigned char* chunk) {
    for (auto p = FirstPatch(patches, start); p != patches.end() && p->offset < start + length; ++p) {
        for (uint64_t b = 0; b < 4; ++b) {
            uint64_t at = p->offset + b;
            if (at >= start && at < start + length) chunk[at - start] = p->bytes[b];
        }
    }
}

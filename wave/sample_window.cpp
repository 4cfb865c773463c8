// The sample window: reads the data chunk front to back in 512-byte blocks.
#include "sample_window.h"

#include <bit>
#include <cstring>
#include <utility>

#include "code_path.h"
#include "program.h"
#ifdef WAVMEND_X86_VECTOR
#include <immintrin.h>
#endif

namespace {
void ClearCurrentHalf(SampleWindow& w) { std::memset(&w.frames[129], 0, kBlockBytes); }

// |a - b| of two 16-bit samples always fits 16 unsigned bits: it is the larger
// minus the smaller, taken modulo 2^16. Both channels at once on the interleaved
// samples: difference entry k of a channel is lane 2k + channel. Entries 1..127
// lie within the previous half and were computed for the last window (they are
// moved with the frames); entries 128..255 are new.
[[gnu::always_inline]] inline void RecomputeDiffs(SampleWindow& w) {
    static_assert(sizeof(Frame) == 4 && sizeof(DiffPair) == 4);
    const int16_t* x = &w.frames[128].left;
    uint16_t* d = &w.diffs[128].left;
    uint16_t largest = 0;
    for (int i = 0; i < 2 * 128; ++i) {
        const int16_t a = x[i], b = x[i + 2];
        const int16_t hi = a > b ? a : b, lo = a > b ? b : a;
        const uint16_t diff = static_cast<uint16_t>(static_cast<uint16_t>(hi) - static_cast<uint16_t>(lo));
        d[i] = diff;
        largest = diff > largest ? diff : largest;
    }
    w.newMaxDiff = largest;
}

struct WindowSteps {
    void (*shift)(SampleWindow&);
    void (*take)(SampleWindow&, const unsigned char*);
    void (*diffs)(SampleWindow&);
};

#ifdef WAVMEND_X86_VECTOR
[[gnu::target("avx2")]] void RecomputeDiffsAvx2(SampleWindow& w) { RecomputeDiffs(w); }
[[gnu::target("avx2")]] inline void Copy32(unsigned char* to, const unsigned char* from) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}

// The copies stay vector loops: turned into a string instruction they cost more
// than the rest of the block's work on some processors.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-tree-loop-distribute-patterns")]]
#endif
[[gnu::target("avx2")]] void ShiftHalvesAvx2(SampleWindow& w) {
    unsigned char* to = reinterpret_cast<unsigned char*>(&w.frames[1]);
    const unsigned char* from = reinterpret_cast<const unsigned char*>(&w.frames[129]);
    for (uint32_t k = 0; k < kBlockBytes; k += 32) Copy32(to + k, from + k);
    // Differences 129..255 become 1..127: 508 bytes, the last piece overlapping.
    to = reinterpret_cast<unsigned char*>(&w.diffs[1]);
    from = reinterpret_cast<const unsigned char*>(&w.diffs[129]);
    constexpr uint32_t kDiffBytes = 127 * sizeof(DiffPair);
    for (uint32_t k = 0; k + 32 <= kDiffBytes; k += 32) Copy32(to + k, from + k);
    Copy32(to + kDiffBytes - 32, from + kDiffBytes - 32);
}

#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-tree-loop-distribute-patterns")]]
#endif
[[gnu::target("avx2")]] void TakeBlockAvx2(SampleWindow& w, const unsigned char* block) {
    unsigned char* to = reinterpret_cast<unsigned char*>(&w.frames[129]);
    for (uint32_t k = 0; k < kBlockBytes; k += 32) Copy32(to + k, block + k);
}
#endif
void RecomputeDiffsPortable(SampleWindow& w) { RecomputeDiffs(w); }
void TakeBlockPortable(SampleWindow& w, const unsigned char* block) { std::memcpy(&w.frames[129], block, kBlockBytes); }
void ShiftHalvesPortable(SampleWindow& w) {
    std::memcpy(&w.frames[1], &w.frames[129], kBlockBytes);
    std::memmove(&w.diffs[1], &w.diffs[129], 127 * sizeof(DiffPair));
}

#ifdef WAVMEND_X86_VECTOR
constexpr WindowSteps kVectorSteps{ShiftHalvesAvx2, TakeBlockAvx2, RecomputeDiffsAvx2};
#endif
constexpr WindowSteps kPortableSteps{ShiftHalvesPortable, TakeBlockPortable, RecomputeDiffsPortable};

const WindowSteps& Steps() {
#ifdef WAVMEND_X86_VECTOR
    if (VectorCodeInUse()) return kVectorSteps;
#endif
    return kPortableSteps;
}

// Frames are stored little-endian in the file; decode in place on big-endian hosts.
void DecodeCurrentHalf(SampleWindow& w) {
    if constexpr (std::endian::native == std::endian::big) {
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&w.frames[129]);
        for (uint32_t k = 0; k < kBlockBytes; k += 2) std::swap(bytes[k], bytes[k + 1]);
    }
}
}  // namespace

void ResetWindow(SampleWindow& window, const WaveLayout& layout) {
    window.dataStart = layout.dataStart;
    window.remaining = layout.dataSize;
    window.firstRead = true;
}

bool NextWindow(SampleWindow& w) {
    if (w.remaining == 0) return false;
    CheckInterrupt();
    if (w.firstRead) {
        w.firstRead = false;
        CheckSeek(SeekInput(gRun.input, w.dataStart));
        SetSequentialReading(gRun.input, true);
        ClearCurrentHalf(w);
        std::memset(w.diffs, 0, sizeof w.diffs);
    }
    const WindowSteps& steps = Steps();
    steps.shift(w);
    // A whole block straight from the read-ahead buffer; otherwise (the end of the
    // data, a file that comes short) a checked read.
    if (const unsigned char* block = w.remaining >= kBlockBytes ? BorrowInput(gRun.input, kBlockBytes) : nullptr) {
        steps.take(w, block);
        w.remaining -= kBlockBytes;
    } else if (w.remaining < kBlockBytes) {
        ClearCurrentHalf(w);
        ReadChecked(&w.frames[129], w.remaining);
        w.remaining = 0;
    } else {
        ReadChecked(&w.frames[129], kBlockBytes);
        w.remaining -= kBlockBytes;
    }
    DecodeCurrentHalf(w);
    steps.diffs(w);
    return true;
}

// The sample window: reads the data chunk front to back in 512-byte blocks.
#include "sample_window.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "code_path.h"
#include "fatal.h"
#include "input_file.h"
#include "run_record.h"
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

void ShiftHalves(SampleWindow& w) {
    std::memcpy(&w.frames[1], &w.frames[129], kBlockBytes);
    std::memmove(&w.diffs[1], &w.diffs[129], 127 * sizeof(DiffPair));
}

// Frames are stored little-endian in the file; decode in place on big-endian hosts.
void DecodeCurrentHalf(SampleWindow& w) {
    if constexpr (std::endian::native == std::endian::big) {
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&w.frames[129]);
        for (uint32_t k = 0; k < kBlockBytes; k += 2) std::swap(bytes[k], bytes[k + 1]);
    }
}

// A whole block from the read-ahead buffer, in portable code: the halves move on,
// the block comes in, the new differences follow.
void AdvancePortable(SampleWindow& w, const unsigned char* block) {
    ShiftHalves(w);
    std::memcpy(&w.frames[129], block, kBlockBytes);
    DecodeCurrentHalf(w);
    RecomputeDiffs(w);
}

#ifdef WAVMEND_X86_VECTOR
[[gnu::target("avx2")]] inline __m256i Load(const unsigned char* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}
[[gnu::target("avx2")]] inline void Store(unsigned char* bytes, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), v);
}

// The moves below are of whole 32-byte pieces from and to piece boundaries
// (see SampleWindow).
static_assert(offsetof(SampleWindow, frames) + sizeof(Frame) == 32 && offsetof(SampleWindow, diffs) % 32 == 0);

// The same in one pass of 32-byte pieces (8 frames): each piece of the current
// half moves to the previous one with its differences, the block's piece comes
// in, and its new differences are taken from the block itself, so that nothing
// written in this pass is read again.
[[gnu::target("avx2")]] void AdvanceAvx2(SampleWindow& w, const unsigned char* block) {
    unsigned char* previous = reinterpret_cast<unsigned char*>(&w.frames[1]);
    unsigned char* current = reinterpret_cast<unsigned char*>(&w.frames[129]);
    unsigned char* diffBytes = reinterpret_cast<unsigned char*>(&w.diffs[0]);
    unsigned char* newDiffs = reinterpret_cast<unsigned char*>(&w.diffs[128]);
    // Slot 256 becomes slot 128, the left neighbour of the block's first frame.
    int lastFrame;
    std::memcpy(&lastFrame, current + kBlockBytes - 4, 4);
    __m256i largest = _mm256_setzero_si256();
    // Unrolled, the offsets and the first piece's special case are constants.
#pragma GCC unroll 16
    for (uint32_t k = 0; k < kBlockBytes; k += 32) {
        Store(previous + k, Load(current + k));
        // Differences 129..255 become 1..127, read before the new ones overwrite
        // them. Whole pieces move entries 128 + j to j; the unused entry 0 keeps
        // its own value instead of entry 128's.
        const __m256i moved = Load(diffBytes + kBlockBytes + k);
        Store(diffBytes + k, k == 0 ? _mm256_blend_epi32(moved, Load(diffBytes), 0x01) : moved);
        const __m256i here = Load(block + k);
        Store(current + k, here);
        const __m256i before =
            k == 0 ? _mm256_blend_epi32(_mm256_permutevar8x32_epi32(here, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6)),
                                        _mm256_set1_epi32(lastFrame), 0x01)
                   : Load(block + k - 4);
        // |a - b| as the larger minus the smaller, modulo 2^16 (see RecomputeDiffs).
        const __m256i diff = _mm256_sub_epi16(_mm256_max_epi16(before, here), _mm256_min_epi16(before, here));
        Store(newDiffs + k, diff);
        largest = _mm256_max_epu16(largest, diff);
    }
    __m128i m = _mm_max_epu16(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
    m = _mm_max_epu16(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu16(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu16(m, _mm_srli_si128(m, 2));
    w.newMaxDiff = static_cast<uint16_t>(_mm_extract_epi16(m, 0));
}
#endif

void Advance(SampleWindow& w, const unsigned char* block) {
#ifdef WAVMEND_X86_VECTOR
    if (VectorCodeInUse()) return AdvanceAvx2(w, block);
#endif
    AdvancePortable(w, block);
}

}  // namespace

void ResetWindow(SampleWindow& window, const WaveLayout& layout) {
    window.dataStart = layout.dataStart;
    window.remaining = layout.dataSize;
    window.firstRead = true;
}

void ResetWindowFor(SampleWindow& window, const WaveLayout& layout, uint32_t first) {
    const uint32_t skipped = first > 0 ? (first - 1) * kBlockBytes : 0;
    ResetWindow(window, WaveLayout{layout.dataStart + skipped, layout.dataSize - skipped});
}

WindowStep StepWindow(SampleWindow& w, InputFile& input) {
    if (w.remaining == 0) return WindowStep::kExhausted;
    if (w.firstRead) {
        w.firstRead = false;
        if (!SeekInput(input, w.dataStart)) return WindowStep::kSeekFailed;
        SetSequentialReading(input, true);
        ClearCurrentHalf(w);
        std::memset(w.diffs, 0, sizeof w.diffs);
    }
    // A whole block straight from the read-ahead buffer; otherwise (the end of the
    // data, a file that comes short) a checked read.
    if (const unsigned char* block = w.remaining >= kBlockBytes ? BorrowInput(input, kBlockBytes) : nullptr) {
        Advance(w, block);
        w.remaining -= kBlockBytes;
        return WindowStep::kAdvanced;
    }
    ShiftHalves(w);
    const uint32_t want = w.remaining < kBlockBytes ? w.remaining : kBlockBytes;
    if (want < kBlockBytes) ClearCurrentHalf(w);
    size_t got = 0;
    if (!ReadInput(input, &w.frames[129], want, got) || got != want) return WindowStep::kReadFailed;
    w.remaining -= want;
    DecodeCurrentHalf(w);
    RecomputeDiffs(w);
    return WindowStep::kAdvanced;
}

bool NextWindow(SampleWindow& w) {
    if (w.remaining == 0) return false;
    CheckInterrupt();
    switch (StepWindow(w, gRun.input)) {
        case WindowStep::kSeekFailed: FatalError(kExitSeekError);
        case WindowStep::kReadFailed: FatalError(kExitReadError);
        default: break;
    }
    return true;
}

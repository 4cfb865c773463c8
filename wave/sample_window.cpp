// The sample window: reads the data chunk front to back in 512-byte blocks.
#include "sample_window.h"

#include <bit>
#include <cstring>
#include <utility>

#include "program.h"

namespace {
void ClearCurrentHalf(SampleWindow& w) { std::memset(&w.frames[129], 0, kBlockBytes); }

// |a - b| of two 16-bit samples always fits 16 unsigned bits: it is the larger
// minus the smaller, taken modulo 2^16.
[[gnu::always_inline]] inline void ComputeDiffs(const int16_t* x, uint16_t* d, int count) {
    for (int i = 0; i < count; ++i) {
        const int16_t a = x[i], b = x[i + 2];
        const int16_t hi = a > b ? a : b, lo = a > b ? b : a;
        d[i] = static_cast<uint16_t>(static_cast<uint16_t>(hi) - static_cast<uint16_t>(lo));
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("avx2")]] void ComputeDiffsAvx2(const int16_t* x, uint16_t* d, int count) {
    ComputeDiffs(x, d, count);
}
#endif
void ComputeDiffsPortable(const int16_t* x, uint16_t* d, int count) { ComputeDiffs(x, d, count); }

using DiffFunction = void (*)(const int16_t*, uint16_t*, int);
DiffFunction ChooseDiffs() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return ComputeDiffsAvx2;
#endif
    return ComputeDiffsPortable;
}
const DiffFunction computeDiffs = ChooseDiffs();

// Frames are stored little-endian in the file; decode in place on big-endian hosts.
void DecodeCurrentHalf(SampleWindow& w) {
    if constexpr (std::endian::native == std::endian::big) {
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&w.frames[129]);
        for (uint32_t k = 0; k < kBlockBytes; k += 2) std::swap(bytes[k], bytes[k + 1]);
    }
}
}  // namespace

void ResetWindow(SampleWindow& window, const WaveLayout& layout) {
    window.remaining = layout.dataSize;
    window.firstRead = true;
}

bool NextWindow(SampleWindow& w) {
    if (w.remaining == 0) return false;
    CheckInterrupt();
    if (w.firstRead) {
        w.firstRead = false;
        CheckSeek(SeekInput(gRun.input, gRun.layout.dataStart));
        SetSequentialReading(gRun.input, true);
        ClearCurrentHalf(w);
    }
    std::memcpy(&w.frames[1], &w.frames[129], kBlockBytes);
    if (w.remaining < kBlockBytes) {
        ClearCurrentHalf(w);
        ReadChecked(&w.frames[129], w.remaining);
        w.remaining = 0;
    } else {
        ReadChecked(&w.frames[129], kBlockBytes);
        w.remaining -= kBlockBytes;
    }
    DecodeCurrentHalf(w);
    // Both channels at once on the interleaved samples: entry 2k + channel.
    int16_t samples[2 * 257];
    uint16_t diffs[2 * 256];
    static_assert(sizeof(Frame) == 4 && sizeof(DiffPair) == 4);
    std::memcpy(samples, w.frames, sizeof samples);
    computeDiffs(samples + 2, diffs + 2, 2 * 255);
    std::memcpy(&w.diffs[1], diffs + 2, sizeof(DiffPair) * 255);
    return true;
}

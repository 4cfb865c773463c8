// The sample window: reads the data chunk front to back in 512-byte blocks.
#include "sample_window.h"

#include <bit>
#include <cstring>
#include <utility>

#include "program.h"

namespace {
void ClearCurrentHalf(SampleWindow& w) { std::memset(&w.frames[129], 0, kBlockBytes); }

uint16_t AbsDiff(int16_t a, int16_t b) {
    int32_t d = int32_t{a} - int32_t{b};
    return static_cast<uint16_t>(d < 0 ? -d : d);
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
    for (int k = 1; k <= 255; ++k) {
        w.diffs[k].left = AbsDiff(w.frames[k].left, w.frames[k + 1].left);
        w.diffs[k].right = AbsDiff(w.frames[k].right, w.frames[k + 1].right);
    }
    return true;
}

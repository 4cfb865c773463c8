// The sliding two-block window over the sample data, with its differences.
#pragma once
#include <cstdint>

#include "records.h"

constexpr uint32_t kBlockBytes = 512;
constexpr int kBlockFrames = 128;

// Prepares the window for a scan of the given layout of the run's input.
void ResetWindow(SampleWindow& window, const WaveLayout& layout);
// The same for a scan from window first of that layout on (window k holds block k
// as its current half): after first > 0 the window starts a block early, and its
// first step takes in block first - 1, the previous half of window first.
void ResetWindowFor(SampleWindow& window, const WaveLayout& layout, uint32_t first);
// Takes in the next 512-byte block and recomputes the differences; false when
// the data is exhausted. Read and seek failures end the run (exit 4, 5).
bool NextWindow(SampleWindow& window);
// The same step from any reader of the input, for a part of the data scanned on a
// thread of its own: failures are returned, nothing ends the run.
enum class WindowStep { kAdvanced, kExhausted, kSeekFailed, kReadFailed };
struct InputFile;
WindowStep StepWindow(SampleWindow& window, InputFile& input);
// Slot accessors for the detector (slots 1..256, difference entries 1..255).
inline int32_t WindowSample(const SampleWindow& w, Channel ch, int slot) {
    return ch == kLeft ? w.frames[slot].left : w.frames[slot].right;
}
inline int32_t WindowDiff(const SampleWindow& w, Channel ch, int k) {
    return ch == kLeft ? w.diffs[k].left : w.diffs[k].right;
}

// The pop test for one sample of one channel of the sample window.
#pragma once
#include <cstdint>

#include "records.h"

// Mean pair front of the S-2 slots on each side of slot c, leaving out c-1..c+1.
uint32_t NeighbourLevel(const SampleWindow& window, const Settings& settings, Channel channel,
                        int c);
// True when slot S + i (i = 1..128) of the channel is a pop: the five stages in turn.
bool DetectPop(const SampleWindow& window, const Settings& settings, Channel channel, int i);

// The same answers for all 128 tested slots of the window at once: bit i-1 of
// mask[(i-1)/64] is DetectPop(channel, i). This is what the scan uses.
struct WindowFindings {
    uint64_t left[2];
    uint64_t right[2];
};
void DetectWindow(const SampleWindow& window, const Settings& settings, WindowFindings& out);

// The scan's form of DetectWindow: it keeps the samples, differences and running
// sums of the previous half from the last window instead of recomputing them.
// Start with ResetDetectorLanes, then call once per window in order.
struct DetectorLanes {
    static constexpr int kRingLanes = 512 + 256 * 15;
    uint32_t ring[kRingLanes];  // running sums of pair fronts of the recent blocks
    uint16_t coarse[kRingLanes];  // the same, coarse: of pair fronts >> shift, 16 bits
    int base;                   // ring lane of slot 0 of the current window
    bool valid;                 // the sums of the last window were computed
    bool coarseValid;           // the coarse sums of the last window were computed
    uint32_t lastHalfMaxDiff;   // largest difference of the last window's entries S+128 .. 255
};
void ResetDetectorLanes(DetectorLanes& lanes);
// Tests: run the portable screening code even where a vector unit is available.
void UsePortableDetector(bool portable);
void DetectNextWindow(DetectorLanes& lanes, const SampleWindow& window, const Settings& settings,
                      WindowFindings& out);

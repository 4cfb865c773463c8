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
    int16_t x[514 + 16];       // lane 2 * slot + channel
    uint32_t d[512 + 16];      // differences, lane 2 * k + channel
    uint32_t prefix[512 + 16]; // running sums of the differences
    uint32_t neighbourSum[256];
    unsigned char survivor[256];
};
void ResetDetectorLanes(DetectorLanes& lanes);
void DetectNextWindow(DetectorLanes& lanes, const SampleWindow& window, const Settings& settings,
                      WindowFindings& out);

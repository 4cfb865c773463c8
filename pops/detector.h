// The pop detector: the plain five-stage test of one sample (detect_pop.cpp) and
// the window detector that answers the same for a whole window (window_detector.cpp,
// with its vector kernels in detector_avx2.cpp).
#pragma once
#include <cstdint>

#include "records.h"
#include "scan_records.h"

// Mean pair front of the S-2 slots on each side of slot c, leaving out c-1..c+1.
uint32_t NeighbourLevel(const SampleWindow& window, const Settings& settings, Channel channel, int c);
// True when slot S + i (i = 1..128) of the channel is a pop: the five stages in turn.
// The window detector below is tested against it.
bool DetectPop(const SampleWindow& window, const Settings& settings, Channel channel, int i);

// The same answers for all 128 tested slots of the window at once: bit i-1 of
// mask[(i-1)/64] is DetectPop(channel, i). DetectWindow takes a window on its own;
// the scan uses the streaming form, DetectNextWindow.
struct WindowFindings {
    uint64_t left[2];
    uint64_t right[2];
};
void DetectWindow(const SampleWindow& window, const Settings& settings, WindowFindings& out);

// The streaming form of DetectWindow for consecutive windows: it keeps the running
// sums of pair fronts of the previous half, and how loud that half was, from the
// last window instead of recomputing them. Start with ResetDetectorLanes, then call
// once per window in order.
void ResetDetectorLanes(DetectorLanes& lanes);
void DetectNextWindow(DetectorLanes& lanes, const SampleWindow& window, const Settings& settings, WindowFindings& out);

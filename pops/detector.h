// The pop detector: the plain five-stage test of one sample (detect_pop.cpp) and
// the window detector that answers the same for a whole window (window_detector.cpp,
// with its vector kernels in detector_avx2.cpp).
#pragma once
#include <cstdint>

#include "records.h"

// Mean pair front of the S-2 slots on each side of slot c, leaving out c-1..c+1.
uint32_t NeighbourLevel(const SampleWindow& window, const Settings& settings, Channel channel,
                        int c);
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

// What the window detector derives from the settings (window_detector.cpp).
struct KernelConstants {
    int S;
    int first;                 // lane of the first tested slot, 2 * (S + 1)
    int32_t minFront;          // D
    int32_t toleranceTimesDivisor;
    int32_t hundredTimesDivisor;
    // The coarse 16-bit screen (vector code): running sums of floor(p / 2^shift),
    // where p is a pair front, and the bound that a candidate's coarse neighbour
    // sum must stay below: mulhi(ceil(F / 2), coarseFactor) + coarseTerm.
    int shift;
    uint16_t coarseFactor;
    uint16_t coarseTerm;
    uint32_t divisor;  // 2 * (S - 2)
    // The coarse front-ratio screen: floor(R * 65536 / 100), at most 65535; a lane
    // whose smaller front m is below mulhi(M, ratioFactor) <= M * R / 100 fails.
    uint16_t ratioFactor;
};

// The streaming form of DetectWindow for consecutive windows: it keeps the running
// sums of pair fronts of the previous half, and how loud that half was, from the
// last window instead of recomputing them. Start with ResetDetectorLanes, then call
// once per window in order.
struct DetectorLanes {
    // A window covers 512 lanes (256 slots, two channels) and each window moves the
    // base on by 256: the ring holds the current window and 15 more steps, so the
    // previous half is moved back to the ring's start once every 16 windows.
    static constexpr int kRingLanes = 512 + 256 * 15;
    uint32_t ring[kRingLanes];    // running sums of pair fronts of the recent blocks
    uint16_t coarse[kRingLanes];  // the same, coarse: of pair fronts >> shift, 16 bits
    int base;                     // ring lane of slot 0 of the current window
    bool valid;                   // the sums of the last window were computed
    bool coarseValid;             // the coarse sums of the last window were computed
    uint32_t lastHalfMaxDiff;     // largest difference of the last window's entries S+128 .. 255
    // The constants of the settings last used (when constantsReady): the scan asks
    // for them once per window.
    bool constantsReady;
    Settings constantsFor;
    KernelConstants constants;
};
void ResetDetectorLanes(DetectorLanes& lanes);
void DetectNextWindow(DetectorLanes& lanes, const SampleWindow& window, const Settings& settings,
                      WindowFindings& out);

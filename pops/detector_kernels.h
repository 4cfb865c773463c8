// What the plain pop test (detect_pop.cpp), the window detector (window_detector.cpp)
// and its AVX2 kernels (detector_avx2.cpp) share. Private to those three files.
#pragma once
#include <cstdint>

#include "code_path.h"
#include "detector.h"
#include "extended_float.h"
#include "sample_window.h"

namespace detector_kernels {
// Stages 3 to 5 for a candidate that passed stages 1 and 2.
inline bool LaterStagesPass(uint32_t u, uint32_t v, uint32_t level, const Settings& s) {
    if (!ToleranceStagePasses(u + v, s.tolerance, level)) return false;
    uint32_t smaller = u < v ? u : v;
    uint32_t larger = u < v ? v : u;
    return RatioStagePasses(smaller, larger, s.frontRatio);
}

// Lanes interleave the channels: lane 2 * slot + channel.
constexpr int kTestedLanes = 256;
constexpr int kGroups = kTestedLanes / 16;

// The running sums of the current window: lane 2 * k + channel for slot k.
inline uint32_t* Prefix(DetectorLanes& L) { return L.ring + L.base; }

inline const int16_t* SampleLanes(const SampleWindow& w) {
    static_assert(sizeof(Frame) == 4 && sizeof(DiffPair) == 4);
    return &w.frames[0].left;
}
inline const uint16_t* DiffLanes(const SampleWindow& w) { return &w.diffs[0].left; }

inline uint32_t NeighbourSumAt(const uint32_t* Q, int idx, int S) {
    return (Q[idx - 4] - Q[idx - 2 * S]) + (Q[idx + 2 * S - 2] - Q[idx + 2]);
}

// Shared by the portable and the vector screens (window_detector.cpp), for the
// count candidates left in masks: when there are none, or so few that the exact
// stages are cheaper with their neighbour sums taken straight from the
// differences, decides the window (findings into out) and returns true.
bool DecidedWithoutSums(DetectorLanes& L, const SampleWindow& w, const Settings& s, const KernelConstants& k,
                        const uint32_t masks[kGroups], int count, WindowFindings& out);
// Keeps the exact running sums up to date for this window.
void EnsurePrefix(DetectorLanes& L, const SampleWindow& w);

#ifdef WAVMEND_X86_VECTOR
// The AVX2 kernels (detector_avx2.cpp).
[[gnu::target("avx2")]] void ExtendPrefixAvx2(DetectorLanes& L, const SampleWindow& w, int fromSlot);
[[gnu::target("avx2")]] void NewHalfMaxDiffsAvx2(const SampleWindow& w, int S, uint32_t& low, uint32_t& high);
// The screens of the window in vector code: true when masks holds the lanes that
// the exact stages must still decide (with the running sums up to date); false
// when the window is decided, its findings in out.
[[gnu::target("avx2,popcnt")]] bool ScreenAvx2(DetectorLanes& L, const SampleWindow& w, const Settings& s,
                                               const KernelConstants& k, uint32_t masks[kGroups], WindowFindings& out);
#endif
}  // namespace detector_kernels

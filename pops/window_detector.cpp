// The window detector: all 128 tested frames of a window at once, in the streaming
// form the scan uses and in its portable code; the vector code is detector_avx2.cpp.
#include <algorithm>
#include <cstring>

#include "detector_kernels.h"

namespace detector_kernels {
// The whole window at once. Lanes interleave the channels: lane 2 * slot + channel.
// Stages 1 and 2 and a conservative form of stages 3 and 4 are screened for all
// 256 tested lanes without branches; only the rare survivors, lanes that may still
// be pops, go through the exact stages one by one.
//
// With Q the running sum of a channel's pair fronts (Q[k] - Q[k-1] = d[k-1] + d[k]),
// the neighbour sum of slot c, the pair fronts of slots c-S+1 .. c-2 and
// c+2 .. c+S-1, is (Q[c-2] - Q[c-S]) + (Q[c+S-1] - Q[c+1]). Running sums wrap
// modulo 2^32, which leaves every difference of them exact.
// A lane is certainly no pop when sum / div >= F * T / 100 + 1, that is when
// 100 * sum >= F * T * div + 100 * div; all these products stay below 2^31.
namespace {
KernelConstants ConstantsFor(const Settings& s) {
    const int S = s.sideSamples;
    const int32_t divisor = 2 * (S - 2);
    KernelConstants k{S,
                      2 * (S + 1),
                      s.minFront,
                      static_cast<int32_t>(s.tolerance) * divisor,
                      100 * divisor,
                      1,
                      0,
                      0,
                      static_cast<uint32_t>(divisor),
                      static_cast<uint16_t>(std::min<uint32_t>(65535, uint32_t{s.frontRatio} * 65536 / 100))};
    // The scale keeps every coarse neighbour sum (2 * (S - 2) terms of at most
    // 131070 >> shift) within 16 bits, and the bound without overflow.
    for (;; ++k.shift) {
        const uint64_t scale = uint64_t{100} << k.shift;
        const uint64_t factor = (uint64_t{131072} * static_cast<uint64_t>(k.toleranceTimesDivisor) + scale - 1) / scale;
        const uint64_t term = static_cast<uint64_t>(k.hundredTimesDivisor) / scale + 2;
        if (static_cast<uint64_t>(divisor) * (131070u >> k.shift) <= 65535 && factor + term <= 65535) {
            k.coarseFactor = static_cast<uint16_t>(factor);
            k.coarseTerm = static_cast<uint16_t>(term);
            return k;
        }
    }
}

// Extends the running sums of pair fronts over slots fromSlot .. 255 (from >= 2).
void ExtendPrefixPortable(DetectorLanes& L, const SampleWindow& w, int fromSlot) {
    uint32_t left = Prefix(L)[2 * fromSlot - 2], right = Prefix(L)[2 * fromSlot - 1];
    for (int k = fromSlot; k <= 255; ++k) {
        left += uint32_t{w.diffs[k - 1].left} + w.diffs[k].left;
        right += uint32_t{w.diffs[k - 1].right} + w.diffs[k].right;
        Prefix(L)[2 * k] = left;
        Prefix(L)[2 * k + 1] = right;
    }
}

void NewHalfMaxDiffsPortable(const SampleWindow& w, int S, uint32_t& low, uint32_t& high) {
    low = high = 0;
    for (int k = 128; k <= 255; ++k) {
        const uint32_t m = std::max(uint32_t{w.diffs[k].left}, uint32_t{w.diffs[k].right});
        if (k <= S + 128) low = std::max(low, m);
        if (k >= S + 128) high = std::max(high, m);
    }
}

// Stages 1 and 2 for every tested lane: candidate bits (bit 2b of group g for
// lane 16g + b); returns the number of candidates.
int CandidatesPortable(const SampleWindow& w, const KernelConstants& k, uint32_t masks[kGroups]) {
    int count = 0;
    for (int g = 0; g < kGroups; ++g) {
        uint32_t m = 0;
        for (int b = 0; b < 16; ++b) {
            const int idx = k.first + 16 * g + b;
            const int slot = idx >> 1;
            const Channel ch = (idx & 1) ? kRight : kLeft;
            const int32_t xm = WindowSample(w, ch, slot - 1), x0 = WindowSample(w, ch, slot),
                          xp = WindowSample(w, ch, slot + 1);
            const int32_t F = WindowDiff(w, ch, slot - 1) + WindowDiff(w, ch, slot);
            const bool extremum = ((x0 > xm) & (x0 > xp)) | ((x0 < xm) & (x0 < xp));
            const bool front = F / 2 >= k.minFront;
            m |= static_cast<uint32_t>(extremum & front) << (2 * b);
            count += extremum & front;
        }
        masks[g] = m;
    }
    return count;
}

// The conservative stages 3 and 4 for the candidates: clears the bits of lanes
// that are certainly no pop.
void LevelsPortable(DetectorLanes& L, const SampleWindow& w, const KernelConstants& k, uint32_t masks[kGroups]) {
    const uint32_t* Q = Prefix(L);
    for (int g = 0; g < kGroups; ++g) {
        for (uint32_t bits = masks[g]; bits != 0; bits &= bits - 1) {
            const int b = __builtin_ctz(bits) >> 1;
            const int idx = k.first + 16 * g + b;
            const int slot = idx >> 1;
            const Channel ch = (idx & 1) ? kRight : kLeft;
            const int32_t F = WindowDiff(w, ch, slot - 1) + WindowDiff(w, ch, slot);
            const uint32_t sum = NeighbourSumAt(Q, idx, k.S);
            if (!(static_cast<int32_t>(100 * sum) < F * k.toleranceTimesDivisor + k.hundredTimesDivisor))
                masks[g] &= ~(uint32_t{3} << (2 * b));
        }
    }
}

void ExtendPrefix(DetectorLanes& L, const SampleWindow& w, int fromSlot) {
#ifdef WAVMEND_X86_VECTOR
    if (VectorCodeInUse()) return ExtendPrefixAvx2(L, w, fromSlot);
#endif
    ExtendPrefixPortable(L, w, fromSlot);
}

inline void MarkFinding(WindowFindings& out, int j, Channel ch) {
    const int i = j >> 1;  // frame i + 1 of this cycle
    uint64_t* mask = ch == kRight ? out.right : out.left;
    mask[i >> 6] |= uint64_t{1} << (i & 63);
}

// The neighbour sum of one lane straight from the differences: each difference
// inside a range of pair fronts counts twice, the two at its ends once.
// (A plain loop: these sums are short, shorter than vector code pays off for.)
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-tree-vectorize")]]
#endif
uint32_t
DirectNeighbourSum(const SampleWindow& w, int idx, int S) {
    const uint16_t* d = DiffLanes(w);
    const uint16_t* left = d + idx - 2 * S + 2;  // d[c-S+1] .. d[c-3]
    const uint16_t* right = d + idx + 4;         // d[c+2] .. d[c+S-2]
    uint32_t inner = 0;
    for (int t = 0; t < 2 * (S - 3); t += 2) inner += uint32_t{left[t]} + right[t];
    return 2 * inner + d[idx - 2 * S] + d[idx - 4] + d[idx + 2] + d[idx + 2 * S - 2];
}

void TestCandidatesDirectly(DetectorLanes& L, const SampleWindow& w, const Settings& s, const KernelConstants& k,
                            const uint32_t masks[kGroups], WindowFindings& out) {
    L.valid = false;  // the exact running sums were not kept up to date
    for (int g = 0; g < kGroups; ++g) {
        for (uint32_t bits = masks[g] & 0x55555555u; bits != 0; bits &= bits - 1) {
            const int j = 16 * g + (__builtin_ctz(bits) >> 1);
            const int idx = k.first + j;
            const int slot = idx >> 1;
            const Channel ch = (idx & 1) ? kRight : kLeft;
            const uint32_t u = static_cast<uint32_t>(WindowDiff(w, ch, slot - 1));
            const uint32_t v = static_cast<uint32_t>(WindowDiff(w, ch, slot));
            // Every stage must pass, so the cheap front ratio may go first: it
            // turns away the neighbours of a spike without summing anything.
            if (!RatioStagePasses(std::min(u, v), std::max(u, v), s.frontRatio)) continue;
            if (ToleranceStagePasses(u + v, s.tolerance, DirectNeighbourSum(w, idx, k.S) / k.divisor))
                MarkFinding(out, j, ch);
        }
    }
}
}  // namespace

// The running sums are needed only for windows with candidates. While they are
// kept up to date, a window extends them over its new half; after a window that
// needed none, the next one that does computes them afresh over all its slots.
void EnsurePrefix(DetectorLanes& L, const SampleWindow& w) {
    if (L.valid) {
        ExtendPrefix(L, w, 128);
    } else {
        Prefix(L)[2] = Prefix(L)[3] = 0;  // slot 1: any base will do
        ExtendPrefix(L, w, 2);
        L.valid = true;
    }
}

bool DecidedWithoutSums(DetectorLanes& L, const SampleWindow& w, const Settings& s, const KernelConstants& k,
                        const uint32_t masks[kGroups], int count, WindowFindings& out) {
    if (count == 0) {
        L.valid = false;
        return true;
    }
    // With only a few candidates, summing their neighbours directly is cheaper
    // than keeping the running sums.
    if (count * (k.S - 2) > 160) return false;
    TestCandidatesDirectly(L, w, s, k, masks, out);
    return true;
}

namespace {
// The constants depend on the settings only; the scan asks for them per window.
const KernelConstants& CachedConstants(DetectorLanes& L, const Settings& s) {
    const Settings& c = L.constantsFor;
    if (!L.constantsReady || s.minFront != c.minFront || s.tolerance != c.tolerance || s.frontRatio != c.frontRatio ||
        s.sideSamples != c.sideSamples) {
        L.constants = ConstantsFor(s);
        L.constantsFor = s;
        L.constantsReady = true;
    }
    return L.constants;
}

// The portable screens: true when masks holds the lanes that the exact stages must
// still decide; false when the window is decided, its findings in out.
bool ScreenPortable(DetectorLanes& L, const SampleWindow& w, const Settings& s, const KernelConstants& k,
                    uint32_t masks[kGroups], WindowFindings& out) {
    const int count = CandidatesPortable(w, k, masks);
    if (DecidedWithoutSums(L, w, s, k, masks, count, out)) return false;
    EnsurePrefix(L, w);
    LevelsPortable(L, w, k, masks);
    return true;
}

void FindPops(DetectorLanes& L, const SampleWindow& w, const Settings& s, WindowFindings& out) {
    const KernelConstants& k = CachedConstants(L, s);
    uint32_t masks[kGroups];
    out = WindowFindings{};
    // A candidate has a pair front F with F div 2 >= D, so one of its two
    // differences is at least D. The tested slots use differences S .. S+128:
    // when all of those are below D there is nothing to test. The largest new
    // difference bounds both parts of the new half; they are looked at only when
    // that can skip a window: when the last half was quiet.
    uint32_t low = w.newMaxDiff, high = w.newMaxDiff;
    if (w.newMaxDiff >= static_cast<uint32_t>(k.minFront) && L.lastHalfMaxDiff < static_cast<uint32_t>(k.minFront)) {
#ifdef WAVMEND_X86_VECTOR
        if (VectorCodeInUse()) NewHalfMaxDiffsAvx2(w, k.S, low, high);
        else
#endif
            NewHalfMaxDiffsPortable(w, k.S, low, high);
    }
    const uint32_t windowMax = std::max(low, L.lastHalfMaxDiff);
    L.lastHalfMaxDiff = high;
    if (windowMax < static_cast<uint32_t>(k.minFront)) {
        L.valid = L.coarseValid = false;
        return;
    }
#ifdef WAVMEND_X86_VECTOR
    if (VectorCodeInUse() ? !ScreenAvx2(L, w, s, k, masks, out) : !ScreenPortable(L, w, s, k, masks, out)) return;
#else
    if (!ScreenPortable(L, w, s, k, masks, out)) return;
#endif
    const int S = k.S;
    const uint32_t divisor = static_cast<uint32_t>(2 * (S - 2));
    const uint32_t* P = Prefix(L);
    for (int g = 0; g < kGroups; ++g) {
        uint32_t bits = masks[g] & 0x55555555u;
        while (bits != 0) {
            const int j = 16 * g + (__builtin_ctz(bits) >> 1);
            bits &= bits - 1;
            const int idx = k.first + j;
            const int slot = idx >> 1;
            const Channel ch = (idx & 1) ? kRight : kLeft;
            const uint32_t sum = NeighbourSumAt(P, idx, S);
            const uint32_t u = static_cast<uint32_t>(WindowDiff(w, ch, slot - 1));
            const uint32_t v = static_cast<uint32_t>(WindowDiff(w, ch, slot));
            if (LaterStagesPass(u, v, sum / divisor, s)) MarkFinding(out, j, ch);
        }
    }
}
}  // namespace
}  // namespace detector_kernels

using namespace detector_kernels;

void DetectWindow(const SampleWindow& w, const Settings& s, WindowFindings& out) {
    DetectorLanes lanes;
    ResetDetectorLanes(lanes);
    lanes.lastHalfMaxDiff = 65535;  // the previous half is not known to be quiet
    FindPops(lanes, w, s, out);
}

void ResetDetectorLanes(DetectorLanes& lanes) { lanes = DetectorLanes{}; }

void DetectNextWindow(DetectorLanes& L, const SampleWindow& w, const Settings& s, WindowFindings& out) {
    // The running sums of the previous half were computed for the last window:
    // move the window on by one block in the ring, back to its start when full.
    L.base += 256;
    if (L.base + 512 > DetectorLanes::kRingLanes) {
        std::memmove(L.ring, L.ring + L.base, sizeof(uint32_t) * 256);
        std::memmove(L.coarse, L.coarse + L.base, sizeof(uint16_t) * 256);
        L.base = 0;
    }
    FindPops(L, w, s, out);
}

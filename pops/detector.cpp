// The pop detector: extremum, minimum front, neighbour level, tolerance, ratio.
#include "detector.h"

#include "extended_float.h"
#include "sample_window.h"

namespace {
// Stages 3 to 5 for a candidate that passed stages 1 and 2.
inline bool LaterStagesPass(uint32_t u, uint32_t v, uint32_t level, const Settings& s) {
    if (!ToleranceStagePasses(u + v, s.tolerance, level)) return false;
    uint32_t smaller = u < v ? u : v;
    uint32_t larger = u < v ? v : u;
    return RatioStagePasses(smaller, larger, s.frontRatio);
}
}  // namespace

uint32_t NeighbourLevel(const SampleWindow& w, const Settings& s, Channel ch, int c) {
    const int S = s.sideSamples;
    uint32_t sum = 0;
    for (int k = c - S + 1; k <= c - 2; ++k)
        sum += static_cast<uint32_t>(WindowDiff(w, ch, k - 1) + WindowDiff(w, ch, k));
    for (int k = c + 2; k <= c + S - 1; ++k)
        sum += static_cast<uint32_t>(WindowDiff(w, ch, k - 1) + WindowDiff(w, ch, k));
    return sum / static_cast<uint32_t>(2 * (S - 2));
}

bool DetectPop(const SampleWindow& w, const Settings& s, Channel ch, int i) {
    const int c = s.sideSamples + i;
    const int32_t x = WindowSample(w, ch, c);
    const int32_t before = WindowSample(w, ch, c - 1);
    const int32_t after = WindowSample(w, ch, c + 1);
    if (!((x > before && x > after) || (x < before && x < after))) return false;
    const uint32_t u = static_cast<uint32_t>(WindowDiff(w, ch, c - 1));
    const uint32_t v = static_cast<uint32_t>(WindowDiff(w, ch, c));
    if (static_cast<int32_t>((u + v) / 2) < s.minFront) return false;
    return LaterStagesPass(u, v, NeighbourLevel(w, s, ch, c), s);
}

namespace {
// One channel of the window: stages 1 and 2 screened for all 128 slots with
// branch-free code, the rest only for the candidates, with the neighbour sums
// taken from running sums of the differences.
void DetectChannel(const SampleWindow& w, const Settings& s, Channel ch, uint64_t mask[2]) {
    int32_t x[257];
    int32_t d[256];
    uint32_t prefix[256];  // prefix[k] = d[1] + ... + d[k]
    for (int k = 1; k <= 256; ++k) x[k] = ch == kLeft ? w.frames[k].left : w.frames[k].right;
    d[0] = 0;
    prefix[0] = 0;
    for (int k = 1; k <= 255; ++k) {
        d[k] = ch == kLeft ? w.diffs[k].left : w.diffs[k].right;
        prefix[k] = prefix[k - 1] + static_cast<uint32_t>(d[k]);
    }
    const int S = s.sideSamples;
    const int32_t D = s.minFront;
    unsigned char candidate[128];
    for (int i = 1; i <= 128; ++i) {
        const int c = S + i;
        const int32_t a = x[c - 1], b = x[c], e = x[c + 1];
        const bool extremum = ((b > a) & (b > e)) | ((b < a) & (b < e));
        const bool front = ((d[c - 1] + d[c]) >> 1) >= D;
        candidate[i - 1] = static_cast<unsigned char>(extremum & front);
    }
    const uint32_t divisor = static_cast<uint32_t>(2 * (S - 2));
    mask[0] = mask[1] = 0;
    for (int i = 1; i <= 128; ++i) {
        if (!candidate[i - 1]) continue;
        const int c = S + i;
        // Sum of d[k-1] + d[k] for k in [lo, hi] is (P[hi-1] - P[lo-2]) + (P[hi] - P[lo-1]).
        const int lo1 = c - S + 1, hi1 = c - 2, lo2 = c + 2, hi2 = c + S - 1;
        uint32_t sum = (prefix[hi1 - 1] - prefix[lo1 - 2]) + (prefix[hi1] - prefix[lo1 - 1]) +
                       (prefix[hi2 - 1] - prefix[lo2 - 2]) + (prefix[hi2] - prefix[lo2 - 1]);
        const uint32_t u = static_cast<uint32_t>(d[c - 1]);
        const uint32_t v = static_cast<uint32_t>(d[c]);
        if (LaterStagesPass(u, v, sum / divisor, s)) mask[(i - 1) >> 6] |= uint64_t{1} << ((i - 1) & 63);
    }
}
}  // namespace

void DetectWindow(const SampleWindow& w, const Settings& s, WindowFindings& out) {
    DetectChannel(w, s, kLeft, out.left);
    DetectChannel(w, s, kRight, out.right);
}

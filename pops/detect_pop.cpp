// The plain five-stage pop test of one sample: extremum, minimum front, neighbour
// level, tolerance, ratio. The window detector must answer exactly as this does.
#include "detector_kernels.h"

using detector_kernels::LaterStagesPass;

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

// The pop detector: extremum, minimum front, neighbour level, tolerance, ratio.
#include "detector.h"

#include <cstring>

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
// The whole window at once, both channels interleaved: lane 2 * slot + channel.
// Stages 1 and 2 and a conservative form of stages 3 and 4 run branch-free over
// all 256 tested lanes; only the rare lanes that may still be pops (survivors) go
// through the exact stages one by one.
//
// With P the running sum of a channel's differences d, the neighbour sum of slot c
// (the pair fronts of slots c-S+1 .. c-2 and c+2 .. c+S-1) is
//   2 * (P[c-3] - P[c-S] + P[c+S-2] - P[c+1]) + d[c-S] + d[c-2] + d[c+1] + d[c+S-1].
// Running sums wrap modulo 2^32, which leaves every difference of them exact.
constexpr int kLanes = 512;  // 2 * 256 slots
constexpr int kPad = 16;

struct KernelConstants {
    int S;
    int32_t twiceMinFront;  // F div 2 >= D  <=>  F >= 2 * D
    int32_t toleranceTimesDivisor;
    int32_t hundredTimesDivisor;
};

[[gnu::always_inline]] inline void ScreenLanes(DetectorLanes& L, const KernelConstants& k) {
    const int S = k.S;
    const int first = 2 * (S + 1);
    const int16_t* x = L.x;
    const uint32_t* d = L.d;
    const uint32_t* P = L.prefix;
    for (int j = 0; j < 256; ++j) {
        const int idx = first + j;
        const int32_t xm = x[idx - 2], x0 = x[idx], xp = x[idx + 2];
        const int32_t u = static_cast<int32_t>(d[idx - 2]);
        const int32_t v = static_cast<int32_t>(d[idx]);
        const int32_t F = u + v;
        const uint32_t sum = 2 * (P[idx - 6] - P[idx - 2 * S] + P[idx + 2 * S - 4] - P[idx + 2]) +
                             d[idx - 2 * S] + d[idx - 4] + d[idx + 2] + d[idx + 2 * S - 2];
        const bool extremum = ((x0 > xm) & (x0 > xp)) | ((x0 < xm) & (x0 < xp));
        const bool front = F >= k.twiceMinFront;
        // Certainly no pop when sum / div >= F * T / 100 + 1.
        const bool maybeLevel =
            static_cast<int32_t>(100 * sum) < F * k.toleranceTimesDivisor + k.hundredTimesDivisor;
        L.neighbourSum[j] = sum;
        L.survivor[j] = static_cast<unsigned char>(extremum & front & maybeLevel);
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("avx2")]] void ScreenLanesAvx2(DetectorLanes& L, const KernelConstants& k) {
    ScreenLanes(L, k);
}
#define WAVMEND_HAVE_AVX2_KERNEL 1
#endif

void ScreenLanesPortable(DetectorLanes& L, const KernelConstants& k) { ScreenLanes(L, k); }

using ScreenFunction = void (*)(DetectorLanes&, const KernelConstants&);

ScreenFunction ChooseScreen() {
#ifdef WAVMEND_HAVE_AVX2_KERNEL
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return ScreenLanesAvx2;
#endif
    return ScreenLanesPortable;
}

const ScreenFunction screen = ChooseScreen();

// Copies slots [fromSlot, 256] of samples and [fromSlot, 255] of differences from
// the window, and extends the running sums over those differences.
void LoadSlots(DetectorLanes& L, const SampleWindow& w, int fromSlot) {
    static_assert(sizeof(Frame) == 4 && sizeof(DiffPair) == 4);
    std::memcpy(L.x + 2 * fromSlot, &w.frames[fromSlot], sizeof(Frame) * (257 - fromSlot));
    uint16_t diffs[kLanes];
    std::memcpy(diffs + 2 * fromSlot, &w.diffs[fromSlot], sizeof(DiffPair) * (256 - fromSlot));
    for (int i = 2 * fromSlot; i < kLanes; ++i) L.d[i] = diffs[i];
    uint32_t left = L.prefix[2 * fromSlot - 2], right = L.prefix[2 * fromSlot - 1];
    for (int i = 2 * fromSlot; i < kLanes; i += 2) {
        left += L.d[i];
        right += L.d[i + 1];
        L.prefix[i] = left;
        L.prefix[i + 1] = right;
    }
}

void FindPops(DetectorLanes& L, const Settings& s, WindowFindings& out) {
    const int S = s.sideSamples;
    const int32_t divisor = 2 * (S - 2);
    const KernelConstants k{S, 2 * s.minFront, static_cast<int32_t>(s.tolerance) * divisor,
                            100 * divisor};
    screen(L, k);
    out = WindowFindings{};
    uint64_t words[32];
    std::memcpy(words, L.survivor, sizeof words);
    for (int word = 0; word < 32; ++word) {
        uint64_t bits = words[word];
        while (bits != 0) {
            const int byte = __builtin_ctzll(bits) >> 3;
            bits &= ~(uint64_t{0xFF} << (byte * 8));
            const int j = word * 8 + byte;
            const int idx = 2 * (S + 1) + j;
            const uint32_t u = L.d[idx - 2], v = L.d[idx];
            if (!LaterStagesPass(u, v, L.neighbourSum[j] / static_cast<uint32_t>(divisor), s)) continue;
            const int i = j >> 1;  // frame i + 1 of this cycle
            uint64_t* mask = (j & 1) ? out.right : out.left;
            mask[i >> 6] |= uint64_t{1} << (i & 63);
        }
    }
}
}  // namespace

void DetectWindow(const SampleWindow& w, const Settings& s, WindowFindings& out) {
    static DetectorLanes lanes;
    lanes = DetectorLanes{};
    LoadSlots(lanes, w, 1);
    FindPops(lanes, s, out);
}

void ResetDetectorLanes(DetectorLanes& lanes) { lanes = DetectorLanes{}; }

void DetectNextWindow(DetectorLanes& L, const SampleWindow& w, const Settings& s, WindowFindings& out) {
    // The previous half of this window is the current half of the last one.
    std::memmove(L.x + 2, L.x + 2 + 2 * kBlockFrames, sizeof(int16_t) * 2 * kBlockFrames);
    std::memmove(L.d + 2, L.d + 2 + 2 * kBlockFrames, sizeof(uint32_t) * 2 * (kBlockFrames - 1));
    std::memmove(L.prefix + 2, L.prefix + 2 + 2 * kBlockFrames, sizeof(uint32_t) * 2 * (kBlockFrames - 1));
    LoadSlots(L, w, kBlockFrames);
    FindPops(L, s, out);
}

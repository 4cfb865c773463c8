// The pop detector: extremum, minimum front, neighbour level, tolerance, ratio.
#include "detector.h"

#include <algorithm>
#include <cstring>
// Vector code for x86-64 processors with AVX2, chosen at run time; WAVMEND_PORTABLE_ONLY
// builds the portable code alone (as on other processors), so that it can be tested.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(WAVMEND_PORTABLE_ONLY)
#define WAVMEND_X86_VECTOR 1
#include <immintrin.h>
#endif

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
constexpr int kTestedLanes = 256;

// The running sums of the current window: lane 2 * k + channel for slot k.
inline uint32_t* Prefix(DetectorLanes& L) { return L.ring + L.base; }
constexpr int kGroups = kTestedLanes / 16;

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

KernelConstants ConstantsFor(const Settings& s) {
    const int S = s.sideSamples;
    const int32_t divisor = 2 * (S - 2);
    KernelConstants k{S, 2 * (S + 1), s.minFront, static_cast<int32_t>(s.tolerance) * divisor,
                      100 * divisor, 1, 0, 0, static_cast<uint32_t>(divisor),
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

inline const int16_t* SampleLanes(const SampleWindow& w) {
    static_assert(sizeof(Frame) == 4 && sizeof(DiffPair) == 4);
    return &w.frames[0].left;
}
inline const uint16_t* DiffLanes(const SampleWindow& w) { return &w.diffs[0].left; }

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

inline uint32_t NeighbourSumAt(const uint32_t* Q, int idx, int S) {
    return (Q[idx - 4] - Q[idx - 2 * S]) + (Q[idx + 2 * S - 2] - Q[idx + 2]);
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
void LevelsPortable(DetectorLanes& L, const SampleWindow& w, const KernelConstants& k,
                    uint32_t masks[kGroups]) {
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

#ifdef WAVMEND_X86_VECTOR
#define WAVMEND_AVX2_DETECTOR 1

[[gnu::target("avx2")]] void ExtendPrefixAvx2(DetectorLanes& L, const SampleWindow& w, int fromSlot) {
    // 8 lanes (4 slots) at a time: a scan inside the vector, then the carry of all
    // earlier lanes, which is the only chain from one vector to the next.
    const unsigned char* dBytes = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    uint64_t lastPair;
    std::memcpy(&lastPair, &Prefix(L)[2 * fromSlot - 2], 8);
    __m256i carry = _mm256_set1_epi64x(static_cast<long long>(lastPair));
    const __m256i zero = _mm256_setzero_si256();
    int lane = 2 * fromSlot;
    for (; lane + 8 <= 510; lane += 8) {
        const __m256i before = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dBytes + 2 * (lane - 2))));
        const __m256i here = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dBytes + 2 * lane)));
        __m256i v = _mm256_add_epi32(before, here);
        v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
        const __m256i low = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(1, 1, 0, 0));
        v = _mm256_add_epi32(v, _mm256_blend_epi32(zero, low, 0xF0));
        const __m256i total = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 3, 3, 3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Prefix(L) + lane), _mm256_add_epi32(v, carry));
        carry = _mm256_add_epi32(carry, total);
    }
    // The slots left over after whole vectors (entry 255 is the last difference).
    uint32_t left = Prefix(L)[lane - 2], right = Prefix(L)[lane - 1];
    for (int k = lane / 2; k <= 255; ++k) {
        left += uint32_t{w.diffs[k - 1].left} + w.diffs[k].left;
        right += uint32_t{w.diffs[k - 1].right} + w.diffs[k].right;
        Prefix(L)[2 * k] = left;
        Prefix(L)[2 * k + 1] = right;
    }
}

[[gnu::target("avx2")]] inline __m256i Load(const unsigned char* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

[[gnu::target("avx2")]] inline __m256i Load32(const uint32_t* lanes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
}

[[gnu::target("avx2")]] inline __m256i Widen(const unsigned char* bytes) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// The largest differences of the window's new half, over entries 128 .. S+128
// (tested in this window) and S+128 .. 255 (tested in the next). Whole vectors
// may take in a few more entries, which only makes a maximum larger.
[[gnu::target("avx2")]] inline uint32_t HorizontalMax(__m256i acc) {
    __m128i m = _mm_max_epu16(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    m = _mm_max_epu16(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu16(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu16(m, _mm_srli_si128(m, 2));
    return static_cast<uint32_t>(_mm_extract_epi16(m, 0));
}

[[gnu::target("avx2")]] void NewHalfMaxDiffsAvx2(const SampleWindow& w, int S, uint32_t& low, uint32_t& high) {
    const unsigned char* db = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    const int lowEnd = 2 * (S + 128) + 2, highStart = (2 * (S + 128)) & ~15;
    __m256i lowMax = _mm256_setzero_si256(), highMax = _mm256_setzero_si256();
    for (int lane = 256; lane < 512; lane += 16) {
        const __m256i d = Load(db + 2 * lane);
        if (lane < lowEnd) lowMax = _mm256_max_epu16(lowMax, d);
        if (lane >= highStart) highMax = _mm256_max_epu16(highMax, d);
    }
    low = HorizontalMax(lowMax);
    high = HorizontalMax(highMax);
}

struct Avx2Candidates {
    __m256i lanes[kGroups];  // all-ones 16-bit lanes for the candidates
};

// Stage 2 as u + v >= 2D in saturating 16-bit arithmetic while 2D fits 16 bits;
// otherwise as u div 2 + v div 2 + (both odd) >= D.
struct FrontTest {
    bool small;
    __m256i bound;
    __m256i ratio;
};

[[gnu::target("avx2")]] inline FrontTest MakeFrontTest(const KernelConstants& k) {
    const bool small = k.minFront <= 32767;
    return {small, _mm256_set1_epi16(static_cast<short>(static_cast<uint16_t>(small ? 2 * k.minFront : k.minFront))),
            _mm256_set1_epi16(static_cast<short>(k.ratioFactor))};
}

// A conservative stage 5 for the 16 lanes: all-ones unless the smaller front is
// certainly too small for the larger one (100 * m < R * M), which turns away the
// neighbours of a spike.
[[gnu::target("avx2")]] inline __m256i RatioLanes(__m256i u, __m256i v, const FrontTest& f) {
    const __m256i smaller = _mm256_min_epu16(u, v);
    const __m256i least = _mm256_mulhi_epu16(_mm256_max_epu16(u, v), f.ratio);
    return _mm256_cmpeq_epi16(_mm256_max_epu16(smaller, least), smaller);
}

// Stage 2 for the 16 lanes from idx: all-ones where the pair front is large enough.
[[gnu::target("avx2")]] inline __m256i FrontLanes(__m256i u, __m256i v, const FrontTest& f) {
    const __m256i front16 =
        f.small ? _mm256_adds_epu16(u, v)
                : _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_epi16(u, 1), _mm256_srli_epi16(v, 1)),
                                   _mm256_and_si256(_mm256_and_si256(u, v), _mm256_set1_epi16(1)));
    return _mm256_cmpeq_epi16(_mm256_max_epu16(front16, f.bound), front16);
}

// Stage 1 for the 16 lanes from idx: all-ones for a strict peak or valley.
[[gnu::target("avx2")]] inline __m256i ExtremumLanes(const unsigned char* xb, int idx) {
    const __m256i xm = Load(xb + 2 * (idx - 2)), x0 = Load(xb + 2 * idx), xp = Load(xb + 2 * (idx + 2));
    return _mm256_or_si256(_mm256_cmpgt_epi16(x0, _mm256_max_epi16(xm, xp)),
                           _mm256_cmpgt_epi16(_mm256_min_epi16(xm, xp), x0));
}

// Stages 1 and 2 for the 16 lanes from idx: all-ones for a candidate.
[[gnu::target("avx2")]] inline __m256i CandidateLanes(const unsigned char* xb, int idx, __m256i u, __m256i v,
                                                      const FrontTest& f) {
    return _mm256_and_si256(_mm256_and_si256(ExtremumLanes(xb, idx), FrontLanes(u, v, f)), RatioLanes(u, v, f));
}

[[gnu::target("avx2,popcnt")]] int CandidatesAvx2(const SampleWindow& w, const KernelConstants& k,
                                                   Avx2Candidates& c, uint32_t masks[kGroups]) {
    const unsigned char* xb = reinterpret_cast<const unsigned char*>(SampleLanes(w));
    const unsigned char* db = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    const FrontTest f = MakeFrontTest(k);
    int count = 0;
    for (int g = 0; g < kGroups; ++g) {
        const int idx = k.first + 16 * g;
        // Quiet stretches fail stage 2 everywhere: stage 1 is skipped for them.
        const __m256i u = Load(db + 2 * (idx - 2)), v = Load(db + 2 * idx);
        const __m256i front = FrontLanes(u, v, f);
        if (_mm256_testz_si256(front, front)) {
            masks[g] = 0;
            continue;
        }
        c.lanes[g] = _mm256_and_si256(_mm256_and_si256(ExtremumLanes(xb, idx), front), RatioLanes(u, v, f));
        masks[g] = static_cast<uint32_t>(_mm256_movemask_epi8(c.lanes[g]));
        count += __builtin_popcount(masks[g]);  // two bits per lane
    }
    return count / 2;
}

[[gnu::target("avx2")]] void LevelsAvx2(DetectorLanes& L, const SampleWindow& w, const KernelConstants& k,
                                        const Avx2Candidates& c, uint32_t masks[kGroups]) {
    const unsigned char* db = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    const int S2 = 2 * k.S;
    const __m256i hundred = _mm256_set1_epi32(100);
    const __m256i td = _mm256_set1_epi32(k.toleranceTimesDivisor);
    const __m256i hd = _mm256_set1_epi32(k.hundredTimesDivisor);
    const uint32_t* Q = Prefix(L);
    for (int g = 0; g < kGroups; ++g) {
        if (masks[g] == 0) continue;
        const int idx = k.first + 16 * g;
        __m256i maybe[2];
        for (int h = 0; h < 2; ++h) {
            const int at = idx + 8 * h;
            const __m256i F = _mm256_add_epi32(Widen(db + 2 * (at - 2)), Widen(db + 2 * at));
            const __m256i sum = _mm256_add_epi32(_mm256_sub_epi32(Load32(Q + at - 4), Load32(Q + at - S2)),
                                                 _mm256_sub_epi32(Load32(Q + at + S2 - 2), Load32(Q + at + 2)));
            const __m256i lhs = _mm256_mullo_epi32(sum, hundred);
            const __m256i rhs = _mm256_add_epi32(_mm256_mullo_epi32(F, td), hd);
            maybe[h] = _mm256_cmpgt_epi32(rhs, lhs);
        }
        const __m256i level =
            _mm256_permute4x64_epi64(_mm256_packs_epi32(maybe[0], maybe[1]), _MM_SHUFFLE(3, 1, 2, 0));
        masks[g] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(level, c.lanes[g])));
    }
}

// The coarse running sums (16-bit lanes, wrapping) of floor(p / 2^shift) over
// slots fromSlot .. 255, p being the pair front d[k-1] + d[k].
[[gnu::target("avx2")]] void ExtendCoarsePrefixAvx2(DetectorLanes& L, const SampleWindow& w, int fromSlot,
                                                    int shift) {
    const unsigned char* db = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    uint16_t* Q = L.coarse + L.base;
    const __m128i down = _mm_cvtsi32_si128(shift - 1);
    const __m256i one16 = _mm256_set1_epi16(1);
    const __m256i lastOfLow = _mm256_set1_epi32(3), last = _mm256_set1_epi32(7);
    uint32_t lastPair;
    std::memcpy(&lastPair, Q + 2 * fromSlot - 2, 4);
    __m256i carry = _mm256_set1_epi32(static_cast<int>(lastPair));
    int lane = 2 * fromSlot;
    for (; lane + 16 <= 512; lane += 16) {
        const __m256i before = Load(db + 2 * (lane - 2)), here = Load(db + 2 * lane);
        const __m256i half = _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_epi16(before, 1), _mm256_srli_epi16(here, 1)),
                                              _mm256_and_si256(_mm256_and_si256(before, here), one16));
        __m256i v = _mm256_srl_epi16(half, down);
        v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
        v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
        const __m256i low = _mm256_permutevar8x32_epi32(v, lastOfLow);
        v = _mm256_add_epi16(v, _mm256_blend_epi32(_mm256_setzero_si256(), low, 0xF0));
        const __m256i total = _mm256_permutevar8x32_epi32(v, last);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Q + lane), _mm256_add_epi16(v, carry));
        carry = _mm256_add_epi16(carry, total);
    }
    uint16_t left = Q[lane - 2], right = Q[lane - 1];
    for (int k = lane / 2; k <= 255; ++k) {
        left = static_cast<uint16_t>(left + ((uint32_t{w.diffs[k - 1].left} + w.diffs[k].left) >> shift));
        right = static_cast<uint16_t>(right + ((uint32_t{w.diffs[k - 1].right} + w.diffs[k].right) >> shift));
        Q[2 * k] = left;
        Q[2 * k + 1] = right;
    }
}

// Clears the candidates that the coarse sums show to be certainly no pop:
// sum >= 2^shift * coarse sum, and a coarse sum at or above the bound means
// 100 * sum > F * T * div + 100 * div.
// All-ones for the 16 lanes from idx that the coarse sums leave: a coarse sum at
// or above the bound means sum >= 2^shift * coarse sum and so
// 100 * sum > F * T * div + 100 * div, certainly no pop.
[[gnu::target("avx2")]] inline __m256i CoarseKeep(const unsigned char* qb, int idx, int S2, __m256i u, __m256i v,
                                                  __m256i factor, __m256i term) {
    const __m256i bound = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_avg_epu16(u, v), factor), term);
    const __m256i sum = _mm256_add_epi16(_mm256_sub_epi16(Load(qb + 2 * (idx - 4)), Load(qb + 2 * (idx - S2))),
                                         _mm256_sub_epi16(Load(qb + 2 * (idx + S2 - 2)), Load(qb + 2 * (idx + 2))));
    // sum < bound exactly when bound - sum, saturated at 0, is not 0.
    const __m256i atOrAbove = _mm256_cmpeq_epi16(_mm256_subs_epu16(bound, sum), _mm256_setzero_si256());
    return _mm256_xor_si256(atOrAbove, _mm256_set1_epi16(-1));
}

// Clears the candidates that the coarse sums show to be certainly no pop.
[[gnu::target("avx2,popcnt")]] int CoarseLevelsAvx2(DetectorLanes& L, const SampleWindow& w,
                                                    const KernelConstants& k, Avx2Candidates& c,
                                                    uint32_t masks[kGroups]) {
    const unsigned char* db = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    const unsigned char* qb = reinterpret_cast<const unsigned char*>(L.coarse + L.base);
    const __m256i factor = _mm256_set1_epi16(static_cast<short>(k.coarseFactor));
    const __m256i term = _mm256_set1_epi16(static_cast<short>(k.coarseTerm));
    int count = 0;
    for (int g = 0; g < kGroups; ++g) {
        if (masks[g] == 0) continue;
        const int idx = k.first + 16 * g;
        const __m256i keep = CoarseKeep(qb, idx, 2 * k.S, Load(db + 2 * (idx - 2)), Load(db + 2 * idx), factor, term);
        c.lanes[g] = _mm256_and_si256(c.lanes[g], keep);
        masks[g] = static_cast<uint32_t>(_mm256_movemask_epi8(c.lanes[g]));
        count += __builtin_popcount(masks[g]);
    }
    return count / 2;
}

// On a busy signal most lanes fail the coarse screen, so it comes first and
// stages 1 and 2 run only for the groups of lanes it leaves.
[[gnu::target("avx2,popcnt")]] int CoarseFirstAvx2(DetectorLanes& L, const SampleWindow& w,
                                                   const KernelConstants& k, Avx2Candidates& c,
                                                   uint32_t masks[kGroups]) {
    const unsigned char* xb = reinterpret_cast<const unsigned char*>(SampleLanes(w));
    const unsigned char* db = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    const unsigned char* qb = reinterpret_cast<const unsigned char*>(L.coarse + L.base);
    const __m256i factor = _mm256_set1_epi16(static_cast<short>(k.coarseFactor));
    const __m256i term = _mm256_set1_epi16(static_cast<short>(k.coarseTerm));
    const FrontTest f = MakeFrontTest(k);
    int count = 0;
    for (int g = 0; g < kGroups; ++g) {
        const int idx = k.first + 16 * g;
        const __m256i u = Load(db + 2 * (idx - 2)), v = Load(db + 2 * idx);
        const __m256i keep = CoarseKeep(qb, idx, 2 * k.S, u, v, factor, term);
        if (_mm256_testz_si256(keep, keep)) {
            masks[g] = 0;
            continue;
        }
        c.lanes[g] = _mm256_and_si256(keep, CandidateLanes(xb, idx, u, v, f));
        masks[g] = static_cast<uint32_t>(_mm256_movemask_epi8(c.lanes[g]));
        count += __builtin_popcount(masks[g]);
    }
    return count / 2;
}

bool HaveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
bool useAvx2 = HaveAvx2();
#endif

void ExtendPrefix(DetectorLanes& L, const SampleWindow& w, int fromSlot) {
#ifdef WAVMEND_AVX2_DETECTOR
    if (useAvx2) return ExtendPrefixAvx2(L, w, fromSlot);
#endif
    ExtendPrefixPortable(L, w, fromSlot);
}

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

inline void MarkFinding(WindowFindings& out, int j, Channel ch) {
    const int i = j >> 1;  // frame i + 1 of this cycle
    uint64_t* mask = ch == kRight ? out.right : out.left;
    mask[i >> 6] |= uint64_t{1} << (i & 63);
}

// With only a few candidates, summing their neighbours directly is cheaper than
// keeping the running sums.
bool FewCandidates(int count, const KernelConstants& k) { return count * (k.S - 2) <= 160; }

// The neighbour sum of one lane straight from the differences: each difference
// inside a range of pair fronts counts twice, the two at its ends once.
// (A plain loop: these sums are short, shorter than vector code pays off for.)
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-tree-vectorize")]]
#endif
uint32_t DirectNeighbourSum(const SampleWindow& w, int idx, int S) {
    const uint16_t* d = DiffLanes(w);
    const uint16_t* left = d + idx - 2 * S + 2;  // d[c-S+1] .. d[c-3]
    const uint16_t* right = d + idx + 4;          // d[c+2] .. d[c+S-2]
    uint32_t inner = 0;
    for (int t = 0; t < 2 * (S - 3); t += 2) inner += uint32_t{left[t]} + right[t];
    return 2 * inner + d[idx - 2 * S] + d[idx - 4] + d[idx + 2] + d[idx + 2 * S - 2];
}

void TestCandidatesDirectly(DetectorLanes& L, const SampleWindow& w, const Settings& s,
                            const KernelConstants& k, const uint32_t masks[kGroups], WindowFindings& out) {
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

// The constants depend on the settings only; the scan asks for them per window.
const KernelConstants& CachedConstants(const Settings& s) {
    static Settings cachedFor{-1, 0, 0, 0, 0, false};
    static KernelConstants cached;
    if (s.minFront != cachedFor.minFront || s.tolerance != cachedFor.tolerance ||
        s.frontRatio != cachedFor.frontRatio || s.sideSamples != cachedFor.sideSamples) {
        cached = ConstantsFor(s);
        cachedFor = s;
    }
    return cached;
}

void FindPops(DetectorLanes& L, const SampleWindow& w, const Settings& s, WindowFindings& out) {
    const KernelConstants& k = CachedConstants(s);
    uint32_t masks[kGroups];
    out = WindowFindings{};
    // A candidate has a pair front F with F div 2 >= D, so one of its two
    // differences is at least D. The tested slots use differences S .. S+128:
    // when all of those are below D there is nothing to test.
    uint32_t low = w.newMaxDiff, high = w.newMaxDiff;
    if (w.newMaxDiff >= static_cast<uint32_t>(k.minFront)) {
#ifdef WAVMEND_AVX2_DETECTOR
        if (useAvx2)
            NewHalfMaxDiffsAvx2(w, k.S, low, high);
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
#ifdef WAVMEND_AVX2_DETECTOR
    if (useAvx2) {
        Avx2Candidates candidates;
        int left;
        if (L.coarseValid) {
            ExtendCoarsePrefixAvx2(L, w, 128, k.shift);
            left = CoarseFirstAvx2(L, w, k, candidates, masks);
        } else {
            const int count = CandidatesAvx2(w, k, candidates, masks);
            if (count == 0) {
                L.valid = false;
                return;
            }
            if (FewCandidates(count, k)) return TestCandidatesDirectly(L, w, s, k, masks, out);
            // Many candidates: the coarse 16-bit screen, kept up to date from now on.
            L.coarse[L.base + 2] = L.coarse[L.base + 3] = 0;
            ExtendCoarsePrefixAvx2(L, w, 2, k.shift);
            L.coarseValid = true;
            left = CoarseLevelsAvx2(L, w, k, candidates, masks);
        }
        // The exact sums for what the coarse screen leaves, directly when that is little.
        if (left == 0) {
            L.valid = false;
            return;
        }
        if (FewCandidates(left, k)) return TestCandidatesDirectly(L, w, s, k, masks, out);
        EnsurePrefix(L, w);
        LevelsAvx2(L, w, k, candidates, masks);
    } else
#endif
    {
        const int count = CandidatesPortable(w, k, masks);
        if (count == 0) {
            L.valid = false;
            return;
        }
        if (FewCandidates(count, k)) return TestCandidatesDirectly(L, w, s, k, masks, out);
        EnsurePrefix(L, w);
        LevelsPortable(L, w, k, masks);
    }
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

void UsePortableDetector(bool portable) {
#ifdef WAVMEND_AVX2_DETECTOR
    useAvx2 = !portable && HaveAvx2();
#else
    (void)portable;
#endif
}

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

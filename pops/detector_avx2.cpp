// The window detector's AVX2 kernels: the screens of stages 1, 2 and a conservative
// 3 to 5 for 16 lanes at a time, and the running sums they use.
#include "detector_kernels.h"

#ifdef WAVMEND_X86_VECTOR
#include <cstring>
#include <immintrin.h>

namespace detector_kernels {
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
        const __m256i before = _mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(dBytes + 2 * (lane - 2))));
        const __m256i here = _mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(dBytes + 2 * lane)));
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

namespace {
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

}  // namespace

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

namespace {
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
    const __m256i front16 = f.small
                                ? _mm256_adds_epu16(u, v)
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

[[gnu::target("avx2,popcnt")]] int CandidatesAvx2(const SampleWindow& w, const KernelConstants& k, Avx2Candidates& c,
                                                  uint32_t masks[kGroups]) {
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
        const __m256i level = _mm256_permute4x64_epi64(_mm256_packs_epi32(maybe[0], maybe[1]), _MM_SHUFFLE(3, 1, 2, 0));
        masks[g] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(level, c.lanes[g])));
    }
}

// The coarse running sums (16-bit lanes, wrapping) of floor(p / 2^shift) over
// slots fromSlot .. 255, p being the pair front d[k-1] + d[k].
[[gnu::target("avx2")]] void ExtendCoarsePrefixAvx2(DetectorLanes& L, const SampleWindow& w, int fromSlot, int shift) {
    const unsigned char* db = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    uint16_t* Q = L.coarse + L.base;
    const __m128i down = _mm_cvtsi32_si128(shift - 1);
    const __m256i one16 = _mm256_set1_epi16(1);
    const __m256i lastLanes = _mm256_set1_epi32(7);
    uint32_t lastPair;
    std::memcpy(&lastPair, Q + 2 * fromSlot - 2, 4);
    __m256i carry = _mm256_set1_epi32(static_cast<int>(lastPair));
    int lane = 2 * fromSlot;
    for (; lane + 16 <= 512; lane += 16) {
        const __m256i before = Load(db + 2 * (lane - 2)), here = Load(db + 2 * lane);
        // floor(p / 2): the rounded-up average less one where p is odd.
        const __m256i half = _mm256_sub_epi16(_mm256_avg_epu16(before, here),
                                              _mm256_and_si256(_mm256_xor_si256(before, here), one16));
        __m256i v = _mm256_srl_epi16(half, down);
        v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
        v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
        // The sums so far in each 128-bit half, then the low half's total added to
        // the high half; the last slot then holds the total of the vector.
        const __m256i halfTotals = _mm256_shuffle_epi32(v, 0xFF);
        v = _mm256_add_epi16(v, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08));
        const __m256i total = _mm256_permutevar8x32_epi32(v, lastLanes);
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

// Non-zero in the 16-bit lanes from idx that the coarse sums leave: a coarse sum
// at or above the bound means sum >= 2^shift * coarse sum and so
// 100 * sum > F * T * div + 100 * div, certainly no pop. sum < bound exactly when
// bound - sum, saturated at 0, is not 0.
[[gnu::target("avx2")]] inline __m256i CoarseRoom(const unsigned char* qb, int idx, int S2, __m256i u, __m256i v,
                                                  __m256i factor, __m256i term) {
    const __m256i bound = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_avg_epu16(u, v), factor), term);
    const __m256i sum = _mm256_add_epi16(_mm256_sub_epi16(Load(qb + 2 * (idx - 4)), Load(qb + 2 * (idx - S2))),
                                         _mm256_sub_epi16(Load(qb + 2 * (idx + S2 - 2)), Load(qb + 2 * (idx + 2))));
    return _mm256_subs_epu16(bound, sum);
}

// All-ones for the 16 lanes from idx that the coarse sums leave.
[[gnu::target("avx2")]] inline __m256i CoarseKeep(const unsigned char* qb, int idx, int S2, __m256i u, __m256i v,
                                                  __m256i factor, __m256i term) {
    const __m256i atOrAbove = _mm256_cmpeq_epi16(CoarseRoom(qb, idx, S2, u, v, factor, term), _mm256_setzero_si256());
    return _mm256_xor_si256(atOrAbove, _mm256_set1_epi16(-1));
}

// Clears the candidates that the coarse sums show to be certainly no pop.
[[gnu::target("avx2,popcnt")]] int CoarseLevelsAvx2(DetectorLanes& L, const SampleWindow& w, const KernelConstants& k,
                                                    Avx2Candidates& c, uint32_t masks[kGroups]) {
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
[[gnu::target("avx2,popcnt")]] int CoarseFirstAvx2(DetectorLanes& L, const SampleWindow& w, const KernelConstants& k,
                                                   Avx2Candidates& c, uint32_t masks[kGroups]) {
    const unsigned char* xb = reinterpret_cast<const unsigned char*>(SampleLanes(w));
    const unsigned char* db = reinterpret_cast<const unsigned char*>(DiffLanes(w));
    const unsigned char* qb = reinterpret_cast<const unsigned char*>(L.coarse + L.base);
    const __m256i factor = _mm256_set1_epi16(static_cast<short>(k.coarseFactor));
    const __m256i term = _mm256_set1_epi16(static_cast<short>(k.coarseTerm));
    // Copies: the stores into masks could otherwise be taken to change k.
    const int first = k.first, S2 = 2 * k.S;
    // Usually no lane of the window is left: that is found out first, in one
    // unrolled pass without branches, from pointers that make every load's
    // offset a constant.
    const unsigned char* const u0 = db + 2 * (first - 2);
    const unsigned char* const v0 = db + 2 * first;
    const unsigned char* const q0 = qb + 2 * first;
    __m256i anyRoom = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int g = 0; g < kGroups; ++g) {
        anyRoom = _mm256_or_si256(anyRoom,
                                  CoarseRoom(q0 + 32 * g, 0, S2, Load(u0 + 32 * g), Load(v0 + 32 * g), factor, term));
    }
    if (_mm256_testz_si256(anyRoom, anyRoom)) {
        for (int g = 0; g < kGroups; ++g) masks[g] = 0;
        return 0;
    }
    const FrontTest f = MakeFrontTest(k);
    int count = 0;
    for (int g = 0; g < kGroups; ++g) {
        const int idx = first + 16 * g;
        const __m256i u = Load(db + 2 * (idx - 2)), v = Load(db + 2 * idx);
        const __m256i keep = CoarseKeep(qb, idx, S2, u, v, factor, term);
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
}  // namespace

[[gnu::target("avx2,popcnt")]] bool ScreenAvx2(DetectorLanes& L, const SampleWindow& w, const Settings& s,
                                               const KernelConstants& k, uint32_t masks[kGroups], WindowFindings& out) {
    Avx2Candidates candidates;
    int left;
    if (L.coarseValid) {
        ExtendCoarsePrefixAvx2(L, w, 128, k.shift);
        left = CoarseFirstAvx2(L, w, k, candidates, masks);
    } else {
        const int count = CandidatesAvx2(w, k, candidates, masks);
        if (DecidedWithoutSums(L, w, s, k, masks, count, out)) return false;
        // Many candidates: the coarse 16-bit screen, kept up to date from now on.
        L.coarse[L.base + 2] = L.coarse[L.base + 3] = 0;
        ExtendCoarsePrefixAvx2(L, w, 2, k.shift);
        L.coarseValid = true;
        left = CoarseLevelsAvx2(L, w, k, candidates, masks);
    }
    // The exact sums for what the coarse screen leaves, directly when that is little.
    if (DecidedWithoutSums(L, w, s, k, masks, left, out)) return false;
    EnsurePrefix(L, w);
    LevelsAvx2(L, w, k, candidates, masks);
    return true;
}
}  // namespace detector_kernels
#endif

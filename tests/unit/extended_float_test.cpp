// The integer emulation of 64-bit-significand floating point used by the tolerance
// and front-ratio stages: the documented ties, a proof by the definition of
// correct rounding that runs everywhere, and a comparison with the hardware
// extended format wherever long double is that format.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

#include "extended_float.h"
#include "random.h"

namespace {

__extension__ typedef unsigned __int128 u128;

bool Normalized(ExtendedFloat v) { return v.mantissa == 0 || (v.mantissa >> 63) == 1; }

// The stage-4 value F * (T / 100) and the stage-5 value m * (100 / M), each
// operation rounded by the emulation.
ExtendedFloat ToleranceValue(uint32_t front, uint32_t tolerance) {
    return ExtendedProduct(ExtendedFromInteger(front), ExtendedQuotient(tolerance, 100));
}
ExtendedFloat RatioValue(uint32_t smaller, uint32_t larger) {
    return ExtendedProduct(ExtendedFromInteger(smaller), ExtendedQuotient(100, larger));
}

}  // namespace

// Ties that only the order of the operations and the 64-bit significand decide.
TEST(ExtendedFloatTies, ToleranceStage) {
    EXPECT_FALSE(ToleranceStagePasses(20, 15, 3));   // 20 * (15 / 100) is exactly 3
    EXPECT_TRUE(ToleranceStagePasses(100, 15, 15));  // just above 15
    EXPECT_FALSE(ToleranceStagePasses(100, 15, 16));
    EXPECT_TRUE(ToleranceStagePasses(20, 15, 2));
    // T / 100 is exact for these: a product equal to A never passes.
    for (uint32_t t : {25u, 50u, 75u, 100u}) {
        EXPECT_FALSE(ToleranceStagePasses(400, t, 4 * t)) << t;
        EXPECT_TRUE(ToleranceStagePasses(400, t, 4 * t - 1)) << t;
    }
    // T = 0: nothing passes, not even against a level of 0.
    EXPECT_FALSE(ToleranceStagePasses(131070, 0, 0));
    EXPECT_TRUE(ToleranceStagePasses(131070, 100, 131069));
    EXPECT_FALSE(ToleranceStagePasses(131070, 100, 131070));
}

TEST(ExtendedFloatTies, RatioStage) {
    EXPECT_TRUE(RatioStagePasses(21, 21, 100));   // 21 * (100 / 21) just above 100
    EXPECT_FALSE(RatioStagePasses(20, 20, 100));  // exactly 100
    EXPECT_FALSE(RatioStagePasses(97, 97, 100));  // just below 100
    EXPECT_TRUE(RatioStagePasses(75, 375, 20));
    EXPECT_FALSE(RatioStagePasses(37, 185, 20));
    EXPECT_FALSE(RatioStagePasses(1, 5, 20));
    EXPECT_TRUE(RatioStagePasses(1, 5, 19));
    // R = 0 passes every pair with m >= 1, even the smallest ratio there is.
    EXPECT_TRUE(RatioStagePasses(1, 65535, 0));
    EXPECT_FALSE(RatioStagePasses(1, 65535, 1));
}

TEST(ExtendedFloatTies, ComparisonsAreExact) {
    const ExtendedFloat three = ExtendedFromInteger(3);
    EXPECT_FALSE(ExtendedGreaterThan(three, 3));
    EXPECT_TRUE(ExtendedGreaterThan(three, 2));
    EXPECT_FALSE(ExtendedGreaterThan(ExtendedFromInteger(0), 0));
    // 1/2^17-ish values are above 0 and below 1.
    const ExtendedFloat tiny = ExtendedQuotient(1, 131071);
    EXPECT_TRUE(ExtendedGreaterThan(tiny, 0));
    EXPECT_FALSE(ExtendedGreaterThan(tiny, 1));
    // The largest values the stages meet.
    EXPECT_TRUE(ExtendedGreaterThan(ExtendedFromInteger(131070), 131069));
    EXPECT_FALSE(ExtendedGreaterThan(ExtendedFromInteger(131070), 131070));
    EXPECT_TRUE(ExtendedGreaterThan(ExtendedFromInteger(UINT64_MAX), UINT64_MAX - 1));
    EXPECT_FALSE(ExtendedGreaterThan(ExtendedFromInteger(UINT64_MAX), UINT64_MAX));
}

// Correct rounding checked by its definition with 128-bit integers, on every
// platform: the result R of an exact value X is right when R is a multiple of the
// spacing 2^t of the 64-bit significands in X's binade and |X - R| is below half of
// it, or equal to half of it with R / 2^t even.
namespace {
int BitLength(u128 v) {
    const uint64_t high = static_cast<uint64_t>(v >> 64), low = static_cast<uint64_t>(v);
    if (high != 0) return 128 - __builtin_clzll(high);
    return low == 0 ? 0 : 64 - __builtin_clzll(low);
}

// X = exact * 2^scale, a non-negative integer multiple of 2^scale.
bool IsRoundingOf(u128 exact, int scale, ExtendedFloat r) {
    if (!Normalized(r)) return false;
    if (exact == 0 || r.mantissa == 0) return exact == 0 && r.mantissa == 0;
    const int length = BitLength(exact);
    const int t = length > 64 ? length - 64 : 0;
    const int s = r.exponent - scale;  // R = mantissa * 2^s in units of 2^scale
    if (s < 0) return s >= -63 && t == 0 && (exact << -s) == u128{r.mantissa};
    if (s > 64) return false;
    const u128 rounded = u128{r.mantissa} << s;
    if (t == 0) return rounded == exact;
    if ((rounded & ((u128{1} << t) - 1)) != 0) return false;
    const u128 error = rounded > exact ? rounded - exact : exact - rounded;
    const u128 half = u128{1} << (t - 1);
    if (error > half) return false;
    return error < half || ((rounded >> t) & 1) == 0;
}

// q for a / b, with q = W / 2^k: the error in units of 1 / (b * 2^k) is
// |W * b - a * 2^k|, and half of W's spacing is b / 2 of these units. When q was
// rounded up to a power of two from the binade below, half the spacing there is b / 4.
bool IsQuotientOf(uint32_t a, uint32_t b, ExtendedFloat q) {
    if (!Normalized(q)) return false;
    if (a == 0 || q.mantissa == 0) return a == 0 && q.mantissa == 0;
    if (q.exponent >= 0 || q.exponent < -120) return false;
    const int k = -q.exponent;
    const u128 wb = u128{q.mantissa} * b;
    const u128 a2k = u128{a} << k;
    const u128 error = wb > a2k ? wb - a2k : a2k - wb;
    if (q.mantissa == uint64_t{1} << 63 && wb > a2k) return 4 * error <= u128{b};
    if (2 * error > u128{b}) return false;
    return 2 * error < u128{b} || (q.mantissa & 1) == 0;
}

// The integer part of a value and whether it has a fractional part.
struct Split {
    uint64_t whole;
    bool fraction;
};
Split SplitValue(ExtendedFloat v) {
    if (v.exponent >= 0) return {v.mantissa << v.exponent, false};
    if (v.exponent <= -64) return {0, v.mantissa != 0};
    const int k = -v.exponent;
    return {v.mantissa >> k, (v.mantissa & ((uint64_t{1} << k) - 1)) != 0};
}
bool Above(Split v, uint64_t n) { return v.whole > n || (v.whole == n && v.fraction); }

// The first integer n around the value (from below it to above it, limited to
// 0..limit) at which the stage answer is not value > n; -1 when all agree.
template <typename Stage>
int64_t FirstWrongAnswer(Split v, uint64_t limit, Stage stage) {
    for (uint64_t n = v.whole == 0 ? 0 : v.whole - 1; n <= v.whole + 1 && n <= limit; ++n)
        if (stage(static_cast<uint32_t>(n)) != Above(v, n)) return static_cast<int64_t>(n);
    return -1;
}
}  // namespace

TEST(ExtendedFloatRounding, IntegersAreExact) {
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{131070}, uint64_t{1} << 63,
                       UINT64_MAX, UINT64_MAX - 1}) {
        const ExtendedFloat e = ExtendedFromInteger(v);
        EXPECT_TRUE(IsRoundingOf(v, 0, e)) << v;
    }
    for (uint64_t v = 0; v <= 131070; ++v) ASSERT_TRUE(IsRoundingOf(v, 0, ExtendedFromInteger(v))) << v;
}

TEST(ExtendedFloatRounding, QuotientsAreCorrectlyRounded) {
    for (uint32_t t = 0; t <= 100; ++t) ASSERT_TRUE(IsQuotientOf(t, 100, ExtendedQuotient(t, 100))) << t;
    for (uint32_t m = 1; m <= 65535; ++m) ASSERT_TRUE(IsQuotientOf(100, m, ExtendedQuotient(100, m))) << m;
    // The declared range: a < 2^7, b < 2^17.
    for (uint32_t a : {1u, 3u, 127u})
        for (uint32_t b : {1u, 3u, 7u, 100u, 65536u, 131071u})
            EXPECT_TRUE(IsQuotientOf(a, b, ExtendedQuotient(a, b))) << a << "/" << b;
}

// w = F * q with q the already rounded T / 100, and r = m * p with p the already
// rounded 100 / M: the exact product is F * Wq * 2^eq.
TEST(ExtendedFloatRounding, ToleranceProductsAreCorrectlyRounded) {
    for (uint32_t t = 0; t <= 100; ++t) {
        const ExtendedFloat q = ExtendedQuotient(t, 100);
        for (uint32_t f = 0; f <= 131070; ++f) {
            const ExtendedFloat w = ToleranceValue(f, t);
            if (!IsRoundingOf(u128{f} * q.mantissa, q.exponent, w)) FAIL() << "w for F " << f << " T " << t;
            const int64_t wrong = FirstWrongAnswer(SplitValue(w), UINT32_MAX,
                                                   [&](uint32_t a) { return ToleranceStagePasses(f, t, a); });
            if (wrong >= 0) FAIL() << "stage answer for F " << f << " T " << t << " A " << wrong;
        }
    }
}

TEST(ExtendedFloatRounding, RatioProductsAreCorrectlyRounded) {
    for (uint32_t bigM = 1; bigM <= 2000; ++bigM) {
        const ExtendedFloat p = ExtendedQuotient(100, bigM);
        for (uint32_t m = 1; m <= bigM; ++m) {
            const ExtendedFloat r = RatioValue(m, bigM);
            if (!IsRoundingOf(u128{m} * p.mantissa, p.exponent, r)) FAIL() << "r for " << m << "/" << bigM;
            const int64_t wrong = FirstWrongAnswer(SplitValue(r), 100,
                                                   [&](uint32_t ratio) { return RatioStagePasses(m, bigM, ratio); });
            if (wrong >= 0) FAIL() << "stage answer for " << m << "/" << bigM << " R " << wrong;
        }
    }
    testrand::Rng random(7);
    for (int n = 0; n < 1000000; ++n) {
        const uint32_t bigM = 1 + static_cast<uint32_t>(random() % 65535);
        const uint32_t m = 1 + static_cast<uint32_t>(random() % bigM);
        const ExtendedFloat p = ExtendedQuotient(100, bigM);
        if (!IsRoundingOf(u128{m} * p.mantissa, p.exponent, RatioValue(m, bigM))) FAIL() << m << "/" << bigM;
    }
}

#if defined(__x86_64__) && LDBL_MANT_DIG == 64
namespace {
long double ToLongDouble(ExtendedFloat v) { return ldexpl(static_cast<long double>(v.mantissa), v.exponent); }
}  // namespace

// Every tolerance with every pair front: the emulated w is the very value the
// hardware computes as q = T / 100, then w = F * q, and the stage answers w > A
// for A below, at and above w.
TEST(ExtendedFloatHardware, ToleranceSweepMatchesLongDouble) {
    volatile long double hundred = 100.0L;
    for (uint32_t t = 0; t <= 100; ++t) {
        volatile long double tolerance = static_cast<long double>(t);
        const long double q = tolerance / hundred;
        const ExtendedFloat eq = ExtendedQuotient(t, 100);
        ASSERT_EQ(ToLongDouble(eq), q) << "T " << t;
        volatile long double qv = q;
        for (uint32_t f = 0; f <= 131070; ++f) {
            volatile long double front = static_cast<long double>(f);
            const long double w = front * qv;
            const ExtendedFloat ew = ExtendedProduct(ExtendedFromInteger(f), eq);
            if (ToLongDouble(ew) != w) FAIL() << "w differs for F " << f << " T " << t;
            const long double lower = floorl(w), upper = ceill(w);
            for (long double a : {lower - 1, lower, lower + 1, upper}) {
                if (a < 0) continue;
                const uint32_t level = static_cast<uint32_t>(a);
                if (ToleranceStagePasses(f, t, level) != (w > a))
                    FAIL() << "stage answer differs for F " << f << " T " << t << " A " << level;
            }
        }
    }
}

namespace {
// The value r = m * (100 / M) and the stage answers R < r for R from floor(r) - 1
// to ceil(r) + 1, clipped to 0..100. Returns an empty text when all agree.
std::string RatioMismatch(uint32_t m, uint32_t bigM, long double reciprocal, const ExtendedFloat& eReciprocal) {
    volatile long double smaller = static_cast<long double>(m);
    const long double r = smaller * reciprocal;
    if (ToLongDouble(ExtendedProduct(ExtendedFromInteger(m), eReciprocal)) != r)
        return "r differs for " + std::to_string(m) + "/" + std::to_string(bigM);
    const uint32_t whole = static_cast<uint32_t>(r);  // r <= 100
    for (uint32_t ratio = whole == 0 ? 0 : whole - 1; ratio <= whole + 2 && ratio <= 100; ++ratio)
        if (RatioStagePasses(m, bigM, ratio) != (static_cast<long double>(ratio) < r))
            return "stage answer differs for " + std::to_string(m) + "/" + std::to_string(bigM) + " R " +
                   std::to_string(ratio);
    return {};
}
}  // namespace

// Every M up to 5000 with every m up to M, a fixed pseudo-random set up to 65535,
// and above 5000 every exact tie 100 m = R M with the extremes m = 1 and m = M.
TEST(ExtendedFloatHardware, RatioSweepMatchesLongDouble) {
    volatile long double hundred = 100.0L;
    for (uint32_t bigM = 1; bigM <= 5000; ++bigM) {
        volatile long double larger = static_cast<long double>(bigM);
        const long double reciprocal = hundred / larger;
        const ExtendedFloat er = ExtendedQuotient(100, bigM);
        ASSERT_EQ(ToLongDouble(er), reciprocal) << bigM;
        for (uint32_t m = 1; m <= bigM; ++m) {
            const std::string mismatch = RatioMismatch(m, bigM, reciprocal, er);
            if (!mismatch.empty()) FAIL() << mismatch;
        }
    }
    testrand::Rng random(20240611);
    for (int n = 0; n < 1000000; ++n) {
        const uint32_t bigM = 1 + static_cast<uint32_t>(random() % 65535);
        const uint32_t m = 1 + static_cast<uint32_t>(random() % bigM);
        volatile long double larger = static_cast<long double>(bigM);
        const ExtendedFloat er = ExtendedQuotient(100, bigM);
        ASSERT_EQ(ToLongDouble(er), hundred / larger) << bigM;
        const std::string mismatch = RatioMismatch(m, bigM, hundred / larger, er);
        if (!mismatch.empty()) FAIL() << mismatch;
    }
    for (uint32_t bigM = 5001; bigM <= 65535; ++bigM) {
        volatile long double larger = static_cast<long double>(bigM);
        const long double reciprocal = hundred / larger;
        const ExtendedFloat er = ExtendedQuotient(100, bigM);
        ASSERT_EQ(ToLongDouble(er), reciprocal) << bigM;
        std::string mismatch = RatioMismatch(1, bigM, reciprocal, er) + RatioMismatch(bigM, bigM, reciprocal, er);
        for (uint32_t ratio = 1; ratio <= 100 && mismatch.empty(); ++ratio)
            if (uint64_t{ratio} * bigM % 100 == 0)
                mismatch = RatioMismatch(static_cast<uint32_t>(uint64_t{ratio} * bigM / 100), bigM, reciprocal, er);
        if (!mismatch.empty()) FAIL() << mismatch;
    }
}
#else
TEST(ExtendedFloatHardware, ToleranceSweepMatchesLongDouble) {
    GTEST_SKIP() << "long double is not the 64-bit-significand format here";
}
TEST(ExtendedFloatHardware, RatioSweepMatchesLongDouble) {
    GTEST_SKIP() << "long double is not the 64-bit-significand format here";
}
#endif

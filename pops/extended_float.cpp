// Extended-precision arithmetic by integers, and the two stages that use it.
#include "extended_float.h"

namespace {
// Holds the full product of two 64-bit significands, so a product loses nothing before Round.
__extension__ typedef unsigned __int128 u128;

// Zero is answered apart because __builtin_clzll is undefined for it.
int BitLength(u128 v) {
    uint64_t high = static_cast<uint64_t>(v >> 64);
    if (high != 0) return 128 - __builtin_clzll(high);
    uint64_t low = static_cast<uint64_t>(v);
    return low == 0 ? 0 : 64 - __builtin_clzll(low);
}

// Rounds v * 2^exponent to a 64-bit significand, to nearest, ties to even.
ExtendedFloat Round(u128 v, int exponent) {
    if (v == 0) return {0, 0};
    int bits = BitLength(v);
    if (bits <= 64) {
        int shift = 64 - bits;
        return {static_cast<uint64_t>(v) << shift, exponent - shift};
    }
    int shift = bits - 64;
    u128 kept = v >> shift;
    u128 dropped = v & ((u128{1} << shift) - 1);
    u128 half = u128{1} << (shift - 1);
    if (dropped > half || (dropped == half && (kept & 1) != 0)) ++kept;
    // Rounding up 64 one bits carries to 2^64; halving that is exact and restores bit 63 as the
    // top bit.
    if ((kept >> 64) != 0) {
        kept >>= 1;
        ++shift;
    }
    return {static_cast<uint64_t>(kept), exponent + shift};
}

// Compares value with n: -1, 0 or 1.
int Compare(ExtendedFloat value, uint64_t n) {
    if (value.mantissa == 0) return n == 0 ? 0 : -1;
    if (value.exponent >= 0) {
        // With bit 63 set the value is at least 2^127, above any n; smaller shifts fit in 128
        // bits.
        if (value.exponent >= 64) return 1;
        u128 v = u128{value.mantissa} << value.exponent;
        return v > n ? 1 : (v < n ? -1 : 0);
    }
    int shift = -value.exponent;
    if (shift > 64) {
        // value < 2^(64 - shift) <= 1/2: above 0, below every n >= 1
        return n == 0 ? 1 : -1;
    }
    // The shift is at most 64 here, so n scaled up still fits and the comparison is exact.
    u128 scaled = u128{n} << shift;
    u128 v = value.mantissa;
    return v > scaled ? 1 : (v < scaled ? -1 : 0);
}
}  // namespace

ExtendedFloat ExtendedFromInteger(uint64_t value) { return Round(value, 0); }

ExtendedFloat ExtendedQuotient(uint32_t a, uint32_t b) {
    // For a below 2^7 the numerator stays under 2^117; for nonzero a and b below 2^17 the quotient
    // exceeds 2^93, keeping the sticky bit well below the rounding position.
    constexpr int kShift = 110;
    u128 numerator = u128{a} << kShift;
    u128 quotient = numerator / b;
    bool inexact = numerator % b != 0;
    // One sticky bit below the quotient keeps the rounding exact.
    return Round(quotient << 1 | (inexact ? 1 : 0), -kShift - 1);
}

ExtendedFloat ExtendedProduct(ExtendedFloat a, ExtendedFloat b) {
    return Round(u128{a.mantissa} * b.mantissa, a.exponent + b.exponent);
}

bool ExtendedGreaterThan(ExtendedFloat value, uint64_t n) { return Compare(value, n) > 0; }

// On a tie the rounding of tolerance / 100 decides: 100, 27, 27 passes because 0.27 and then the
// product round up, while 2, 50, 1 is exact and fails.
bool ToleranceTiePasses(uint32_t pairFront, uint32_t tolerance, uint32_t neighbourLevel) {
    const ExtendedFloat q = ExtendedQuotient(tolerance, 100);
    const ExtendedFloat w = ExtendedProduct(ExtendedFromInteger(pairFront), q);
    return ExtendedGreaterThan(w, neighbourLevel);
}

// Dividing before multiplying matters: 100 * smaller / larger in one step would be exact and fail
// every tie.
bool RatioTiePasses(uint32_t smaller, uint32_t larger, uint32_t frontRatio) {
    const ExtendedFloat reciprocal = ExtendedQuotient(100, larger);
    const ExtendedFloat r = ExtendedProduct(ExtendedFromInteger(smaller), reciprocal);
    return ExtendedGreaterThan(r, frontRatio);
}

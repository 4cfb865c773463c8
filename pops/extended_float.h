// Exact integer emulation of binary floating point with a 64-bit significand,
// rounded to nearest even after every operation (the x87 extended format).
// The detector's tolerance and front-ratio stages are defined in that arithmetic,
// so their answers, ties included, are the same on every platform.
#pragma once
#include <cstdint>

struct ExtendedFloat {
    uint64_t mantissa;  // normalized: bit 63 set, or 0 for the value 0
    int exponent;       // value = mantissa * 2^exponent
};

ExtendedFloat ExtendedFromInteger(uint64_t value);
// a / b for small non-negative integers (a < 2^7, 0 < b < 2^17), correctly rounded.
ExtendedFloat ExtendedQuotient(uint32_t a, uint32_t b);
ExtendedFloat ExtendedProduct(ExtendedFloat a, ExtendedFloat b);
// value > n, exactly.
bool ExtendedGreaterThan(ExtendedFloat value, uint64_t n);

// The exact ties of the two stages below, where the rounding decides.
bool ToleranceTiePasses(uint32_t pairFront, uint32_t tolerance, uint32_t neighbourLevel);
bool RatioTiePasses(uint32_t smaller, uint32_t larger, uint32_t frontRatio);

// Stage 4 of the detector: (F * (T / 100)) > A. Away from an exact tie the
// rounding errors (below 2^-62 relative) cannot change the answer, so the exact
// integer comparison decides.
inline bool ToleranceStagePasses(uint32_t pairFront, uint32_t tolerance, uint32_t neighbourLevel) {
    const uint64_t scaledFront = uint64_t{pairFront} * tolerance;
    const uint64_t scaledLevel = uint64_t{neighbourLevel} * 100;
    if (scaledFront != scaledLevel) return scaledFront > scaledLevel;
    return ToleranceTiePasses(pairFront, tolerance, neighbourLevel);
}

// Stage 5 of the detector: R < m * (100 / M), with 1 <= m <= M.
inline bool RatioStagePasses(uint32_t smaller, uint32_t larger, uint32_t frontRatio) {
    const uint64_t scaledSmaller = uint64_t{smaller} * 100;
    const uint64_t scaledRatio = uint64_t{frontRatio} * larger;
    if (scaledSmaller != scaledRatio) return scaledSmaller > scaledRatio;
    return RatioTiePasses(smaller, larger, frontRatio);
}

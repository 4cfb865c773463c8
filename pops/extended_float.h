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
// value < n, exactly.
bool ExtendedLessThan(ExtendedFloat value, uint64_t n);

// Stage 4 of the detector: (F * (T / 100)) > A.
bool ToleranceStagePasses(uint32_t pairFront, uint32_t tolerance, uint32_t neighbourLevel);
// Stage 5 of the detector: R < m * (100 / M), with 1 <= m <= M.
bool RatioStagePasses(uint32_t smaller, uint32_t larger, uint32_t frontRatio);

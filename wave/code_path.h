// The one choice between vector and portable code, made for the sample window and
// the pop detector together (code_path.cpp).
#pragma once

// Vector code for x86-64 processors with AVX2, chosen at run time; WAVMEND_PORTABLE_ONLY
// builds the portable code alone (as on other processors), so that it can be tested.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(WAVMEND_PORTABLE_ONLY)
#define WAVMEND_X86_VECTOR 1
#endif

namespace code_path {
extern bool vectorInUse;
}

// True while the vector code runs: on a processor with AVX2, unless UsePortableCode
// switched it off; always false in a build without vector code.
inline bool VectorCodeInUse() { return code_path::vectorInUse; }
// Tests: the portable code of the window and the detector even where the vector
// code could run (true), or the processor's own choice again (false).
void UsePortableCode(bool portable);

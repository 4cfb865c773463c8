// The choice of vector or portable code: the processor's, unless a test asks for
// the portable code.
#include "code_path.h"

namespace {
bool ProcessorHasAvx2() {
#ifdef WAVMEND_X86_VECTOR
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}
}  // namespace

namespace code_path {
bool vectorInUse = ProcessorHasAvx2();
}

void UsePortableCode(bool portable) { code_path::vectorInUse = !portable && ProcessorHasAvx2(); }

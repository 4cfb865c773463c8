// Preloaded into wavmend-safe by the status test: each copy_file_range() (the copy
// of a track for a preview or --output) first writes DIR/held.N and waits until
// DIR/go exists, DIR from WAVMEND_HOLD_COPY_DIR, so that the test sees the screen
// while a copy is under way, whatever the machine's speed. Waits at most 10 s,
// then says so on standard error and copies anyway.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::atomic<int> copies{0};
}  // namespace

extern "C" ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size,
                                   unsigned flags) {
    using Real = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "copy_file_range"));
    const char* dir = std::getenv("WAVMEND_HOLD_COPY_DIR");
    if (dir != nullptr) {
        std::string held = std::string(dir) + "/held." + std::to_string(++copies);
        close(open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const std::string go = std::string(dir) + "/go";
        int waited = 0;
        for (; access(go.c_str(), F_OK) != 0 && waited < 10000; ++waited) usleep(1000);
        if (waited == 10000) std::fprintf(stderr, "hold_copy: no %s within 10 s\n", go.c_str());
    }
    return real(in, inOffset, out, outOffset, size, flags);
}

// Preloaded by the crash tests: while the file named by WAVMEND_STEP_FILE exists,
// wavmend stops itself (SIGSTOP) before each of its writes into a file at an offset,
// the repairs' writes, so that a test lets it go one write at a time and stops it
// among its repairs on any machine, however busy. Only wavmend acts on it: the
// companion, which also loads it, and every other program ignore it.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {
void StopWhileStepping() {
    static const char* file = std::strcmp(program_invocation_short_name, "wavmend") == 0
                                  ? std::getenv("WAVMEND_STEP_FILE")
                                  : nullptr;
    if (file == nullptr) return;
    const int saved = errno;
    if (access(file, F_OK) == 0) raise(SIGSTOP);
    errno = saved;
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    StopWhileStepping();
    return next(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    StopWhileStepping();
    return next(fd, data, size, offset);
}
}

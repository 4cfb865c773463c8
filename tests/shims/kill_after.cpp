// Preloaded into the companion by tests: kills the process (SIGKILL) once it has
// written a chosen number of bytes into files under a chosen directory, the last
// write cut to fit, so that a kill -9 lands inside a copy or a write every time,
// not by timing.
//   WAVMEND_KILL_UNDER=DIR        the directory (its files' paths as /proc shows them)
//   WAVMEND_KILL_AFTER_BYTES=N    the bytes written there before the kill
// Writes are write, pwrite and copy_file_range; every other call, and every write
// elsewhere, goes on to the C library's own function.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "fd_path.h"

namespace {
std::atomic<long long> written{0};

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Under(int fd) {
    const char* dir = std::getenv("WAVMEND_KILL_UNDER");
    if (dir == nullptr || *dir == '\0' || std::getenv("WAVMEND_KILL_AFTER_BYTES") == nullptr) return false;
    const std::string prefix = std::string(dir) + "/";
    return PathOfDescriptor(fd).compare(0, prefix.size(), prefix) == 0;
}

// How many of size bytes a write into fd may make; *kill: the kill follows it.
size_t Allowed(int fd, size_t size, bool* kill) {
    *kill = false;
    if (!Under(fd)) return size;
    long long left = std::atoll(std::getenv("WAVMEND_KILL_AFTER_BYTES")) - written.load();
    if (left < 0) left = 0;
    if (static_cast<long long>(size) < left) return size;
    *kill = true;
    return static_cast<size_t>(left);
}

// Counts what a write under the directory made, then kills when it was the last.
ssize_t After(int fd, ssize_t n, bool kill) {
    if (n > 0 && Under(fd)) written += n;
    if (kill) raise(SIGKILL);
    return n;
}
}  // namespace

extern "C" {
ssize_t write(int fd, const void* data, size_t size) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    bool kill = false;
    size_t allowed = Allowed(fd, size, &kill);
    return After(fd, allowed > 0 ? next(fd, data, allowed) : 0, kill);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    bool kill = false;
    size_t allowed = Allowed(fd, size, &kill);
    return After(fd, allowed > 0 ? next(fd, data, allowed, offset) : 0, kill);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) { return pwrite(fd, data, size, offset); }

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags) {
    static auto next = Next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
    bool kill = false;
    size_t allowed = Allowed(out, size, &kill);
    return After(out, allowed > 0 ? next(in, inOffset, out, outOffset, allowed, flags) : 0, kill);
}
}

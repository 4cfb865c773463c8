// Preloaded into wavmend-safe by the status test: each copy_file_range() (the copy
// of a track for --output) and the first pwrite() into each file (the private copy
// of a track, in a preview as in a run) first writes DIR/held.N and waits until
// DIR/go exists, DIR from WAVMEND_HOLD_COPY_DIR, so that the test sees the screen
// while a copy is under way, whatever the machine's speed. Waits at most 10 s,
// then says so on standard error and copies anyway.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>

namespace {
std::atomic<int> copies{0};

void Hold() {
    const char* dir = std::getenv("WAVMEND_HOLD_COPY_DIR");
    if (dir == nullptr) return;
    std::string held = std::string(dir) + "/held." + std::to_string(++copies);
    close(open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string go = std::string(dir) + "/go";
    int waited = 0;
    for (; access(go.c_str(), F_OK) != 0 && waited < 10000; ++waited) usleep(1000);
    if (waited == 10000) std::fprintf(stderr, "hold_copy: no %s within 10 s\n", go.c_str());
}

// The first write into each file (by device and inode).
bool FirstWriteInto(int fd) {
    static std::mutex guard;
    static std::set<std::pair<dev_t, ino_t>> seen;
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    std::lock_guard<std::mutex> hold(guard);
    return seen.insert({info.st_dev, info.st_ino}).second;
}
}  // namespace

extern "C" ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags) {
    using Real = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "copy_file_range"));
    Hold();
    return real(in, inOffset, out, outOffset, size, flags);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    using Real = ssize_t (*)(int, const void*, size_t, off_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pwrite"));
    if (std::getenv("WAVMEND_HOLD_COPY_DIR") != nullptr && FirstWriteInto(fd)) Hold();
    return real(fd, data, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    using Real = ssize_t (*)(int, const void*, size_t, off_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pwrite64"));
    if (std::getenv("WAVMEND_HOLD_COPY_DIR") != nullptr && FirstWriteInto(fd)) Hold();
    return real(fd, data, size, offset);
}

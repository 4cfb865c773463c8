// disk_shim: a preloaded shim (LD_PRELOAD) that makes the disk under one directory
// misbehave for the process and its children, as the tests choose by environment:
//   DISK_SHIM_DIR=D          the directory whose files the shim acts on (required)
//   DISK_SHIM_FULL=1         every write into a file under D fails with ENOSPC
//   DISK_SHIM_KILL_AFTER=N   the process is killed (SIGKILL) once N bytes in all have
//                            been written into files under D, the last write cut to fit
//   DISK_SHIM_TRACE=F        each fsync, fdatasync and rename is appended to F as a line
//                            ("fsync PATH", "rename FROM TO"), whatever the directory
// Writes are write, pwrite and copy_file_range: what the companion's copies and
// journals use.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "fd_path.h"

namespace {

std::atomic<long long> written{0};

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Under(int fd) {
    const char* dir = std::getenv("DISK_SHIM_DIR");
    if (dir == nullptr || *dir == '\0') return false;
    std::string path = PathOfDescriptor(fd), prefix = std::string(dir) + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// How many of size bytes a write into fd may write: size, or fewer before the kill
// (then *kill is set), or -1 for a full disk. *counted: the write is one under the
// directory.
ssize_t Allowed(int fd, size_t size, bool* kill, bool* counted) {
    *kill = false;
    *counted = Under(fd);
    if (!*counted) return static_cast<ssize_t>(size);
    const char* full = std::getenv("DISK_SHIM_FULL");
    if (full != nullptr && *full == '1') {
        errno = ENOSPC;
        return -1;
    }
    const char* after = std::getenv("DISK_SHIM_KILL_AFTER");
    if (after == nullptr) return static_cast<ssize_t>(size);
    long long left = std::atoll(after) - written.load();
    if (left < 0) left = 0;
    if (static_cast<long long>(size) >= left) {
        *kill = true;
        return static_cast<ssize_t>(left);
    }
    return static_cast<ssize_t>(size);
}

ssize_t Done(ssize_t n, bool kill, bool counted) {
    if (n > 0 && counted) written += n;
    if (kill) {
        // The bytes written so far reach the page cache; the process dies as a
        // kill -9 at this point would leave it.
        raise(SIGKILL);
    }
    return n;
}

void Trace(const std::string& line) {
    const char* file = std::getenv("DISK_SHIM_TRACE");
    if (file == nullptr || *file == '\0') return;
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    std::string text = line + "\n";
    syscall(SYS_write, fd, text.data(), text.size());
    syscall(SYS_close, fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    bool kill = false, counted = false;
    ssize_t allowed = Allowed(fd, size, &kill, &counted);
    if (allowed < 0) return -1;
    return Done(allowed > 0 ? next(fd, data, static_cast<size_t>(allowed)) : 0, kill, counted);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    bool kill = false, counted = false;
    ssize_t allowed = Allowed(fd, size, &kill, &counted);
    if (allowed < 0) return -1;
    return Done(allowed > 0 ? next(fd, data, static_cast<size_t>(allowed), offset) : 0, kill, counted);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) { return pwrite(fd, data, size, offset); }

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags) {
    static auto next = Next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
    bool kill = false, counted = false;
    ssize_t allowed = Allowed(out, size, &kill, &counted);
    if (allowed < 0) return -1;
    return Done(allowed > 0 ? next(in, inOffset, out, outOffset, static_cast<size_t>(allowed), flags) : 0, kill, counted);
}

int fsync(int fd) {
    static auto next = Next<int (*)(int)>("fsync");
    Trace("fsync " + PathOfDescriptor(fd));
    return next(fd);
}

int fdatasync(int fd) {
    static auto next = Next<int (*)(int)>("fdatasync");
    Trace("fsync " + PathOfDescriptor(fd));
    return next(fd);
}

int rename(const char* from, const char* to) {
    static auto next = Next<int (*)(const char*, const char*)>("rename");
    Trace(std::string("rename ") + from + " " + to);
    return next(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    Trace(std::string("rename ") + from + " " + to);
    return next(fromDir, from, toDir, to, flags);
}

}  // extern "C"

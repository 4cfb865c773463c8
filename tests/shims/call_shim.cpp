// A preload shim (LD_PRELOAD) for the companion's tests: fails, or stops before, one
// chosen call on one chosen file, so that a full disk, a failing sync or another
// program's write at a chosen moment can be tested without timing.
//
//   WAVMEND_CALL_SHIM="CALL:NAME:WHAT"
//
// CALL is write (copy_file_range too, for the file written), pwrite, pread, fdatasync,
// fsync, rename or unlink (unlinkat too); NAME the file's base name, or a pattern of
// it as the shell's (t.wav.????????.tmp: a temporary file of the companion's) (for
// rename, renameat and renameat2: the new name), or a directory's path ending in "/":
// every file under it, by its path as /proc/self/fd names it (a file with no name,
// O_TMPFILE, too); WHAT an errno number (every such call fails with it) or
// "stop" (the process stops itself with SIGSTOP before the first such call, then
// makes it) or "sigint" (before the first such call the process sends itself a
// Ctrl-C, as a terminal does, to the whole process, then makes the call; "sigint-held" the same, and the process's sigwait never returns,
// so that the signal stays pending, as when the thread that takes it has not run yet)
// or "slow" (the first such call is made a second late, so that what the process's
// other threads do while it lasts shows before it). "ERRNO@N" fails only the N-th such call and every later one, so that a
// later write to a file can fail while the earlier ones go through. Only wavmend-safe acts on it: the wavmend children it starts, and every
// other program, load the shim and ignore it, unless WAVMEND_CALL_SHIM_IN names the
// programs that act on it (space-separated, "wavmend-safe wavmend": a file that both
// write, as wavmend's log, which the companion writes too to learn why wavmend could not).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fnmatch.h>
#include <string>
#include <unistd.h>

#include "fd_path.h"

namespace {
struct Rule {
    std::string call, name;
    int error = 0;  // 0: stop (or with interrupt, send SIGINT)
    bool interrupt = false;
    bool held = false;  // sigwait never returns
    bool slow = false;  // made a second late
    int from = 1;       // the first call (counted from 1) that the rule takes
    bool active = false;
};

const Rule& TheRule() {
    static const Rule rule = [] {
        Rule r;
        const char* text = std::getenv("WAVMEND_CALL_SHIM");
        const char* in = std::getenv("WAVMEND_CALL_SHIM_IN");
        const std::string programs = " " + std::string(in != nullptr ? in : "wavmend-safe") + " ";
        if (text == nullptr ||
            programs.find(" " + std::string(program_invocation_short_name) + " ") == std::string::npos)
            return r;
        std::string s = text;
        size_t a = s.find(':'), b = s.rfind(':');
        if (a == std::string::npos || b == a) return r;
        r.call = s.substr(0, a);
        r.name = s.substr(a + 1, b - a - 1);
        std::string what = s.substr(b + 1);
        r.error = what == "stop" || what == "slow" ? 0 : std::atoi(what.c_str());
        r.slow = what == "slow";
        r.interrupt = what.rfind("sigint", 0) == 0;
        r.held = what.rfind("sigint-held", 0) == 0;
        size_t at = what.find('@');
        if (at != std::string::npos) r.from = std::atoi(what.c_str() + at + 1);
        r.active = true;
        return r;
    }();
    return rule;
}

std::string BaseName(std::string path) {
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when the rule's NAME names the file at path: its base name, or a directory above it.
bool Names(const std::string& name, const std::string& path) {
    if (!name.empty() && name.back() == '/') return path.rfind(name, 0) == 0;
    return fnmatch(name.c_str(), BaseName(path).c_str(), 0) == 0;
}

// True when the call is to fail (errno set); stops the process first when the rule
// says so.
bool Hit(const char* call, const std::string& path) {
    const Rule& rule = TheRule();
    if (!rule.active || rule.call != call || !Names(rule.name, path)) return false;
    static int seen = 0;
    if (++seen < rule.from) return false;
    if (rule.error != 0) {
        errno = rule.error;
        return true;
    }
    static bool stopped = false;
    if (!stopped) {
        stopped = true;
        if (rule.slow) sleep(1);
        else if (rule.interrupt) kill(getpid(), SIGINT);
        else raise(SIGSTOP);
    }
    return false;
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
int sigwait(const sigset_t* set, int* signal) {
    static auto next = Next<int (*)(const sigset_t*, int*)>("sigwait");
    if (TheRule().active && TheRule().held)
        for (;;) pause();
    return next(set, signal);
}

ssize_t write(int fd, const void* data, size_t size) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (TheRule().active && Hit("write", PathOfDescriptor(fd))) return -1;
    return next(fd, data, size);
}

ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, size_t size, unsigned flags) {
    static auto next = Next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
    if (TheRule().active && Hit("write", PathOfDescriptor(out))) return -1;
    return next(in, inAt, out, outAt, size, flags);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (TheRule().active && Hit("pwrite", PathOfDescriptor(fd))) return -1;
    return next(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    if (TheRule().active && Hit("pwrite", PathOfDescriptor(fd))) return -1;
    return next(fd, data, size, offset);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (TheRule().active && Hit("pread", PathOfDescriptor(fd))) return -1;
    return next(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    if (TheRule().active && Hit("pread", PathOfDescriptor(fd))) return -1;
    return next(fd, data, size, offset);
}

int fdatasync(int fd) {
    static auto next = Next<int (*)(int)>("fdatasync");
    if (TheRule().active && Hit("fdatasync", PathOfDescriptor(fd))) return -1;
    return next(fd);
}

int fsync(int fd) {
    static auto next = Next<int (*)(int)>("fsync");
    if (TheRule().active && Hit("fsync", PathOfDescriptor(fd))) return -1;
    return next(fd);
}

int rename(const char* from, const char* to) {
    static auto next = Next<int (*)(const char*, const char*)>("rename");
    if (TheRule().active && Hit("rename", to)) return -1;
    return next(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
    if (TheRule().active && Hit("rename", BaseName(to))) return -1;
    return next(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (TheRule().active && Hit("rename", BaseName(to))) return -1;
    return next(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
    static auto next = Next<int (*)(const char*)>("unlink");
    if (TheRule().active && Hit("unlink", path)) return -1;
    return next(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
    if (TheRule().active && Hit("unlink", path)) return -1;
    return next(dirfd, path, flags);
}
}

// A preload shim (LD_PRELOAD) for the companion's tests: fails, or stops before, one
// chosen call on one chosen file, so that a full disk, a failing sync or another
// program's write at a chosen moment can be tested without timing.
//
//   WAVMEND_CALL_SHIM="CALL:NAME:WHAT"
//
// CALL is write, pwrite, pread, fdatasync, fsync, rename or unlink (unlinkat too); NAME
// the file's base name, or a pattern of it as the shell's (t.wav.????????.tmp: a
// temporary file of the companion's) (for rename, renameat and renameat2: the new name); WHAT an errno number (every such call fails with it) or
// "stop" (the process stops itself with SIGSTOP before the first such call, then
// makes it) or "sigint" (before the first such call the process sends itself a
// Ctrl-C, as a terminal does, to the whole process, then makes the call; "sigint-held" the same, and the process's sigwait never returns,
// so that the signal stays pending, as when the thread that takes it has not run yet)
// or "slow" (the first such call is made a second late, so that what the process's
// other threads do while it lasts shows before it). "ERRNO@N" fails only the N-th such call and every later one, so that a
// later write to a file can fail while the earlier ones go through. Only wavmend-safe acts on it: the wavmend children it starts, and every
// other program, load the shim and ignore it.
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
    int from = 1;   // the first call (counted from 1) that the rule takes
    bool active = false;
};

const Rule& TheRule() {
    static const Rule rule = [] {
        Rule r;
        const char* text = std::getenv("WAVMEND_CALL_SHIM");
        if (text == nullptr || std::strcmp(program_invocation_short_name, "wavmend-safe") != 0) return r;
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

std::string NameOf(int fd) { return BaseName(PathOfDescriptor(fd)); }

// True when the call is to fail (errno set); stops the process first when the rule
// says so.
bool Hit(const char* call, const std::string& name) {
    const Rule& rule = TheRule();
    if (!rule.active || rule.call != call || fnmatch(rule.name.c_str(), name.c_str(), 0) != 0) return false;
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
    if (TheRule().active && Hit("write", NameOf(fd))) return -1;
    return next(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (TheRule().active && Hit("pwrite", NameOf(fd))) return -1;
    return next(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    if (TheRule().active && Hit("pwrite", NameOf(fd))) return -1;
    return next(fd, data, size, offset);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (TheRule().active && Hit("pread", NameOf(fd))) return -1;
    return next(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
    static auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    if (TheRule().active && Hit("pread", NameOf(fd))) return -1;
    return next(fd, data, size, offset);
}

int fdatasync(int fd) {
    static auto next = Next<int (*)(int)>("fdatasync");
    if (TheRule().active && Hit("fdatasync", NameOf(fd))) return -1;
    return next(fd);
}

int fsync(int fd) {
    static auto next = Next<int (*)(int)>("fsync");
    if (TheRule().active && Hit("fsync", NameOf(fd))) return -1;
    return next(fd);
}

int rename(const char* from, const char* to) {
    static auto next = Next<int (*)(const char*, const char*)>("rename");
    if (TheRule().active && Hit("rename", BaseName(to))) return -1;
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
    if (TheRule().active && Hit("unlink", BaseName(path))) return -1;
    return next(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
    if (TheRule().active && Hit("unlink", BaseName(path))) return -1;
    return next(dirfd, path, flags);
}
}

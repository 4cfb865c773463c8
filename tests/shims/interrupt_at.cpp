// Preloaded into the tool by tests: raises SIGINT in the process right after a
// chosen moment of its end, so that a Ctrl-C lands there every time, not by timing.
//   WAVMEND_SIGINT_AFTER_WRITE=TEXT  after the first write() whose bytes hold TEXT
//   WAVMEND_SIGINT_AFTER_CLOSE=NAME  after the close() of a file whose path ends with NAME,
//                                    the WAVMEND_SIGINT_CLOSE_COUNT-th such close (1 unless set)
//   WAVMEND_SIGINT_AT_EXIT=1         in _exit(), before the process ends (its code chosen)
// The signal is raised once; every call goes on to the C library's own function.
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fd_path.h"

namespace {
bool raised = false;
int closesSeen = 0;

void RaiseOnce() {
    if (raised) return;
    raised = true;
    raise(SIGINT);
}

bool EndsWith(const char* text, size_t size, const char* end) {
    const size_t n = std::strlen(end);
    return n <= size && std::memcmp(text + size - n, end, n) == 0;
}
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    const ssize_t n = real(fd, data, size);
    const char* text = std::getenv("WAVMEND_SIGINT_AFTER_WRITE");
    if (text != nullptr && *text != '\0' && memmem(data, size, text, std::strlen(text)) != nullptr) RaiseOnce();
    return n;
}

extern "C" int close(int fd) {
    using Close = int (*)(int);
    static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    const char* name = std::getenv("WAVMEND_SIGINT_AFTER_CLOSE");
    const std::string path = name != nullptr && *name != '\0' ? PathOfDescriptor(fd) : std::string();
    const int result = real(fd);
    if (!path.empty() && EndsWith(path.data(), path.size(), name)) {
        const char* count = std::getenv("WAVMEND_SIGINT_CLOSE_COUNT");
        if (++closesSeen >= (count != nullptr ? std::atoi(count) : 1)) RaiseOnce();
    }
    return result;
}

extern "C" [[noreturn]] void _exit(int code) {
    using Exit = void (*)(int);
    static const Exit real = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "_exit"));
    const char* atExit = std::getenv("WAVMEND_SIGINT_AT_EXIT");
    if (atExit != nullptr && std::string(atExit) == "1") RaiseOnce();
    real(code);
    for (;;) {
    }
}

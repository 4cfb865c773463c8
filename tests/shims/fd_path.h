// The path a descriptor of the process leads to, for the preload shims that act on
// chosen files: what /proc/self/fd/N names, empty when it cannot be read.
#pragma once
#include <cstdio>
#include <string>
#include <unistd.h>

inline std::string PathOfDescriptor(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

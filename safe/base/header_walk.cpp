// The one walk of a track's WAVE header over an open descriptor.
#include "header_walk.h"

#include <sys/stat.h>

#include "input_file.h"
#include "wave_walk.h"

bool WalkHeader(int fd, uint64_t size, WaveLayout& layout) {
    InputFile file;
    file.fd = fd;
    file.length = size;
    return WalkWaveHeader(file, layout, nullptr, nullptr) == kWalkOk;
}

bool WalkHeaderOf(int fd, WaveLayout& layout, uint64_t& size) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<uint64_t>(info.st_size);
    return WalkHeader(fd, size, layout);
}

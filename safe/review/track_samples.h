// The samples of a track as its review files read them: interleaved stereo frames
// of its data chunk, some of them read as other values where asked.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <vector>

#include "base/api.h"
#include "journal/api.h"
#include "wave_walk.h"

struct Samples {
    int fd;
    WaveLayout layout;
    int64_t frames;
    const std::map<int64_t, FrameValue>* substitute;  // frames read as these values

    // Frames [first, first + count) as interleaved stereo; outside the data: 0. One
    // read, and the substitutes walked from the first at or after first.
    void ReadStereo(int64_t first, int count, int16_t* stereo) const {
        ReadFile(first, count, stereo);
        Substitute(first, count, stereo);
    }

    // The frames as the file holds them.
    void ReadFile(int64_t first, int count, int16_t* stereo) const {
        std::fill_n(stereo, 2 * static_cast<size_t>(count), int16_t{0});
        int64_t lo = std::max<int64_t>(first, 0), hi = std::min<int64_t>(first + count, frames);
        if (hi > lo) {
            unsigned char* bytes = reinterpret_cast<unsigned char*>(stereo + 2 * (lo - first));
            ReadAllAt(fd, bytes, static_cast<size_t>(hi - lo) * 4, layout.dataStart + 4 * static_cast<uint64_t>(lo));
            // The file's samples are little-endian; on a big-endian host, turn them.
            if constexpr (std::endian::native == std::endian::big)
                for (int64_t k = 2 * (lo - first); k < 2 * (hi - first); ++k)
                    stereo[k] = static_cast<int16_t>(static_cast<uint16_t>(stereo[k]) >> 8 |
                                                     static_cast<uint16_t>(stereo[k]) << 8);
        }
    }

    // The substitutes of those frames put in.
    void Substitute(int64_t first, int count, int16_t* stereo) const {
        if (substitute == nullptr) return;
        for (auto it = substitute->lower_bound(first); it != substitute->end() && it->first < first + count; ++it) {
            stereo[2 * (it->first - first)] = it->second.left;
            stereo[2 * (it->first - first) + 1] = it->second.right;
        }
    }

    // The same into left and right.
    void Read(int64_t first, int count, int16_t* left, int16_t* right) const {
        std::vector<int16_t> stereo(2 * static_cast<size_t>(count));
        ReadStereo(first, count, stereo.data());
        for (int k = 0; k < count; ++k) {
            left[k] = stereo[2 * static_cast<size_t>(k)];
            right[k] = stereo[2 * static_cast<size_t>(k) + 1];
        }
    }
};

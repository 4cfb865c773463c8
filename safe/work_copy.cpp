// The canonical copy of a track wavmend runs on (its run, check and write-back are
// in copy_route_run.cpp, copy_route_undo.cpp and copy_write_back.cpp).
#include "copy_route.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "flac_track.h"

using namespace track_steps;

void PutLittle(std::string& out, uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
}

namespace {
// The samples of a mono or stereo 16-bit WAVE track, frame by frame into the copy.
bool WaveToCopy(int trackFd, const TrackFormat& f, int copyFd, std::string& why) {
    const unsigned frameBytes = 2 * f.channels;
    constexpr uint64_t kChunk = 65536;
    std::vector<unsigned char> in(frameBytes * kChunk), out(4 * kChunk);
    for (uint64_t at = 0; at < f.frames;) {
        const uint64_t n = std::min(kChunk, f.frames - at);
        if (!ReadAllAt(trackFd, in.data(), frameBytes * n, f.dataStart + frameBytes * at)) {
            why = "reading error (the track is shorter than its data chunk says)";
            return false;
        }
        for (uint64_t k = 0; k < n; ++k) {
            const unsigned char* s = &in[frameBytes * k];
            unsigned char* d = &out[4 * k];
            d[0] = s[0], d[1] = s[1];
            d[2] = s[frameBytes - 2], d[3] = s[frameBytes - 1];
        }
        if (!WriteAllAt(copyFd, out.data(), 4 * n, static_cast<int64_t>(kCopyHeaderSize + 4 * at))) {
            why = "cannot write the private copy";
            return false;
        }
        at += n;
    }
    std::string header = CopyHeader(f.frames);
    if (!WriteAllAt(copyFd, header.data(), header.size(), 0)) {
        why = "cannot write the private copy";
        return false;
    }
    return true;
}

}  // namespace

int MakeCopy(const Workspace& work, int trackFd, const std::string& track, const TrackFormat& f, TrackCopy& copy,
             std::string& why) {
    copy.fd = open(work.Track().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (work.path.empty() || copy.fd < 0) {
        why = "cannot make a private copy";
        return kSafeSidecar;
    }
    if (f.flac) return DecodeFlacToCopy(track, copy.fd, copy.frames, why) ? 0 : kExitReadError;
    copy.frames = f.frames;
    return WaveToCopy(trackFd, f, copy.fd, why) ? 0 : kExitReadError;
}

std::string CopyHeader(uint64_t frames) {
    const uint64_t data = 4 * frames;
    std::string h = "RIFF";
    PutLittle(h, 36 + data, 4);
    h += "WAVEfmt ";
    PutLittle(h, 16, 4);
    PutLittle(h, 1, 2);          // PCM
    PutLittle(h, 2, 2);          // channels
    PutLittle(h, 44100, 4);      // what wavmend takes, whatever the track's own rate
    PutLittle(h, 44100 * 4, 4);  // bytes a second
    PutLittle(h, 4, 2);          // bytes a frame
    PutLittle(h, 16, 2);
    h += "data";
    PutLittle(h, data, 4);
    return h;
}

// The codec's rows and the pieces of the copy and the write-back they are made of,
// which stay in this module (codec.cpp's table, wave_codec.cpp, flac_codec.cpp).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "codec.h"

extern const Codec kWaveCodec;
extern const Codec kFlacCodec;

// The samples of a mono or stereo 16-bit WAVE track into the copy, hashed in pieces of
// request.pieces bytes (when not 0) into copy; with no copy's file (fd -1), only hashed.
bool WaveToCopy(int trackFd, const TrackFormat& f, const CopyRequest& request, TrackCopy& copy, std::string& why);
// A WAVE track's write-back, in place (copy_write_back.cpp).
WriteBackResult WaveBack(const CopyTarget& t, const std::vector<FrameValue>& values,
                         const std::map<int64_t, FrameValue>& held);
// A FLAC track's write-back as a new file renamed over the track: 0 or the exit code.
int FlacBack(const CopyTarget& t, const std::vector<FrameValue>& values, const std::string& md5, std::string& why);
// Why nothing was written when a FLAC track's file changed during the run.
inline constexpr const char* kFlacChangedDuringRun =
    "another program changed the track during the run (wrote into it, or changed its mode or owner); nothing was "
    "written";

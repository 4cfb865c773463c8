// The codec's rows and the pieces of the copy and the write-back they are made of,
// which stay in this module (codec.cpp's table, wave_codec.cpp, flac_codec.cpp;
// the copy of a WAVE track is made in private_copy.cpp).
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

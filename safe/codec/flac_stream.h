// What the FLAC files (flac_decode.cpp, flac_copy.cpp, flac_encode.cpp) share: a
// file's stream decoded through libFLAC, whole or in parts at once, and where its
// metadata blocks and its stream lie.
#pragma once
#include <FLAC/format.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flac_frames.h"

// Where the FLAC stream of the file at fd (size bytes) ends: before a trailing
// ID3v1 tag (its last 128 bytes, beginning "TAG" and with a year of digits or blank,
// which some taggers append after the last frame), else at its end.
uint64_t FlacStreamEnd(int fd, uint64_t size);

// Decodes path, handing each block of frames (16-bit samples) to take, with libFLAC's
// CRC check of every frame and its MD5 check of the whole stream.
struct Decoding {
    std::function<bool(const FLAC__Frame*, const FLAC__int32* const*)> take;
    std::string error;
    bool done = false;      // take has all it wants: the decoding stops
    uint64_t frameEnd = 0;  // where the frame handed to take ends in the file (0: unknown)
};

// From frame from on; the MD5 check (with whole) needs all of the stream. Stops
// with "interrupted" at a Ctrl-C.
bool Decode(const std::string& path, Decoding& d, std::string& why, uint64_t from = 0, bool whole = true);

// How many decoders share a stream of frames frames: up to four, for long ones.
unsigned PartsFor(uint64_t frames);

// What a part's decoder hands on: frames [from, upTo) of the stream, which are samples
// from - first on of the decoded block.
using PartTake = std::function<bool(unsigned part, uint64_t from, uint64_t upTo, uint64_t first,
                                    const FLAC__int32* const* buffer, std::string& error)>;

// Decodes frames [0, frames) of path (channels channels) in parts parts at once, each
// decoder seeking to its part's first frame; the last part reads to the stream's end,
// which must be at frames. With one part libFLAC also checks the stream's MD5.
// places, when given, gets every frame the decoders saw (as IndexFlacFrames takes them).
bool DecodeParts(const std::string& path, uint64_t frames, unsigned channels, unsigned parts, const PartTake& take,
                 std::string& why, std::vector<FlacFramePlace>* places = nullptr);

// The MD5 of the first frames of the canonical copy at copyFd as a FLAC stream of
// channels channels states it (hex); empty when the copy cannot be read.
std::string Md5OfCopy(int copyFd, uint64_t frames, unsigned channels);

// A 16-bit sample, little-endian, at at.
void PutSample(unsigned char* at, FLAC__int32 value);

// One metadata block of a file as libFLAC's iterator finds it: header offset, type, body length.
struct BlockPlace {
    FLAC__MetadataType type;
    uint64_t offset;
    unsigned length;
};

// Every metadata block of path in order, and where the audio frames begin.
bool BlockPlaces(const std::string& path, std::vector<BlockPlace>& blocks, uint64_t& framesStart);

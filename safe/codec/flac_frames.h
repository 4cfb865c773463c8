// A FLAC track repaired frame by frame: its frames as the decoding found them, one
// frame encoded anew and numbered as the frame it replaces, and the new file made of
// the track's bytes with only those frames (and STREAMINFO, SEEKTABLE) changed.
#pragma once
#include <FLAC/format.h>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/api.h"

// One audio frame of a stream: its bytes [offset, offset + length) of the file, and
// its samples [first, first + samples).
struct FlacFramePlace {
    uint64_t offset = 0, length = 0, first = 0;
    uint32_t samples = 0;
};

// Every frame of a stream from the places its decoders saw (offset unknown: end in
// length; a decoder that sought into a frame saw it cut, with a later first sample),
// the first frame from framesStart, the last ending at streamEnd and sample total.
// False, and places empty, when they do not make one stream of whole frames.
bool IndexFlacFrames(std::vector<FlacFramePlace>& places, uint64_t framesStart, uint64_t streamEnd, uint64_t total);

// The CRCs a frame carries: CRC-8 of its header (x^8 + x^2 + x + 1) and CRC-16 of
// the whole frame (x^16 + x^15 + x^2 + 1), both from 0.
uint8_t FlacCrc8(const unsigned char* bytes, size_t size);
uint16_t FlacCrc16(const unsigned char* bytes, size_t size);

// The bytes of a frame's header up to and including its CRC-8; 0 when it is none.
size_t FlacHeaderLength(const std::string& frame);

// Encodes samples (interleaved, channels of them, samples frames) into one frame at
// libFLAC's strongest level, its header then carrying the number (blocking strategy
// and coded frame or sample number) of the frame original, both CRCs computed again.
bool EncodeFlacFrame(const std::vector<FLAC__int32>& interleaved, unsigned samples, unsigned channels, unsigned rate,
                     const std::string& original, std::string& frame, std::string& why);

// Decodes frame alone, behind the stream's STREAMINFO block (its 4-byte header and
// body): true when libFLAC finds it whole (both CRCs), of channels channels of 16
// bits and beginning at sample first; interleaved gets its samples.
bool DecodeFlacFrame(const std::string& streamInfo, const std::string& frame, uint64_t first, unsigned channels,
                     std::vector<FLAC__int32>& interleaved);

// As DecodeFlacFrame: true when frame holds samples [first, first + n) of
// interleaved.size() / channels, and they are interleaved.
bool FlacFrameHolds(const std::string& streamInfo, const std::string& frame, uint64_t first, unsigned channels,
                    const std::vector<FLAC__int32>& interleaved);

// The new file of a track repaired frame by frame.
struct FlacRebuild {
    int trackFd = -1;                           // the track opened
    const std::vector<FlacFramePlace>* frames;  // its frames
    int copyFd = -1;                            // the canonical copy that holds the audio to write
    unsigned channels = 2, rate = 44100;
    std::vector<size_t> touched;  // the frames written anew, in order
    // Bytes a frame had before (the journal's, oldest first): one whose audio is the
    // copy's is written as it was, instead of an encoding.
    std::map<size_t, std::vector<std::string>> known;
    // STREAMINFO and SEEKTABLE blocks (header and body) to put back as they were (a
    // whole undo); empty: the track's, with what the new frames change.
    std::string info, table;
    std::function<void(int)> progress;         // hundredths of a per cent of the work
    std::shared_future<std::string> audioMd5;  // the copy's audio's MD5 taken already, or not valid
};

// Makes the new file beside the track at path (out, as MakeNewFile), writes it and
// reads it back: every new frame decoded and compared with the copy, every other byte
// compared with the track's, the STREAMINFO's MD5 (when stated) over the copy's audio,
// which must also be md5 (hex) when that is not empty. Nothing is synced or renamed.
bool RebuildFlac(const FlacRebuild& job, const std::string& path, NewFile& out, const std::string& md5,
                 std::string& why);

// How a FLAC track's write-back goes frame by frame (copy_route.h's CopyTarget).
struct FlacByFrame {
    std::map<size_t, std::vector<std::string>> known;  // as FlacRebuild's
    std::string info, table;                           // as FlacRebuild's
    bool whole = false;                                // a whole undo: every frame the journal holds is written anew
};

struct FrameValue;
struct Journal;
struct JournalSection;

// The frames that hold values' frames, in order.
std::vector<size_t> FramesHolding(const std::vector<FlacFramePlace>& frames, const std::vector<FrameValue>& values);

// A run's section (before its opening is written) gets the track's STREAMINFO and
// SEEKTABLE blocks and the bytes of every frame that holds one of values' frames (the
// samples the write-back changes).
bool SaveFlacFrames(int trackFd, const std::vector<FlacFramePlace>& frames, const std::vector<FrameValue>& values,
                    JournalSection& section);

// The samples of values' frames as the track holds them (a mono track's one sample in
// both channels), each frame of the track that holds one decoded alone, on every
// processor: false when one cannot be read or decoded whole.
bool FlacTrackSamples(int trackFd, const std::vector<FlacFramePlace>& frames, unsigned channels,
                      std::vector<FrameValue>& values);


// An undo's frames and blocks from the journal: false when a run of it was not made
// frame by frame, or the frames it holds are not the track's (the undo then encodes
// the track anew whole, as such a run did).
bool FlacUndoFrames(const Journal& journal, const std::vector<FlacFramePlace>& frames, bool whole, FlacByFrame& by);

// FLAC tracks through libFLAC: the stream's facts, its samples decoded into the
// private canonical copy wavmend runs on, and the repaired copy encoded into a new
// FLAC file with the original's metadata blocks, checked sample by sample.
#pragma once
#include "base/api.h"
#include "flac_frames.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FlacStreamInfo {
    unsigned channels = 0, rate = 0, bits = 0;
    uint64_t totalSamples = 0;            // 0: the stream does not say
    unsigned minBlock = 0, maxBlock = 0;  // equal for a fixed block size
    unsigned char md5[16] = {};           // all 0: the stream states none
    std::string Md5Hex() const;           // empty when the stream states none
    bool HasMd5Stated() const { return !Md5Hex().empty(); }
};

// The STREAMINFO block of path; false with why when path is no readable FLAC file.
bool ReadFlacStreamInfo(const std::string& path, FlacStreamInfo& info, std::string& why);

// The check of a stream's MD5 that its decoding left to go on beside the run: the
// MD5 of the copy as the decoders wrote it, taken while wavmend runs on it.
class FlacMd5Check {
public:
    virtual ~FlacMd5Check() = default;  // waits for the hashing, which reads the copy
    // wavmend has changed the copy (or may have): what is hashed now is the copy with
    // patches (its old samples, sorted by offset) in place.
    virtual void Again(std::vector<Patch> patches) = 0;
    // Waits: true when the audio hashed has the MD5 the stream states; else why, as
    // the decoding would have said it.
    virtual bool Holds(std::string& why) = 0;
};

// What a decode into the copy does besides. pieces, when given with its piece not 0:
// the copy's pieces of that size hashed as the decoders write them, as PrintPieces
// would find them. later, when given: a long stream's MD5 is checked beside the run
// instead of before the decode returns (*later gets the check; it stays null when the
// decode checked it, or there is none to make).
struct FlacCopyExtras {
    TrackPieces* pieces = nullptr;
    std::unique_ptr<FlacMd5Check>* later = nullptr;
    unsigned threads = 1;  // to hash a short stream's copy with, after it is decoded
};

// Decodes the whole of path (16-bit, mono or stereo) into the canonical copy at copyFd
// (see work_copy.h), checking every frame's CRC and, when the stream states one, its
// MD5 (unless extras leave it for later). frames receives the frames written; places,
// when given, where each frame of the stream lies (none when they cannot be told);
// progress, when given, the part decoded in hundredths of a per cent, as it goes (from
// the calling thread). False with why when the stream is damaged.
bool DecodeFlacToCopy(const std::string& path, int copyFd, uint64_t& frames, std::string& why,
                      std::vector<FlacFramePlace>* places = nullptr, const std::function<void(int)>& progress = nullptr,
                      const FlacCopyExtras& extras = {});

// How the new file is encoded.
struct FlacEncoding {
    int level = -1;          // 0-8; -1: libFLAC's default
    unsigned channels = 2;   // of the track: a mono track takes the copy's left channel
    unsigned rate = 44100;   // of the track
    unsigned blockSize = 0;  // a fixed block size to keep; 0: the level's own
};

// Encodes frames of the canonical copy at copyFd into a new file beside the track,
// made in workDir first and then as out (MakeNewFile at the track's path, once the
// encoding is done; out.fd stays -1 when it cannot be made): the STREAMINFO is the
// new stream's, a SEEKTABLE is written when the original (the track open at
// originalFd, at path) has one, and every other block of the original is copied
// byte for byte in its order, after what the original holds before its stream (an
// ID3v2 tag). The new file is then decoded again through its descriptor and every
// sample compared with the copy (libFLAC checks the MD5 its STREAMINFO states on the
// way). False with why. With md5 (hex) not empty, the new file's audio must have
// that MD5 too. Nothing is synced or renamed here.
bool EncodeCopyToFlac(int copyFd, uint64_t frames, const FlacEncoding& encoding, int originalFd,
                      const std::string& path, NewFile& out, const std::string& workDir, const std::string& md5,
                      std::string& why);

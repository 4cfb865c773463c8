// The private canonical copy of a track that wavmend cannot take as it is: a 16-bit
// stereo WAVE file whose header says 44,100 Hz, a file with no name in CopyDirectory()
// (it goes with the processes that hold it, so that a killed run leaves no copy
// behind), reached by wavmend through a link in the run's private directory.
#pragma once
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/api.h"
#include "flac_frames.h"
#include "flac_track.h"
#include "track_format.h"
#include "track_frames.h"

// The copy: a 44-byte header, then the frames; its samples end before kCopyLimit.
constexpr uint64_t kCopyHeaderSize = 44;
constexpr uint64_t kCopyLimit = kLongDataEnd;
std::string CopyHeader(uint64_t frames);
// Appends value to out as bytes bytes, the lowest first.
void PutLittle(std::string& out, uint64_t value, int bytes);

// The copy's file, closed at the end.
struct TrackCopy {
    int fd = -1;
    uint64_t frames = 0;
    // What a pass over the copy would keep of its pieces, with its checksum: read when
    // the copy was hashed as it was made (a WAVE track's, when asked).
    TrackPieces pieces;
    // Where a file system cannot make a file with no name: the private directory that
    // holds the copy under a name.
    std::string directory;
    // A FLAC track's frames as its decoding found them (flac_frames.h); empty when
    // they cannot be told, and the track is then encoded anew whole.
    std::vector<FlacFramePlace> flacFrames;
    // Or not valid: the MD5 (hex) of a FLAC track's audio as wavmend left the copy,
    // taken while the run goes on to its write-back (BeginAudioMd5).
    std::shared_future<std::string> audioMd5;
    // Or null: the check of a FLAC track's MD5 that its decoding left to go on beside
    // the run (CopyRequest's laterMd5), which must hold before the track is written.
    std::unique_ptr<FlacMd5Check> sourceMd5;
    ~TrackCopy() {
        if (audioMd5.valid()) audioMd5.wait();  // it reads through fd
        sourceMd5.reset();                      // so does it
        if (fd >= 0) close(fd);
        if (!directory.empty()) RemoveTree(directory);
    }
    WaveLayout Layout() const { return {static_cast<uint32_t>(kCopyHeaderSize), static_cast<uint32_t>(4 * frames)}; }
    uint64_t Size() const { return kCopyHeaderSize + 4 * frames; }
};

// How a copy is made: pieces, when not 0, the size of the pieces to hash the copy in
// as it is written (a WAVE track's copy); threads, how many threads convert and hash.
struct CopyRequest {
    uint64_t pieces = 0;
    unsigned threads = 1;
    // Or empty: the part of a FLAC track decoded into the copy, in hundredths of a per
    // cent, as it goes.
    std::function<void(int)> progress;
    // A FLAC track's MD5 checked beside the run, in TrackCopy's sourceMd5, instead of
    // before the copy is made.
    bool laterMd5 = false;
};

// Makes the copy of the track open on trackFd (read only through it) and its link named as the
// track in the workspace; returns 0 or the exit code with why.
int MakeCopy(const track_steps::Workspace& work, int trackFd, const TrackFormat& f, const CopyRequest& request,
             TrackCopy& copy, std::string& why);
// The checksum the copy of the WAVE track open on trackFd would have, hashed in pieces
// of piece bytes (ChecksumPieces), from one read of the track and no copy written;
// empty when the track cannot be read.
std::string ChecksumOfCopy(int trackFd, const TrackFormat& f, uint64_t piece, unsigned threads);
// The outcome of a run or undo whose MakeCopy failed with code: a copy that could not
// be written (12) left the track as it was; a Ctrl-C during the copy is said as one.
TrackOutcome CopyNotMade(int code, const std::string& why);

// The private copy's frames and the write-back of the samples wavmend changed there
// into the track (copy_write_back.cpp), which the route's run and undo share.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/api.h"
#include "flac_frames.h"
#include "journal/api.h"
#include "private_copy.h"
#include "track_format.h"

// The values as patches of the copy's bytes, sorted by offset.
std::vector<Patch> Patches(const WaveLayout& layout, const std::vector<FrameValue>& values);
// Writes values into the private copy (which needs no sync).
bool WriteFrames(int fd, const WaveLayout& layout, const std::vector<FrameValue>& values);
// The values of values' frames of the copy as it holds them now.
bool ReadFrames(int fd, const WaveLayout& layout, std::vector<FrameValue>& values);
// The values of frames of the copy as it holds them now, by frame.
bool HeldFrames(int fd, const WaveLayout& layout, const std::vector<FrameValue>& frames,
                std::map<int64_t, FrameValue>& held);

// One frame of a WAVE track as its copy holds it: a mono track's one sample in both
// channels.
bool ReadTrackFrame(int fd, const TrackFormat& f, int64_t frame, FrameValue& v);
// The samples of values' frames as the copy of the track holds them: a WAVE track's
// read in place, a FLAC track's decoded from its frames (frames, as its copy found
// them) that hold them.
bool ReadTrackFrames(int fd, const TrackFormat& f, const std::vector<FlacFramePlace>& frames,
                     std::vector<FrameValue>& values);

// Begins the MD5 of a FLAC track's audio as its copy holds it (wavmend has run, and
// nothing writes the copy after), which the new file's STREAMINFO states; and beside
// it the check of the MD5 the track states, left by the decoding, over the copy with
// old (the samples wavmend changed, as the track holds them) put back.
void BeginAudioMd5(const TrackFormat& format, TrackCopy& copy, const std::vector<FrameValue>& old);
// Waits for the check of the MD5 a FLAC track states that its decoding left for later:
// true when it holds or there is none, else false with why.
bool FlacMd5Holds(const TrackCopy& copy, std::string& why);
// How a run's write-back goes: frame by frame when its section keeps the frames.
const FlacByFrame* RunByFrame(const JournalSection& section);

// The file open on fd is as it was when opened: no write since, no change of its
// size, mode or owner.
bool FileAsOpened(int fd, const struct stat& opened);

// The track a run or undo of the copy route writes its samples back into.
struct CopyTarget {
    const TrackFormat& format;
    const std::string& path;  // the track's name
    int fd = -1;              // the locked track (for writing, a WAVE track)
    struct stat opened {};    // the track when it was opened, before its samples were read
    const TrackCopy& copy;
    int flacLevel = -1;
    std::string workDir;
    // A FLAC track written frame by frame (its copy's frames known); null: encoded anew whole.
    const FlacByFrame* byFrame = nullptr;
    std::function<void(int)> progress;  // of a FLAC write-back, in hundredths of a per cent
};

// What a write-back did: 0 or an exit code, with why.
struct WriteBackResult {
    int code = 0;           // 0, kSafeChanged, kSafeInterrupted, or another exit code
    size_t foreign = 0;     // kSafeChanged: the frames another program wrote, left as it wrote them
    bool takenBack = true;  // after a failure, every frame this wrote holds its old samples again
    std::string why;
};

// Puts values (frames of the copy) into the track: for WAVE in place, each frame
// written only while it holds its held value (by frame), then synced, and what was
// written taken back again when a frame held anything else (another program's write,
// which stays) or a write failed; for FLAC as a new file encoded from the copy (which
// already holds them; or frame by frame, only the frames that hold values written anew,
// with byFrame), checked, synced and renamed over the track with its mode and
// owner, only while the track's file is still the one opened, as it was opened (no
// write, no change of mode or owner since); with md5 not empty the new file's audio
// must have it. Nothing is ever written into a file that took the track's name.
WriteBackResult WriteBack(const CopyTarget& target, const std::vector<FrameValue>& values,
                          const std::map<int64_t, FrameValue>& held, const std::string& md5);

// The new FLAC file of a run is made beside the track (new_file.h: TRACK.XXXXXXXX.tmp,
// an earlier version's TRACK.new.tmp) before it is renamed over it; a run or undo on
// the track removes one that a crashed run left (RemoveEncodingLeftovers, which the
// caller calls while it holds the track's lock, as --clean does too).
std::vector<std::string> RemoveEncodingLeftovers(const std::string& track);

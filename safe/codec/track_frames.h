// What the route's steps and the codec share: the run's private directory, and the
// track's frames read, compared with what the run expects, written only where they
// still hold what the companion knows, and put back (track_frames.cpp).
#pragma once
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/api.h"
#include "command_words.h"
#include "journal/api.h"
#include "log_name.h"
#include "wave_walk.h"

namespace track_steps {

// An outcome that failed with code, and why.
inline TrackOutcome Failure(int code, const std::string& problem) {
    TrackOutcome out;
    out.code = code;
    out.problem = problem;
    return out;
}

// A directory of the run's own, removed with everything in it at the end. The track
// has its own file name in it, so that wavmend's log and messages name it as a run
// of wavmend on the track itself would.
struct Workspace {
    // holdsCopy: the track is copied in (a preview, a canonical copy), not linked.
    // wavmend and its options are checked before the album's first such directory is
    // made, as before its first run: a refusal (or a TMPDIR that takes no directory)
    // ends the album, said once, with no track changed.
    Workspace(const std::string& track, bool holdsCopy) : Workspace(track, holdsCopy, Later{}) { Make(); }
    // One made only by Make(), for a run that may end before it needs one (a skip).
    struct Later {};
    Workspace(const std::string& track, bool holdsCopy, Later) : name(BaseName(track)), holdsCopy_(holdsCopy) {}
    void Make() {
        if (made_) return;
        made_ = true;
        path = WavmendChecked() == 0 ? MakePrivateDirectory(holdsCopy_) : std::string();
        error = path.empty() ? errno : 0;
    }
    std::string name;
    std::string path;
    int error = 0;  // why the directory could not be made (path empty)
    ~Workspace() {
        if (!path.empty()) RemoveTree(path);
    }
    std::string Track() const { return path + "/" + name; }
    std::string Log() const { return path + "/" + LogFileName(UpperCaseAscii(name)); }
    // The track's name here, for a run of wavmend on the companion's own open file:
    // a link to descriptor 3 of whoever opens it, which is that file in every child
    // (RunWavmend hands it down as 3). wavmend then opens the very file the companion
    // locked and checked, even when another file has taken its name since.
    bool LinkToOwnFile() const { return !path.empty() && symlink("/proc/self/fd/3", Track().c_str()) == 0; }

private:
    bool holdsCopy_ = false, made_ = false;
};

// The samples' place in the track of size bytes open on fd, as wavmend's header walk
// finds it; false when the header cannot be walked.
bool Layout(int fd, uint64_t size, WaveLayout& layout);
bool ReadFrame(int fd, const WaveLayout& layout, int64_t frame, FrameValue& v);

// What the run changed: each old frame read again; the channels of each that changed
// go to changed (1 left, 2 right, by frame) and its new value to now. False when a
// frame cannot be read (changed and now then hold the frames before it).
bool ReadChanges(int fd, const WaveLayout& layout, const std::vector<FrameValue>& old,
                 std::map<int64_t, unsigned>& changed, std::vector<FrameValue>& now);

// Why the changed frames do not match the findings the journal expected (each may
// change only its finding's channels; after a whole run, exactly those), or empty.
std::string FindingMismatch(const std::vector<FrameChannels>& expected, const std::map<int64_t, unsigned>& changed,
                            bool whole);

// True while path still names the file open on fd; what became of the name when not.
bool StillNamed(const std::string& path, int fd);
std::string Replaced(const std::string& path);
// Before anything is written: empty while path still names the file open on fd,
// else the refusal that says what became of the name.
TrackOutcome StillNamedBeforeWriting(const std::string& path, int fd);

// While a track's frames are written, a write lease on it: a program that opens it
// meanwhile waits (at most the system's lease-break time) until the write-back is
// done, so that its write lands after the companion's, never between a frame's read
// and its write. The kernel grants it only where fd is the track's one open
// descriptor and to its owner (or root): elsewhere each frame is compared just
// before it is written, as always.
struct WriteLease {
    explicit WriteLease(int f) : fd(f), held(fcntl(f, F_SETLEASE, F_WRLCK) == 0) {}
    WriteLease(const WriteLease&) = delete;
    WriteLease& operator=(const WriteLease&) = delete;
    ~WriteLease() {
        if (held) fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    int fd;
    bool held;
};

// Writes each frame's want value where the track holds its expected value (by
// frame), each frame compared just before it is written, so that a write by another
// program is never overwritten unless it lands within those microseconds. A frame
// that already holds want is left; one that holds anything else is counted in
// foreign and left as it is; written gets what each written frame held. channels:
// of the track (a mono track's frame is its one sample, held in both channels of a
// value). False when the track cannot be read, written or synced; syncError, when
// given, gets the errno of a failed sync (0 otherwise).
bool CompareAndWrite(int fd, const WaveLayout& layout, const std::vector<FrameValue>& want,
                     const std::map<int64_t, FrameValue>& expected, size_t& foreign,
                     std::vector<FrameValue>* written = nullptr, unsigned channels = 2, int* syncError = nullptr);

// Puts the journaled old samples back into the companion's own file where it still
// holds what this run left there (left, by frame); see CompareAndWrite. -1 when the
// track cannot be written, else the frames left as another program wrote them.
long PutBack(int fd, const WaveLayout& layout, const std::vector<FrameValue>& old, const std::vector<FrameValue>& left);
// What a put-back did, for the end of a message.
std::string PutBackWords(long foreign);

// The bytes of the track outside scope (its header and the chunks around the
// samples), empty when the scope is the whole track.
bool BytesOutside(int fd, uint64_t size, const ChecksumScope& scope, std::string& bytes);

}  // namespace track_steps

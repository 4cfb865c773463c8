// The steps of a track's run that every route shares (track.cpp): the private
// directory, the locked track, wavmend as a child, the journal and the findings.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "activity_log_reader.h"
#include "child.h"
#include "command_words.h"
#include "files.h"
#include "journal.h"
#include "labels.h"
#include "log_name.h"
#include "records.h"
#include "track.h"
#include "track_hash.h"

namespace track_steps {

TrackOutcome Failure(int code, const std::string& problem);

// What an undo puts back, from the journal: each journaled frame's history, the
// original samples of every frame (originals), and those the undo writes (restore):
// all of them, or with frames only theirs, in order. An empty outcome, or the
// refusal (nothing written) when frames names one without a repair or the last run
// did not finish.
TrackOutcome FramesToRestore(const Journal& journal, const std::vector<int64_t>* frames,
                             std::map<int64_t, FrameHistory>& history, std::vector<FrameValue>& originals,
                             std::vector<FrameValue>& restore);

// A directory of the run's own, removed with everything in it at the end. The track
// has its own file name in it, so that wavmend's log and messages name it as a run
// of wavmend on the track itself would.
struct Workspace {
    // holdsCopy: the track is copied in (a preview, a canonical copy), not linked.
    Workspace(const std::string& track, bool holdsCopy) : name(BaseName(track)), path(MakePrivateDirectory(holdsCopy)) {}
    std::string name;
    std::string path;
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
};

// An open track with its lock; the descriptor closes (and the lock goes) at the end.
struct OpenTrack {
    int fd = -1;
    uint64_t size = 0;
    ~OpenTrack() {
        if (fd >= 0) close(fd);
    }
};

// Opens path and takes its lock: exclusive for what may write, shared for a preview.
// Returns 0 or the exit code with problem set.
int Open(const std::string& path, bool writable, bool exclusive, OpenTrack& track, std::string& problem);

bool ReadFrame(int fd, const WaveLayout& layout, int64_t frame, FrameValue& v);
Patch FramePatch(const WaveLayout& layout, const FrameValue& v);

// What wavmend said when it failed, with the track named as the user named it, and
// the exit code the track gets for it.
std::string ChildProblem(const ChildResult& child, const std::string& track);
int ChildCode(const ChildResult& child);

void CountFindings(const ActivityLogSummary& log, TrackOutcome& out);
// True while path still names the file open on fd; what became of the name when not.
bool StillNamed(const std::string& path, int fd);
std::string Replaced(const std::string& path);
// Where wavmend's findings budget stopped its scan (-1: it went through), and the
// problem that names it.
int64_t ScanStop(const ActivityLogSummary& log);
std::string ScanStopProblem(int64_t frame, uint32_t dataSize, unsigned rate = 44100);
// The journal of a track as it stands: absent (exists false), or read whole.
int LoadJournal(const std::string& path, uint64_t trackSize, bool& exists, Journal& journal, std::string& problem);
// Appends text to the journal (a new journal appears whole, by a rename); with sync it
// is on disk when this returns. keep: the journal's sound length (SIZE_MAX: all).
bool AppendJournal(const std::string& path, const std::string& text, bool sync, size_t keep);

// Writes each frame's want value where the track holds its expected value (by
// frame), compared just before it is written; a frame that holds anything else is
// counted in foreign and left as another program wrote it. written gets what each
// written frame held. channels: of the track (a mono frame is its one sample).
// False when the track cannot be read, written or synced.
bool CompareAndWrite(int fd, const WaveLayout& layout, const std::vector<FrameValue>& want,
                     const std::map<int64_t, FrameValue>& expected, size_t& foreign,
                     std::vector<FrameValue>* written = nullptr, unsigned channels = 2);
// What a put-back did (foreign: frames left as another program wrote them; -1: it
// failed), for the end of a message.
std::string PutBackWords(long foreign);
// Takes a run's or undo's sections out of the journal again (keep: it held sealed
// sections before, kept up to soundLength; else it goes).
bool RollBackJournal(const std::string& path, bool keep, size_t soundLength);
// True, with the "already repaired in run N ..." words, when the journal's last run
// ended "repaired" with these very options (the caller then compares the checksum).
bool RepairedWithTheseOptions(const SafeSettings& settings, const Journal& journal, std::string& why);

std::vector<FindingAction> Actions(const ActivityLogSummary& log, const std::map<int64_t, unsigned>& changed,
                                   bool preview, int mode);
unsigned CountRepaired(const std::vector<FindingAction>& actions);

// Runs wavmend for the track inside the workspace (eliminate replaces the user's /E
// when not null); the log text comes back in logText.
ChildResult RunChild(const SafeSettings& settings, const Workspace& work, const char* eliminate, int keepFd,
                     const std::function<void(int)>& progress, std::string& logText);

}  // namespace track_steps

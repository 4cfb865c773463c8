// What the private-copy route's run (copy_route_run.cpp) and undo
// (copy_route_undo.cpp) share besides the codec's copy and write-back: journals of the
// track's own bytes, and a run after one that was killed.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "codec/api.h"
#include "track_steps.h"
#include "work_copy.h"


// Why a run or undo stops when the file it opened is not the track whose header the
// album read (saved anew meanwhile, or its samples moved).
inline constexpr const char* kHeaderChanged =
    "another program changed the track since its header was read (saved it anew, or moved its samples); nothing "
    "was written";
// How a run or undo of the route that writes the track opens it: for writing where
// its codec writes the samples in place, else to be replaced by a rename.
inline TrackAccess WriteAccess(const Codec& codec) {
    return codec.inPlace ? TrackAccess::kUndo : TrackAccess::kReplace;
}

// Whether the journal's checksums are of the track's own bytes (journal_of_track.cpp),
// not of its private copy's.
bool OfTrackBytes(const Journal& journal);
// The journal's checksum of the track itself, and with values in their frames; layout
// gets the track's own (a failed read when its header cannot be walked).
TrackChecksum TrackBytesChecksum(const Journal& journal, const OpenTrack& track, const std::vector<FrameValue>& values,
                                 unsigned threads, WaveLayout& layout);

// Whether the track is as the unsealed opening of the journal (which holds no sealed
// section) found it: the copy's checksum copyChecksum, or for a WAVE track's journal
// of an earlier route the checksum of its own bytes.
bool UnsealedBeforeHolds(const Journal& journal, const std::string& copyChecksum, const OpenTrack& track,
                         unsigned threads);

// A journaled run of a track of this route that meets its journal ending in a run
// that never ended (killed): PutBackUnfinishedRun (track_steps.h) on the copy made
// from the track as it is now, and the copy's frames into the track as WriteBack
// writes them (a FLAC track is then another file, which the run opens anew); note
// says so. Nothing is done, and no failure given, where the run itself will refuse
// (the track cannot be opened or is locked, the journal is damaged).
TrackOutcome AfterKilledCopyRun(const SafeSettings& settings, const TrackJob& job, const TrackFormat& format,
                                std::string& note);

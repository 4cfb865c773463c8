// What the other modules ask of a track: its run, undo and --forget. Every track
// wavmend can take goes through a private canonical copy (16-bit stereo 44,100 Hz
// WAVE), and the samples it changed go back into the track behind the write-ahead
// journal, whose checksums are the copy's (or, for a journal of an earlier release,
// the track's own bytes').
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/api.h"
#include "codec/api.h"

// A file wavmend must judge itself (its header cannot be walked to its samples): a
// preview or survey of it, or wavmend's own refusal of a run (track.cpp). progress
// gets the current percentage in hundredths.
TrackOutcome RunTrack(const SafeSettings& settings, const TrackJob& job, const std::function<void(int)>& progress);

// The undo of a journal an earlier release wrote while it repaired a track in place
// (track_undo.cpp): the track back as before the journal's first run, or only the
// given frames (frames not null); sidecars as in TrackJob.
TrackOutcome UndoTrack(const std::string& path, const std::string& sidecars, const std::vector<int64_t>* frames,
                       unsigned hashThreads);

// --forget: removes the track's journal (at sidecars as in TrackJob), after which the
// track is kept as it is; said tells what its undo could no longer bring back.
TrackOutcome ForgetJournal(const std::string& path, const std::string& sidecars, std::string& said);

namespace track_steps {
// How to go on when a journal can no longer undo: keep the track as it is.
std::string ForgetHint(const std::string& track);
}  // namespace track_steps

TrackOutcome RunCopiedTrack(const SafeSettings& settings, const TrackJob& job, const TrackFormat& format,
                            const std::function<void(int)>& progress);

// True when the track's journal is one of runs on its copy: only then does an undo
// of a WAVE track read its header to take that route (the journal alone says so).
bool JournalOfACopy(const std::string& track, const std::string& sidecars);

// sidecars: the sidecars' path but their suffix, as in TrackJob; progress gets how
// far a FLAC track's undo is, in hundredths of a per cent (never the whole).
TrackOutcome UndoCopiedTrack(const std::string& path, const std::string& sidecars, const std::vector<int64_t>* frames,
                             unsigned hashThreads, int flacLevel, const TrackFormat& format,
                             const std::function<void(int)>& progress);

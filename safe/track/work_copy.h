// Tracks that wavmend cannot take as they are (mono, another rate, FLAC): wavmend runs
// on a private canonical copy (16-bit stereo 44,100 Hz WAVE), and the samples it
// changed go back into the track, behind the same write-ahead journal. The journal of
// such a track describes its copy: its checksums are the copy's.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/api.h"
#include "codec/api.h"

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

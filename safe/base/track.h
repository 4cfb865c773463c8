// What every module says of one track: the settings of a run, the track's job, its
// outcome, and where its sidecars are. The track module (track/work_copy.h) runs,
// undoes and forgets it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exit_codes.h"

struct SafeSettings {
    std::string wavmend;               // the executable to run
    std::vector<std::string> options;  // wavmend options as the user gave them
    int mode = 1;                      // the /E mode they select
    bool preview = false;
    bool report = false;      // also FILE.html
    bool removed = false;     // also FILE.removed.wav
    bool again = false;       // run a track its journal says is repaired already
    bool albumPage = false;   // the run ends with the album's page (--report, more than one track)
    std::string sidecarsDir;  // --sidecars DIR, or empty: beside the track
    unsigned hashThreads = 1;
    int flacLevel = -1;  // --flac-level: 0-8; -1 libFLAC's default
};

struct TrackJob {
    std::string source;    // the track as the user named it
    std::string target;    // where the repair goes: the source, or its copy with --output
    std::string sidecars;  // the sidecars' path but their suffix (sidecar_paths.h)
};

// Findings by class, and those whose repair the track holds.
struct FindingCounts {
    unsigned sure = 0, unsure = 0, unremovable = 0, repaired = 0;
};

struct TrackOutcome {
    int code = 0;         // 0, a wavmend code or a SafeExit
    std::string problem;  // what went wrong, one line, when code is not 0
    bool ran = false;     // wavmend scanned the track (the counts are its counts)
    unsigned sure = 0, unsure = 0, unremovable = 0;
    unsigned repaired = 0;  // finding lines whose samples the run changed (or would)
    // Not run, and no failure: the rest of its line ("already repaired in run 2 with
    // /E:2 ...", or for a track left alone for its format "MP3; skipped: lossy").
    std::string skipped;
    // Skipped as repaired already: "repaired already in run 2 with /E:2", and what its
    // journal holds as the track's page shows it (every run's findings, the repairs kept).
    std::string repairedAlready;
    FindingCounts journaled;
    std::string note;            // a remark for standard error that is no failure
    int64_t scanStoppedAt = -1;  // the frame where the findings budget stopped the scan, or -1
    std::string what;            // what the track is, when it is not 16-bit stereo 44,100 Hz WAVE
};

// The wavmend options of a run as its journal section records them.
std::string OptionsWords(const SafeSettings& settings);

// Sidecar paths of a track.
inline std::string LogPath(const std::string& track) { return track + ".log"; }
inline std::string LabelsPath(const std::string& track) { return track + ".labels.txt"; }
inline std::string JournalPath(const std::string& track) { return track + ".undo"; }
inline std::string ReportPath(const std::string& track) { return track + ".html"; }
inline std::string RemovedPath(const std::string& track) { return track + ".removed.wav"; }
inline std::string ListenPath(const std::string& track) { return track + ".listen.wav"; }

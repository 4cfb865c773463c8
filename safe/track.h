// One track: a run of wavmend behind the write-ahead journal, a preview, or an undo.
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
    bool report = false;               // also FILE.html
    bool removed = false;              // also FILE.removed.wav
    unsigned hashThreads = 1;
};

struct TrackJob {
    std::string source;  // the track as the user named it
    std::string target;  // where the repair goes: the source, or its copy with --output
};

struct TrackOutcome {
    int code = 0;            // 0, a wavmend code or a SafeExit
    std::string problem;     // what went wrong, one line, when code is not 0
    bool ran = false;        // wavmend scanned the track (the counts are its counts)
    unsigned sure = 0, unsure = 0, unremovable = 0;
    unsigned repaired = 0;   // finding lines whose samples the run changed (or would)
    int64_t scanStoppedAt = -1;  // the frame where the findings budget stopped the scan, or -1
};

// Runs wavmend on the track: with a journal (mode 1 or 2), in a preview, or as a
// plain survey (mode 0). progress gets the current percentage in hundredths.
TrackOutcome RunTrack(const SafeSettings& settings, const TrackJob& job,
                      const std::function<void(int)>& progress);

// Puts the track back as it was before the first run of its journal, or only the
// given frames (frames not null).
TrackOutcome UndoTrack(const std::string& path, const std::vector<int64_t>* frames,
                       unsigned hashThreads);

// Sidecar paths of a track.
inline std::string LogPath(const std::string& track) { return track + ".log"; }
inline std::string LabelsPath(const std::string& track) { return track + ".labels.txt"; }
inline std::string JournalPath(const std::string& track) { return track + ".undo"; }
inline std::string ReportPath(const std::string& track) { return track + ".html"; }
inline std::string RemovedPath(const std::string& track) { return track + ".removed.wav"; }

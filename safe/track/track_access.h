// How the companion opens a track and locks it, named for what it does with it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unistd.h>

#include "base/api.h"

// What the companion does with a track, which sets how it opens and locks it.
enum class TrackAccess {
    // Read only, with a shared lock: a preview never writes the track, even where its
    // user may (a test runs it as a user who may not).
    kPreview,
    // Read only, with the exclusive lock: a survey, which wavmend never writes, and
    // --forget, which writes only beside the track.
    kSurvey,
    // Read only, with the exclusive lock: the descriptor reads the old samples and
    // hashes, and wavmend opens the track for writing itself.
    kRun,
    // Read and write, with the exclusive lock: the companion writes the samples into
    // the track itself (an undo, and the private copy's samples put back into a WAVE
    // track, which is refused here as wavmend refuses a track it cannot write).
    kUndo,
    // Read only, with the exclusive lock: a new file is renamed over the track (FLAC).
    kReplace,
};

// An open track with its lock; the descriptor closes (and the lock goes) at the end.
struct OpenTrack {
    int fd = -1;
    uint64_t size = 0;
    // The files made beside the track while it is open are readable by no more
    // users than it is.
    std::optional<TrackReaders> readers;
    OpenTrack() = default;
    OpenTrack(const OpenTrack&) = delete;
    OpenTrack& operator=(const OpenTrack&) = delete;
    ~OpenTrack() {
        if (fd >= 0) close(fd);
    }
};

// Why the track at path cannot be opened for writing (its errno: "Permission denied",
// "Read-only file system"; or no write permission bit, which wavmend refuses even to
// root) and what to do instead; otherwise when it can be.
std::string TrackNotWritable(const std::string& path, const std::string& otherwise = "");

// Opens the regular file at path as access says and takes its lock without waiting.
// Returns 0, or the exit code with problem set.
int OpenTrackFor(const std::string& path, TrackAccess access, OpenTrack& track, std::string& problem);

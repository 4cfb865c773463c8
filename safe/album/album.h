// The album: the tracks a command line names, and running them with their jobs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/api.h"
#include "cli/api.h"
#include "codec/api.h"

struct AlbumTrack {
    TrackJob job;
    TrackFormat format;  // what its header says, and the route it takes
    TrackOutcome outcome;
    bool started = false, done = false;
    uint64_t frames = 0;  // frames of sample data, for the album's progress; 0 unknown
};

// The tracks of the album, in order; paths that cannot be used become failed tracks.
std::vector<AlbumTrack> Album(const CommandLine& cl);

// Runs every track and prints what the command line's output mode asks for;
// returns the exit code of the album.
int RunAlbum(const CommandLine& cl, std::vector<AlbumTrack>& album);

// --clean: the companion's files beside every track without a journal go, each
// named on standard output; a track with a journal keeps them.
int CleanAlbum(const std::vector<AlbumTrack>& album);

// --forget: each track's journal goes, with what its undo could no longer do.
int ForgetAlbum(const std::vector<AlbumTrack>& album);

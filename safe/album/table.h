// What the companion prints for people: a line per track and the table of results.
#pragma once
#include <string>
#include <vector>

#include "album.h"

// "ok", "preview", "restored", "interrupted", "not started" or "failed (N)": the
// last word of a track's line.
std::string ResultWord(const AlbumTrack& t, bool preview, bool undo);

// The result in words, for the table and the album page: "repaired", "nothing
// repaired", "repaired already", "left alone: MP3" (or "24-bit", "6 channels", ...),
// "failed: " and the problem, or as ResultWord says it ("preview", "restored", ...).
std::string ResultInWords(const AlbumTrack& t, bool preview, bool undo);

// "PATH: 3 sure, 1 unsure, 0 unremovable; 3 repaired; ok" and the like.
std::string TrackLine(const AlbumTrack& t, bool preview, bool undo);

// With /E:1 (mode 1), when tracks that ran have unsure pops, which that mode never
// repairs: how many, and that /E:2 repairs them (to be tried with --preview --report
// first); else "". Said once for the album, on standard error.
std::string UnsureLeftNote(const std::vector<AlbumTrack>& album, int mode, bool preview, bool undo);

// The table after an album, with a blank line before it. Its columns line up by
// display width; with columns (the terminal's width, 0: none) a path too wide for
// it is shortened in its middle. For a terminal, the paths' control characters are
// shown as escapes (EscapeControls), and measured so.
std::string TableText(const std::vector<AlbumTrack>& album, bool preview, bool undo, bool terminal, size_t columns);

// The --json output: JSON Lines, an object for each track as it ends and one for
// the album.
#pragma once
#include <string>
#include <vector>

#include "album.h"

// {"path": ..., "format": "wav", ..., "sidecars": {...}, "reason": ...} and a line
// break. The sidecars named are the files beside the track once it has ended.
std::string TrackJson(const AlbumTrack& t, const SafeSettings& settings, bool undo);

// {"album": {"tracks": N, "ok": N, "failed": N, "skipped": N, "code": N}} and a line break.
std::string AlbumJson(const std::vector<AlbumTrack>& album, int code);

// A path as a JSON string. Valid UTF-8 is written as it is (escaped as JSON wants);
// each byte that is not part of valid UTF-8 becomes \udcXX, XX its value (the lone
// surrogates of the "surrogateescape" convention), so that the bytes can be read back.
std::string JsonPath(const std::string& path);

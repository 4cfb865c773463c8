// The review page of a track: made from its samples (read, nothing written), then
// put in place.
#pragma once
#include <string>

#include "sidecars.h"
#include "track_samples.h"

// The page the request asks for, from the track's samples before and after.
MadePage MakePage(const SidecarRequest& request, const Samples& before, const Samples& after);

// What the album's page keeps of the page the request asks for: its findings read,
// their suspects marked, their stretches read; no overview and no page drawn.
ReportInput AlbumInputOf(const SidecarRequest& request, const Samples& before, const Samples& after);

// The page written by rename, and kept for the album's page; false with why.
bool PlacePage(const SidecarRequest& request, const MadePage& page, std::string& why);

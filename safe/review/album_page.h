// The review page of an album: every track with its counts, its result and a link
// to its own page, the album's totals, and the suspects of every track together.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "report.h"

// The album page pictures this many suspects of all its tracks (the largest); the
// others are rows of one table.
constexpr int kAlbumSuspectPictures = 50;

// A suspect the album page lists in its table.
struct AlbumSuspectRow {
    int64_t frame = 0;
    FindingKind kind = FindingKind::kSure;
    int channel = -1;
    int magnitude = 0;  // ReportMagnitude
    unsigned suspect = 0;
};

// What one track's page held, as the album page needs it.
struct AlbumTrackReview {
    std::string trackName, undoPrefix, undoTarget, options;
    int64_t frames = 0, findings = 0, repaired = 0;
    unsigned rate = 44100;                           // frames a second, the track's own
    unsigned sure = 0, unsure = 0, unremovable = 0;  // the page's counts
    bool preview = false;
    std::vector<ReportFinding> pictured;  // the suspects its page pictured, largest first
    std::vector<AlbumSuspectRow> rows;    // all its suspects, largest first
};

// A track of the album as the run ended it.
struct AlbumPageTrack {
    std::string track;   // as the run named it (its target)
    std::string page;    // its review page's path (ReportPath of its sidecars)
    std::string result;  // its result in words (ResultInWords)
    unsigned sure = 0, unsure = 0, unremovable = 0, repaired = 0;
    const AlbumTrackReview* review = nullptr;  // its page's review, when it has one
};

// Keeps what a track's page showed for the album page (safe from several threads).
void CollectForAlbum(const ReportInput& page);
// What CollectForAlbum kept for a track, or null.
const AlbumTrackReview* CollectedReview(const std::string& trackName);

// The deepest directory that holds every track, from the root.
std::string CommonDirectory(const std::vector<std::string>& tracks);
// The page itself; directory is where it is written (links are relative to it).
std::string AlbumPage(const std::vector<AlbumPageTrack>& tracks, const std::string& directory, bool preview);
// Writes DIRECTORY/wavmend-album.html (a preview's: wavmend-album.preview.html) for
// the tracks, DIRECTORY holding all their pages (beside the tracks, or below
// --sidecars); path gets its path.
bool WriteAlbumPage(const std::vector<AlbumPageTrack>& tracks, bool preview, std::string& path, std::string& error);

// After an undo of the tracks whose pages are these (the frames, or all when null):
// the nearest album page in each page's folder or above it, when there is one, says
// "undone" for those of its pictures; after a whole undo, when none of its tracks
// has a page left (a whole undo removes a track's page), it goes too.
void MarkUndoneOnAlbumPage(const std::vector<std::string>& pages, const std::vector<int64_t>* frames);
// After a run removed the preview pages of its tracks (the tracks changed): an album's
// preview page whose tracks have no preview page left goes too, rather than lead to
// pages that are gone.
void RemoveOutdatedAlbumPreviews(const std::vector<std::string>& previewPages);
// After --forget of the tracks whose pages are these: the nearest album page of each
// says their repairs are kept for good and offers no undo for them.
void MarkKeptForGoodOnAlbumPage(const std::vector<std::string>& pages);

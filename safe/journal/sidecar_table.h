// The files beside a track, one row each: their names and what happens to them. The
// lists of files that are removed (after a whole undo, by --clean, by --forget, when a
// run is taken back), the leftovers of killed runs and the paths --json names are
// walks over this table, so that a new kind of file is one row. Each file's writer
// stays where it is: the table says which files there are, not what they hold.
#pragma once
#include <span>
#include <string>
#include <vector>

enum class Sidecar { kLog, kLabels, kJournal, kPage, kRemoved, kListen };

// What of the review a file is: none, the page (with its listen clip, written and
// removed with it), or the removed-clicks track.
enum class ReviewPart { kNone, kPage, kRemoved };

struct SidecarRow {
    Sidecar kind;
    const char* suffix;  // after the sidecars' base (the track's path, or below --sidecars)
    bool preview;        // a preview writes one of its own at PreviewBase, the suffix after it
    bool undo;           // a whole undo removes it (and its preview's)
    bool clean;          // --clean removes it (and its preview's) beside a track without a journal
    bool forget;         // --forget removes it
    bool view;           // shows the journal's view, rewritten by each run: a run taken back takes it away
    const char* json;    // its field in --json's "sidecars", or null
    ReviewPart review;
};

// Every row, in the order the lists walk them (the order --clean says what it removed
// and --json names them in).
std::span<const SidecarRow> SidecarRows();

// A column of the table that a list walks.
using SidecarColumn = bool SidecarRow::*;

// The paths at base of the rows where column holds, in the table's order.
std::vector<std::string> SidecarsWhere(SidecarColumn column, const std::string& base);

// The paths at base of the review's files that a request for the page and the
// removed-clicks track writes.
std::vector<std::string> ReviewFiles(const std::string& base, bool page, bool removed);

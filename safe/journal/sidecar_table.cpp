// The files beside a track and what happens to them.
#include "sidecar_table.h"

#include <array>

namespace {
// Writers: the log and labels by PendingSidecars (a run) or ReplaceFile (a survey, an
// undo's view); the journal by the journal's own writes; the page, its listen clip and
// the removed-clicks track by WriteExtraSidecars.
// clang-format off
constexpr std::array<SidecarRow, 6> kRows{{
    // kind             suffix           preview undo   clean  forget view   json       review
    {Sidecar::kLog,     ".log",          true,   true,  true,  false, true,  "log",     ReviewPart::kNone},
    {Sidecar::kLabels,  ".labels.txt",   true,   true,  true,  false, true,  "labels",  ReviewPart::kNone},
    {Sidecar::kJournal, ".undo",         false,  true,  false, true,  false, "journal", ReviewPart::kNone},
    {Sidecar::kPage,    ".html",         true,   true,  true,  false, true,  "page",    ReviewPart::kPage},
    {Sidecar::kRemoved, ".removed.wav",  true,   true,  true,  false, true,  nullptr,   ReviewPart::kRemoved},
    {Sidecar::kListen,  ".listen.wav",   true,   true,  true,  false, true,  "listen",  ReviewPart::kPage},
}};
// clang-format on
}  // namespace

std::span<const SidecarRow> SidecarRows() { return kRows; }

std::vector<std::string> SidecarsWhere(SidecarColumn column, const std::string& base) {
    std::vector<std::string> paths;
    for (const SidecarRow& row : kRows)
        if (row.*column) paths.push_back(base + row.suffix);
    return paths;
}

std::vector<std::string> ReviewFiles(const std::string& base, bool page, bool removed) {
    std::vector<std::string> paths;
    for (const SidecarRow& row : kRows)
        if ((page && row.review == ReviewPart::kPage) || (removed && row.review == ReviewPart::kRemoved))
            paths.push_back(base + row.suffix);
    return paths;
}

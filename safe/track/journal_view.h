// The files beside a track as a view of its whole journal: FILE.log holds the log of
// every run, the labels and the review page every finding of every run with what
// became of it since (repaired in run N, kept, undone).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/api.h"
#include "journal/api.h"
#include "review/api.h"

struct ViewFinding {
    LogFinding finding;                           // as the last run that found it logged it
    FindingAction action = FindingAction::kKept;  // kRepaired, kKept or kUndone
    int run = 0;                                  // kRepaired: the run whose repair the track holds
    // False for a repair of a run whose log the journal does not hold (a journal of
    // an earlier version): its frame and channels are known, its class is not.
    bool logged = true;
};

struct JournalView {
    std::string log;                    // every run's log, in the journal's order
    std::vector<ViewFinding> findings;  // by frame, then channel (both, left, right)
    int runs = 0;                       // the journal's runs
    std::string options;                // the runs' options, for the page
    int64_t scanStoppedAt = -1;         // where the last logged run's scan stopped, or -1
    std::vector<FrameValue> originals;  // every journaled frame as it was before the first run
};

// The view of a journal's sections. A run that ended "check-failed" changed nothing
// (its repairs were put back) and is not part of it.
JournalView ViewOfJournal(const Journal& journal);

// What the view counts as the track's page shows it: its logged findings by class,
// and those of them whose repair the track holds.
FindingCounts CountsOfView(const JournalView& view);

// The journal as it will read once the run's section (with its log) is closed.
Journal WithRun(const Journal& journal, const JournalSection& section, const std::string& logText);

// The label track of the view, times at rate. With one run, a repair's title ends
// "repaired"; with several, "repaired in run N".
std::string ViewLabels(const JournalView& view, unsigned rate);

// request (the track, its sidecars, what to write) filled with the view, in place of
// any findings it held: the page
// and the removed-clicks track show the track before the first run against the track
// on afterFd. The page is written too when one is there already.
SidecarRequest ViewRequest(SidecarRequest request, const JournalView& view, int afterFd);

// After an undo of some frames (undo being its ended section): FILE.log, the labels,
// and the page and removed-clicks track where they are, written again as the view of
// the journal with the undo. track is the track as the user named it, base its
// sidecars' path but their suffix, fd the track (or its private copy) as it is now,
// rate and channels the track's own.
bool RewriteViewAfterUndo(const std::string& track, const std::string& base, const Journal& journal,
                          const JournalSection& undo, int fd, unsigned rate, std::string& why, unsigned channels = 2);

// A track skipped as repaired already, in a run that writes review pages: its page
// written when it is missing (one there is the view of the same journal already), and
// for the album's page what it shows kept. fd is the track (or its private copy), rate
// and channels its own. False, with why, when the page could not be made or written.
bool ReviewOfSkippedTrack(const SafeSettings& settings, const std::string& track, const std::string& base,
                          const Journal& journal, int fd, unsigned rate, std::string& why, unsigned channels = 2);

// The files written beside a track: log and labels (through temporary files made
// before the repair), the review page and the removed-clicks track.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "activity_log_reader.h"
#include "journal.h"
#include "labels.h"
#include "records.h"
#include "track.h"

// FILE.log and FILE.labels.txt, made as empty temporary files before the repair, so
// that a directory that cannot take them is found before any sample changes.
class PendingSidecars {
public:
    explicit PendingSidecars(const std::string& track);
    ~PendingSidecars();
    bool Ready() const { return failed_.empty(); }
    const std::string& Failed() const { return failed_; }
    // Writes both, syncs and renames them into place.
    bool Commit(const std::string& logText, const std::string& labelText);

private:
    struct Pending {
        std::string path;
        int fd = -1;
    };
    bool Finish(Pending& p, const std::string& text);  // writes and closes the temporary file
    bool Place(Pending& p);                            // renames it into place
    Pending log_, labels_;
    std::string failed_;
};

// What the review page and the removed-clicks track are made from.
struct SidecarRequest {
    const SafeSettings& settings;
    const std::string& target;
    const std::string& base;       // the sidecars' path but their suffix
    const ActivityLogSummary& log;
    const std::vector<FindingAction>& actions;
    int beforeFd;                  // the track as it was, or -1: afterFd with old put back
    int afterFd;                   // the track as the run left it (a preview: its copy)
    std::vector<FrameValue> old{}; // with beforeFd -1: the journaled old samples
    WaveLayout layout{};           // unused: the layout is walked from afterFd
    int64_t scanStoppedAt = -1;    // where wavmend's findings budget stopped the scan
    unsigned rate = 44100;         // the track's own rate, for the page's times
};

// FILE.html with --report and FILE.removed.wav with --removed; false with why.
bool WriteExtraSidecars(const SidecarRequest& request, std::string& why);

// After an undo: the label lines of the restored frames (all when frames is null)
// say "undone" instead of "repaired".
// False when the labels exist and cannot be rewritten.
bool RelabelAfterUndo(const std::string& track, const std::map<int64_t, FrameHistory>& history,
                      const std::vector<FrameValue>* frames);

// The path from the root, its directory resolved and its own name kept (a link
// stays a link: its journal sits beside the name the user gave).
std::string WholePath(const std::string& path);

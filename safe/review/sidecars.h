// The files written beside a track: log and labels (through temporary files made
// before the repair), the review page and the removed-clicks track.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/api.h"
#include "journal/api.h"
#include "labels.h"
#include "records.h"
#include "report.h"
#include "track_envelope.h"

// FILE.log and FILE.labels.txt, made as empty temporary files before the repair, so
// that a directory that cannot take them is found before any sample changes.
class PendingSidecars {
public:
    explicit PendingSidecars(const std::string& track);
    bool Ready() const { return failed_.empty(); }
    const std::string& Failed() const { return failed_; }
    int FailedError() const { return error_; }  // errno of the step that failed
    std::string FailedWhy() const;              // "PATH: the reason"
    // Writes both, syncs and renames them into place.
    bool Commit(const std::string& logText, const std::string& labelText);

private:
    bool Finish(NewFile& p, const std::string& text);  // writes the temporary file
    bool Place(NewFile& p);                            // renames it into place
    NewFile log_, labels_;
    std::string failed_;
    int error_ = 0;
};

// What the review page and the removed-clicks track are made from.
struct SidecarRequest {
    std::string target;                       // the track as the run named it
    std::string base;                         // the sidecars' path but their suffix
    std::string sidecarsDir;                  // --sidecars DIR, or empty: for the page's undo commands
    bool page = false;                        // write FILE.html
    bool removed = false;                     // write FILE.removed.wav
    bool preview = false;                     // "after" is what wavmend would write
    std::string options;                      // the wavmend options the page names
    std::vector<LogFinding> findings;         // what the page shows, in frame order
    std::vector<FindingAction> actions;       // one for each finding
    std::vector<int> runs;                    // or none: for each finding, the run of several that repaired it, or 0
    int beforeFd = -1;                        // the track as it was, or -1: afterFd with old put back
    int afterFd = -1;                         // the track as it is now (a preview: its copy)
    std::vector<FrameValue> old;              // with beforeFd -1: the samples before
    int64_t scanStoppedAt = -1;               // where wavmend's findings budget stopped the scan
    unsigned rate = 44100;                    // the track's own rate, for the page's times
    unsigned channels = 2;                    // the track's own channels, for its listen file
    unsigned threads = 1;                     // that read the track for the page's overview
    const TrackEnvelope* envelope = nullptr;  // the overview's columns the check made, or null
};

// The frames the review files show of a track of size bytes walked as layout: the
// data chunk's whole frames, cut at the file's end.
int64_t PageFrames(const WaveLayout& layout, uint64_t size);

// Whether the track's review page is to be written: --report asks for it, or one
// is there already.
bool PageWanted(const SafeSettings& settings, const std::string& base);

// A request with what the settings say: the page with --report, the removed-clicks
// track with --removed, the options, --sidecars, --preview and the threads of a track.
SidecarRequest RequestFor(const SafeSettings& settings, const std::string& target, const std::string& base);

// A review page made and not yet written: its text in pieces, and what the album's
// page keeps of it; made false, with why, when the track could not be read.
struct MadePage {
    bool made = false;
    std::string why;
    std::string head, findings, tail;
    std::string listen;  // the listen file's bytes (ListenPath)
    ReportInput input;
};

// The review page the request asks for, made from the track: read, nothing written.
MadePage MakeReviewPage(const SidecarRequest& request);

// What the album's page shows of the track's page the request describes, kept for
// it (CollectForAlbum) without the page being made; false, with why.
bool CollectReviewForAlbum(const SidecarRequest& request, std::string& why);

// FILE.html (with FILE.listen.wav) and FILE.removed.wav as the request asks; false with why. The page is
// made here, or is made (when made holds one, made from this request).
bool WriteExtraSidecars(const SidecarRequest& request, std::string& why, const MadePage* made = nullptr);

// The path from the root, its directory resolved and its own name kept (a link
// stays a link: its journal sits beside the name the user gave).
std::string WholePath(const std::string& path);

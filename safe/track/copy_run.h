// What one run of the private-copy route holds from step to step, shared by the run
// (copy_route_run.cpp) and its check and sidecars (copy_route_check.cpp).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "copy_route.h"
#include "journal/api.h"
#include "review/api.h"

namespace copy_run {
using track_steps::Workspace;

// Everything one run of the route holds, step to step.
struct CopyRun {
    CopyRun(const SafeSettings& s, const TrackJob& j, const TrackFormat& f)
        : settings(s),
          job(j),
          format(f),
          codec(CodecFor(f)),
          journaled(!s.preview && s.mode != 0),
          // Where the sidecars go: beside the track or below --sidecars, a preview's
          // under their own names.
          // A survey changes nothing: beside a journal its files are a preview's.
          base(FilesBase(s.preview, s.mode, j.sidecars)),
          journalPath(JournalPath(base)),
          // The copy's file is not in the workspace (private_copy.h): a WAVE track's
          // workspace holds only the link and wavmend's log, so it goes in memory; a
          // FLAC track's also the stream it is encoded into. It is made with the copy:
          // a skip needs neither.
          work(j.target, codec.WorkspaceHoldsFiles(), Workspace::Later{}) {}
    const SafeSettings& settings;
    const TrackJob& job;
    const TrackFormat& format;
    const Codec& codec;
    const bool journaled;
    const std::string base, journalPath;
    OpenTrack track;
    struct stat opened {};
    Journal journal;
    bool journalExists = false;
    Workspace work;
    TrackCopy copy;
    WaveLayout layout;
    std::string before;
    TrackPieces beforePieces;
    // A journal of the track's own bytes (journal_of_track.cpp): its checksums are of
    // the track, walked as trackLayout, not of the copy.
    bool ofTrack = false;
    WaveLayout trackLayout;
    std::string journalBefore;  // the journal's checksum of the track before the run
    ActivityLogSummary found;
    std::string findText;
    JournalSection section;
    std::vector<FrameChannels> expected;
    std::unique_ptr<PendingSidecars> pending;
    TrackEnvelope envelope;  // the page's overview of the copy, from the check's read (frames -1: none)
    std::function<void(int)> decoding, writing;  // the status line's progress during a FLAC decode, write-back
    TrackOutcome out;
    TrackBytes Bytes() const { return {copy.fd, copy.Size()}; }
};

using Step = std::optional<TrackOutcome>;  // empty: the run goes on

// The log and labels of the run, and its page and removed-clicks track, made from
// the copy (as the WAVE route makes them from the track).
TrackOutcome WriteSidecars(CopyRun& r, const std::string& logText, const ActivityLogSummary& log,
                           const std::vector<FindingAction>& actions, int beforeFd, const std::vector<FrameValue>& old);

// Only the findings' samples of the copy changed, as their findings say; changed
// gets each changed frame's channels, the section its new values and after the
// copy's checksum. Empty, or what is wrong.
std::string CheckCopy(CopyRun& r, const ActivityLogSummary& log, bool logOk, bool whole,
                      std::map<int64_t, unsigned>& changed, std::string& after);

// This run's repairs of a WAVE track taken back out of it, each frame only where it
// still holds what the run wrote (the others counted in foreign); false when the
// track cannot be read, written or synced.
bool TakeBackWritten(CopyRun& r, size_t& foreign);

// A WAVE track whose name another file took after its write-back: this run's repairs
// go out of the file it opened (wherever that is now), and its section out of the
// journal (and out of the run's view, with the sidecars, when they were written).
TrackOutcome TakeBackFromRenamed(CopyRun& r, bool sidecarsWritten);
// A WAVE track whose sidecars could not be written (failed says why) after its
// write-back: the repairs go back, and the journal's closing says the run failed.
TrackOutcome PutBackAfterSidecars(CopyRun& r, const TrackOutcome& failed);

}  // namespace copy_run

// A run of a file that is wavmend's to judge: one whose header the companion cannot
// walk to its samples (no RIFF/WAVE, a damaged chunk, a data chunk longer than the
// file). No copy can be made of it, so wavmend looks at the file itself with /E:0,
// which never writes it, and its failure, with its own message and exit code, is the
// track's. Every other track is repaired through its private copy (copy_route_run.cpp).
#include "base/api.h"

#include "journal/api.h"
#include "track_steps.h"

using namespace track_steps;

namespace {
TrackOutcome JudgedByWavmend(const SafeSettings& settings, const TrackJob& job,
                             const std::function<void(int)>& progress) {
    OpenTrack track;
    std::string problem;
    if (int code = OpenTrackFor(job.target, TrackAccess::kRun, track, problem)) return Failure(code, problem);
    Workspace work(job.target, false);
    if (!work.LinkToOwnFile()) return Failure(kSafeSidecar, "cannot make a private directory");
    std::string logText;
    ChildResult look = RunChild(
        {.settings = settings, .work = work, .trackFd = track.fd, .eliminate = "/E:0", .progress = progress}, logText);
    if (look.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
    if (look.exitCode == 0) return Failure(kSafeBadPath, "the track cannot be read");
    if (!logText.empty()) ReplaceFile(LogPath(job.sidecars), logText);
    TrackOutcome failed = Failure(ChildCode(look), ProblemBeforeWriting(look, job.source));
    // wavmend says only that it cannot open the track: the companion says why.
    if (failed.code == kExitCannotOpen) failed.note = TrackNotWritable(job.target);
    return failed;
}
}  // namespace

TrackOutcome RunTrack(const SafeSettings& settings, const TrackJob& job, const std::function<void(int)>& progress) {
    if (settings.preview || settings.mode == 0) return LookAtTrack(settings, job, progress);
    return JudgedByWavmend(settings, job, progress);
}

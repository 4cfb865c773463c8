// A look at a track that never writes it: a preview, where wavmend repairs a private
// copy, or a survey (/E:0), where wavmend reads the track itself, which it never
// writes in that mode. Both leave a log and labels (a preview's under names of its
// own, so that it never replaces what a run wrote) and the review files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/api.h"
#include "journal/api.h"
#include "review/api.h"
#include "track_steps.h"

namespace track_steps {

namespace {
// The track in the private directory: for a preview a copy of the file this process
// opened and locked, whatever its name denotes; for a survey a link to that file.
TrackOutcome PlaceTrack(bool preview, const Workspace& work, const OpenTrack& track) {
    const char* unchanged = "; the track was not changed";
    if (work.path.empty())
        return Failure(kSafeSidecar, CannotWriteIn("make a private directory", work.error) + unchanged);
    if (preview) {
        if (!CopyFile("/proc/self/fd/" + std::to_string(track.fd), work.Track()))
            return Failure(kSafeSidecar, CannotWriteIn("write the private copy to preview", errno) + unchanged);
    } else if (!work.LinkToOwnFile()) {
        return Failure(kSafeSidecar,
                       "cannot write in the private directory " + work.path + ": " + std::strerror(errno) + unchanged);
    }
    return {};
}

// The labels and the review files of the look, beside base. The track before the
// repair is the one open on fd; after it, the preview's copy (a survey repairs
// nothing: the track itself).
TrackOutcome WriteLookSidecars(const SafeSettings& settings, const TrackJob& job, const std::string& base,
                               const ActivityLogSummary& log, const std::vector<FindingAction>& actions,
                               const Workspace& work, int fd, int64_t stoppedAt) {
    if (!ReplaceFile(LabelsPath(base), LabelText(log.findings, actions, stoppedAt)))
        return Failure(kSafeSidecar, "cannot write " + LabelsPath(base));
    const int copy = settings.preview ? open(work.Track().c_str(), O_RDONLY | O_CLOEXEC) : fd;
    SidecarRequest extra = RequestFor(settings, job.target, base);
    extra.findings = log.findings, extra.actions = actions, extra.beforeFd = fd, extra.afterFd = copy;
    extra.scanStoppedAt = stoppedAt;
    std::string why;
    const bool extrasOk = WriteExtraSidecars(extra, why);
    if (settings.preview && copy >= 0) close(copy);
    if (!extrasOk) return Failure(kSafeSidecar, why);
    return {};
}
}  // namespace

TrackOutcome LookAtTrack(const SafeSettings& settings, const TrackJob& job, const std::function<void(int)>& progress) {
    const bool preview = settings.preview;
    // A preview reads the track as the user named it (its --output copy is never made).
    const std::string& path = preview ? job.source : job.target;
    OpenTrack track;
    std::string problem;
    if (int code = OpenTrackFor(path, preview ? TrackAccess::kPreview : TrackAccess::kSurvey, track, problem))
        return Failure(code, problem);
    Workspace work(job.target, preview);
    if (TrackOutcome placed = PlaceTrack(preview, work, track); placed.code != 0) return placed;
    std::string logText;
    const ChildRequest look{.settings = settings, .work = work, .trackFd = track.fd, .progress = progress};
    ChildResult child = RunChild(look, logText);
    if (child.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
    if (TrackOutcome renamed = StillNamedBeforeWriting(path, track.fd); renamed.code != 0) return renamed;
    // A preview's own files, so that it never replaces what a run wrote. Where they
    // cannot go (a read-only archive) the preview's findings still count. A survey
    // changes nothing either: beside a journal its files are a preview's, and the
    // run's files stay the journal's view.
    const std::string base = FilesBase(preview, 0, job.sidecars);
    const bool writable = !preview || !settings.sidecarsDir.empty() || CanWriteBeside(base);
    if (writable && !logText.empty() && !ReplaceFile(LogPath(base), logText))
        return Failure(kSafeSidecar, "cannot write " + LogPath(base));
    if (child.exitCode != 0) return Failure(ChildCode(child), ProblemBeforeWriting(child, job.source));
    ActivityLogSummary log;
    if (!ReadActivityLog(logText, log)) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
    TrackOutcome out;
    CountFindings(log, out);
    const std::vector<FindingAction> actions = Actions(log, {}, preview, preview ? settings.mode : 0);
    out.repaired = CountRepaired(actions);
    const int64_t stoppedAt = ScanStop(log);
    if (!writable) {
        out.note = PreviewFilesNotWritten(base);
        return WithScanStop(out, stoppedAt, track.fd);
    }
    if (TrackOutcome failed = WriteLookSidecars(settings, job, base, log, actions, work, track.fd, stoppedAt);
        failed.code != 0)
        return failed;
    return WithScanStop(out, stoppedAt, track.fd);
}

}  // namespace track_steps

// The check of the private copy after wavmend's run, and the files the run writes
// beside the track from it.
#include <optional>
#include <unistd.h>

#include "copy_run.h"
#include "journal/api.h"
#include "journal_view.h"

using namespace track_steps;

namespace copy_run {

TrackOutcome WriteSidecars(CopyRun& r, const std::string& logText, const ActivityLogSummary& log,
                           const std::vector<FindingAction>& actions, int beforeFd,
                           const std::vector<FrameValue>& old) {
    TrackOutcome& out = r.out;
    CountFindings(log, out);
    out.repaired = CountRepaired(actions);
    const int64_t stoppedAt = ScanStop(log);
    // A preview of a track in a folder it cannot write (a read-only archive): its
    // findings count, and its line says where its files could go.
    if (r.settings.preview && r.settings.sidecarsDir.empty() && !CanWriteBeside(r.base)) {
        out.note = PreviewFilesNotWritten(r.base);
        return CutShort(out, stoppedAt, r.layout.dataSize, r.format.rate);
    }
    std::string why, labels = LabelText(log.findings, actions, stoppedAt, r.format.rate), logOut = logText;
    SidecarRequest extra = RequestFor(r.settings, r.job.target, r.base);
    extra.findings = log.findings, extra.actions = actions, extra.beforeFd = beforeFd, extra.afterFd = r.copy.fd;
    extra.old = old, extra.scanStoppedAt = stoppedAt, extra.rate = r.format.rate, extra.channels = r.format.channels,
    extra.envelope = &r.envelope;
    if (r.pending) {  // a run: the view of the journal, which holds its section now
        const JournalView view = ViewOfJournal(r.journal);
        logOut = view.log, labels = ViewLabels(view, r.format.rate);
        extra = ViewRequest(extra, view, r.copy.fd);
    }
    // The review files first (the removed-clicks track, made from the stereo copy,
    // takes the track's own rate), then the log and labels: when any fails, no label
    // or page that says "repaired" stays beside a track whose repairs go back.
    if (!WriteExtraSidecars(extra, why)) return Failure(kSafeSidecar, why);
    const bool committed = r.pending ? r.pending->Commit(logOut, labels)
                                     : ReplaceFile(LogPath(r.base), logText) && ReplaceFile(LabelsPath(r.base), labels);
    if (!committed) {
        for (const std::string& p : ReviewFiles(r.base, extra.page, extra.removed)) unlink(p.c_str());
        return Failure(kSafeSidecar, r.pending ? "cannot write the sidecars (" + r.pending->FailedWhy() + ")"
                                               : "cannot write the log and labels of " + r.job.target);
    }
    return CutShort(out, stoppedAt, r.layout.dataSize, r.format.rate);
}

std::string CheckCopy(CopyRun& r, const ActivityLogSummary& log, bool logOk, bool whole,
                      std::map<int64_t, unsigned>& changed, std::string& after) {
    if (!ReadChanges(r.copy.fd, r.layout, r.section.old, changed, r.section.now))
        return "the private copy cannot be read after the run";
    // The review page's overview from the same read, when there is a page to write.
    std::optional<EnvelopeWatch> watch;
    if (PageWanted(r.settings, r.base)) watch.emplace(PageFrames(r.layout, r.copy.Size()), r.layout.dataStart);
    const RecheckResult recheck = RecheckAgainst(r.Bytes(), r.beforePieces, Patches(r.layout, r.section.old),
                                                 r.settings.hashThreads, watch ? &*watch : nullptr);
    if (watch) r.envelope = watch->Result();
    after = recheck.checksum;
    struct stat now;
    if (!recheck.read || fstat(r.copy.fd, &now) != 0) return "the private copy cannot be read after the run";
    // A log that disagrees with itself names no sure set of findings to check against.
    if (whole && !RepairLogAgrees(log, logOk, r.found, r.settings.mode))
        return "wavmend's log of the repair does not match its findings";
    if (static_cast<uint64_t>(now.st_size) != r.copy.Size()) return "samples other than the findings changed";
    if (!recheck.same) {
        std::string header(kCopyHeaderSize, '\0');
        const bool headerSame = ReadAllAt(r.copy.fd, header.data(), header.size(), 0) &&
                                header == CopyHeader(r.copy.frames);
        return headerSame ? "samples other than the findings changed"
                          : "bytes outside the samples (the header or other chunks) changed";
    }
    // A changed frame of a mono track's copy holds the same value in both channels.
    if (r.format.channels == 1)
        for (const FrameValue& v : r.section.now)
            if (v.left != v.right) return "the two channels of the mono track's copy were repaired differently";
    return FindingMismatch(r.expected, changed, whole);
}

bool TakeBackWritten(CopyRun& r, size_t& foreign) {
    const WaveLayout layout = WaveLayoutOf(r.format);
    std::map<int64_t, FrameValue> now;
    for (const FrameValue& v : r.section.now) now[v.frame] = v;
    std::vector<FrameValue> old;
    for (const FrameValue& v : r.section.old)
        if (now.count(v.frame) != 0) old.push_back(v);
    const WriteLease lease(r.track.fd);
    return CompareAndWrite(r.track.fd, layout, old, now, foreign, nullptr, r.format.channels);
}

TrackOutcome TakeBackFromRenamed(CopyRun& r, bool sidecarsWritten) {
    size_t foreign = 0;
    const bool back = TakeBackWritten(r, foreign);
    if (sidecarsWritten) {
        r.journal.sections.pop_back();
        for (const std::string& p : SidecarsWhere(&SidecarRow::view, r.base)) unlink(p.c_str());
    }
    const bool rolledBack = RollBackJournal(r.journalPath, !r.journal.sections.empty(), r.journal.soundLength);
    std::string what = Replaced(r.job.target);
    what += back ? "; this run's repairs were taken back out of the file it opened"
                 : "; this run's repairs could NOT be taken back out of the file it opened";
    if (foreign > 0)
        what += ", except at " + std::to_string(foreign) + (foreign == 1 ? " frame" : " frames") +
                " another program wrote since";
    if (!rolledBack) what += "; its journal " + r.journalPath + " could not be put back as it was: remove it";
    return Failure(kSafeChanged, what);
}

TrackOutcome PutBackAfterSidecars(CopyRun& r, const TrackOutcome& failed) {
    r.journal.sections.pop_back();
    size_t foreign = 0;
    const bool back = TakeBackWritten(r, foreign);
    const std::string putBack = PutBackWords(back ? static_cast<long>(foreign) : -1L);
    if (!back || foreign > 0) {
        // Frames another program wrote stay as it wrote them; the section goes, so that
        // no undo later puts this run's old samples over them.
        const std::string journal = RollBackJournal(r.journalPath, !r.journal.sections.empty(), r.journal.soundLength)
                                        ? "; this run's section of the journal was taken out"
                                        : "; the journal " + r.journalPath +
                                              " could not be put back as it was: remove it";
        return Failure(back ? kSafeChanged : failed.code, failed.problem + putBack + journal);
    }
    r.section.now.clear();
    r.section.after = r.journalBefore;
    r.section.status = "check-failed";
    AppendJournal(r.journalPath, SectionClosing(r.section), true, SIZE_MAX);
    return Failure(failed.code, failed.problem + putBack);
}

}  // namespace copy_run

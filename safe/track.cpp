// One track's journaled run: wavmend finds the pops with /E:0 while the track is
// hashed, the old samples of every frame it will change go into the journal, wavmend
// repairs, and the track is checked to have changed only there before the sidecars
// and the journal's closing say so. RunTrack reads as the list of these steps.
#include "new_file.h"
#include "track.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "journal_scope.h"
#include "journal_view.h"
#include "sidecar_paths.h"
#include "sidecars.h"
#include "track_steps.h"

using namespace track_steps;

namespace {
// What a run of a track knows, step by step.
struct TrackRun {
    TrackRun(const SafeSettings& s, const TrackJob& j, const std::function<void(int)>& p)
        : settings(s), job(j), progress(p), journalPath(JournalPath(j.sidecars)) {}
    const SafeSettings& settings;
    const TrackJob& job;
    const std::function<void(int)>& progress;
    const std::string journalPath;
    OpenTrack track;
    Journal journal;
    bool journalExists = false;
    std::optional<Workspace> work;
    // The survey: the findings, and the track as it was before the run.
    WaveLayout layout;
    bool walked = false;
    ChecksumScope scope;     // what the journal's checksums cover
    std::string outside;     // the bytes around the scope (header, chunks)
    bool outsideRead = false;
    TrackPieces before;      // the scope's checksum by pieces
    ActivityLogSummary found;
    // The write-ahead: the section, with the old samples of the frames expected to change.
    JournalSection section;
    std::vector<FrameChannels> expected;
    std::optional<PendingSidecars> pending;
    // The repair.
    ChildResult repair;
    std::string logText;
    ActivityLogSummary log;
    bool logOk = false;
    // The check after the repair.
    std::map<int64_t, unsigned> changed;
    std::string after;       // the scope's checksum after the run
    TrackEnvelope envelope;  // the page's overview, from the check's read (frames -1: none)
    bool readOk = false, restored = false, outsideSame = false;
    std::string failure;     // why the run is taken back, or empty
    int failureCode = kSafeCheckFailed;
    std::string note;        // what was done with a killed run's section, or empty

    int Fd() const { return track.fd; }
    const ActivityLogSummary& Told() const { return logOk ? log : found; }
};

// The track opened and locked, its journal read, what a killed run left cleared; a
// run never follows an undo that did not finish.
TrackOutcome OpenAndLoadJournal(TrackRun& r) {
    std::string problem;
    // Read-only here: wavmend opens the track for writing itself; this descriptor
    // holds the lock, reads the old samples and hashes.
    if (int code = OpenTrackFor(r.job.target, TrackAccess::kRun, r.track, problem)) return Failure(code, problem);
    if (int code = LoadJournal(r.journalPath, r.track.size, r.journalExists, r.journal, problem))
        return Failure(code, problem);
    const KilledRunScope scope{r.track, r.job.sidecars, r.job.target, r.settings.hashThreads};
    if (TrackOutcome failed = AfterKilledRun(scope, r.journal, r.journalExists, r.note); failed.code != 0) return failed;
    return RefuseAfterUnfinishedRun(r.journal);
}

// True, with skip filled (RepairedWithTheseOptions), when the journal's last run
// ended "repaired" with these very options and the track is as the journal left it:
// the same command run again (to go on after Ctrl-C) leaves it alone. It costs the
// journal's reading and one pass of the track's checksum.
bool AlreadyRepaired(const TrackRun& r, TrackOutcome& skip) {
    if (!RepairedWithTheseOptions(r.settings, r.journal, skip)) return false;
    WaveLayout layout;
    const TrackChecksum now = Layout(r.Fd(), r.track.size, layout)
                                  ? JournalChecksum(r.journal, r.Fd(), layout, r.track.size, r.settings.hashThreads)
                                  : TrackChecksum{};
    if (!now.read || now.actual != r.journal.sections.back().after) {
        skip = TrackOutcome{};
        return false;  // the run goes on, and refuses a track that changed since
    }
    return true;
}

// A track skipped as repaired: with --report, its review for the album's page.
TrackOutcome SkipRepaired(const TrackRun& r, TrackOutcome skip) {
    std::string why;
    if (r.settings.report && !ReviewOfSkippedTrack(r.settings, r.job.target, r.job.sidecars, r.journal, r.Fd(), 44100, why))
        return Failure(kSafeSidecar, skip.skipped + "; its review page: " + why);
    return skip;
}

// Finds the findings with /E:0 while the track is hashed as it is now: what the
// journal's checksums cover (journal_scope.h) by pieces; any bytes around that, a
// header and chunks, are kept as they are for the check after the run.
TrackOutcome Survey(TrackRun& r) {
    r.walked = Layout(r.Fd(), r.track.size, r.layout);
    r.scope = r.walked ? ScopeOf(r.journal, r.layout, r.track.size) : ChecksumScope{0, r.track.size};
    r.outsideRead = BytesOutside(r.Fd(), r.track.size, r.scope, r.outside);
    std::thread hasher([&r] {
        r.before = PrintPieces({r.Fd(), r.scope.size, r.scope.start}, ChecksumPieces(r.journal), r.settings.hashThreads);
    });
    std::string findText;
    const ChildRequest survey{
        // The track's percentage: the finding run is its first half, the repair its second.
        .settings = r.settings, .work = *r.work, .trackFd = r.Fd(), .eliminate = "/E:0",
        .progress = ProgressPart(r.progress, 0, 5000)};
    ChildResult find = RunChild(survey, findText);
    hasher.join();
    if (find.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
    if (find.exitCode != 0) {
        if (!findText.empty()) ReplaceFile(LogPath(r.job.sidecars), findText);
        TrackOutcome failed = Failure(ChildCode(find), ProblemBeforeWriting(find, r.job.source));
        // wavmend says only that it cannot open the track: the companion says why.
        if (failed.code == kExitCannotOpen) failed.note = TrackNotWritable(r.job.target);
        return failed;
    }
    if (!ReadActivityLog(findText, r.found)) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
    if (!r.before.read || !r.walked || !r.outsideRead) return Failure(kSafeBadPath, "the track cannot be read");
    return {};
}

// The journal must describe the track as the survey found it.
TrackOutcome CheckJournal(const TrackRun& r) {
    const std::string& before = r.before.checksum;
    if (r.journalExists && r.journal.sections.empty() && r.journal.unsealedBefore != before)
        return UnsealedJournalDamaged(r.journalPath);
    if (r.journalExists && !r.journal.sections.empty() && r.journal.sections.back().after != before)
        return ChangedSinceJournal(r.job.target);
    return {};
}

// Write-ahead: the old samples of every frame the run will change, on disk before
// wavmend may write; the log's and labels' temporary files made before that.
TrackOutcome WriteAhead(TrackRun& r) {
    r.section = NextSection(r.journal, r.layout, r.track.size, r.before.checksum);
    r.section.options = OptionsWords(r.settings);
    r.expected = RepairedFrames(r.found, r.settings.mode);
    for (const FrameChannels& f : r.expected) {
        FrameValue v;
        if (!ReadFrame(r.Fd(), r.layout, f.frame, v)) return Failure(kSafeBadPath, "the track cannot be read");
        r.section.old.push_back(v);
    }
    // The survey read the file this process opened; from here on its name must still
    // denote it, or nothing is written beside the file that took the name.
    if (TrackOutcome renamed = StillNamedBeforeWriting(r.job.target, r.Fd()); renamed.code != 0) return renamed;
    r.pending.emplace(r.job.sidecars);
    if (!r.pending->Ready())
        return Failure(kSafeSidecar, RunFilesNotWritten(r.pending->Failed(), r.pending->FailedError(), r.settings));
    return WriteRunOpening(r.journalPath, r.journal, r.section, r.settings);
}

// wavmend repairs the track, through the link to this process's own file.
void Repair(TrackRun& r) {
    const ChildRequest repair{.settings = r.settings, .work = *r.work, .trackFd = r.Fd(),
                              .progress = ProgressPart(r.progress, 5000, 10000)};
    r.repair = RunChild(repair, r.logText);
    r.logOk = ReadActivityLog(r.logText, r.log);
}

// What the repair changed: the frames of the journal read again, the scope compared
// piece by piece with the journaled old samples put back (by quick print: the before
// checksum is of the same pieces, read by this run a moment ago), and the bytes
// around the scope. When a review page is to be written, its overview is made from
// the same read.
void ReadBack(TrackRun& r) {
    r.readOk = ReadChanges(r.Fd(), r.layout, r.section.old, r.changed, r.section.now);
    if (r.readOk) {
        std::optional<EnvelopeWatch> watch;
        if (r.scope.start <= r.layout.dataStart && PageWanted(r.settings, r.job.sidecars))
            watch.emplace(PageFrames(r.layout, r.track.size), r.layout.dataStart - r.scope.start);
        const RecheckResult recheck = RecheckAgainst({r.Fd(), r.scope.size, r.scope.start}, r.before,
                                                     ScopedPatches(r.scope, r.layout, r.section.old),
                                                     r.settings.hashThreads, watch ? &*watch : nullptr);
        r.readOk = recheck.read;
        r.after = recheck.checksum;
        r.restored = recheck.same;
        if (watch) r.envelope = watch->Result();
    }
    std::string outsideNow;
    r.readOk = r.readOk && BytesOutside(r.Fd(), r.track.size, r.scope, outsideNow);
    r.outsideSame = outsideNow == r.outside;
}

// The file that took the track's name was never written: this run's repairs go out
// of the file it opened (wherever that is now), and so does its section of the
// journal; sidecarsWritten, the sidecars it put beside the name go too.
TrackOutcome TakeBackFromRenamed(TrackRun& r, bool sidecarsWritten) {
    long foreign = PutBack(r.Fd(), r.layout, r.section.old, r.section.now);
    bool rolledBack = RollBackJournal(r.journalPath, !r.journal.sections.empty(), r.journal.soundLength);
    if (sidecarsWritten) {
        for (const std::string& p : {LogPath(r.job.sidecars), LabelsPath(r.job.sidecars)}) unlink(p.c_str());
        if (r.settings.report) unlink(ReportPath(r.job.sidecars).c_str()), unlink(ListenPath(r.job.sidecars).c_str());
        if (r.settings.removed) unlink(RemovedPath(r.job.sidecars).c_str());
    }
    std::string what = Replaced(r.job.target);
    what += foreign < 0 ? "; this run's repairs could NOT be taken back out of the file it opened"
                        : "; this run's repairs were taken back out of the file it opened";
    if (foreign > 0)
        what += ", except at " + std::to_string(foreign) + (foreign == 1 ? " frame" : " frames") +
                " another program wrote since";
    if (!rolledBack) what += "; its journal " + r.journalPath + " could not be put back as it was: remove it";
    return Failure(kSafeChanged, what);
}

// Whether the track is its old self with only the findings' samples changed; why
// not in failure (and failureCode) when it is not.
void CheckAfterRun(TrackRun& r) {
    const bool whole = r.repair.exitCode == 0;
    // The checksums cover the track's length as it was. wavmend never changes a
    // file's length, so another program did (a tag appended in place): its bytes stay.
    struct stat now;
    const bool resized = fstat(r.Fd(), &now) != 0 || static_cast<uint64_t>(now.st_size) != r.track.size;
    if (resized) {
        r.failure = "the track's length changed during the run (another program wrote into it); it is left at its new length";
        r.failureCode = kSafeChanged;
    } else if (!r.readOk) {
        r.failure = "the track cannot be read after the run";
    } else if (!r.outsideSame) {
        r.failure = "bytes outside the samples (the header or other chunks) changed";
    } else if (!r.restored) {
        r.failure = "samples other than the findings changed (by wavmend, or by another program during the run)";
    } else if (whole && !RepairLogAgrees(r.log, r.logOk, r.found, r.settings.mode)) {
        r.failure = "wavmend's log of the repair does not match its findings";
    } else {
        r.failure = FindingMismatch(r.expected, r.changed, whole);
    }
    // A repair that found other pops than the survey may have changed frames the
    // journal never recorded; their old samples are unknown, and this says so.
    size_t unjournaled = 0;
    if (!r.failure.empty() && r.logOk && r.log.findings != r.found.findings) {
        std::set<int64_t> journaled;
        for (const FrameChannels& f : r.expected) journaled.insert(f.frame);
        for (const FrameChannels& f : RepairedFrames(r.log, r.settings.mode)) unjournaled += !journaled.count(f.frame);
    }
    if (unjournaled > 0) {
        r.failure += "; the track changed between the survey and the repair (did another program write into it?), and " +
                     std::to_string(unjournaled) + (unjournaled == 1 ? " frame" : " frames") +
                     " the repair changed that the journal does not hold cannot be put back";
        r.failureCode = kSafeChanged;
    }
}

// The sidecars' texts, the view of the journal with this run's section and its log
// in it, made from the track and never written here.
struct SidecarTexts {
    JournalView view;
    std::string labels;
    SidecarRequest extra;  // the review files, when the log was read
    MadePage page;         // the review page, when extra asks for one
};

SidecarTexts MakeSidecars(const TrackRun& r) {
    SidecarTexts t;
    t.view = ViewOfJournal(WithRun(r.journal, r.section, r.logText));
    t.labels = ViewLabels(t.view, 44100);
    if (r.logOk) {
        t.extra = ViewRequest(RequestFor(r.settings, r.job.target, r.job.sidecars), t.view, r.Fd());
        t.extra.envelope = &r.envelope;
        if (t.extra.page) t.page = MakeReviewPage(t.extra);
    }
    return t;
}

// The sidecars written: the review files first, then the log and labels, so that
// when any sidecar fails the repairs are put back and no label or page that says
// "repaired" stays in place.
void WriteSidecars(TrackRun& r, const SidecarTexts& t) {
    if (r.logOk) {
        std::string why;
        if (!WriteExtraSidecars(t.extra, why, &t.page)) {
            r.failure = "cannot write the sidecars (" + why + ")";
        } else if (!r.pending->Commit(t.view.log, t.labels)) {
            r.failure = "cannot write the sidecars (" + r.pending->FailedWhy() + ")";
            if (t.extra.page) unlink(ReportPath(r.job.sidecars).c_str()), unlink(ListenPath(r.job.sidecars).c_str());
            if (t.extra.removed) unlink(RemovedPath(r.job.sidecars).c_str());
        }
        if (!r.failure.empty()) r.failureCode = kSafeSidecar;
    } else if (!r.logText.empty() && !r.pending->Commit(t.view.log, t.labels)) {
        r.failure = "cannot write the sidecars (" + r.pending->FailedWhy() + ")";
        r.failureCode = kSafeSidecar;
    }
}

// The repairs written out to the disk (fdatasync, with its errno), while another
// thread makes the sidecars' texts: the sync takes milliseconds of waiting for the
// disk, and nothing is written beside the track before it is done.
int SyncWhileMakingSidecars(TrackRun& r, std::optional<SidecarTexts>& texts) {
    std::thread maker([&] { texts = MakeSidecars(r); });
    const int synced = fdatasync(r.Fd()) == 0 ? 0 : errno;
    maker.join();
    return synced;
}

// A run that failed its check or its sidecars: what the journal holds is put back,
// and the section then records the track as it is.
TrackOutcome PutBackAfterFailure(TrackRun& r) {
    long foreign = PutBack(r.Fd(), r.layout, r.section.old, r.section.now);
    if (foreign > 0) {
        // Frames another program wrote stay as it wrote them. The section goes, so
        // that no undo later puts this run's old samples over them: the journal
        // no longer describes the track, and a later run or undo refuses it.
        std::string back = RollBackJournal(r.journalPath, !r.journal.sections.empty(), r.journal.soundLength)
                               ? "; this run's section of the journal was taken out"
                               : "; the journal " + r.journalPath + " could not be put back as it was: remove it";
        return Failure(kSafeChanged, r.failure + PutBackWords(foreign) + back);
    }
    r.section.now.clear();
    const TrackChecksum now = JournalChecksum(r.journal, r.Fd(), r.layout, r.track.size, r.settings.hashThreads);
    r.section.after = now.read ? now.actual : r.after;
    r.section.status = "check-failed";
    AppendJournal(r.journalPath, SectionClosing(r.section));
    return Failure(r.failureCode, r.failure + PutBackWords(foreign));
}

// The journal's closing, and the run's outcome: its counts, and what stopped it
// short when it did not repair the whole track.
TrackOutcome Close(TrackRun& r, const std::vector<FindingAction>& actions, int64_t stoppedAt) {
    r.section.after = r.after;
    r.section.log = r.logText;
    r.section.status = SectionStatus(r.repair);
    if (!AppendJournal(r.journalPath, SectionClosing(r.section), false))
        return Failure(kSafeJournalUnfinished,
                       "the track was repaired, but its journal " + r.journalPath + " could not be finished (" +
                           std::strerror(errno) + "): run wavmend-safe --undo on the track, which puts it back "
                           "as it was, then run again");
    // The last moment the name is looked at: a file saved over the track from now on
    // is an edit after a finished run, as any other.
    if (!StillNamed(r.job.target, r.Fd())) return TakeBackFromRenamed(r, true);
    TrackOutcome out;
    CountFindings(r.Told(), out);
    out.repaired = CountRepaired(actions);
    if (r.repair.exitCode != 0) {
        out.code = r.repair.exitCode < 0 ? kSafeInterrupted : ChildCode(r.repair);
        out.problem = out.code == kSafeInterrupted ? "interrupted; the journal holds every repair made"
                                                   : ChildProblem(r.repair, r.job.source);
    } else if (stoppedAt >= 0) {
        out = CutShort(out, stoppedAt, r.layout.dataSize);
        out.problem += "; the findings before it were repaired";
    }
    return out;
}

// After the repair: the check, the repairs on disk, the sidecars, and the journal's
// closing; or the repairs put back.
TrackOutcome AfterRepair(TrackRun& r) {
    if (!StillNamed(r.job.target, r.Fd())) return TakeBackFromRenamed(r, false);
    CheckAfterRun(r);
    // The repairs reach the disk before any sidecar or the journal says they were
    // made, so that neither claims a state the track lost in a crash. Only the samples
    // matter here: the file's times, which wavmend's writes changed, need not be synced.
    std::optional<SidecarTexts> texts;
    if (int error = r.failure.empty() ? SyncWhileMakingSidecars(r, texts) : 0)
        return Failure(kSafeTrackNotSynced, std::string("the repaired samples could not be written out to the disk (") +
                                                std::strerror(error) + "); the journal is left unfinished: run "
                                                "wavmend-safe --undo on the track, which puts them back");
    if (r.failure.empty() && !StillNamed(r.job.target, r.Fd())) return TakeBackFromRenamed(r, false);
    const std::vector<FindingAction> actions = Actions(r.Told(), r.changed, false, r.settings.mode);
    const int64_t stoppedAt = ScanStop(r.Told());
    if (r.failure.empty()) WriteSidecars(r, *texts);
    if (!r.failure.empty()) return PutBackAfterFailure(r);
    // The track changed: a preview's files describe it as it was.
    RemovePreviewFiles(r.job.sidecars);
    return Close(r, actions, stoppedAt);
}

TrackOutcome RunJournaled(TrackRun& r) {
    if (TrackOutcome failed = OpenAndLoadJournal(r); failed.code != 0) return failed;
    TrackOutcome skip;
    if (!r.settings.again && AlreadyRepaired(r, skip)) return SkipRepaired(r, skip);
    r.work.emplace(r.job.target, false);
    if (!r.work->LinkToOwnFile()) return Failure(kSafeSidecar, "cannot make a private directory");
    if (TrackOutcome failed = Survey(r); failed.code != 0) return failed;
    if (TrackOutcome failed = CheckJournal(r); failed.code != 0) return failed;
    if (TrackOutcome failed = WriteAhead(r); failed.code != 0) return failed;
    Repair(r);
    ReadBack(r);
    return AfterRepair(r);
}
}  // namespace

TrackOutcome RunTrack(const SafeSettings& settings, const TrackJob& job,
                      const std::function<void(int)>& progress) {
    if (settings.preview || settings.mode == 0) return LookAtTrack(settings, job, progress);
    TrackRun r(settings, job, progress);
    return WithNote(RunJournaled(r), r.note);
}

// A run of wavmend on a track through its private copy: wavmend runs on the copy (a
// survey first for a preview or a FLAC track whose frames cannot be told), the copy is
// checked, and only the samples wavmend changed go back into the track, after the
// write-ahead journal holds their old samples.
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <thread>

#include "base/api.h"
#include "copy_run.h"
#include "journal/api.h"
#include "journal_view.h"
#include "review/api.h"

using namespace track_steps;
using namespace copy_run;

namespace {
Step MakeCopyOrSkip(CopyRun& r);

// Opens and locks the track, reads its journal, and makes the copy.
Step Prepare(CopyRun& r) {
    std::string problem;
    // Written only by this process: a WAVE track must open for writing before anything
    // is done (so a read-only one is refused as wavmend refuses it); a FLAC track is
    // replaced by a rename.
    const bool writable = r.journaled && r.codec.inPlace;
    const TrackAccess access = r.settings.preview ? TrackAccess::kPreview
                               : !r.journaled     ? TrackAccess::kSurvey
                                                  : WriteAccess(r.codec);
    if (int code = OpenTrackFor(r.job.target, access, r.track, problem))
        return code == kSafeBadPath && writable ? Failure(kExitCannotOpen, TrackNotWritable(r.job.target, problem))
                                                : Failure(code, problem);
    if (fstat(r.track.fd, &r.opened) != 0) return Failure(kSafeBadPath, "the track cannot be read");
    // Its header as the opened file holds it: the samples are read and written where
    // this file has them, never where the name's file had them a moment ago.
    if (!SameFormat(SurveyTrackFormat(r.job.target, r.track.fd), r.format))
        return Failure(kSafeChanged, kHeaderChanged);
    // A file that nobody may write is read-only, also for root, as wavmend takes it.
    if (writable && (r.opened.st_mode & 0222) == 0)
        return Failure(kExitCannotOpen, TrackNotWritable(r.job.target, "the track cannot be written"));
    if (r.journaled) r.codec.RemoveLeftovers(r.job.target);
    if (r.journaled) {
        // Under the lock no other run makes files for the track: what a killed one left goes.
        RemoveTemporaryFiles(r.base);
        if (int code = LoadJournal(r.journalPath, r.track.size, r.journalExists, r.journal, problem))
            return Failure(code, problem);
        if (TrackOutcome refused = RefuseAfterUnfinishedRun(r.journal); refused.code != 0) return refused;
        r.ofTrack = r.codec.inPlace && OfTrackBytes(r.journal);
    }
    return MakeCopyOrSkip(r);
}

// The same command again, after the journal's last run repaired the track with
// these options: the copy's samples (for FLAC, decoded with every frame's CRC and
// the stream's MD5 checked) must have the checksum that run left. A WAVE track's
// are hashed as the copy would hold them, with no copy made (and no private
// directory, so no check of wavmend's options); its review page is drawn from a copy.
// Any other run makes the copy.
Step MakeCopyOrSkip(CopyRun& r) {
    std::string problem;
    TrackOutcome skip;
    const bool repaired = r.journaled && !r.settings.again && RepairedWithTheseOptions(r.settings, r.journal, skip);
    const unsigned threads = r.settings.hashThreads;
    const bool copyless = repaired && r.codec.inPlace && !r.settings.report;
    bool same = copyless && (r.ofTrack ? TrackBytesChecksum(r.journal, r.track, {}, threads, r.trackLayout).actual
                                       : ChecksumOfCopy(r.track.fd, r.format, ChecksumPieces(r.journal), threads)) ==
                                r.journal.sections.back().after;
    if (!same) {
        const CopyRequest request{r.journaled ? ChecksumPieces(r.journal) : 0, threads, r.decoding, r.journaled};
        r.work.Make();
        if (int code = MakeCopy(r.work, r.track.fd, r.format, request, r.copy, problem))
            return CopyNotMade(code, problem);
        // A FLAC stream's MD5 is checked beside a run with no survey, before its write-back
        // (copy_write_back.cpp); a track whose frames cannot be told gets a survey: now.
        if (r.copy.flacFrames.empty() && !FlacMd5Holds(r.copy, problem)) return CopyNotMade(kExitReadError, problem);
        r.layout = r.copy.Layout();
        same = repaired && !copyless &&
               (r.ofTrack            ? TrackBytesChecksum(r.journal, r.track, {}, threads, r.trackLayout).actual
                : r.copy.pieces.read ? r.copy.pieces.checksum
                                     : ChecksumOf(r.Bytes(), ChecksumPieces(r.journal), threads).actual) ==
                   r.journal.sections.back().after;
    }
    if (same) {
        if (!FlacMd5Holds(r.copy, problem)) return CopyNotMade(kExitReadError, problem);
        // Its line says what the track is, as every line of a track of this route does.
        if (!r.format.what.empty()) skip.skipped = r.format.what + "; " + skip.skipped;
        std::string why;
        if (r.settings.report && !ReviewOfSkippedTrack(r.settings, r.job.target, r.base, r.journal, r.copy.fd,
                                                       r.format.rate, why, r.format.channels))
            return Failure(kSafeSidecar, skip.skipped + "; its review page: " + why);
        return skip;
    }
    return std::nullopt;
}

// The findings with /E:0 while the copy is hashed as it is now (unless it was hashed
// as it was made).
Step Survey(CopyRun& r, const std::function<void(int)>& progress) {
    bool hashed = !r.journaled || r.copy.pieces.read;
    if (r.copy.pieces.read) {
        r.beforePieces = std::move(r.copy.pieces);
        r.before = r.beforePieces.checksum;
    }
    std::thread hasher([&] {
        if (hashed) return;
        r.beforePieces = PrintPieces(r.Bytes(), ChecksumPieces(r.journal), r.settings.hashThreads);
        hashed = r.beforePieces.read;
        r.before = r.beforePieces.checksum;
    });
    ChildResult find = RunChild({.settings = r.settings,
                                 .work = r.work,
                                 .eliminate = "/E:0",
                                 .progress = r.settings.mode == 0 ? progress : ProgressPart(progress, 0, 5000)},
                                r.findText);
    hasher.join();
    if (find.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
    if (find.exitCode != 0) {
        if (!r.findText.empty()) ReplaceFile(LogPath(r.base), r.findText);
        return Failure(ChildCode(find), ProblemBeforeWriting(find, r.job.source));
    }
    if (!ReadActivityLog(r.findText, r.found)) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
    if (!hashed) return Failure(kSafeBadPath, "the private copy cannot be read");
    r.journalBefore = r.before;
    return std::nullopt;
}

// The section of this run: the old samples of every frame the findings repair, read
// from the copy before the run, or from the track after it.
Step StartSection(CopyRun& r, bool fromTrack) {
    JournalSection& section = r.section;
    section = r.ofTrack ? NextSection(r.journal, r.trackLayout, r.track.size, r.journalBefore)
                        : NextSection(r.journal, r.layout, r.copy.Size(), r.journalBefore);
    section.options = OptionsWords(r.settings);
    section.md5 = r.format.md5;
    section.copy = !r.ofTrack;
    r.expected = RepairedFrames(r.found, r.settings.mode);
    for (const FrameChannels& f : r.expected) section.old.push_back({f.frame, 0, 0});
    if (fromTrack ? !ReadTrackFrames(r.track.fd, r.format, r.copy.flacFrames, section.old)
                  : !ReadFrames(r.copy.fd, r.layout, section.old))
        return Failure(kSafeBadPath, fromTrack ? "the track cannot be read" : "the private copy cannot be read");
    return std::nullopt;
}

// The journal still ends where the copy's samples begin (its last run left them so).
Step JournalAgrees(const CopyRun& r) {
    if (r.journalExists && r.journal.sections.empty() &&
        !UnsealedBeforeHolds(r.journal, r.journalBefore, r.track, r.settings.hashThreads))
        return UnsealedJournalDamaged(r.journalPath);
    if (r.journalExists && !r.journal.sections.empty() && r.journal.sections.back().after != r.journalBefore)
        return ChangedSinceJournal(r.job.target);
    return std::nullopt;
}

// Write-ahead: the old samples of every frame the repair changes are in the journal,
// on disk, before the track may change; for a FLAC track, the frames holding replaced.
Step WriteSectionOpening(CopyRun& r, const std::vector<FrameValue>& replaced) {
    if (!r.codec.KeepFrames(r.settings.flacLevel, r.track.fd, r.copy, replaced, r.section))
        return Failure(kSafeBadPath, "the track cannot be read");
    r.pending = std::make_unique<PendingSidecars>(r.base);
    if (!r.pending->Ready())
        return Failure(kSafeSidecar, RunFilesNotWritten(r.pending->Failed(), r.pending->FailedError(), r.settings));
    if (TrackOutcome renamed = StillNamedBeforeWriting(r.job.target, r.track.fd); renamed.code != 0) return renamed;
    if (TrackOutcome failed = WriteRunOpening(r.journalPath, r.journal, r.section, r.settings); failed.code != 0)
        return failed;
    return std::nullopt;
}

// The survey's findings, their old samples from the copy, and (journaled) the
// journal's opening, before the repair run.
Step OpenSection(CopyRun& r) {
    if (Step failed = StartSection(r, false)) return failed;
    if (!r.journaled) return std::nullopt;
    if (Step refused = JournalAgrees(r)) return refused;
    return WriteSectionOpening(r, r.section.old);
}

// The repaired samples into the track. A failure leaves the track as it was, and
// the journal saying so: closed with no changed samples, or, when another program
// changed the track meanwhile (whose writes stay), without this run's section.
Step PutIntoTrack(CopyRun& r, std::string failure) {
    WriteBackResult back;
    if (failure.empty()) {
        std::map<int64_t, FrameValue> held;
        for (const FrameValue& v : r.section.old) held[v.frame] = v;
        CopyTarget target{r.format,    r.job.target,          r.track.fd, r.opened, r.copy, r.settings.flacLevel,
                          r.work.path, RunByFrame(r.section), r.writing};
        back = WriteBack(target, r.section.now, held, "");
        if (back.code == 0) return std::nullopt;
        if (back.code == kSafeTrackNotSynced)
            return Failure(kSafeTrackNotSynced, "the repaired samples could not be written out to the disk (" +
                                                    back.why +
                                                    "); the journal is left unfinished: run wavmend-safe --undo on the "
                                                    "track, which puts them back");
        failure = back.why;
    }
    const std::string putBack = PutBackWords(back.takenBack ? static_cast<long>(back.foreign) : -1L);
    // Another program's change, or a stream whose MD5 does not hold: nothing was written.
    if (back.code == kSafeChanged || back.code == kExitReadError) {
        const bool rolledBack = RollBackJournal(r.journalPath, !r.journal.sections.empty(), r.journal.soundLength);
        // As the WAVE route: the journal no longer holds this run, which left the
        // track as it was (apart from another program's writes).
        const std::string journalWords = !rolledBack ? "; the journal " + r.journalPath +
                                                           " could not be put back as it was: remove it"
                                         : back.foreign > 0 ? "; this run's section of the journal was taken out"
                                                            : "";
        return Failure(back.code,
                       (back.foreign == 0 ? failure : "another program wrote into the track during the run" + putBack) +
                           journalWords);
    }
    // The track holds what it held before (a failed write of a WAVE track was taken
    // back): the section records it so.
    r.section.now.clear();
    r.section.after = r.journalBefore;
    r.section.status = back.code == kSafeInterrupted ? "interrupted" : "check-failed";
    AppendJournal(r.journalPath, SectionClosing(r.section), true, SIZE_MAX);
    const std::string said = back.takenBack ? "; the track was not changed" : putBack;
    if (back.code == kSafeInterrupted) return Failure(kSafeInterrupted, "interrupted" + said);
    return Failure(failure.rfind("cannot write", 0) == 0 ? kSafeSidecar : kSafeCheckFailed, failure + said);
}

// wavmend's repair run on the copy, and what its log says.
struct RunOnCopy {
    ChildResult run;
    std::string logText;
    ActivityLogSummary log;
    bool logOk = false;
};
TrackOutcome Finish(CopyRun& r, const RunOnCopy& done, const std::string& failure,
                    const std::map<int64_t, unsigned>& changed, const std::string& after);

// The repair on the copy, its check, the write-back, the journal's closing and the
// sidecars.
TrackOutcome Repair(CopyRun& r, const std::function<void(int)>& progress) {
    std::string logText;
    ChildResult run =
        RunChild({.settings = r.settings, .work = r.work, .progress = ProgressPart(progress, 5000, 10000)}, logText);
    ActivityLogSummary log;
    const bool logOk = ReadActivityLog(logText, log);
    const bool whole = run.exitCode == 0;
    if (r.settings.preview) {
        if (!whole) {
            if (!logText.empty()) ReplaceFile(LogPath(r.base), logText);
            return Failure(ChildCode(run), ProblemBeforeWriting(run, r.job.source));
        }
        if (!logOk) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
        return WriteSidecars(r, logText, log, Actions(log, {}, true, r.settings.mode), -1, r.section.old);
    }
    std::map<int64_t, unsigned> changed;
    std::string after;
    const std::string failure = CheckCopy(r, log, logOk, whole, changed, after);
    return Finish(r, {run, logText, log, logOk}, failure, changed, after);
}

// After the check of the copy (failure empty when it held): the write-back, the
// journal's closing and the sidecars.
TrackOutcome Finish(CopyRun& r, const RunOnCopy& done, const std::string& failure,
                    const std::map<int64_t, unsigned>& changed, const std::string& after) {
    const ChildResult& run = done.run;
    const ActivityLogSummary& log = done.log;
    const bool logOk = done.logOk, whole = run.exitCode == 0;
    if (Step failed = PutIntoTrack(r, failure)) return *failed;
    const bool wave = r.codec.inPlace;
    if (wave && !StillNamed(r.job.target, r.track.fd)) return TakeBackFromRenamed(r, false);
    // The track changed: a preview's files describe it as it was.
    RemovePreviewFiles(r.base);
    r.section.after = after;
    r.section.status = SectionStatus(run);
    r.section.log = done.logText;
    r.journal.sections.push_back(r.section);  // the view the sidecars show holds this run
    if (!r.codec.inPlace && !r.section.ByFrame() && !r.section.now.empty()) r.out.what = "re-encoded";
    const ActivityLogSummary& told = logOk ? log : r.found;
    auto sidecars = [&] {
        return WriteSidecars(r, logOk ? done.logText : r.findText, told, Actions(told, changed, false, r.settings.mode),
                             -1, r.section.old);
    };
    // A WAVE track's sidecars come before the journal's closing: when one cannot be
    // written the repairs go back, and no label that says "repaired" stays.
    TrackOutcome result;
    if (wave && (result = sidecars()).code == kSafeSidecar) return PutBackAfterSidecars(r, result);
    if (!AppendJournal(r.journalPath, SectionClosing(r.section), false, SIZE_MAX))
        return Failure(kSafeJournalUnfinished, "the track was repaired, but its journal " + r.journalPath +
                                                   " could not be finished (" + std::strerror(errno) +
                                                   "): run wavmend-safe --undo on the track, which puts it back "
                                                   "as it was, then run again");
    // The last moment the name is looked at: a file saved over the track from now on
    // is an edit after a finished run, as any other.
    if (wave && !StillNamed(r.job.target, r.track.fd)) return TakeBackFromRenamed(r, true);
    if (!wave) result = sidecars();
    if (result.code == kSafeScanCutShort) result.problem += "; the findings before it were repaired";
    if ((result.code == 0 || result.code == kSafeScanCutShort) && !whole) {
        result.code = run.exitCode < 0 ? kSafeInterrupted : ChildCode(run);
        result.problem = result.code == kSafeInterrupted ? "interrupted; the journal holds every repair made"
                                                         : ChildProblem(run, r.job.source);
    }
    return result;
}

// A journaled repair of a WAVE track hashed as its copy was made, or of a FLAC track
// whose frames are known: wavmend runs once, with the user's options, no survey first.
// It writes only the copy, so the journal needs the old samples only before the
// write-back: read from the track after the run and put into the copy as wavmend left
// it, they must give the checksum it had before (so they are what it held, and wavmend
// changed nothing else). A FLAC track's section keeps only the frames written anew.
TrackOutcome RepairWithoutSurvey(CopyRun& r, const std::function<void(int)>& progress) {
    if (!r.copy.pieces.read) r.copy.pieces = PrintPieces(r.Bytes(), ChecksumPieces(r.journal), r.settings.hashThreads);
    r.beforePieces = std::move(r.copy.pieces);
    r.before = r.journalBefore = r.beforePieces.checksum;
    if (!r.beforePieces.read) return Failure(kSafeBadPath, "the private copy cannot be read");
    if (r.ofTrack) {
        const TrackChecksum now = TrackBytesChecksum(r.journal, r.track, {}, r.settings.hashThreads, r.trackLayout);
        if (!now.read) return Failure(kSafeBadPath, "the track cannot be read");
        r.journalBefore = now.actual;
    }
    if (Step refused = JournalAgrees(r)) return *refused;
    RunOnCopy done;
    done.run = RunChild({.settings = r.settings, .work = r.work, .progress = progress}, done.logText);
    done.logOk = ReadActivityLog(done.logText, done.log);
    if (!done.logOk) {
        if (done.run.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
        if (!done.logText.empty()) ReplaceFile(LogPath(r.base), done.logText);
        if (done.run.exitCode != 0) return Failure(ChildCode(done.run), ProblemBeforeWriting(done.run, r.job.source));
        return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
    }
    r.found = done.log;  // (its text is done's: the log was read, so no survey's text stands in for it)
    if (Step failed = StartSection(r, true)) return *failed;
    if (!r.section.old.empty())
        BeginAudioMd5(r.format, r.copy, r.section.old);  // of the copy wavmend left, for a new FLAC file
    std::map<int64_t, unsigned> changed;
    std::string after;
    const std::string failure = CheckCopy(r, done.log, true, done.run.exitCode == 0, changed, after);
    r.beforePieces = TrackPieces{};  // compared: its prints go before the sidecars are made
    // A journal of the track's own bytes: the track after the write-back, as it is now
    // with the new samples in their frames.
    if (failure.empty() && r.ofTrack)
        after = TrackBytesChecksum(r.journal, r.track, r.section.now, r.settings.hashThreads, r.trackLayout).patched;
    // The track was written since it was opened (samples that are not what the copy
    // held, a tag added in place): another program is at work on it, and nothing has
    // been written. (A file saved over it, or the track moved away, is said as such.)
    if (TrackOutcome renamed = StillNamedBeforeWriting(r.job.target, r.track.fd); renamed.code != 0) return renamed;
    if (!FileAsOpened(r.track.fd, r.opened)) return Failure(kSafeChanged, r.codec.changedDuringRun);
    if (Step failed = WriteSectionOpening(r, r.section.now)) return *failed;
    return Finish(r, done, failure, changed, after);
}
}  // namespace

TrackOutcome RunCopiedTrack(const SafeSettings& settings, const TrackJob& job, const TrackFormat& format,
                            const std::function<void(int)>& progress) {
    std::string note;
    if (TrackOutcome failed = AfterKilledCopyRun(settings, job, format, note); failed.code != 0) return failed;
    // A track whose write-back makes a new file (FLAC) is another file once its killed
    // run was put back.
    const TrackFormat now = note.empty() || CodecFor(format).inPlace ? format : SurveyTrackFormat(job.target);
    CopyRun r(settings, job, now);
    // A decoded track's (FLAC) decode takes the status line's first part, its write-back the
    // part from 80 % on, wavmend's runs what is between.
    const bool decodes = r.codec.decodes;
    const int decoded = decodes ? (r.journaled ? 3500 : 4000) : 0, share = decodes && r.journaled ? 8000 : 10000;
    r.decoding = ProgressPart(progress, 0, decoded), r.writing = ProgressPart(progress, share, 9900);
    const auto wavmend = ProgressPart(progress, decoded, share);
    auto run = [&]() -> TrackOutcome {
        if (Step done = Prepare(r)) return *done;
        if (r.journaled && r.codec.KnowsCopy(r.copy)) return RepairWithoutSurvey(r, wavmend);
        if (Step done = Survey(r, wavmend)) return *done;
        if (settings.mode == 0 && !settings.preview)
            return WriteSidecars(r, r.findText, r.found, Actions(r.found, {}, false, 0), r.copy.fd, {});
        if (Step done = OpenSection(r)) return *done;
        return Repair(r, wavmend);
    };
    return WithNote(run(), note);
}

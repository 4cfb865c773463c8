// A run that meets its journal ending in a run that never ended (its process was
// killed, or the system went down): what that run wrote is put back, as its undo
// would put it, and its section goes out of the journal, so that this run goes on
// from the track as the killed one found it.
#include <map>

#include "codec/api.h"
#include "copy_route.h"
#include "journal/api.h"
#include "track_steps.h"

namespace track_steps {

bool EndsInUnfinishedRun(const Journal& journal) {
    return !journal.sections.empty() && !journal.sections.back().ended && !journal.sections.back().undo;
}

namespace {
// The unfinished section out of the journal (the journal gone when it was its first),
// once the track holds what that run found; changed: the frames put back.
TrackOutcome TakeOut(const std::string& journalPath, Journal& journal, size_t changed, std::string& note) {
    const int number = journal.sections.back().number;
    if (!RollBackJournal(journalPath, journal.sections.size() > 1, journal.lastStart))
        return Failure(kSafeSidecar, "cannot take the unfinished run " + std::to_string(number) +
                                         " out of the journal " + journalPath +
                                         " (its repairs were put back): run wavmend-safe --undo");
    journal.sections.pop_back();
    journal.soundLength = journal.lastStart;
    journal.unsealedBefore.clear();
    if (journal.sections.empty()) journal = Journal{};
    note = "run " + std::to_string(number) + " of the journal never finished (killed, or the system went down): " +
           (changed == 0 ? std::string("it had changed no frame")
                         : "the " + std::to_string(changed) + (changed == 1 ? " frame" : " frames") +
                               " it had changed were put back") +
           ", and this run went on";
    return {};
}
}  // namespace

TrackOutcome PutBackUnfinishedRun(int fd, uint64_t size, const std::string& journalPath, Journal& journal,
                                  unsigned threads, const std::string& track, std::string& note) {
    const JournalSection& last = journal.sections.back();
    WaveLayout layout;
    if (!Layout(fd, size, layout)) return ChangedSinceJournal(track);
    // Outside its frames the track must be as that run found it.
    const TrackChecksum found = JournalChecksumWith(journal, fd, layout, size, last.old, threads);
    if (!found.read) return Failure(kSafeBadPath, "the track cannot be read");
    if (found.patched != last.before) return ChangedSinceJournal(track);
    std::vector<FrameValue> held;
    size_t changed = 0;
    for (const FrameValue& v : last.old) {
        FrameValue now;
        if (!ReadFrame(fd, layout, v.frame, now)) return Failure(kSafeBadPath, "the track cannot be read");
        held.push_back(now);
        changed += !(now == v);
    }
    if (PutBack(fd, layout, last.old, held) != 0)
        return Failure(kSafeBadPath, "cannot put back what the unfinished run " + std::to_string(last.number) +
                                         " wrote: run wavmend-safe --undo");
    return TakeOut(journalPath, journal, changed, note);
}

TrackOutcome AfterKilledRun(const KilledRunScope& scope, Journal& journal, bool& exists, std::string& note) {
    RemoveTemporaryFiles(scope.base);
    if (!EndsInUnfinishedRun(journal)) return {};
    const std::string journalPath = JournalPath(scope.base);
    TrackOutcome out = PutBackUnfinishedRun(scope.track.fd, scope.track.size, journalPath, journal, scope.threads,
                                            scope.name, note);
    exists = !journal.sections.empty();
    return out;
}

TrackOutcome WithNote(TrackOutcome out, const std::string& note) {
    if (!note.empty()) out.note = note + (out.note.empty() ? "" : "; " + out.note);
    return out;
}

}  // namespace track_steps

using namespace track_steps;

namespace {
// PutBackUnfinishedRun for a track of the copy route, with the copy made from the
// track as it is now: the frames go back into the copy, then into the track as
// WriteBack writes (a FLAC track encoded anew, its audio with the MD5 that run found).
TrackOutcome PutBackUnfinishedCopyRun(const CopyTarget& target, Journal& journal, const std::string& journalPath,
                                      unsigned threads, std::string& note) {
    const JournalSection& last = journal.sections.back();
    const WaveLayout layout = target.copy.Layout();
    const TrackBytes bytes{target.copy.fd, target.copy.Size()};
    const TrackChecksum found = ChecksumWithPatches(bytes, ChecksumPieces(journal), Patches(layout, last.old), threads);
    if (!found.read) return Failure(kSafeBadPath, "the private copy cannot be read");
    if (found.patched != last.before) return ChangedSinceJournal(target.path);
    std::map<int64_t, FrameValue> held;
    if (!HeldFrames(target.copy.fd, layout, last.old, held) || !WriteFrames(target.copy.fd, layout, last.old))
        return Failure(kSafeBadPath, "the private copy cannot be written");
    std::vector<FrameValue> write;
    for (const FrameValue& v : last.old)
        if (!(held.at(v.frame) == v)) write.push_back(v);
    // A FLAC track is encoded again from the copy: its audio must be what that run found.
    const WriteBackResult back = WriteBack(target, write, held, last.md5);
    if (back.code != 0)
        return Failure(back.code, back.why + "; the unfinished run " + std::to_string(last.number) +
                                      " was not put back: run wavmend-safe --undo");
    return TakeOut(journalPath, journal, write.size(), note);
}
}  // namespace

TrackOutcome AfterKilledCopyRun(const SafeSettings& settings, const TrackJob& job, const TrackFormat& format,
                                std::string& note) {
    const std::string journalPath = JournalPath(job.sidecars);
    if (settings.preview || settings.mode == 0 || access(journalPath.c_str(), F_OK) != 0) return {};
    // Whatever stops this here (the track cannot be opened, or is locked, the journal
    // is damaged) stops the run too, which says so.
    OpenTrack track;
    std::string problem;
    struct stat opened;
    const Codec& codec = CodecFor(format);
    if (OpenTrackFor(job.target, WriteAccess(codec), track, problem) != 0 || fstat(track.fd, &opened) != 0 ||
        !SameFormat(SurveyTrackFormat(job.target, track.fd), format))
        return {};
    Journal journal;
    bool exists = false;
    if (LoadJournal(journalPath, track.size, exists, journal, problem) != 0 || !EndsInUnfinishedRun(journal)) return {};
    // A journal of the track's own bytes is put back in the track itself.
    if (codec.inPlace && OfTrackBytes(journal))
        return PutBackUnfinishedRun(track.fd, track.size, journalPath, journal, settings.hashThreads, job.target, note);
    Workspace work(job.target, codec.WorkspaceHoldsFiles());
    TrackCopy copy;
    if (int code = MakeCopy(work, track.fd, format, CopyRequest{0, settings.hashThreads, {}}, copy, problem))
        return CopyNotMade(code, problem);
    // A FLAC run made frame by frame gets back the very bytes of the frames and blocks
    // it replaced, which its section keeps (else the track is encoded anew whole).
    Journal last = journal;
    last.sections = {journal.sections.back()};
    FlacByFrame byFrame;
    const bool byFrames = codec.UndoFrames(last, copy, true, byFrame);
    const CopyTarget target{format, job.target,         track.fd,  opened,
                            copy,   settings.flacLevel, work.path, byFrames ? &byFrame : nullptr,
                            {}};
    return PutBackUnfinishedCopyRun(target, journal, journalPath, settings.hashThreads, note);
}

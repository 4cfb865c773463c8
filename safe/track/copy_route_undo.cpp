// The undo of a track whose journal is one of runs on its private copy: the copy is
// made, checked against the journal, given its old samples back, and the track is
// written from it (in place for WAVE, a new FLAC file for FLAC).
#include <cstring>
#include <optional>

#include "copy_route.h"
#include "journal/api.h"
#include "journal_view.h"
#include "review/api.h"

using namespace track_steps;

namespace {
// What one undo holds, step to step.
struct CopyUndo {
    CopyUndo(const std::string& p, const std::string& s, const std::vector<int64_t>* f, unsigned threads,
             const std::function<void(int)>& told)
        : path(p),
          sidecars(s),
          frames(f),
          hashThreads(threads),
          progress(told),
          journalPath(JournalPath(s)),
          work(p, true) {}
    const std::string& path;
    const std::string& sidecars;
    const std::vector<int64_t>* frames;
    const unsigned hashThreads;
    // The status line: a FLAC track's decode takes it to 50 %, the check of the copy
    // to 60 %, the new file's frames and write up to 99 %.
    const std::function<void(int)>& progress;
    const std::string journalPath;
    OpenTrack track;
    struct stat opened {};
    Journal journal;
    Workspace work;
    TrackCopy copy;
    WaveLayout layout;
    uint64_t pieces = 0;
    UndoFrames undo;
    JournalSection section;
    size_t changed = 0;  // the frames the undo wrote
};

using Step = std::optional<TrackOutcome>;  // empty: the undo goes on

// The journal's checksum of the copy, and with values in their frames.
TrackChecksum Checksum(const CopyUndo& u, const std::vector<FrameValue>& values) {
    return ChecksumWithPatches({u.copy.fd, u.copy.Size()}, u.pieces, Patches(u.layout, values), u.hashThreads);
}

// Opens the track and its journal and makes the copy.
Step Prepare(CopyUndo& u, const TrackFormat& format) {
    std::string problem;
    const Codec& codec = CodecFor(format);
    if (int code = OpenTrackFor(u.path, WriteAccess(codec), u.track, problem)) return Failure(code, problem);
    if (fstat(u.track.fd, &u.opened) != 0) return Failure(kSafeBadPath, "the track cannot be read");
    if (!SameFormat(SurveyTrackFormat(u.path, u.track.fd), format)) return Failure(kSafeChanged, kHeaderChanged);
    codec.RemoveLeftovers(u.path);
    bool exists = false;
    if (int code = LoadJournal(u.journalPath, u.track.size, exists, u.journal, problem)) return Failure(code, problem);
    if (!exists) return Failure(kSafeJournalDamaged, "no journal " + u.journalPath);
    if (int code = MakeCopy(u.work, u.track.fd, format,
                            CopyRequest{0, u.hashThreads, ProgressPart(u.progress, 0, 5000)}, u.copy, problem))
        return CopyNotMade(code, problem);
    u.layout = u.copy.Layout();
    u.pieces = ChecksumPieces(u.journal);
    return std::nullopt;
}

// The copy must be what the journal says the runs left, and with the journal's
// original samples the track before the first run; the section of the undo.
Step CheckAgainstJournal(CopyUndo& u) {
    if (u.journal.sections.empty()) {
        if (!UnsealedBeforeHolds(u.journal, Checksum(u, {}).actual, u.track, u.hashThreads))
            return UnsealedJournalDamaged(u.journalPath);
        unlink(u.journalPath.c_str());
        RemoveCompanionFiles(u.sidecars, &SidecarRow::undo);
        return TrackOutcome{};
    }
    const JournalSection& first = u.journal.sections.front();
    const JournalSection& last = u.journal.sections.back();
    if (u.layout.dataSize != first.dataSize || u.copy.Size() != last.trackSize)
        return Failure(kSafeUndoMismatch,
                       "the track's length is not the one its journal describes (" + ForgetHint(u.path) + ")");
    u.undo = FramesToRestore(u.journal, u.frames, LabelsPath(u.sidecars));
    if (u.undo.refused.code != 0) return u.undo.refused;
    const std::vector<FrameValue>& restore = u.undo.restore;
    const TrackChecksum sum = Checksum(u, u.undo.originals);
    if (!sum.read) return Failure(kSafeBadPath, "the private copy cannot be read");
    if (sum.patched != first.before) return EditedSinceJournal(u.path);
    // A last section that never ended: outside its frames the track is as that section
    // found it (a run) or meant to leave it (an undo).
    if (last.ended ? sum.actual != last.after : Checksum(u, last.old).patched != (last.undo ? last.goal : last.before))
        return EditedSinceJournal(u.path);
    std::string goal = sum.patched;
    if (u.frames != nullptr) {
        const TrackChecksum restored = Checksum(u, restore);
        if (!restored.read) return Failure(kSafeBadPath, "the private copy cannot be read");
        goal = restored.patched;
    }
    JournalSection& section = u.section;
    section = NextSection(u.journal, u.layout, u.copy.Size(), sum.actual);
    section.undo = true;
    section.goal = goal;
    section.old = restore;
    return std::nullopt;
}

// The old samples into the copy, then into the track. A failure takes the undo's
// section out of the journal again when the track holds what it held before.
Step PutBack(CopyUndo& u, const TrackFormat& format, int flacLevel) {
    if (TrackOutcome renamed = StillNamedBeforeWriting(u.path, u.track.fd); renamed.code != 0) return renamed;
    if (TrackOutcome failed = WriteOpening(u.journalPath, u.journal, u.section, "; nothing was written");
        failed.code != 0)
        return failed;
    const std::vector<FrameValue>& restore = u.undo.restore;
    std::map<int64_t, FrameValue> held;
    const bool copied = HeldFrames(u.copy.fd, u.layout, restore, held) && WriteFrames(u.copy.fd, u.layout, restore);
    const TrackChecksum after = copied ? Checksum(u, {}) : TrackChecksum{};
    if (!after.read) return Failure(kSafeBadPath, "cannot write the private copy; nothing was written");
    u.section.after = after.actual;
    if (u.section.after != u.section.goal)
        return Failure(kSafeUndoMismatch, "the restored copy does not match its checksum; nothing was written");
    // Frames that already hold their old samples (a run that changed nothing, or was
    // interrupted before it changed the track) need no write.
    std::vector<FrameValue> write;
    for (const FrameValue& v : restore)
        if (!(held.at(v.frame) == v)) write.push_back(v);
    u.changed = write.size();
    // A whole undo brings back the audio of the first run's track: its MD5 as its
    // STREAMINFO stated it, when it stated one.
    // Frame by frame when every run of the journal was: the frames it holds come back
    // as they were, byte for byte, where their audio is what they held.
    FlacByFrame byFrame;
    const Codec& codec = CodecFor(format);
    const bool byFrames = codec.UndoFrames(u.journal, u.copy, u.frames == nullptr, byFrame);
    if (codec.decodes && u.progress) u.progress(6000);
    CopyTarget target{format,
                      u.path,
                      u.track.fd,
                      u.opened,
                      u.copy,
                      flacLevel,
                      u.work.path,
                      byFrames ? &byFrame : nullptr,
                      ProgressPart(u.progress, 6000, 9900)};
    WriteBackResult back = WriteBack(target, write, held, u.frames == nullptr ? u.journal.sections.front().md5 : "");
    if (back.code == 0) return std::nullopt;
    const bool rolledBack = back.takenBack && RollBackJournal(u.journalPath, true, u.journal.soundLength);
    if (back.code == kSafeChanged && back.foreign > 0)
        return Failure(kSafeChanged,
                       "another program wrote into " + std::to_string(back.foreign) +
                           (back.foreign == 1 ? " frame" : " frames") + " of the undo while it ran; " +
                           (rolledBack ? "the undo was taken back, and the track holds that program's writes"
                                       : "the undo could NOT be taken back"));
    if (back.code == kSafeChanged) return Failure(kSafeChanged, back.why);
    if (back.code == kSafeInterrupted) return Failure(kSafeInterrupted, "interrupted; the track was not changed");
    // A file that could not be written (a full TMPDIR, a folder that takes no new file).
    return Failure(back.why.rfind("cannot write", 0) == 0 ? kSafeSidecar : kSafeBadPath,
                   back.why + (back.takenBack ? "; the track was not changed" : "") + "; run --undo again");
}

}  // namespace

bool JournalOfACopy(const std::string& track, const std::string& sidecars) {
    Journal journal;
    bool exists = false;
    std::string problem;
    struct stat info;
    if (stat(track.c_str(), &info) != 0 ||
        LoadJournal(JournalPath(sidecars), static_cast<uint64_t>(info.st_size), exists, journal, problem) != 0)
        return false;
    // A journal that holds no sealed section yet is taken as one of a copy: every new
    // run's is, and the undo checks the track against it both ways.
    return exists && (journal.sections.empty() || journal.sections.front().copy);
}

TrackOutcome UndoCopiedTrack(const std::string& path, const std::string& sidecars, const std::vector<int64_t>* frames,
                             unsigned hashThreads, int flacLevel, const TrackFormat& format,
                             const std::function<void(int)>& progress) {
    CopyUndo u(path, sidecars, frames, hashThreads, progress);
    if (Step done = Prepare(u, format)) return *done;
    if (Step done = CheckAgainstJournal(u)) return *done;
    if (Step done = PutBack(u, format, flacLevel)) return *done;
    u.section.status = "restored";
    if (!AppendJournal(u.journalPath, SectionClosing(u.section), true, SIZE_MAX))
        return Failure(kSafeSidecar, "the track was put back, but its journal " + u.journalPath +
                                         " could not be finished (" + std::strerror(errno) +
                                         "): run wavmend-safe --undo on the track again, which finishes it");
    return EndOfUndo(u.journalPath, u.sidecars, u.frames, u.changed, [&] {
        std::string why;
        return RewriteViewAfterUndo(u.path, u.sidecars, u.journal, u.section, u.copy.fd, format.rate, why,
                                    format.channels);
    });
}

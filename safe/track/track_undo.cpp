// An undo of a track: the journal's old samples put back, whole or for chosen frames,
// behind a section of its own, each frame written only while it holds what the
// journal says the runs left there. UndoTrack reads as the list of its steps.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "journal/api.h"
#include "journal_view.h"
#include "track_steps.h"

using namespace track_steps;

namespace {
// What an undo of a track knows, step by step.
struct UndoRun {
    UndoRun(const std::string& p, const std::string& s, const std::vector<int64_t>* f, unsigned threads)
        : path(p), sidecars(s), frames(f), hashThreads(threads), journalPath(JournalPath(s)) {}
    const std::string& path;
    const std::string& sidecars;
    const std::vector<int64_t>* frames;  // or null: a whole undo
    const unsigned hashThreads;
    const std::string journalPath;
    OpenTrack track;
    Journal journal;
    WaveLayout layout;
    bool walked = false;
    UndoFrames put;    // what the undo puts back
    std::string now;   // the journal's checksum of the track as it is
    std::string goal;  // the checksum the track will have when the undo is done
    JournalSection section;
    std::map<int64_t, FrameValue> held;  // what the frames to restore hold now
    size_t changed = 0;                  // the frames the undo wrote

    int Fd() const { return track.fd; }
    // The journal's checksum of the track, with values in their frames for patched.
    TrackChecksum Sum() const { return JournalChecksum(journal, Fd(), layout, track.size, hashThreads); }
    TrackChecksum Sum(const std::vector<FrameValue>& values) const {
        return JournalChecksumWith(journal, Fd(), layout, track.size, values, hashThreads);
    }
};

// The track opened for writing and locked, its journal read, its header walked.
TrackOutcome OpenAndLoadJournal(UndoRun& u) {
    std::string problem;
    if (int code = OpenTrackFor(u.path, TrackAccess::kUndo, u.track, problem)) return Failure(code, problem);
    bool exists = false;
    if (int code = LoadJournal(u.journalPath, u.track.size, exists, u.journal, problem)) return Failure(code, problem);
    if (!exists) return Failure(kSafeJournalDamaged, "no journal " + u.journalPath);
    u.walked = Layout(u.Fd(), u.track.size, u.layout);
    return {};
}

// Only an unsealed section: its run never started, so the track must be as the
// section found it (a journal cut short after a run would look the same), and the
// journal goes.
TrackOutcome UndoUnstartedRun(const UndoRun& u) {
    bool asFound = !u.journal.unsealedBefore.empty() && u.walked;
    if (asFound) {
        const TrackChecksum now = u.Sum();
        asFound = now.read && now.actual == u.journal.unsealedBefore;
    }
    if (!asFound) return UnsealedJournalDamaged(u.journalPath);
    unlink(u.journalPath.c_str());
    RemoveCompanionFiles(u.sidecars, &SidecarRow::undo);
    return TrackOutcome{};
}

// The track's samples where the journal says: version 3 journals follow them
// wherever the header walk finds them now; earlier ones cover the whole file, which
// must keep its layout.
TrackOutcome CheckLayout(const UndoRun& u) {
    const JournalSection& first = u.journal.sections.front();
    const JournalSection& last = u.journal.sections.back();
    if (!u.walked)
        return Failure(kSafeUndoMismatch,
                       "the track's header cannot be walked: it is not the one its journal describes (" +
                           ForgetHint(u.path) + ")");
    if (u.journal.version < 3 && (u.layout.dataStart != first.dataStart || u.layout.dataSize != first.dataSize ||
                                  u.track.size != last.trackSize))
        return Failure(kSafeUndoMismatch,
                       "the track's layout is not the one its journal describes (" + ForgetHint(u.path) + ")");
    const uint64_t bytesNow = ScopeOf(u.journal, u.layout, u.track.size).size;
    const uint64_t bytesThen = ScopeOf(u.journal, last).size;
    if (bytesNow != bytesThen)
        return Failure(kSafeUndoMismatch, "the track holds " + std::to_string(bytesNow / 4) +
                                              " frames of samples where "
                                              "its journal says " +
                                              std::to_string(bytesThen / 4) + "; nothing was written (" +
                                              ForgetHint(u.path) + ")");
    return {};
}

// The track must be what the journal says it wrote, and with the journal's original
// samples in place it must be the track before the first run.
TrackOutcome CheckSamples(UndoRun& u) {
    const JournalSection& first = u.journal.sections.front();
    const JournalSection& last = u.journal.sections.back();
    const TrackChecksum asFirst = u.Sum(u.put.originals);
    if (!asFirst.read) return Failure(kSafeBadPath, "the track cannot be read");
    u.now = asFirst.actual;
    if (asFirst.patched != first.before) return EditedSinceJournal(u.path);
    if (last.ended) {
        if (u.now != last.after) return EditedSinceJournal(u.path);
    } else {
        // The last section never ended (the process died): outside its frames the track
        // must be as that section found it (a run) or meant to leave it (an undo).
        const TrackChecksum asLast = u.Sum(last.old);
        if (!asLast.read || asLast.patched != (last.undo ? last.goal : last.before)) return EditedSinceJournal(u.path);
    }
    // What the track will be when every sample is put back: the track before the first
    // run for a whole undo, checked above; for --frames, one more pass.
    u.goal = asFirst.patched;
    if (u.frames != nullptr) {
        const TrackChecksum goal = u.Sum(u.put.restore);
        if (!goal.read) return Failure(kSafeBadPath, "the track cannot be read");
        u.goal = goal.patched;
    }
    return {};
}

// The undo's section opening, on disk before a sample is written, with what the
// frames hold now (checked above): each is written only while it still holds that,
// so that no write by another program since is undone.
TrackOutcome WriteAhead(UndoRun& u) {
    u.section = NextSection(u.journal, u.layout, u.track.size, u.now);
    u.section.undo = true;
    u.section.goal = u.goal;
    u.section.old = u.put.restore;
    for (const FrameValue& v : u.put.restore) {
        FrameValue now;
        if (!ReadFrame(u.Fd(), u.layout, v.frame, now)) return Failure(kSafeBadPath, "the track cannot be read");
        u.held[v.frame] = now;
    }
    if (TrackOutcome renamed = StillNamedBeforeWriting(u.path, u.Fd()); renamed.code != 0) return renamed;
    return WriteOpening(u.journalPath, u.journal, u.section, "; nothing was written");
}

// The old samples written. Where another program wrote into frames of the undo,
// what the undo wrote is taken back (where it still stands) and its section goes,
// so that the journal says what the track holds apart from that program's writes.
TrackOutcome PutSamplesBack(UndoRun& u) {
    size_t foreign = 0;
    std::vector<FrameValue> written;
    if (!CompareAndWrite(u.Fd(), u.layout, u.put.restore, u.held, foreign, &written))
        return Failure(kSafeBadPath, "cannot write the track; run --undo again");
    u.changed = written.size();
    if (foreign == 0) return {};
    std::map<int64_t, FrameValue> put;
    for (const FrameValue& v : u.put.restore) put[v.frame] = v;
    size_t again = 0;
    bool back = CompareAndWrite(u.Fd(), u.layout, written, put, again) &&
                RollBackJournal(u.journalPath, true, u.journal.soundLength);
    return Failure(kSafeChanged, "another program wrote into " + std::to_string(foreign) +
                                     (foreign == 1 ? " frame" : " frames") + " of the undo while it ran; " +
                                     (back ? "the undo was taken back, and the track holds that program's writes"
                                           : "the undo could NOT be taken back"));
}

// The section's closing with the track's checksum now, which must be the goal.
TrackOutcome Close(UndoRun& u) {
    const TrackChecksum after = u.Sum();
    if (!after.read) return Failure(kSafeBadPath, "the track cannot be read");
    u.section.after = after.actual;
    u.section.status = "restored";
    if (!AppendJournal(u.journalPath, SectionClosing(u.section)))
        return Failure(kSafeSidecar, "the track was put back, but its journal " + u.journalPath +
                                         " could not be finished (" + std::strerror(errno) +
                                         "): run wavmend-safe --undo on the track again, which finishes it");
    if (u.section.after != u.goal) return Failure(kSafeUndoMismatch, "the restored track does not match its checksum");
    return {};
}

}  // namespace

TrackOutcome UndoTrack(const std::string& path, const std::string& sidecars, const std::vector<int64_t>* frames,
                       unsigned hashThreads) {
    UndoRun u(path, sidecars, frames, hashThreads);
    if (TrackOutcome failed = OpenAndLoadJournal(u); failed.code != 0) return failed;
    if (u.journal.sections.empty()) return UndoUnstartedRun(u);
    if (TrackOutcome failed = CheckLayout(u); failed.code != 0) return failed;
    u.put = FramesToRestore(u.journal, frames, LabelsPath(sidecars));
    if (u.put.refused.code != 0) return u.put.refused;
    if (TrackOutcome failed = CheckSamples(u); failed.code != 0) return failed;
    if (TrackOutcome failed = WriteAhead(u); failed.code != 0) return failed;
    if (TrackOutcome failed = PutSamplesBack(u); failed.code != 0) return failed;
    if (TrackOutcome failed = Close(u); failed.code != 0) return failed;
    return EndOfUndo(u.journalPath, u.sidecars, frames, u.changed, [&] {
        std::string why;
        return RewriteViewAfterUndo(u.path, u.sidecars, u.journal, u.section, u.Fd(), 44100, why);
    });
}

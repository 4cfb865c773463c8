// The journal side of a track: the journal read and appended to, a run's section
// taken out again, the next section begun, what an undo puts back, and --forget.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/api.h"
#include "journal/api.h"
#include "journal_view.h"
#include "review/api.h"
#include "track_steps.h"

namespace track_steps {

namespace {
// A bound far above any journal of a track of trackSize bytes: a section takes at
// most about 60 bytes (an old and a new line) for each 4-byte frame it changes, a
// run changes only its findings (at most 64,000, far fewer than the track's frames),
// and an undo only frames the runs changed. A larger "journal" is not one the
// companion wrote, and is not read.
uint64_t JournalLimit(uint64_t trackSize) { return (16ull << 20) + 8 * trackSize; }
}  // namespace

// The journal of a track as it stands: absent (empty sections), or read whole. A
// journal that is not a regular file (a FIFO would block the run for ever, a link
// to a device would be read until memory runs out) is refused before it is read.
int LoadJournal(const std::string& path, uint64_t trackSize, bool& exists, Journal& journal, std::string& problem) {
    std::string text;
    struct stat info;
    exists = lstat(path.c_str(), &info) == 0;
    if (!exists) return 0;
    std::string why;
    if (!ReadRegularFile(path, JournalLimit(trackSize), text, why)) {
        problem = "the journal " + path + " cannot be used: it is " + why + "; nothing was written";
        return kSafeJournalDamaged;
    }
    if (!ReadJournal(text, journal, why)) {
        problem = "the journal " + path + " is damaged (" + why + ")";
        return kSafeJournalDamaged;
    }
    return 0;
}

// Appends text to the journal. With sync, the text is on disk when this returns (and,
// when the journal was just made, its directory entry too): the opening of a section
// must be, before the track may change. A section's closing needs no sync: when it is
// lost, the section reads as unfinished and --undo still brings the track back.
// A section's opening goes after the journal's sound part (keep bytes): an unsealed
// tail, left by a run that died while writing it, changed nothing and goes.
bool AppendJournal(const std::string& path, const std::string& text, bool sync, size_t keep) {
    // A new journal appears whole, by a rename: a run that dies while making it leaves
    // no journal, never an empty or cut one that would block every later run and undo.
    if (access(path.c_str(), F_OK) != 0) return ReplaceFile(path, std::string(kJournalVersionLine) + "\n" + text);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ok = ok && (keep == SIZE_MAX || static_cast<uint64_t>(info.st_size) <= keep ||
                ftruncate(fd, static_cast<off_t>(keep)) == 0);
    ok = ok && WriteAllAt(fd, text.data(), text.size(), -1) && (!sync || fsync(fd) == 0);
    return close(fd) == 0 && ok;
}

bool RollBackJournal(const std::string& path, bool keep, size_t soundLength) {
    if (!keep) return (unlink(path.c_str()) == 0 || errno == ENOENT) && SyncDirectoryOf(path);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info;
    bool ok = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              ftruncate(fd, static_cast<off_t>(soundLength)) == 0 && fsync(fd) == 0;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    return ok;
}

JournalSection NextSection(const Journal& journal, const WaveLayout& layout, uint64_t trackSize,
                           const std::string& before) {
    JournalSection section;
    section.number = static_cast<int>(journal.sections.size()) + 1;
    section.dataStart = layout.dataStart;
    section.dataSize = layout.dataSize;
    section.trackSize = trackSize;
    section.before = before;
    return section;
}

namespace {
// A frame of --frames that holds no repair: refused, naming the repaired frame nearest
// it (a mistyped number is most often near the one meant) and where the others are.
TrackOutcome NoRepairAt(int64_t frame, const std::map<int64_t, FrameHistory>& history, const std::string& labels) {
    int64_t nearest = -1;
    for (const auto& [f, h] : history)
        if (h.expected != h.original && (nearest < 0 || std::llabs(f - frame) < std::llabs(nearest - frame)))
            nearest = f;
    return Failure(kSafeUndoMismatch, "frame " + std::to_string(frame) + " holds no repair of the journal (" +
                                          (nearest < 0 ? std::string("none is left")
                                                       : "the nearest repaired frame is " + std::to_string(nearest)) +
                                          "); nothing was written: check the numbers of --frames against " + labels);
}
}  // namespace

UndoFrames FramesToRestore(const Journal& journal, const std::vector<int64_t>* frames, const std::string& labels) {
    UndoFrames undo;
    undo.history = ReplayJournal(journal);
    for (const auto& [frame, h] : undo.history) undo.originals.push_back(h.original);
    if (frames == nullptr) {
        undo.restore = undo.originals;
        return undo;
    }
    if (!journal.sections.back().ended) {
        undo.refused = Failure(kSafeUndoMismatch,
                               "the last run did not finish: only a whole --undo can bring the track back");
        return undo;
    }
    for (int64_t f : *frames) {
        auto it = undo.history.find(f);
        if (it == undo.history.end() || it->second.expected == it->second.original) {
            undo.refused = NoRepairAt(f, undo.history, labels);
            return undo;
        }
        undo.restore.push_back(it->second.original);
    }
    std::vector<FrameValue>& restore = undo.restore;
    std::sort(restore.begin(), restore.end(),
              [](const FrameValue& a, const FrameValue& b) { return a.frame < b.frame; });
    restore.erase(std::unique(restore.begin(), restore.end()), restore.end());
    return undo;
}

TrackOutcome EndOfUndo(const std::string& journalPath, const std::string& sidecars, const std::vector<int64_t>* frames,
                       size_t changed, const std::function<bool()>& rewriteView) {
    if (frames == nullptr) {
        // The track is back as it was: nothing of its runs stays beside it. The
        // journal goes first; a file left by a crash after it goes with --clean.
        unlink(journalPath.c_str());
        SyncDirectoryOf(journalPath);
        RemoveCompanionFiles(sidecars, &SidecarRow::undo);
    }
    TrackOutcome out;
    out.repaired = static_cast<unsigned>(changed);
    // Labels that still say "repaired": not rewritten after --frames, or not removed
    // after a whole undo.
    const bool labelsStale = frames == nullptr ? access(LabelsPath(sidecars).c_str(), F_OK) == 0 : !rewriteView();
    if (labelsStale) {
        out.code = kSafeLabelsStale;
        out.problem = "the track was put back, but its labels " + LabelsPath(sidecars) + " could not be " +
                      (frames == nullptr ? "removed" : "rewritten") + " and still say \"repaired\": remove them";
    }
    return out;
}

TrackOutcome UnsealedJournalDamaged(const std::string& journalPath) {
    return Failure(kSafeJournalDamaged, "the journal " + journalPath +
                                            " is damaged (it ends before its first run was sealed, and the track is "
                                            "not as that run found it); nothing was written");
}

TrackOutcome RefuseAfterUnfinishedRun(const Journal& journal) {
    if (journal.sections.empty() || journal.sections.back().ended) return {};
    return Failure(kSafeUndoMismatch,
                   "an undo of this track did not finish: run wavmend-safe --undo again, which "
                   "finishes it");
}

TrackOutcome WriteOpening(const std::string& journalPath, const Journal& journal, const JournalSection& section,
                          const std::string& tail) {
    if (AppendJournal(journalPath, SectionOpening(section), true, journal.soundLength)) return {};
    return Failure(kSafeSidecar, "cannot write the journal " + journalPath + " (" + std::strerror(errno) + ")" + tail);
}

TrackOutcome WriteRunOpening(const std::string& journalPath, const Journal& journal, const JournalSection& section,
                             const SafeSettings& settings) {
    if (AppendJournal(journalPath, SectionOpening(section), true, journal.soundLength)) return {};
    return Failure(kSafeSidecar, RunFilesNotWritten(journalPath, errno, settings));
}

std::string ForgetHint(const std::string& track) {
    return "to keep the track as it is and give up its undo: wavmend-safe --forget " + track;
}

TrackOutcome ChangedSinceJournal(const std::string& track) {
    return Failure(kSafeUndoMismatch,
                   "the track's samples changed since its journal was written: its undo could no "
                   "longer bring it back, so it is left as it is (" +
                       ForgetHint(track) + ")");
}

TrackOutcome EditedSinceJournal(const std::string& track) {
    return Failure(kSafeUndoMismatch,
                   "the track's samples are no longer what its journal says (edited since, or "
                   "another file); nothing was written (" +
                       ForgetHint(track) + ")");
}

bool RepairedWithTheseOptions(const SafeSettings& settings, const Journal& journal, TrackOutcome& skip) {
    const JournalSection* lastRun = nullptr;
    int runs = 0, number = 0;
    for (const JournalSection& section : journal.sections) {
        if (section.undo) continue;
        lastRun = &section;
        // Counted as the journal's view counts them: a run whose check failed changed nothing.
        if (section.status != "check-failed") number = ++runs;
    }
    if (lastRun == nullptr || lastRun->status != "repaired" || lastRun->options != OptionsWords(settings)) return false;
    const std::string run = " in run " + std::to_string(number) + " with " +
                            (lastRun->options.empty() ? std::string("wavmend's defaults") : lastRun->options);
    skip.skipped = "already repaired" + run + " (--again runs it again)";
    skip.repairedAlready = "repaired already" + run;
    skip.journaled = CountsOfView(ViewOfJournal(journal));
    return true;
}

}  // namespace track_steps

using namespace track_steps;

std::string OptionsWords(const SafeSettings& settings) {
    std::string words;
    for (size_t k = 0; k < settings.options.size(); ++k) words += (k ? " " : "") + settings.options[k];
    return words;
}

TrackOutcome ForgetJournal(const std::string& path, const std::string& sidecars, std::string& said) {
    OpenTrack track;
    std::string problem;
    if (int code = OpenTrackFor(path, TrackAccess::kSurvey, track, problem)) return Failure(code, problem);
    const std::string journalPath = JournalPath(sidecars);
    Journal journal;
    bool exists = false;
    int damaged = LoadJournal(journalPath, track.size, exists, journal, problem);
    if (!exists) return Failure(kSafeJournalDamaged, "no journal " + journalPath);
    std::vector<int64_t> lost;
    if (damaged == 0)
        for (const auto& [frame, h] : ReplayJournal(journal))
            if (!h.known || !(h.expected == h.original)) lost.push_back(frame);
    // The labels and the page first: with the journal gone nothing could undo what
    // they offer to undo. They say the repairs are kept for good.
    if (std::string labels;
        ReadWholeFile(LabelsPath(sidecars), labels) && !ReplaceFile(LabelsPath(sidecars), KeptForGoodLabels(labels)))
        return Failure(kSafeSidecar, "cannot rewrite " + LabelsPath(sidecars) + "; the journal was kept");
    if (access(ReportPath(sidecars).c_str(), F_OK) == 0 && !MarkKeptForGoodOnPage(ReportPath(sidecars)))
        return Failure(kSafeSidecar, "cannot rewrite " + ReportPath(sidecars) + "; the journal was kept");
    // What --forget removes: the journal, which was there, and any other as far as it is.
    for (const std::string& gone : SidecarsWhere(&SidecarRow::forget, sidecars))
        if (unlink(gone.c_str()) != 0 && (errno != ENOENT || gone == journalPath))
            return Failure(kSafeSidecar, "cannot remove " + gone);
    SyncDirectoryOf(journalPath);
    if (damaged != 0) {
        said = "dropped its damaged journal; what it held cannot be read";
    } else if (lost.empty()) {
        said = "dropped its journal, which held no repair left to undo";
    } else {
        said = "dropped its journal; these " + std::to_string(lost.size()) +
               (lost.size() == 1 ? " repaired frame" : " repaired frames") + " can no longer be put back:";
        for (int64_t frame : lost) {
            said += ' ';
            said += std::to_string(frame);
        }
    }
    return TrackOutcome{};
}

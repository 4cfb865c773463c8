// The steps of a track's run that every route shares: wavmend as a child and what its
// log says, and the journal (the private directory and the track's frames are the
// codec's: track_frames.h).
// track_access.h opens and locks the track. Where each step lives:
//   track_child.cpp    wavmend's run in the private directory and what its log says
//   track_journal.cpp  the journal: read, appended to, rolled back, its new section
#pragma once
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/api.h"
#include "codec/api.h"
#include "command_words.h"
#include "journal/api.h"
#include "log_name.h"
#include "records.h"
#include "review/api.h"
#include "track_access.h"

namespace track_steps {

// A preview or a survey of the track (track_look.cpp): it never writes the track.
TrackOutcome LookAtTrack(const SafeSettings& settings, const TrackJob& job, const std::function<void(int)>& progress);

// --- wavmend's run and its log (track_child.cpp) ---

// One run of wavmend for the track, inside the workspace.
struct ChildRequest {
    const SafeSettings& settings;
    const Workspace& work;
    int trackFd = -1;                     // the companion's own open track: the child's descriptor 3
    const char* eliminate = nullptr;      // when not null, the /E that replaces the user's ("/E:0": a survey)
    std::function<void(int)> progress{};  // the child's percentage in hundredths, or empty
};
// Runs it; the log text comes back in logText.
ChildResult RunChild(const ChildRequest& request, std::string& logText);

// What wavmend said when it failed, with the track named as the user named it, and
// the exit code the track gets for it.
std::string ChildProblem(const ChildResult& child, const std::string& track);
// The same, for a run of wavmend that left the track as it was (a survey, a preview,
// a run on the copy before anything went back): a log that could not be written
// says so.
std::string ProblemBeforeWriting(const ChildResult& child, const std::string& track);
int ChildCode(const ChildResult& child);

// How a run's section of the journal ends: repaired, interrupted, not-started or
// failed-N (wavmend's exit code).
std::string SectionStatus(const ChildResult& run);

// Whether the log of a whole repair run is readable and says what the survey found
// (the same findings, in the mode asked for when it holds any).
bool RepairLogAgrees(const ActivityLogSummary& log, bool logOk, const ActivityLogSummary& found, int mode);

void CountFindings(const ActivityLogSummary& log, TrackOutcome& out);
std::vector<FindingAction> Actions(const ActivityLogSummary& log, const std::map<int64_t, unsigned>& changed,
                                   bool preview, int mode);
unsigned CountRepaired(const std::vector<FindingAction>& actions);

// Where wavmend's findings budget stopped its scan (-1: it went through), and the
// problem that names it.
int64_t ScanStop(const ActivityLogSummary& log);
std::string ScanStopProblem(int64_t frame, uint32_t dataSize, unsigned rate = 44100);
// A survey's or preview's outcome, with the stop of its scan when there was one.
TrackOutcome WithScanStop(TrackOutcome out, int64_t stoppedAt, int fd);
// The status line's progress for a step that takes it from `from` to `to` (hundredths
// of a per cent), from the step's own 0 to 10,000.
std::function<void(int)> ProgressPart(const std::function<void(int)>& progress, int from, int to);
// out cut short where the scan stopped (stoppedAt not negative), in a data chunk of
// dataSize bytes at rate: exit 21 with the problem that says where.
TrackOutcome CutShort(TrackOutcome out, int64_t stoppedAt, uint32_t dataSize, unsigned rate = 44100);

// A preview's line when its files cannot go beside the track (base their path but the
// suffix): why, and where they could go instead.
std::string PreviewFilesNotWritten(const std::string& base);
// A run's problem when file, one of the track's files, could not be made before the
// repair (error its errno): the track was not repaired, why, and what to do, as a
// preview says it.
std::string RunFilesNotWritten(const std::string& file, int error, const SafeSettings& settings);

// --- The journal (track_journal.cpp) ---

// The journal of a track as it stands: absent (exists false), or read whole.
int LoadJournal(const std::string& path, uint64_t trackSize, bool& exists, Journal& journal, std::string& problem);
// Appends text to the journal (a new journal appears whole, by a rename); with sync it
// is on disk when this returns. keep: the journal's sound length (SIZE_MAX: all).
bool AppendJournal(const std::string& path, const std::string& text, bool sync = true, size_t keep = SIZE_MAX);
// Takes the sections a run or undo added out of the journal again, leaving it as
// it was (none, when it held nothing sealed before).
bool RollBackJournal(const std::string& path, bool keep, size_t soundLength);

// The next section of the journal, for the track (trackSize bytes, walked as layout)
// whose checksum is before: its number, layout and before filled in.
JournalSection NextSection(const Journal& journal, const WaveLayout& layout, uint64_t trackSize,
                           const std::string& before);

// What an undo puts back, from the journal.
struct UndoFrames {
    TrackOutcome refused;                     // code 0, or why nothing is written
    std::map<int64_t, FrameHistory> history;  // each journaled frame's
    std::vector<FrameValue> originals;        // the original samples of every journaled frame
    std::vector<FrameValue> restore;          // those the undo writes, in order
};
// All of the frames, or with frames only theirs; refused when frames names one
// without a repair (saying to check it against labels, the track's labels' path) or
// the last run did not finish.
UndoFrames FramesToRestore(const Journal& journal, const std::vector<int64_t>* frames, const std::string& labels);

// The end of an undo whose journal closing is written: after a whole undo (frames
// null) nothing of the companion's stays beside the track, after --frames rewriteView
// writes the sidecars again as the journal's view (false when the labels cannot be
// rewritten); changed, the frames the undo wrote (those that held something else
// than it put back), as its count, and the failure of labels that still say "repaired".
TrackOutcome EndOfUndo(const std::string& journalPath, const std::string& sidecars, const std::vector<int64_t>* frames,
                       size_t changed, const std::function<bool()>& rewriteView);

// The refusals of a journal that ends in an opening no run sealed, on a track that is
// not as that run found it; of a run after an undo that never ended (only an undo
// may follow it), an empty outcome when the last section ended or is a run's, which
// PutBackUnfinishedRun takes out.
TrackOutcome UnsealedJournalDamaged(const std::string& journalPath);
TrackOutcome RefuseAfterUnfinishedRun(const Journal& journal);

// --- A run that never ended (unfinished_run.cpp) ---

// True when the journal's last section is a run that never ended (killed, or the
// system went down).
bool EndsInUnfinishedRun(const Journal& journal);
// For a run that meets such a journal, on the track of size bytes open on fd: the
// track must be as that run found it outside its frames (else the refusal of a track
// changed since); those frames get their old samples back, as its undo would put
// them, and its section goes out of the journal (journal then reads as without it,
// and the file is gone when that was its only section). note: the one line that
// says so, which WithNote adds to the run's outcome.
TrackOutcome PutBackUnfinishedRun(int fd, uint64_t size, const std::string& journalPath, Journal& journal,
                                  unsigned threads, const std::string& track, std::string& note);
// What a run that holds the track's lock clears of a killed run: the temporary files
// of its sidecars (at base), and with PutBackUnfinishedRun its section of the journal
// (exists false when the journal went with it).
struct KilledRunScope {
    const OpenTrack& track;
    const std::string& base;  // the sidecars' path but their suffix
    const std::string& name;  // the track as the user named it
    unsigned threads;
};
TrackOutcome AfterKilledRun(const KilledRunScope& scope, Journal& journal, bool& exists, std::string& note);
TrackOutcome WithNote(TrackOutcome out, const std::string& note);

// The new section's opening appended after the journal's sound part and synced,
// before the track may change; the refusal when it cannot be, its words ending in tail.
TrackOutcome WriteOpening(const std::string& journalPath, const Journal& journal, const JournalSection& section,
                          const std::string& tail);
// The same for a run's section, refused as RunFilesNotWritten says.
TrackOutcome WriteRunOpening(const std::string& journalPath, const Journal& journal, const JournalSection& section,
                             const SafeSettings& settings);

// True, with the "already repaired in run N ..." words in skip.skipped, and its
// repairedAlready and journaled filled, when the journal's last run ended "repaired"
// with these very options (the caller then compares the checksum).
bool RepairedWithTheseOptions(const SafeSettings& settings, const Journal& journal, TrackOutcome& skip);

// How to go on when a journal can no longer undo: keep the track as it is.
std::string ForgetHint(const std::string& track);

// The refusals (14) of a track whose samples another program changed since the
// journal last described them: of a run, and of an undo, with the way to go on.
TrackOutcome ChangedSinceJournal(const std::string& track);
TrackOutcome EditedSinceJournal(const std::string& track);

}  // namespace track_steps

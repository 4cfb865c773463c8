// One track's run, preview and undo.
#include "track.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "activity_log_reader.h"
#include "child.h"
#include "command_words.h"
#include "files.h"
#include "journal.h"
#include "journal_scope.h"
#include "labels.h"
#include "log_name.h"
#include "sidecar_paths.h"
#include "sidecars.h"
#include "track_hash.h"
#include "track_steps.h"
#include "wave_walk.h"

namespace track_steps {
TrackOutcome Failure(int code, const std::string& problem) {
    TrackOutcome out;
    out.code = code;
    out.problem = problem;
    return out;
}

TrackOutcome FramesToRestore(const Journal& journal, const std::vector<int64_t>* frames,
                             std::map<int64_t, FrameHistory>& history, std::vector<FrameValue>& originals,
                             std::vector<FrameValue>& restore) {
    history = ReplayJournal(journal);
    for (const auto& [frame, h] : history) originals.push_back(h.original);
    if (frames == nullptr) {
        restore = originals;
        return {};
    }
    if (!journal.sections.back().ended)
        return Failure(kSafeUndoMismatch, "the last run did not finish: only a whole --undo can bring the track back");
    for (int64_t f : *frames) {
        auto it = history.find(f);
        if (it == history.end() || it->second.expected == it->second.original)
            return Failure(kSafeUndoMismatch, "frame " + std::to_string(f) + " holds no repair of the journal");
        restore.push_back(it->second.original);
    }
    std::sort(restore.begin(), restore.end(), [](const FrameValue& a, const FrameValue& b) { return a.frame < b.frame; });
    restore.erase(std::unique(restore.begin(), restore.end()), restore.end());
    return {};
}

// Opens path and takes its lock: exclusive for what may write, shared for a preview.
// Returns 0 or the exit code with problem set.
int Open(const std::string& path, bool writable, bool exclusive, OpenTrack& track,
         std::string& problem) {
    track.fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (track.fd < 0) {
        problem = std::string("cannot open: ") + std::strerror(errno);
        return kSafeBadPath;
    }
    struct stat info;
    if (fstat(track.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        return kSafeBadPath;
    }
    track.size = static_cast<uint64_t>(info.st_size);
    if (flock(track.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        problem = "in use by another run of wavmend-safe";
        return kSafeLocked;
    }
    return 0;
}

bool Layout(int fd, uint64_t size, WaveLayout& layout) {
    InputFile file;
    file.fd = fd;
    file.length = size;
    return WalkWaveHeader(file, layout, nullptr, nullptr) == kWalkOk;
}

uint64_t FrameOffset(const WaveLayout& layout, int64_t frame) {
    return uint64_t{layout.dataStart} + 4 * static_cast<uint64_t>(frame);
}

bool ReadFrame(int fd, const WaveLayout& layout, int64_t frame, FrameValue& v) {
    unsigned char b[4];
    if (!ReadAllAt(fd, b, 4, FrameOffset(layout, frame))) return false;
    v = {frame, static_cast<int16_t>(b[0] | b[1] << 8), static_cast<int16_t>(b[2] | b[3] << 8)};
    return true;
}

Patch FramePatch(const WaveLayout& layout, const FrameValue& v) {
    Patch p;
    p.offset = FrameOffset(layout, v.frame);
    uint16_t l = static_cast<uint16_t>(v.left), r = static_cast<uint16_t>(v.right);
    p.bytes[0] = static_cast<unsigned char>(l);
    p.bytes[1] = static_cast<unsigned char>(l >> 8);
    p.bytes[2] = static_cast<unsigned char>(r);
    p.bytes[3] = static_cast<unsigned char>(r >> 8);
    return p;
}

// True while path still names the file open on fd: the same file, not one that took
// its name since (a tagger or an editor saves a new file and renames it over the old).
bool StillNamed(const std::string& path, int fd) {
    struct stat named, opened;
    return stat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

// What became of the track's name, when it no longer denotes the file opened.
std::string Replaced(const std::string& path) {
    return access(path.c_str(), F_OK) == 0
               ? "another file took the track's name during the run (a program saved it anew, or it was moved)"
               : "the track was moved away or deleted during the run (no file has its name now)";
}

// The companion's own file opened again for writing: through its descriptor, never
// through its name, which may denote another file by now.
int ReopenForWriting(int fd) { return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC); }

// Writes each frame's want value where the track holds its expected value (by
// frame), each frame compared just before it is written, so that a write by another
// program is never overwritten unless it lands within those microseconds. A frame
// that already holds want is left; one that holds anything else is counted in
// foreign and left as it is. False when the track cannot be read, written or synced.
bool CompareAndWrite(int fd, const WaveLayout& layout, const std::vector<FrameValue>& want,
                     const std::map<int64_t, FrameValue>& expected, size_t& foreign,
                     std::vector<FrameValue>* written, unsigned channels) {
    foreign = 0;
    // A mono track's frame is its one sample, which a value holds in both channels.
    const unsigned width = 2 * channels;
    // Never a byte outside the data chunk, whatever the values came from.
    for (const FrameValue& w : want)
        if (w.frame < 0 || width * static_cast<uint64_t>(w.frame) + width > layout.dataSize) return false;
    for (const FrameValue& w : want) {
        const uint64_t at = layout.dataStart + width * static_cast<uint64_t>(w.frame);
        unsigned char b[4];
        if (!ReadAllAt(fd, b, width, at)) return false;
        const FrameValue now{w.frame, static_cast<int16_t>(b[0] | b[1] << 8),
                             static_cast<int16_t>(b[width - 2] | b[width - 1] << 8)};
        if (now == w) continue;
        auto it = expected.find(w.frame);
        if (it == expected.end() || !(it->second == now)) {
            ++foreign;
            continue;
        }
        Patch p = FramePatch(layout, w);
        if (!WriteAllAt(fd, p.bytes, width, static_cast<int64_t>(at))) return false;
        if (written != nullptr) written->push_back(now);
    }
    return fdatasync(fd) == 0;
}

// Puts the journaled old samples back into the companion's own file where it still
// holds what this run left there (left, by frame); see CompareAndWrite. -1 when the
// track cannot be written, else the frames left as another program wrote them.
long PutBack(int fd, const WaveLayout& layout, const std::vector<FrameValue>& old,
             const std::vector<FrameValue>& left) {
    std::map<int64_t, FrameValue> expected;
    for (const FrameValue& v : left) expected[v.frame] = v;
    int rw = ReopenForWriting(fd);
    size_t foreign = 0;
    bool ok = rw >= 0 && CompareAndWrite(rw, layout, old, expected, foreign);
    if (rw >= 0) close(rw);
    return ok ? static_cast<long>(foreign) : -1;
}

// What a put-back did, for the end of a message.
std::string PutBackWords(long foreign) {
    if (foreign < 0) return "; the journaled samples could NOT be put back";
    if (foreign == 0) return "; the journaled samples were put back";
    return "; the journaled samples were put back, except at " + std::to_string(foreign) +
           (foreign == 1 ? " frame" : " frames") + " another program wrote since, left as it wrote them";
}

// Takes the sections a run or undo added out of the journal again, leaving it as
// it was (none, when it held nothing sealed before).
bool RollBackJournal(const std::string& path, bool keep, size_t soundLength) {
    if (!keep) return (unlink(path.c_str()) == 0 || errno == ENOENT) && SyncDirectoryOf(path);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(soundLength)) == 0 && fsync(fd) == 0;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    return ok;
}

// Where wavmend's findings budget stopped its scan: at the window after its
// 64,000th finding (the log's last), so nothing after that frame was looked at;
// -1 when the scan went through.
int64_t ScanStop(const ActivityLogSummary& log) {
    if (log.findings.size() < kFindingsBudget && !log.memoryWarning) return -1;
    return log.findings.empty() ? 0 : log.findings.back().frame;
}

std::string ScanStopProblem(int64_t frame, uint32_t dataSize, unsigned rate) {
    const int64_t frames = dataSize / 4;
    const int64_t percent = frames > 0 ? frame * 100 / frames : 0;
    return "wavmend's scan stopped at its 64,000th finding, frame " + std::to_string(frame) + " (" +
           FrameSeconds(frame, rate) + " s, " + std::to_string(percent) +
           " % into the track): the rest was not scanned for pops. A lower /T or a higher /D finds fewer";
}

// A survey's or preview's outcome, with the stop of its scan when there was one.
TrackOutcome WithScanStop(TrackOutcome out, int64_t stoppedAt, int fd) {
    if (stoppedAt < 0) return out;
    WaveLayout layout;
    struct stat info;
    if (fstat(fd, &info) != 0 || !Layout(fd, static_cast<uint64_t>(info.st_size), layout)) layout.dataSize = 0;
    out.code = kSafeScanCutShort;
    out.scanStoppedAt = stoppedAt;
    out.problem = ScanStopProblem(stoppedAt, layout.dataSize);
    return out;
}

bool IsEliminateOption(const std::string& word) {
    return word.size() >= 3 && (word[1] == 'E' || word[1] == 'e') && word[2] == ':';
}

// The arguments of one wavmend run: the user's options (with /E replaced by
// eliminate when it is not empty), /L, and the track's name in its private directory.
std::vector<std::string> ChildArgs(const SafeSettings& settings, const char* eliminate,
                                   const std::string& name) {
    std::vector<std::string> args;
    for (const std::string& o : settings.options)
        if (eliminate == nullptr || !IsEliminateOption(o)) args.push_back(o);
    if (eliminate != nullptr) args.push_back(eliminate);
    args.push_back("/L");
    args.push_back(name);
    return args;
}

// What wavmend said when it failed: its last line that is not progress text, with
// the track's name as wavmend prints it replaced by the path as the user gave it.
std::string ChildProblem(const ChildResult& child, const std::string& track) {
    const std::string printed = UpperCaseAscii(BaseName(track));
    if (child.exitCode == 126 || child.exitCode == 127) return "wavmend could not be run";
    std::string text = child.output, last;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Progress text ends with no line break, so a message can follow it on its line.
        size_t done = line.rfind(kProgressTail);
        if (done != std::string::npos) line.erase(0, done + kProgressTailSize);
        if (!line.empty()) last = line;
        at = end + 1;
    }
    for (size_t p = 0; (p = last.find(printed, p)) != std::string::npos; p += track.size())
        last.replace(p, printed.size(), track);
    if (child.exitCode > 128 && child.exitCode < kExitInterrupted)
        return "wavmend was ended by signal " + std::to_string(child.exitCode - 128);
    return "wavmend: " + (last.empty() ? "exit " + std::to_string(child.exitCode) : last);
}

int ChildCode(const ChildResult& child) {
    if (child.exitCode == 126 || child.exitCode == 127 || child.exitCode < 0) return kSafeNoWavmend;
    // The album's Ctrl-C reached wavmend before it took Ctrl-C itself.
    if (child.exitCode == 128 + SIGINT && AlbumInterrupted()) return kSafeInterrupted;
    return child.exitCode;
}

void CountFindings(const ActivityLogSummary& log, TrackOutcome& out) {
    out.ran = true;
    out.sure = out.unsure = out.unremovable = 0;
    for (const LogFinding& f : log.findings) {
        if (f.kind == PopClass::kSure) ++out.sure;
        if (f.kind == PopClass::kUnsure) ++out.unsure;
        if (f.kind == PopClass::kUnremovable) ++out.unremovable;
    }
}

// A bound far above any journal of a track of trackSize bytes: a section takes at
// most about 60 bytes (an old and a new line) for each 4-byte frame it changes, a
// run changes only its findings (at most 64,000, far fewer than the track's frames),
// and an undo only frames the runs changed. A larger "journal" is not one the
// companion wrote, and is not read.
uint64_t JournalLimit(uint64_t trackSize) { return (16ull << 20) + 8 * trackSize; }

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
bool AppendJournal(const std::string& path, const std::string& text, bool sync = true,
                   size_t keep = SIZE_MAX) {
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

std::vector<FindingAction> Actions(const ActivityLogSummary& log,
                                   const std::map<int64_t, unsigned>& changed, bool preview,
                                   int mode) {
    std::vector<FindingAction> actions;
    for (const LogFinding& f : log.findings) {
        unsigned channels = f.channel < 0 ? 3u : 1u << f.channel;
        if (preview) {
            actions.push_back(RepairedChannels(f, mode) != 0 ? FindingAction::kWouldRepair
                                                             : FindingAction::kKept);
            continue;
        }
        auto it = changed.find(f.frame);
        bool repaired = it != changed.end() && (it->second & channels) != 0 &&
                        f.kind != PopClass::kUnremovable;
        actions.push_back(repaired ? FindingAction::kRepaired : FindingAction::kKept);
    }
    return actions;
}

unsigned CountRepaired(const std::vector<FindingAction>& actions) {
    return static_cast<unsigned>(std::count_if(actions.begin(), actions.end(), [](FindingAction a) {
        return a == FindingAction::kRepaired || a == FindingAction::kWouldRepair;
    }));
}

// Runs wavmend for the track inside the workspace; the log text comes back in log.
ChildResult RunChild(const SafeSettings& settings, const Workspace& work, const char* eliminate,
                     int keepFd, const std::function<void(int)>& progress, std::string& logText) {
    // wavmend's log is a file of its own, never the track: a track named as its log
    // would be (A.LOG), or that is the log where case does not count, gets no copy
    // of itself as its log (wavmend refuses to log it and says so).
    const bool logIsTrack = SameFile(work.Log(), work.Track());
    if (!logIsTrack) unlink(work.Log().c_str());
    ChildResult child = RunWavmend(settings.wavmend, ChildArgs(settings, eliminate, work.name), work.path,
                                   keepFd, progress);
    if (logIsTrack || SameFile(work.Log(), work.Track()) || !ReadWholeFile(work.Log(), logText)) logText.clear();
    return child;
}

bool RepairedWithTheseOptions(const SafeSettings& settings, const Journal& journal, std::string& why) {
    const JournalSection* lastRun = nullptr;
    int runs = 0, number = 0;
    for (const JournalSection& section : journal.sections) {
        if (section.undo) continue;
        lastRun = &section;
        number = ++runs;
    }
    if (lastRun == nullptr || lastRun->status != "repaired" || lastRun->options != OptionsWords(settings))
        return false;
    why = "already repaired in run " + std::to_string(number) + " with " +
          (lastRun->options.empty() ? std::string("wavmend's defaults") : lastRun->options) +
          " (--again runs it again)";
    return true;
}

}  // namespace track_steps

using namespace track_steps;

namespace {
// A preview: wavmend runs on a private copy, so the track is only ever read.
TrackOutcome PreviewTrack(const SafeSettings& settings, const TrackJob& job,
                          const std::function<void(int)>& progress) {
    OpenTrack track;
    std::string problem;
    if (int code = Open(job.source, false, false, track, problem)) return Failure(code, problem);
    Workspace work(job.target, true);
    // A copy of the file this process opened and locked, whatever its name denotes.
    if (work.path.empty() || !CopyFile("/proc/self/fd/" + std::to_string(track.fd), work.Track()))
        return Failure(kSafeSidecar, "cannot make a private copy to preview");
    std::string logText;
    ChildResult child = RunChild(settings, work, nullptr, track.fd, progress, logText);
    if (child.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
    ActivityLogSummary log;
    bool logOk = ReadActivityLog(logText, log);
    if (!StillNamed(job.source, track.fd))
        return Failure(kSafeChanged, Replaced(job.source) + "; nothing was written");
    // A preview's own files, so that it never replaces what a run wrote. Where they
    // cannot go (a read-only archive) the preview's findings still count.
    const std::string base = PreviewBase(job.sidecars);
    const bool writable = !settings.sidecarsDir.empty() || CanWriteBeside(base);
    if (writable && !logText.empty() && !ReplaceFile(LogPath(base), logText))
        return Failure(kSafeSidecar, "cannot write " + LogPath(base));
    if (child.exitCode != 0) return Failure(ChildCode(child), ChildProblem(child, job.source));
    if (!logOk) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
    TrackOutcome out;
    CountFindings(log, out);
    std::vector<FindingAction> actions = Actions(log, {}, true, settings.mode);
    out.repaired = CountRepaired(actions);
    const int64_t stoppedAt = ScanStop(log);
    if (!writable) {
        out.note = "its preview files were not written (" + DirectoryOf(base) +
                   " cannot be written): give --sidecars DIR to have them written there";
        return WithScanStop(out, stoppedAt, track.fd);
    }
    if (!ReplaceFile(LabelsPath(base), LabelText(log.findings, actions, stoppedAt)))
        return Failure(kSafeSidecar, "cannot write " + LabelsPath(base));
    int copy = open(work.Track().c_str(), O_RDONLY | O_CLOEXEC);
    SidecarRequest extra{settings, job.target, base, log, actions, track.fd, copy, {}, {}, stoppedAt};
    std::string why;
    bool extrasOk = WriteExtraSidecars(extra, why);
    if (copy >= 0) close(copy);
    if (!extrasOk) return Failure(kSafeSidecar, why);
    return WithScanStop(out, stoppedAt, track.fd);
}

// How to go on when a journal can no longer undo: keep the track as it is.
std::string ForgetHint(const std::string& track) {
    return "to keep the track as it is and give up its undo: wavmend-safe --forget " + track;
}

// The bytes of the track outside scope (its header and the chunks around the
// samples), empty when the scope is the whole track.
bool BytesOutside(int fd, uint64_t size, const ChecksumScope& scope, std::string& bytes) {
    const uint64_t end = scope.start + scope.size;
    bytes.assign(static_cast<size_t>(scope.start + (size - end)), '\0');
    return ReadAllAt(fd, bytes.data(), static_cast<size_t>(scope.start), 0) &&
           ReadAllAt(fd, bytes.data() + scope.start, static_cast<size_t>(size - end), end);
}

}  // namespace

std::string OptionsWords(const SafeSettings& settings) {
    std::string words;
    for (size_t k = 0; k < settings.options.size(); ++k) words += (k ? " " : "") + settings.options[k];
    return words;
}

namespace {

// True, with why, when the journal's last run ended "repaired" with these very
// options and the track is as the journal left it: the same command run again (to
// go on after Ctrl-C) leaves it alone. It costs the journal's reading and one pass
// of the track's checksum.
bool AlreadyRepaired(const SafeSettings& settings, const Journal& journal, const OpenTrack& track,
                     std::string& why) {
    if (!RepairedWithTheseOptions(settings, journal, why)) return false;
    std::string now;
    WaveLayout layout;
    if (!Layout(track.fd, track.size, layout) ||
        !JournalChecksum(journal, track.fd, layout, track.size, {}, settings.hashThreads, now, nullptr) ||
        now != journal.sections.back().after) {
        why.clear();
        return false;  // the run goes on, and refuses a track that changed since
    }
    return true;
}

// A survey (/E:0): one run on the track itself, which wavmend never writes in this mode.
TrackOutcome SurveyTrack(const SafeSettings& settings, const TrackJob& job,
                         const std::function<void(int)>& progress) {
    OpenTrack track;
    std::string problem;
    if (int code = Open(job.target, false, true, track, problem)) return Failure(code, problem);
    Workspace work(job.target, false);
    if (!work.LinkToOwnFile()) return Failure(kSafeSidecar, "cannot make a private directory");
    std::string logText;
    ChildResult child = RunChild(settings, work, nullptr, track.fd, progress, logText);
    if (child.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
    if (!StillNamed(job.target, track.fd))
        return Failure(kSafeChanged, Replaced(job.target) + "; nothing was written");
    if (!logText.empty() && !ReplaceFile(LogPath(job.sidecars), logText))
        return Failure(kSafeSidecar, "cannot write " + LogPath(job.sidecars));
    if (child.exitCode != 0) return Failure(ChildCode(child), ChildProblem(child, job.source));
    ActivityLogSummary log;
    if (!ReadActivityLog(logText, log)) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
    TrackOutcome out;
    CountFindings(log, out);
    std::vector<FindingAction> actions = Actions(log, {}, false, 0);
    const int64_t stoppedAt = ScanStop(log);
    if (!ReplaceFile(LabelsPath(job.sidecars), LabelText(log.findings, actions, stoppedAt)))
        return Failure(kSafeSidecar, "cannot write " + LabelsPath(job.sidecars));
    SidecarRequest extra{settings, job.target, job.sidecars, log, actions, track.fd, track.fd, {}, {}, stoppedAt};
    std::string why;
    if (!WriteExtraSidecars(extra, why)) return Failure(kSafeSidecar, why);
    return WithScanStop(out, stoppedAt, track.fd);
}
}  // namespace

TrackOutcome RunTrack(const SafeSettings& settings, const TrackJob& job,
                      const std::function<void(int)>& progress) {
    if (settings.preview) return PreviewTrack(settings, job, progress);
    if (settings.mode == 0) return SurveyTrack(settings, job, progress);

    OpenTrack track;
    std::string problem;
    // Read-only here: wavmend opens the track for writing itself; this descriptor
    // holds the lock, reads the old samples and hashes.
    if (int code = Open(job.target, false, true, track, problem)) return Failure(code, problem);
    const std::string journalPath = JournalPath(job.sidecars);
    Journal journal;
    bool journalExists = false;
    if (int code = LoadJournal(journalPath, track.size, journalExists, journal, problem))
        return Failure(code, problem);
    if (!journal.sections.empty() && !journal.sections.back().ended)
        return Failure(kSafeUndoMismatch,
                       "an earlier run on this track did not finish: run wavmend-safe --undo first");
    TrackOutcome skip;
    if (!settings.again && AlreadyRepaired(settings, journal, track, skip.skipped)) return skip;
    Workspace work(job.target, false);
    if (!work.LinkToOwnFile()) return Failure(kSafeSidecar, "cannot make a private directory");

    // Find the findings with /E:0 while the track is hashed as it is now: what the
    // journal's checksums cover (journal_scope.h) by pieces; any bytes around that,
    // a header and chunks, are kept as they are for the check after the run.
    WaveLayout layout;
    const bool walked = Layout(track.fd, track.size, layout);
    const ChecksumScope scope = walked ? ScopeOf(journal, layout, track.size) : ChecksumScope{0, track.size};
    std::string outside;
    const bool outsideRead = BytesOutside(track.fd, track.size, scope, outside);
    std::string before;
    TrackPieces beforePieces;
    bool hashed = false;
    std::thread hasher([&] {
        hashed = HashTrack(track.fd, scope.size, ChecksumPieces(journal), settings.hashThreads, before, beforePieces,
                           scope.start);
    });
    std::string findText;
    // The track's percentage: the finding run is its first half, the repair its second.
    auto firstHalf = [&](int h) { if (progress) progress(h / 2); };
    auto secondHalf = [&](int h) { if (progress) progress(5000 + h / 2); };
    ChildResult find = RunChild(settings, work, "/E:0", track.fd, firstHalf, findText);
    hasher.join();
    if (find.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
    if (find.exitCode != 0) {
        if (!findText.empty()) ReplaceFile(LogPath(job.sidecars), findText);
        return Failure(ChildCode(find), ChildProblem(find, job.source));
    }
    ActivityLogSummary found;
    if (!ReadActivityLog(findText, found)) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
    if (!hashed || !walked || !outsideRead) return Failure(kSafeBadPath, "the track cannot be read");
    if (journalExists && journal.sections.empty() && journal.unsealedBefore != before)
        return Failure(kSafeJournalDamaged, "the journal " + journalPath +
                                                " is damaged (it ends before its first run was sealed, and the "
                                                "track is not as that run found it); nothing was written");
    if (journalExists && !journal.sections.empty() && journal.sections.back().after != before)
        return Failure(kSafeUndoMismatch,
                       "the track's samples changed since its journal was written: its undo could no "
                       "longer bring it back, so it is left as it is (" + ForgetHint(job.target) + ")");

    // Write-ahead: the old samples of every frame the run will change, on disk
    // before wavmend may write.
    JournalSection section;
    section.number = static_cast<int>(journal.sections.size()) + 1;
    section.options = OptionsWords(settings);
    section.dataStart = layout.dataStart;
    section.dataSize = layout.dataSize;
    section.trackSize = track.size;
    section.before = before;
    std::vector<FrameChannels> expected = RepairedFrames(found, settings.mode);
    for (const FrameChannels& f : expected) {
        FrameValue v;
        if (!ReadFrame(track.fd, layout, f.frame, v)) return Failure(kSafeBadPath, "the track cannot be read");
        section.old.push_back(v);
    }
    // The survey read the file this process opened; from here on its name must still
    // denote it, or nothing is written beside the file that took the name.
    if (!StillNamed(job.target, track.fd))
        return Failure(kSafeChanged, Replaced(job.target) + "; nothing was written");
    PendingSidecars pending(job.sidecars);
    if (!pending.Ready()) return Failure(kSafeSidecar, "cannot write " + pending.Failed() + ": the track was not repaired");
    if (!AppendJournal(journalPath, SectionOpening(section), true, journal.soundLength))
        return Failure(kSafeSidecar, "cannot write the journal " + journalPath + ": the track was not repaired");

    std::string logText;
    ChildResult run = RunChild(settings, work, nullptr, track.fd, secondHalf, logText);
    ActivityLogSummary log;
    bool logOk = ReadActivityLog(logText, log);

    // Check: the track must be its old self with only the findings' samples changed.
    TrackOutcome out;
    std::map<int64_t, unsigned> changed;
    std::string after;
    bool readOk = true, restored = false;
    for (const FrameValue& old : section.old) {
        FrameValue now;
        if (!ReadFrame(track.fd, layout, old.frame, now)) {
            readOk = false;
            break;
        }
        unsigned channels = (now.left != old.left ? 1u : 0u) | (now.right != old.right ? 2u : 0u);
        if (channels == 0) continue;
        changed[old.frame] = channels;
        section.now.push_back(now);
    }
    // With the journaled old samples put back, every piece must read as it did before
    // the run: compared by quick print, since the before checksum is of the same
    // pieces, read by this run a moment ago.
    readOk = readOk && HashTrack(track.fd, scope.size, ScopedPatches(scope, layout, section.old),
                                 settings.hashThreads, beforePieces, after, restored, scope.start);
    std::string outsideNow;
    readOk = readOk && BytesOutside(track.fd, track.size, scope, outsideNow);
    const bool outsideSame = outsideNow == outside;
    // The file that took the track's name was never written: this run's repairs go
    // out of the file it opened (wherever that is now), and so does its section of
    // the journal; sidecarsWritten, the sidecars it put beside the name go too.
    auto replaced = [&](bool sidecarsWritten) {
        long foreign = PutBack(track.fd, layout, section.old, section.now);
        bool rolledBack = RollBackJournal(journalPath, !journal.sections.empty(), journal.soundLength);
        if (sidecarsWritten) {
            for (const std::string& p : {LogPath(job.sidecars), LabelsPath(job.sidecars)}) unlink(p.c_str());
            if (settings.report) unlink(ReportPath(job.sidecars).c_str());
            if (settings.removed) unlink(RemovedPath(job.sidecars).c_str());
        }
        std::string what = Replaced(job.target);
        what += foreign < 0 ? "; this run's repairs could NOT be taken back out of the file it opened"
                            : "; this run's repairs were taken back out of the file it opened";
        if (foreign > 0)
            what += ", except at " + std::to_string(foreign) + (foreign == 1 ? " frame" : " frames") +
                    " another program wrote since";
        if (!rolledBack) what += "; its journal " + journalPath + " could not be put back as it was: remove it";
        return Failure(kSafeChanged, what);
    };
    if (!StillNamed(job.target, track.fd)) return replaced(false);
    std::string failure;
    int failureCode = kSafeCheckFailed;
    const bool whole = run.exitCode == 0;
    // The checksums cover the track's length as it was. wavmend never changes a
    // file's length, so another program did (a tag appended in place): its bytes stay.
    struct stat now;
    const bool resized = fstat(track.fd, &now) != 0 || static_cast<uint64_t>(now.st_size) != track.size;
    if (resized) {
        failure = "the track's length changed during the run (another program wrote into it); it is left at its new length";
        failureCode = kSafeChanged;
    } else if (!readOk) {
        failure = "the track cannot be read after the run";
    } else if (!outsideSame) {
        failure = "bytes outside the samples (the header or other chunks) changed";
    } else if (!restored) {
        failure = "samples other than the findings changed (by wavmend, or by another program during the run)";
    } else if (whole && (!logOk || log.findings != found.findings ||
                         (log.mode != settings.mode && !log.findings.empty()))) {
        failure = "wavmend's log of the repair does not match its findings";
    } else {
        for (const FrameChannels& f : expected) {
            auto it = changed.find(f.frame);
            unsigned got = it == changed.end() ? 0u : it->second;
            if ((got & ~f.channels) != 0 || (whole && got != f.channels)) {
                failure = "frame " + std::to_string(f.frame) + " did not change as its finding says";
                break;
            }
        }
    }
    // A repair that found other pops than the survey may have changed frames the
    // journal never recorded; their old samples are unknown, and this says so.
    size_t unjournaled = 0;
    if (!failure.empty() && logOk && log.findings != found.findings) {
        std::set<int64_t> journaled;
        for (const FrameChannels& f : expected) journaled.insert(f.frame);
        for (const FrameChannels& f : RepairedFrames(log, settings.mode)) unjournaled += !journaled.count(f.frame);
    }
    if (unjournaled > 0) {
        failure += "; the track changed between the survey and the repair (did another program write into it?), and " +
                   std::to_string(unjournaled) + (unjournaled == 1 ? " frame" : " frames") +
                   " the repair changed that the journal does not hold cannot be put back";
        failureCode = kSafeChanged;
    }
    // The repairs reach the disk before any sidecar or the journal says they were
    // made, so that neither claims a state the track lost in a crash. Only the samples
    // matter here: the file's times, which wavmend's writes changed, need not be synced.
    if (failure.empty() && fdatasync(track.fd) != 0)
        return Failure(kSafeTrackNotSynced, std::string("the repaired samples could not be written out to the disk (") +
                                                std::strerror(errno) + "); the journal is left unfinished: run "
                                                "wavmend-safe --undo on the track, which puts them back");
    if (failure.empty() && !StillNamed(job.target, track.fd)) return replaced(false);
    std::vector<FindingAction> actions = Actions(logOk ? log : found, changed, false, settings.mode);
    const int64_t stoppedAt = ScanStop(logOk ? log : found);
    std::string labelText = LabelText(logOk ? log.findings : found.findings, actions, stoppedAt);
    if (failure.empty() && logOk) {
        // The review files first: when any sidecar fails, the repairs are put back, and
        // no label or page that says "repaired" may stay in place.
        std::string why;
        SidecarRequest extra{settings, job.target, job.sidecars, log, actions, -1, track.fd, section.old, layout, stoppedAt};
        if (!WriteExtraSidecars(extra, why)) {
            failure = "cannot write the sidecars (" + why + ")";
        } else if (!pending.Commit(logText, labelText)) {
            failure = "cannot write the sidecars (" + pending.Failed() + ")";
            if (settings.report) unlink(ReportPath(job.sidecars).c_str());
            if (settings.removed) unlink(RemovedPath(job.sidecars).c_str());
        }
        if (!failure.empty()) failureCode = kSafeSidecar;
    } else if (failure.empty() && !logText.empty() && !pending.Commit(logText, labelText)) {
        failure = "cannot write the sidecars (" + pending.Failed() + ")";
        failureCode = kSafeSidecar;
    }
    if (!failure.empty()) {
        // Put back what the journal holds; the section then records the track as it is.
        long foreign = PutBack(track.fd, layout, section.old, section.now);
        if (foreign > 0) {
            // Frames another program wrote stay as it wrote them. The section goes, so
            // that no undo later puts this run's old samples over them: the journal
            // no longer describes the track, and a later run or undo refuses it.
            std::string back = RollBackJournal(journalPath, !journal.sections.empty(), journal.soundLength)
                                   ? "; this run's section of the journal was taken out"
                                   : "; the journal " + journalPath + " could not be put back as it was: remove it";
            return Failure(kSafeChanged, failure + PutBackWords(foreign) + back);
        }
        section.now.clear();
        if (!JournalChecksum(journal, track.fd, layout, track.size, {}, settings.hashThreads, section.after, nullptr))
            section.after = after;
        section.status = "check-failed";
        AppendJournal(journalPath, SectionClosing(section));
        return Failure(failureCode, failure + PutBackWords(foreign));
    }
    section.after = after;
    section.status = whole                 ? "repaired"
                     : ChildCode(run) == kSafeInterrupted ? "interrupted"
                     : run.exitCode < 0    ? "not-started"
                                           : "failed-" + std::to_string(run.exitCode);
    if (!AppendJournal(journalPath, SectionClosing(section), false))
        return Failure(kSafeJournalUnfinished,
                       "the track was repaired, but its journal " + journalPath + " could not be finished (" +
                           std::strerror(errno) + "): run wavmend-safe --undo on the track, which puts it back "
                           "as it was, then run again");
    // The last moment the name is looked at: a file saved over the track from now on
    // is an edit after a finished run, as any other.
    if (!StillNamed(job.target, track.fd)) return replaced(true);
    CountFindings(logOk ? log : found, out);
    out.repaired = CountRepaired(actions);
    if (!whole) {
        out.code = run.exitCode < 0 ? kSafeInterrupted : ChildCode(run);
        out.problem = out.code == kSafeInterrupted ? "interrupted; the journal holds every repair made"
                                          : ChildProblem(run, job.source);
    } else if (stoppedAt >= 0) {
        out.code = kSafeScanCutShort;
        out.scanStoppedAt = stoppedAt;
        out.problem = ScanStopProblem(stoppedAt, layout.dataSize) + "; the findings before it were repaired";
    }
    return out;
}

TrackOutcome UndoTrack(const std::string& path, const std::string& sidecars,
                       const std::vector<int64_t>* frames, unsigned hashThreads) {
    OpenTrack track;
    std::string problem;
    if (int code = Open(path, true, true, track, problem)) return Failure(code, problem);
    const std::string journalPath = JournalPath(sidecars);
    Journal journal;
    bool exists = false;
    if (int code = LoadJournal(journalPath, track.size, exists, journal, problem)) return Failure(code, problem);
    if (!exists) return Failure(kSafeJournalDamaged, "no journal " + journalPath);
    WaveLayout layout;
    const bool walked = Layout(track.fd, track.size, layout);
    // The journal's checksum of the track, with values in their frames for patched.
    auto checksum = [&](const std::vector<FrameValue>& values, std::string& actual, std::string* patched) {
        return JournalChecksum(journal, track.fd, layout, track.size, values, hashThreads, actual, patched);
    };
    if (journal.sections.empty()) {
        // Only an unsealed section: its run never started, so the track must be as the
        // section found it. A journal cut short after a run would look the same.
        std::string now;
        if (journal.unsealedBefore.empty() || !walked || !checksum({}, now, nullptr) ||
            now != journal.unsealedBefore)
            return Failure(kSafeJournalDamaged, "the journal " + journalPath +
                                                    " is damaged (it ends before its first run was sealed, "
                                                    "and the track is not as that run found it); nothing was written");
        unlink(journalPath.c_str());
        RemoveCompanionFiles(sidecars, false);
        return TrackOutcome{};
    }
    const JournalSection& first = journal.sections.front();
    const JournalSection& last = journal.sections.back();
    // Version 3 journals follow the samples wherever the header walk finds them now;
    // earlier ones cover the whole file, which must keep its layout.
    if (!walked)
        return Failure(kSafeUndoMismatch, "the track's header cannot be walked: it is not the one its journal describes");
    if (journal.version < 3 && (layout.dataStart != first.dataStart || layout.dataSize != first.dataSize ||
                                track.size != last.trackSize))
        return Failure(kSafeUndoMismatch, "the track's layout is not the one its journal describes (" +
                                              ForgetHint(path) + ")");
    const uint64_t bytesNow = ScopeOf(journal, layout, track.size).size, bytesThen = ScopeOf(journal, last).size;
    if (bytesNow != bytesThen)
        return Failure(kSafeUndoMismatch, "the track holds " + std::to_string(bytesNow / 4) + " frames of samples where "
                                              "its journal says " + std::to_string(bytesThen / 4) +
                                              "; nothing was written (" + ForgetHint(path) + ")");
    std::map<int64_t, FrameHistory> history;
    std::vector<FrameValue> originals, restore;
    if (TrackOutcome refused = FramesToRestore(journal, frames, history, originals, restore); refused.code != 0)
        return refused;
    // The track must be what the journal says it wrote, and with the journal's
    // original samples in place it must be the track before the first run.
    std::string now, asFirst;
    if (!checksum(originals, now, &asFirst))
        return Failure(kSafeBadPath, "the track cannot be read");
    if (asFirst != first.before)
        return Failure(kSafeUndoMismatch, "the track's samples are no longer what its journal says (edited since, or another file); nothing was written (" + ForgetHint(path) + ")");
    if (last.ended) {
        if (now != last.after)
            return Failure(kSafeUndoMismatch, "the track's samples are no longer what its journal says (edited since, or another file); nothing was written (" + ForgetHint(path) + ")");
    } else {
        // The last section never ended (the process died): outside its frames the track
        // must be as that section found it (a run) or meant to leave it (an undo).
        std::string ignored, asLast;
        if (!checksum(last.old, ignored, &asLast) ||
            asLast != (last.undo ? last.goal : last.before))
            return Failure(kSafeUndoMismatch, "the track's samples are no longer what its journal says (edited since, or another file); nothing was written (" + ForgetHint(path) + ")");
    }
    // What the track will be when every sample is put back: the track before the first
    // run for a whole undo, checked above; for --frames, one more pass.
    std::string goal = asFirst;
    if (frames != nullptr) {
        std::string ignored;
        if (!checksum(restore, ignored, &goal))
            return Failure(kSafeBadPath, "the track cannot be read");
    }
    JournalSection section;
    section.undo = true;
    section.number = static_cast<int>(journal.sections.size()) + 1;
    section.dataStart = layout.dataStart;
    section.dataSize = layout.dataSize;
    section.trackSize = track.size;
    section.before = now;
    section.goal = goal;
    section.old = restore;
    // What the frames hold now, checked above: each is written only while it still
    // holds that, so that no write by another program since is undone.
    std::map<int64_t, FrameValue> held;
    for (const FrameValue& v : restore) {
        FrameValue now;
        if (!ReadFrame(track.fd, layout, v.frame, now)) return Failure(kSafeBadPath, "the track cannot be read");
        held[v.frame] = now;
    }
    if (!StillNamed(path, track.fd))
        return Failure(kSafeChanged, Replaced(path) + "; nothing was written");
    if (!AppendJournal(journalPath, SectionOpening(section), true, journal.soundLength))
        return Failure(kSafeSidecar, "cannot write the journal " + journalPath + "; nothing was written");
    size_t foreign = 0;
    std::vector<FrameValue> written;
    if (!CompareAndWrite(track.fd, layout, restore, held, foreign, &written))
        return Failure(kSafeBadPath, "cannot write the track; run --undo again");
    if (foreign > 0) {
        // Another program wrote into frames of the undo: what the undo wrote is taken
        // back (where it still stands) and its section goes, so that the journal
        // says what the track holds apart from that program's writes.
        std::map<int64_t, FrameValue> put;
        for (const FrameValue& v : restore) put[v.frame] = v;
        size_t again = 0;
        bool back = CompareAndWrite(track.fd, layout, written, put, again) &&
                    RollBackJournal(journalPath, true, journal.soundLength);
        return Failure(kSafeChanged, "another program wrote into " + std::to_string(foreign) +
                                         (foreign == 1 ? " frame" : " frames") + " of the undo while it ran; " +
                                         (back ? "the undo was taken back, and the track holds that program's writes"
                                               : "the undo could NOT be taken back"));
    }
    if (!checksum({}, section.after, nullptr))
        return Failure(kSafeBadPath, "the track cannot be read");
    section.status = "restored";
    if (!AppendJournal(journalPath, SectionClosing(section)))
        return Failure(kSafeSidecar, "the track was put back, but its journal " + journalPath +
                                         " could not be finished (" + std::strerror(errno) +
                                         "): run wavmend-safe --undo on the track again, which finishes it");
    if (section.after != goal)
        return Failure(kSafeUndoMismatch, "the restored track does not match its checksum");
    if (frames == nullptr) {
        // The track is back as it was: nothing of its runs stays beside it. The
        // journal goes first; a file left by a crash after it goes with --clean.
        unlink(journalPath.c_str());
        SyncDirectoryOf(journalPath);
        RemoveCompanionFiles(sidecars, false);
    }
    TrackOutcome out;
    for (const FrameValue& v : restore) {
        const FrameHistory& h = history.at(v.frame);
        if (!h.known || !(h.expected == h.original)) ++out.repaired;
    }
    // Labels that still say "repaired": not rewritten after --frames, or not removed
    // after a whole undo.
    const bool labelsStale = frames == nullptr ? access(LabelsPath(sidecars).c_str(), F_OK) == 0
                                               : !RelabelAfterUndo(sidecars, ReplayJournal(journal), &restore);
    if (labelsStale) {
        out.code = kSafeLabelsStale;
        out.problem = "the track was put back, but its labels " + LabelsPath(sidecars) +
                      " could not be " + (frames == nullptr ? "removed" : "rewritten") +
                      " and still say \"repaired\": remove them";
    }
    return out;
}

TrackOutcome ForgetJournal(const std::string& path, const std::string& sidecars, std::string& said) {
    OpenTrack track;
    std::string problem;
    if (int code = Open(path, false, true, track, problem)) return Failure(code, problem);
    const std::string journalPath = JournalPath(sidecars);
    Journal journal;
    bool exists = false;
    int damaged = LoadJournal(journalPath, track.size, exists, journal, problem);
    if (!exists) return Failure(kSafeJournalDamaged, "no journal " + journalPath);
    std::vector<int64_t> lost;
    if (damaged == 0)
        for (const auto& [frame, h] : ReplayJournal(journal))
            if (!h.known || !(h.expected == h.original)) lost.push_back(frame);
    if (unlink(journalPath.c_str()) != 0) return Failure(kSafeSidecar, "cannot remove " + journalPath);
    SyncDirectoryOf(journalPath);
    if (damaged != 0) {
        said = "dropped its damaged journal; what it held cannot be read";
    } else if (lost.empty()) {
        said = "dropped its journal, which held no repair left to undo";
    } else {
        said = "dropped its journal; these " + std::to_string(lost.size()) +
               (lost.size() == 1 ? " repaired frame" : " repaired frames") + " can no longer be put back:";
        for (int64_t frame : lost) said += " " + std::to_string(frame);
    }
    return TrackOutcome{};
}

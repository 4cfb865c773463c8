// wavmend's run for a track in its private directory, and what its log says: the
// counts, each finding's action, where the findings budget stopped the scan.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "track_steps.h"

namespace track_steps {

namespace {
// wavmend could not write its log (exit 3) in its private directory: a write of that
// file by this process says why (a full or unusable TMPDIR). Empty when it goes
// through: wavmend's own message then stands.
std::string WhyLogUnwritten(const Workspace& work) {
    static const char kBlock[4096] = {};
    const int fd = open(work.Log().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool ok = fd >= 0 && WriteAllAt(fd, kBlock, sizeof kBlock, -1) && fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    unlink(work.Log().c_str());
    return ok ? "" : "cannot write wavmend's log in " + DirectoryOf(work.path) + ": " + std::strerror(error);
}

bool IsEliminateOption(const std::string& word) {
    return word.size() >= 3 && (word[1] == 'E' || word[1] == 'e') && word[2] == ':';
}

// The arguments of one wavmend run: the user's options (with /E replaced by
// eliminate when it is not empty), /L, and the track's name in its private directory.
std::vector<std::string> ChildArgs(const SafeSettings& settings, const char* eliminate, const std::string& name) {
    std::vector<std::string> args;
    for (const std::string& o : settings.options)
        if (eliminate == nullptr || !IsEliminateOption(o)) args.push_back(o);
    if (eliminate != nullptr) args.push_back(eliminate);
    args.push_back("/L");
    args.push_back(name);
    return args;
}
}  // namespace

ChildResult RunChild(const ChildRequest& request, std::string& logText) {
    // wavmend and its options are checked before the album's first run: a refusal
    // ends the album before this track's run starts (not run: exit -1).
    if (WavmendChecked() != 0) return ChildResult{};
    const Workspace& work = request.work;
    // wavmend's log is a file of its own, never the track: a track named as its log
    // would be (A.LOG), or that is the log where case does not count, gets no copy
    // of itself as its log (wavmend refuses to log it and says so).
    const bool logIsTrack = SameFile(work.Log(), work.Track());
    if (!logIsTrack) unlink(work.Log().c_str());
    WavmendRun run;
    run.wavmend = request.settings.wavmend;
    run.args = ChildArgs(request.settings, request.eliminate, work.name);
    run.directory = work.path;
    run.keepFd = request.trackFd;
    run.progress = request.progress;
    ChildResult child = RunWavmend(run);
    if (logIsTrack || SameFile(work.Log(), work.Track()) || !ReadWholeFile(work.Log(), logText)) logText.clear();
    if (child.exitCode == kExitCannotLog && !logIsTrack) child.logProblem = WhyLogUnwritten(work);
    return child;
}

// What wavmend said when it failed: its last line that is not progress text, with
// the track's name as wavmend prints it replaced by the path as the user gave it.
std::string ChildProblem(const ChildResult& child, const std::string& track) {
    const std::string printed = UpperCaseAscii(BaseName(track));
    if (child.exitCode == 126 || child.exitCode == 127) return "wavmend could not be run";
    if (!child.logProblem.empty()) return child.logProblem;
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

std::string ProblemBeforeWriting(const ChildResult& child, const std::string& track) {
    return ChildProblem(child, track) + (child.logProblem.empty() ? "" : "; the track was not changed");
}

int ChildCode(const ChildResult& child) {
    if (!child.logProblem.empty()) return kSafeSidecar;
    if (child.exitCode == 126 || child.exitCode == 127 || child.exitCode < 0) return kSafeNoWavmend;
    // The album's Ctrl-C reached wavmend before it took Ctrl-C itself.
    if (child.exitCode == 128 + SIGINT && AlbumInterrupted()) return kSafeInterrupted;
    return child.exitCode;
}

std::string SectionStatus(const ChildResult& run) {
    return run.exitCode == 0                    ? "repaired"
           : ChildCode(run) == kSafeInterrupted ? "interrupted"
           : run.exitCode < 0                   ? "not-started"
                                                : "failed-" + std::to_string(run.exitCode);
}

bool RepairLogAgrees(const ActivityLogSummary& log, bool logOk, const ActivityLogSummary& found, int mode) {
    if (!logOk || log.findings != found.findings || !(log.mode == mode || log.findings.empty())) return false;
    // The log agrees with itself: no finding twice or out of its frames' order, and
    // as many of each kind as its summary counts.
    for (size_t k = 1; k < log.findings.size(); ++k)
        if (log.findings[k].frame < log.findings[k - 1].frame || log.findings[k] == log.findings[k - 1]) return false;
    TrackOutcome counted;
    CountFindings(log, counted);
    return !log.summary ||
           (counted.sure == log.sure && counted.unsure == log.unsure && counted.unremovable == log.unremovable);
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

std::vector<FindingAction> Actions(const ActivityLogSummary& log, const std::map<int64_t, unsigned>& changed,
                                   bool preview, int mode) {
    std::vector<FindingAction> actions;
    for (const LogFinding& f : log.findings) {
        unsigned channels = f.channel < 0 ? 3u : 1u << f.channel;
        if (preview) {
            actions.push_back(RepairedChannels(f, mode) != 0 ? FindingAction::kWouldRepair : FindingAction::kKept);
            continue;
        }
        auto it = changed.find(f.frame);
        bool repaired = it != changed.end() && (it->second & channels) != 0 && f.kind != PopClass::kUnremovable;
        actions.push_back(repaired ? FindingAction::kRepaired : FindingAction::kKept);
    }
    return actions;
}

unsigned CountRepaired(const std::vector<FindingAction>& actions) {
    return static_cast<unsigned>(std::count_if(actions.begin(), actions.end(), [](FindingAction a) {
        return a == FindingAction::kRepaired || a == FindingAction::kWouldRepair;
    }));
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

namespace {
// Where the track's files can go instead, for the reason error.
std::string SidecarsWayOn(int error, bool sidecarsGiven) {
    if (error == ENOSPC || error == EDQUOT)
        return "free space there, or give --sidecars DIR to have them written elsewhere";
    return sidecarsGiven ? "give a --sidecars DIR that can be written"
                         : "give --sidecars DIR to have them written there";
}
}  // namespace

std::string PreviewFilesNotWritten(const std::string& base) {
    const std::string dir = DirectoryOf(base);
    const int error = access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    return "its preview files were not written (" + dir + " cannot be written" +
           (error != 0 ? std::string(": ") + std::strerror(error) : "") + "): " + SidecarsWayOn(error, false);
}

std::string RunFilesNotWritten(const std::string& file, int error, const SafeSettings& settings) {
    return "the track was not repaired: its files were not written (cannot write " + file + ": " +
           std::strerror(error) + "): " + SidecarsWayOn(error, !settings.sidecarsDir.empty());
}

TrackOutcome WithScanStop(TrackOutcome out, int64_t stoppedAt, int fd) {
    if (stoppedAt < 0) return out;
    WaveLayout layout;
    struct stat info;
    if (fstat(fd, &info) != 0 || !Layout(fd, static_cast<uint64_t>(info.st_size), layout)) layout.dataSize = 0;
    return CutShort(out, stoppedAt, layout.dataSize);
}

std::function<void(int)> ProgressPart(const std::function<void(int)>& progress, int from, int to) {
    return [&progress, from, to](int h) {
        if (progress) progress(from + h * (to - from) / 10000);
    };
}

TrackOutcome CutShort(TrackOutcome out, int64_t stoppedAt, uint32_t dataSize, unsigned rate) {
    if (stoppedAt < 0) return out;
    out.code = kSafeScanCutShort;
    out.scanStoppedAt = stoppedAt;
    out.problem = ScanStopProblem(stoppedAt, dataSize, rate);
    return out;
}

}  // namespace track_steps

// The canonical copy of a track, wavmend's run on it, and the changed samples put
// back into the track (in place for WAVE, through a new FLAC file for FLAC).
#include "work_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "flac_track.h"
#include "sidecar_paths.h"
#include "sidecars.h"
#include "track_steps.h"

using namespace track_steps;

namespace {
void PutLittle(std::string& out, uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
}

// The values as patches of the copy's bytes, sorted by offset.
std::vector<Patch> Patches(const WaveLayout& layout, const std::vector<FrameValue>& values) {
    std::vector<Patch> patches;
    for (const FrameValue& v : values) patches.push_back(FramePatch(layout, v));
    std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    return patches;
}

// Writes values into the private copy (which needs no sync).
bool WriteFrames(int fd, const WaveLayout& layout, const std::vector<FrameValue>& values) {
    for (const Patch& p : Patches(layout, values))
        if (!WriteAllAt(fd, p.bytes, 4, static_cast<int64_t>(p.offset))) return false;
    return true;
}

// A changed frame of a mono track's copy holds the same value in both channels.
bool MonoAgrees(const TrackFormat& f, const std::vector<FrameValue>& values) {
    return f.channels != 1 || std::all_of(values.begin(), values.end(), [](const FrameValue& v) { return v.left == v.right; });
}

// Puts values (frames of the copy) into the track at target: in place for WAVE (then
// synced), as a new FLAC file encoded from the copy (which already holds them),
// checked, synced and renamed over the track with its mode and owner.
// The samples go into the file the run locked (trackFd, opened for writing for WAVE),
// never into one that took the track's name since: then nothing is written and the
// code is kSafeChanged. Returns 0 or an exit code with why.
int WriteBack(const TrackFormat& f, const std::string& target, int trackFd, int copyFd, uint64_t frames,
              const std::vector<FrameValue>& values, int flacLevel, const std::string& workDir, const std::string& md5,
              std::string& why) {
    if (values.empty()) return 0;
    if (!StillNamed(target, trackFd)) {
        why = Replaced(target) + "; nothing was written";
        return kSafeChanged;
    }
    if (!f.flac) {
        const int fd = trackFd;
        bool ok = true;
        const unsigned frameBytes = 2 * f.channels;
        for (const FrameValue& v : values) {
            if (!ok) break;
            unsigned char b[4];
            uint16_t l = static_cast<uint16_t>(v.left), r = static_cast<uint16_t>(v.right);
            b[0] = static_cast<unsigned char>(l), b[1] = static_cast<unsigned char>(l >> 8);
            b[2] = static_cast<unsigned char>(r), b[3] = static_cast<unsigned char>(r >> 8);
            ok = WriteAllAt(fd, b, frameBytes, static_cast<int64_t>(f.dataStart + frameBytes * static_cast<uint64_t>(v.frame)));
        }
        ok = ok && fdatasync(fd) == 0;
        if (!ok) why = std::string("cannot write the track: ") + std::strerror(errno);
        return ok ? 0 : kExitWriteError;
    }
    struct stat info;
    if (fstat(trackFd, &info) != 0) {
        why = "cannot read the track";
        return kSafeBadPath;
    }
    FlacEncoding e;
    e.level = flacLevel;
    e.channels = f.channels;
    e.rate = f.rate;
    e.blockSize = f.fixedBlock;
    const std::string fresh = EncodingPath(target);
    unlink(fresh.c_str());
    if (!EncodeCopyToFlac(copyFd, frames, e, target, fresh, workDir, md5, why)) return kSafeCheckFailed;
    // The owner first: a change of owner may clear the set-id bits the mode then restores.
    struct stat made;
    bool ok = stat(fresh.c_str(), &made) == 0 &&
              ((made.st_uid == info.st_uid && made.st_gid == info.st_gid) || chown(fresh.c_str(), info.st_uid, info.st_gid) == 0) &&
              chmod(fresh.c_str(), info.st_mode & 07777) == 0;
    if (!ok) why = "cannot give the new FLAC file the track's owner and mode";
    // The encoding took a while: the name is looked at again just before the rename.
    int code = ok ? 0 : kSafeBadPath;
    if (ok && !StillNamed(target, trackFd)) {
        why = Replaced(target) + "; nothing was written";
        code = kSafeChanged;
    } else if (ok && rename(fresh.c_str(), target.c_str()) != 0) {
        why = "cannot rename the new FLAC file over the track";
        code = kSafeBadPath;
    }
    if (code != 0) {
        unlink(fresh.c_str());
        return code;
    }
    SyncDirectoryOf(target);
    return 0;
}
}  // namespace

TrackOutcome RunCopiedTrack(const SafeSettings& settings, const TrackJob& job, const TrackFormat& format,
                            const std::function<void(int)>& progress) {
    const bool journaled = !settings.preview && settings.mode != 0;
    OpenTrack track;
    std::string problem;
    // Written only by this process: a WAVE track must open for writing before anything
    // is done (so a read-only one is refused as wavmend refuses it); a FLAC track is
    // replaced by a rename.
    const bool writable = journaled && !format.flac;
    const TrackAccess access = settings.preview ? TrackAccess::kPreview
                               : !journaled     ? TrackAccess::kSurvey
                               : writable       ? TrackAccess::kUndo
                                                : TrackAccess::kReplace;
    if (int code = OpenTrackFor(job.target, access, track, problem))
        return Failure(code == kSafeBadPath && writable ? kExitCannotOpen : code, problem);
    if (journaled && format.flac) unlink(EncodingPath(job.target).c_str());
    // Where the sidecars go: beside the track or below --sidecars, a preview's under
    // their own names.
    const std::string base = settings.preview ? PreviewBase(job.sidecars) : job.sidecars;
    const std::string journalPath = JournalPath(base);
    Journal journal;
    bool journalExists = false;
    if (journaled) {
        if (int code = LoadJournal(journalPath, track.size, journalExists, journal, problem)) return Failure(code, problem);
        if (!journal.sections.empty() && !journal.sections.back().ended)
            return Failure(kSafeUndoMismatch, "an earlier run on this track did not finish: run wavmend-safe --undo first");
    }
    // The copy's file is not in the workspace (private_copy.h): a WAVE track's
    // workspace holds only the link and wavmend's log; a FLAC track's also the stream
    // it is encoded into.
    Workspace work(job.target, format.flac);
    TrackCopy copy;
    const CopyRequest request{journaled ? ChecksumPieces(journal) : 0, settings.hashThreads};
    if (int code = MakeCopy(work, track.fd, job.target, format, request, copy, problem))
        return Failure(code, problem + "; nothing was written");
    const WaveLayout layout = copy.Layout();

    // The findings with /E:0 while the copy is hashed as it is now (unless it was
    // hashed as it was made).
    TrackPieces beforePieces = std::move(copy.pieces);
    bool hashed = !journaled || beforePieces.read;
    std::string before = beforePieces.checksum;
    std::thread hasher([&] {
        if (!hashed) {
            beforePieces = PrintPieces({copy.fd, copy.Size()}, ChecksumPieces(journal), settings.hashThreads);
            hashed = beforePieces.read;
            before = beforePieces.checksum;
        }
    });
    auto firstHalf = [&](int h) { if (progress) progress(h / 2); };
    auto secondHalf = [&](int h) { if (progress) progress(5000 + h / 2); };
    std::string findText;
    ChildResult find = RunChild(settings, work, "/E:0", track.fd, settings.mode == 0 ? progress : firstHalf, findText);
    hasher.join();
    if (find.exitCode < 0) return Failure(kSafeInterrupted, "interrupted");
    if (find.exitCode != 0) {
        if (!findText.empty()) ReplaceFile(LogPath(base), findText);
        return Failure(ChildCode(find), ChildProblem(find, job.source));
    }
    ActivityLogSummary found;
    if (!ReadActivityLog(findText, found)) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
    if (!hashed) return Failure(kSafeBadPath, "the private copy cannot be read");
    TrackOutcome out;
    // The log and labels of a run that repairs, made before the journal (as for WAVE).
    std::unique_ptr<PendingSidecars> pending;
    auto sidecars = [&](const std::string& logText, const ActivityLogSummary& log,
                        const std::vector<FindingAction>& actions, int beforeFd, const std::vector<FrameValue>& old) {
        CountFindings(log, out);
        out.repaired = CountRepaired(actions);
        const int64_t stoppedAt = ScanStop(log);
        std::string why, labels = LabelText(log.findings, actions, stoppedAt, format.rate);
        SidecarRequest extra{settings, job.target, base, log, actions, beforeFd, copy.fd, old, {}, stoppedAt, format.rate};
        if (pending ? !pending->Commit(logText, labels)
                    : !ReplaceFile(LogPath(base), logText) || !ReplaceFile(LabelsPath(base), labels))
            return Failure(kSafeSidecar, "cannot write the log and labels of " + job.target);
        if (!WriteExtraSidecars(extra, why)) return Failure(kSafeSidecar, why);
        // The removed-clicks track is made from the copy (stereo): its header takes the
        // track's own rate.
        if (settings.removed && format.rate != 44100) {
            std::string rates;
            PutLittle(rates, format.rate, 4);
            PutLittle(rates, uint64_t{format.rate} * 4, 4);
            int fd = open(RemovedPath(base).c_str(), O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && WriteAllAt(fd, rates.data(), rates.size(), 24);
            if (fd >= 0) ok = close(fd) == 0 && ok;
            if (!ok) return Failure(kSafeSidecar, "cannot write " + RemovedPath(base));
        }
        if (stoppedAt >= 0) {
            out.code = kSafeScanCutShort;
            out.scanStoppedAt = stoppedAt;
            out.problem = ScanStopProblem(stoppedAt, layout.dataSize);
        }
        return out;
    };
    if (settings.mode == 0 && !settings.preview)
        return sidecars(findText, found, Actions(found, {}, false, 0), copy.fd, {});

    JournalSection section = NextSection(journal, layout, copy.Size(), before);
    section.options = OptionsWords(settings);
    section.md5 = format.md5;
    section.copy = true;
    std::vector<FrameChannels> expected = RepairedFrames(found, settings.mode);
    for (const FrameChannels& f : expected) {
        FrameValue v;
        if (!ReadFrame(copy.fd, layout, f.frame, v)) return Failure(kSafeBadPath, "the private copy cannot be read");
        section.old.push_back(v);
    }
    if (journaled) {
        if (journalExists && journal.sections.empty() && journal.unsealedBefore != before)
            return Failure(kSafeJournalDamaged, "the journal " + journalPath +
                                                    " is damaged (it ends before its first run was sealed, and the "
                                                    "track is not as that run found it); nothing was written");
        if (journalExists && !journal.sections.empty() && journal.sections.back().after != before)
            return Failure(kSafeUndoMismatch, "the track changed since its journal was written: its undo could no "
                                              "longer bring it back, so it is left as it is");
        pending = std::make_unique<PendingSidecars>(base);
        if (!pending->Ready())
            return Failure(kSafeSidecar, "cannot write " + pending->Failed() + ": the track was not repaired");
        if (!StillNamed(job.target, track.fd))
            return Failure(kSafeChanged, Replaced(job.target) + "; nothing was written");
        // Write-ahead: the old samples are on disk before the track may change.
        if (!AppendJournal(journalPath, SectionOpening(section), true, journal.soundLength))
            return Failure(kSafeSidecar, "cannot write the journal " + journalPath + ": the track was not repaired");
    }
    std::string logText;
    ChildResult run = RunChild(settings, work, nullptr, track.fd, secondHalf, logText);
    ActivityLogSummary log;
    const bool logOk = ReadActivityLog(logText, log);
    const bool whole = run.exitCode == 0;
    if (settings.preview) {
        if (!whole) {
            if (!logText.empty()) ReplaceFile(LogPath(base), logText);
            return Failure(ChildCode(run), ChildProblem(run, job.source));
        }
        if (!logOk) return Failure(kSafeCheckFailed, "wavmend's log cannot be read");
        return sidecars(logText, log, Actions(log, {}, true, settings.mode), -1, section.old);
    }

    // Check: only the findings' samples of the copy changed, as their findings say.
    std::map<int64_t, unsigned> changed;
    std::string after, failure;
    bool readOk = true, restored = false;
    readOk = ReadChanges(copy.fd, layout, section.old, changed, section.now);
    if (readOk) {
        const RecheckResult recheck =
            RecheckAgainst({copy.fd, copy.Size()}, beforePieces, Patches(layout, section.old), settings.hashThreads);
        readOk = recheck.read;
        after = recheck.checksum;
        restored = recheck.same;
    }
    struct stat now;
    if (!readOk || fstat(copy.fd, &now) != 0) {
        failure = "the private copy cannot be read after the run";
    } else if (static_cast<uint64_t>(now.st_size) != copy.Size() || !restored) {
        failure = "samples other than the findings changed";
    } else if (whole && !RepairLogAgrees(log, logOk, found, settings.mode)) {
        failure = "wavmend's log of the repair does not match its findings";
    } else if (!MonoAgrees(format, section.now)) {
        failure = "the two channels of the mono track's copy were repaired differently";
    } else {
        failure = FindingMismatch(expected, changed, whole);
    }
    std::string why;
    int backCode = 0;
    if (failure.empty() && (backCode = WriteBack(format, job.target, track.fd, copy.fd, copy.frames, section.now,
                                                 settings.flacLevel, work.path, "", why)) != 0)
        failure = why;
    if (!failure.empty()) {
        // The track itself never changed (a failed write of a WAVE track puts back the old
        // samples): the section records it as it was.
        bool put = format.flac || backCode == 0 || backCode == kSafeChanged ||
                   WriteBack(format, job.target, track.fd, copy.fd, copy.frames, section.old, -1, work.path, "", why) == 0;
        section.now.clear();
        section.after = before;
        section.status = "check-failed";
        AppendJournal(journalPath, SectionClosing(section), true, SIZE_MAX);
        if (backCode == kSafeChanged) return Failure(kSafeChanged, failure);
        return Failure(failure.rfind("cannot write", 0) == 0 ? kSafeSidecar : kSafeCheckFailed,
                       failure + (put ? "; the track was not changed" : "; the journaled samples could NOT be put back"));
    }
    section.after = after;
    section.status = SectionStatus(run);
    if (!AppendJournal(journalPath, SectionClosing(section), false, SIZE_MAX))
        return Failure(kSafeSidecar, "cannot finish the journal " + journalPath);
    const ActivityLogSummary& told = logOk ? log : found;
    TrackOutcome result = sidecars(logOk ? logText : findText, told, Actions(told, changed, false, settings.mode), -1, section.old);
    if (result.code == kSafeScanCutShort) result.problem += "; the findings before it were repaired";
    if ((result.code == 0 || result.code == kSafeScanCutShort) && !whole) {
        result.code = run.exitCode < 0 ? kSafeInterrupted : ChildCode(run);
        result.problem = result.code == kSafeInterrupted ? "interrupted; the journal holds every repair made"
                                                         : ChildProblem(run, job.source);
    }
    return result;
}

bool JournalOfACopy(const std::string& track, const std::string& sidecars) {
    Journal journal;
    bool exists = false;
    std::string problem;
    struct stat info;
    if (stat(track.c_str(), &info) != 0 ||
        LoadJournal(JournalPath(sidecars), static_cast<uint64_t>(info.st_size), exists, journal, problem) != 0)
        return false;
    return exists && !journal.sections.empty() && journal.sections.front().copy;
}

TrackOutcome UndoCopiedTrack(const std::string& path, const std::string& sidecars, const std::vector<int64_t>* frames,
                             unsigned hashThreads,
                             int flacLevel, const TrackFormat& format) {
    OpenTrack track;
    std::string problem;
    if (int code = OpenTrackFor(path, format.flac ? TrackAccess::kReplace : TrackAccess::kUndo, track, problem))
        return Failure(code, problem);
    if (format.flac) unlink(EncodingPath(path).c_str());
    const std::string journalPath = JournalPath(sidecars);
    Journal journal;
    bool exists = false;
    if (int code = LoadJournal(journalPath, track.size, exists, journal, problem)) return Failure(code, problem);
    if (!exists) return Failure(kSafeJournalDamaged, "no journal " + journalPath);
    Workspace work(path, true);
    TrackCopy copy;
    if (int code = MakeCopy(work, track.fd, path, format, CopyRequest{0, hashThreads}, copy, problem))
        return Failure(code, problem + "; nothing was written");
    const WaveLayout layout = copy.Layout();
    const uint64_t pieces = ChecksumPieces(journal);
    const std::string edited = "the track no longer holds what its journal says (edited since, or another file); nothing was written";
    if (journal.sections.empty()) {
        if (journal.unsealedBefore.empty() ||
            ChecksumOf({copy.fd, copy.Size()}, pieces, hashThreads).actual != journal.unsealedBefore)
            return Failure(kSafeJournalDamaged, "the journal " + journalPath +
                                                    " is damaged (it ends before its first run was sealed, "
                                                    "and the track is not as that run found it); nothing was written");
        unlink(journalPath.c_str());
        return TrackOutcome{};
    }
    const JournalSection& first = journal.sections.front();
    const JournalSection& last = journal.sections.back();
    if (layout.dataSize != first.dataSize || copy.Size() != last.trackSize)
        return Failure(kSafeUndoMismatch, "the track's length is not the one its journal describes");
    std::map<int64_t, FrameHistory> history;
    std::vector<FrameValue> originals, restore;
    if (TrackOutcome refused = FramesToRestore(journal, frames, history, originals, restore); refused.code != 0)
        return refused;
    const TrackChecksum sum = ChecksumWithPatches({copy.fd, copy.Size()}, pieces, Patches(layout, originals), hashThreads);
    if (!sum.read) return Failure(kSafeBadPath, "the private copy cannot be read");
    const std::string& now = sum.actual;
    std::string goal;
    if (sum.patched != first.before) return Failure(kSafeUndoMismatch, edited);
    // A last section that never ended: outside its frames the track is as that section
    // found it (a run) or meant to leave it (an undo).
    if (last.ended ? now != last.after
                   : ChecksumWithPatches({copy.fd, copy.Size()}, pieces, Patches(layout, last.old), hashThreads).patched !=
                         (last.undo ? last.goal : last.before))
        return Failure(kSafeUndoMismatch, edited);
    goal = sum.patched;
    if (frames != nullptr) {
        const TrackChecksum goalSum = ChecksumWithPatches({copy.fd, copy.Size()}, pieces, Patches(layout, restore), hashThreads);
        if (!goalSum.read) return Failure(kSafeBadPath, "the private copy cannot be read");
        goal = goalSum.patched;
    }
    JournalSection section = NextSection(journal, layout, copy.Size(), now);
    section.undo = true;
    section.goal = goal;
    section.old = restore;
    if (!StillNamed(path, track.fd)) return Failure(kSafeChanged, Replaced(path) + "; nothing was written");
    if (!AppendJournal(journalPath, SectionOpening(section), true, journal.soundLength))
        return Failure(kSafeSidecar, "cannot write the journal " + journalPath + "; nothing was written");
    // The copy first, then the track from it.
    std::string why;
    const bool written = WriteFrames(copy.fd, layout, restore);
    const TrackChecksum after = written ? ChecksumOf({copy.fd, copy.Size()}, pieces, hashThreads) : TrackChecksum{};
    if (!after.read) return Failure(kSafeBadPath, "cannot write the private copy; nothing was written");
    section.after = after.actual;
    if (section.after != goal) return Failure(kSafeUndoMismatch, "the restored copy does not match its checksum; nothing was written");
    // A whole undo brings back the audio of the first run's track: its MD5 as its
    // STREAMINFO stated it, when it stated one.
    if (int code = WriteBack(format, path, track.fd, copy.fd, copy.frames, restore, flacLevel, work.path,
                             frames == nullptr ? first.md5 : "", why))
        return Failure(code == kSafeChanged ? code : kSafeBadPath, why + (code == kSafeChanged ? "" : "; run --undo again"));
    section.status = "restored";
    if (!AppendJournal(journalPath, SectionClosing(section), true, SIZE_MAX))
        return Failure(kSafeSidecar, "cannot finish the journal " + journalPath);
    if (frames == nullptr) {
        // The track is back as it was: nothing of its runs stays beside it.
        unlink(journalPath.c_str());
        SyncDirectoryOf(journalPath);
        RemoveCompanionFiles(sidecars, false);
    }
    TrackOutcome out;
    const bool labelsStale = frames == nullptr ? access(LabelsPath(sidecars).c_str(), F_OK) == 0
                                               : !RelabelAfterUndo(sidecars, history, &restore);
    if (labelsStale) {
        out.code = kSafeLabelsStale;
        out.problem = "the track was put back, but its labels " + LabelsPath(sidecars) + " could not be " +
                      (frames == nullptr ? "removed" : "rewritten") + " and still say \"repaired\": remove them";
    }
    for (const FrameValue& v : restore) {
        const FrameHistory& h = history.at(v.frame);
        if (!h.known || !(h.expected == h.original)) ++out.repaired;
    }
    return out;
}

// The copy route's write-back: the samples wavmend changed in the private copy go
// into the track, in place for WAVE, as a new file renamed over it for FLAC.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>

#include "base/api.h"
#include "flac_stream.h"
#include "flac_track.h"
#include "codec_rows.h"
#include "write_back.h"

using namespace track_steps;

std::vector<Patch> Patches(const WaveLayout& layout, const std::vector<FrameValue>& values) {
    std::vector<Patch> patches;
    for (const FrameValue& v : values) patches.push_back(FramePatch(layout, v));
    std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    return patches;
}

bool WriteFrames(int fd, const WaveLayout& layout, const std::vector<FrameValue>& values) {
    for (const Patch& p : Patches(layout, values))
        if (!WriteAllAt(fd, p.bytes, 4, static_cast<int64_t>(p.offset))) return false;
    return true;
}

// One frame of a WAVE track as its copy holds it: a mono track's one sample in both
// channels.
bool ReadTrackFrame(int fd, const TrackFormat& f, int64_t frame, FrameValue& v) {
    unsigned char b[4];
    const uint64_t width = 2 * f.channels;
    if (!ReadAllAt(fd, b, width, static_cast<int64_t>(f.dataStart + width * static_cast<uint64_t>(frame)))) return false;
    if (f.channels == 1) std::memcpy(b + 2, b, 2);
    v = {frame, static_cast<int16_t>(b[0] | b[1] << 8), static_cast<int16_t>(b[2] | b[3] << 8)};
    return true;
}

bool ReadTrackFrames(int fd, const TrackFormat& f, const std::vector<FlacFramePlace>& frames,
                     std::vector<FrameValue>& values) {
    if (f.flac) return !frames.empty() && FlacTrackSamples(fd, frames, f.channels, values);
    for (FrameValue& v : values)
        if (!ReadTrackFrame(fd, f, v.frame, v)) return false;
    return true;
}

bool ReadFrames(int fd, const WaveLayout& layout, std::vector<FrameValue>& values) {
    for (FrameValue& v : values)
        if (!ReadFrame(fd, layout, v.frame, v)) return false;
    return true;
}

bool HeldFrames(int fd, const WaveLayout& layout, const std::vector<FrameValue>& frames,
                std::map<int64_t, FrameValue>& held) {
    for (const FrameValue& v : frames) {
        FrameValue now;
        if (!ReadFrame(fd, layout, v.frame, now)) return false;
        held[v.frame] = now;
    }
    return true;
}

const FlacByFrame* RunByFrame(const JournalSection& section) {
    static const FlacByFrame kRun;  // a run's frames are all new audio: none was known before
    return section.ByFrame() ? &kRun : nullptr;
}

void BeginAudioMd5(const TrackFormat& format, TrackCopy& copy, const std::vector<FrameValue>& old) {
    if (!format.flac || copy.flacFrames.empty()) return;
    if (copy.sourceMd5) copy.sourceMd5->Again(Patches(copy.Layout(), old));
    copy.audioMd5 = std::async(std::launch::async, Md5OfCopy, copy.fd, copy.frames, format.channels).share();
}

bool FlacMd5Holds(const TrackCopy& copy, std::string& why) { return !copy.sourceMd5 || copy.sourceMd5->Holds(why); }

// A write (in place, as a tagger with room in its padding writes) or a change of the
// file's mode or owner moves its change time.
bool FileAsOpened(int fd, const struct stat& opened) {
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_size == opened.st_size && now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec && now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

namespace {
// The track's file is still the one that was opened, unchanged since.
bool AsOpened(const CopyTarget& t) { return FileAsOpened(t.fd, t.opened); }
}  // namespace

// A WAVE track, in place through the locked descriptor: as the WAVE route puts back
// and undoes (CompareAndWrite), so that a frame another program wrote since the
// samples were read stays as it wrote it; then what this wrote is taken back.
WriteBackResult WaveBack(const CopyTarget& t, const std::vector<FrameValue>& values,
                         const std::map<int64_t, FrameValue>& held) {
    const WaveLayout layout{static_cast<uint32_t>(t.format.dataStart),
                            static_cast<uint32_t>(2 * t.format.channels * t.format.frames)};
    WriteBackResult result;
    std::vector<FrameValue> written;
    int syncError = 0;
    const WriteLease lease(t.fd);
    const bool ok = CompareAndWrite(t.fd, layout, values, held, result.foreign, &written, t.format.channels, &syncError);
    if (ok && result.foreign == 0) return result;
    // Every frame was written, and the disk may hold any of them: they stay, and the
    // journal, which holds their old samples, puts them back.
    if (syncError != 0 && result.foreign == 0) {
        result.code = kSafeTrackNotSynced;
        result.takenBack = false;
        result.why = std::strerror(syncError);
        return result;
    }
    const int error = errno;
    std::map<int64_t, FrameValue> put;
    for (const FrameValue& v : values) put[v.frame] = v;
    size_t again = 0;
    result.takenBack = CompareAndWrite(t.fd, layout, written, put, again, nullptr, t.format.channels);
    result.code = ok ? static_cast<int>(kSafeChanged) : static_cast<int>(kExitWriteError);
    if (!ok) result.why = std::string("cannot write the track: ") + std::strerror(error);
    return result;
}

namespace {
// Where the new file of a track named path goes: beside the track itself, also when
// path is a symbolic link to it (the link stays a link); the rename is made only
// while that name holds the track the run opened.
std::string TrackPlace(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) ? AbsolutePath(path) : path;
}

// The new FLAC file, checked: frame by frame (only the frames that hold values
// written anew) or, without byFrame, the whole copy encoded anew.
bool NewFlacFile(const CopyTarget& t, const std::vector<FrameValue>& values, const std::string& md5, NewFile& fresh,
                 std::string& why) {
    const std::string place = TrackPlace(t.path);
    if (t.byFrame != nullptr && !t.copy.flacFrames.empty()) {
        FlacRebuild job;
        job.trackFd = t.fd, job.frames = &t.copy.flacFrames, job.copyFd = t.copy.fd;
        job.channels = t.format.channels, job.rate = t.format.rate;
        job.touched = FramesHolding(t.copy.flacFrames, values);
        if (t.byFrame->whole)
            for (const auto& [index, bytes] : t.byFrame->known) job.touched.push_back(index);
        std::sort(job.touched.begin(), job.touched.end());
        job.touched.erase(std::unique(job.touched.begin(), job.touched.end()), job.touched.end());
        job.known = t.byFrame->known, job.info = t.byFrame->info, job.table = t.byFrame->table;
        job.progress = t.progress;
        job.audioMd5 = t.copy.audioMd5;
        return RebuildFlac(job, place, fresh, md5, why);
    }
    FlacEncoding e;
    e.level = t.flacLevel;
    e.channels = t.format.channels;
    e.rate = t.format.rate;
    e.blockSize = t.format.fixedBlock;
    return EncodeCopyToFlac(t.copy.fd, t.copy.frames, e, t.fd, place, fresh, t.workDir, md5, why);
}

}  // namespace

// A FLAC track: a new file beside it, given the track's owner and mode on its
// descriptor, renamed over it while the track is still the file opened.
int FlacBack(const CopyTarget& t, const std::vector<FrameValue>& values, const std::string& md5, std::string& why) {
    NewFile fresh;
    if (!NewFlacFile(t, values, md5, fresh, why))
        return StopRequested() ? kSafeInterrupted : fresh.fd < 0 && fresh.error != 0 ? kSafeSidecar : kSafeCheckFailed;
    if (!TakeOwnerAndMode(fresh, t.opened)) {
        why = "cannot give the new FLAC file the track's owner and mode";
        return kSafeBadPath;
    }
    if (fsync(fresh.fd) != 0) {
        why = "cannot sync the new FLAC file " + fresh.temporary + ": " + std::strerror(errno);
        return kSafeSidecar;
    }
    // The stream's own MD5, checked beside the run, holds before the track is replaced.
    if (!FlacMd5Holds(t.copy, why)) {
        why += "; nothing was written";
        return kExitReadError;
    }
    // The encoding took a while: the name and the file are looked at again just
    // before the rename.
    if (!StillNamed(t.path, t.fd)) {
        why = Replaced(t.path) + "; nothing was written";
        return kSafeChanged;
    }
    if (!AsOpened(t)) {
        why = kFlacChangedDuringRun;
        return kSafeChanged;
    }
    // The track's name must still hold the track the run opened when the new file
    // takes its place: a file saved there meanwhile stays as it was saved.
    fresh.replaces = &t.opened;
    // Placed, but its folder's sync failed: the track is the new file all the same.
    if (!PlaceNewFile(fresh, false) && !fresh.placed) {
        if (fresh.error == EBUSY) {
            why = kFlacChangedDuringRun;
            return kSafeChanged;
        }
        if (fresh.error == ESTALE && !StillNamed(t.path, t.fd)) {
            why = Replaced(t.path) + "; nothing was written";
            return kSafeChanged;
        }
        why = fresh.error == ESTALE ? "another program replaced the new FLAC file " + TemporaryPath(fresh) +
                                          " before it was renamed; nothing was written"
                                    : "cannot rename the new FLAC file over the track";
        return fresh.error == ESTALE ? kSafeChanged : kSafeBadPath;
    }
    return 0;
}

WriteBackResult WriteBack(const CopyTarget& target, const std::vector<FrameValue>& values,
                          const std::map<int64_t, FrameValue>& held, const std::string& md5) {
    WriteBackResult result;
    if (values.empty()) {
        // Nothing to write: a FLAC stream's MD5 checked beside the run must hold all the same.
        if (!FlacMd5Holds(target.copy, result.why)) {
            result.why += "; nothing was written";
            result.code = kExitReadError;
        }
        return result;
    }
    if (!StillNamed(target.path, target.fd)) {
        result.code = kSafeChanged;
        result.why = Replaced(target.path) + "; nothing was written";
        return result;
    }
    return CodecFor(target.format).PutBack(target, values, held, md5);
}

std::vector<std::string> RemoveEncodingLeftovers(const std::string& track) {
    std::vector<std::string> removed = RemoveTemporariesOf({track});
    const std::string earlier = track + ".new.tmp";
    const int dir = OpenFolderOf(track);
    struct stat info;
    if (dir >= 0 && fstatat(dir, BaseName(earlier).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(info.st_mode) && unlinkat(dir, BaseName(earlier).c_str(), 0) == 0) {
        removed.push_back(earlier);
        fsync(dir);
    }
    if (dir >= 0) close(dir);
    return removed;
}

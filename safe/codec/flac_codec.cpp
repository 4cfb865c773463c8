// A FLAC track: its copy decoded by libFLAC, the track written back as a new file
// (frame by frame where its frames are known), renamed over it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "base/api.h"
#include "codec_rows.h"
#include "flac_stream.h"
#include "flac_track.h"

using namespace track_steps;

namespace {
// Why nothing was written when the track's file changed during the run.
constexpr const char* kFlacChangedDuringRun =
    "another program changed the track during the run (wrote into it, or changed its mode or owner); nothing was "
    "written";

// The track's file is still the one that was opened, unchanged since.
bool AsOpened(const CopyTarget& t) { return FileAsOpened(t.fd, t.opened); }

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

// Decoded through the locked descriptor, never by its name, which another program
// could have given to another file since it was opened.
bool FillCopy(int trackFd, const TrackFormat&, const CopyRequest& request, TrackCopy& copy, std::string& why) {
    const std::string opened = "/proc/self/fd/" + std::to_string(trackFd);
    const FlacCopyExtras extras{&copy.pieces, request.laterMd5 ? &copy.sourceMd5 : nullptr, request.threads};
    return DecodeFlacToCopy(opened, copy.fd, copy.frames, why, &copy.flacFrames, request.progress, extras);
}

WriteBackResult PutBack(const CopyTarget& target, const std::vector<FrameValue>& values,
                        const std::map<int64_t, FrameValue>&, const std::string& md5) {
    WriteBackResult result;
    result.code = FlacBack(target, values, md5, result.why);
    return result;
}

// Unless --flac-level asks for the whole track encoded anew, or its frames are not known.
bool KeepFrames(int flacLevel, int trackFd, const TrackCopy& copy, const std::vector<FrameValue>& values,
                JournalSection& section) {
    return flacLevel >= 0 || copy.flacFrames.empty() || SaveFlacFrames(trackFd, copy.flacFrames, values, section);
}
}  // namespace

const Codec kFlacCodec{
    .name = "flac",
    .Takes = [](const TrackFormat& f) { return f.flac; },
    .inPlace = false,
    .decodes = true,
    .FillCopy = FillCopy,
    .PutBack = PutBack,
    .KeepFrames = KeepFrames,
    .UndoFrames = [](const Journal& journal, const TrackCopy& copy, bool whole,
                     FlacByFrame& by) { return FlacUndoFrames(journal, copy.flacFrames, whole, by); },
    .KnowsCopy = [](const TrackCopy& copy) { return !copy.flacFrames.empty(); },
    .RemoveLeftovers = RemoveEncodingLeftovers,
    .changedDuringRun = kFlacChangedDuringRun,
};

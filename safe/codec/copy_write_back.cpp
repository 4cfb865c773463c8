// The copy route's write-back: the samples wavmend changed in the private copy go
// into the track, through the track's codec (in place for WAVE, wave_codec.cpp; as a
// new file renamed over it for FLAC, flac_codec.cpp).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>

#include "base/api.h"
#include "codec_rows.h"
#include "flac_stream.h"
#include "flac_track.h"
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
    if (!ReadAllAt(fd, b, width, static_cast<int64_t>(f.dataStart + width * static_cast<uint64_t>(frame))))
        return false;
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

// The track's frames: read, compared with what the run expects, written only where
// they still hold what the companion knows, and put back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "track_frames.h"

namespace track_steps {

bool Layout(int fd, uint64_t size, WaveLayout& layout) { return WalkHeader(fd, size, layout); }

bool ReadFrame(int fd, const WaveLayout& layout, int64_t frame, FrameValue& v) {
    unsigned char b[4];
    if (!ReadAllAt(fd, b, 4, FrameOffset(layout, frame))) return false;
    v = {frame, static_cast<int16_t>(b[0] | b[1] << 8), static_cast<int16_t>(b[2] | b[3] << 8)};
    return true;
}

bool ReadChanges(int fd, const WaveLayout& layout, const std::vector<FrameValue>& old,
                 std::map<int64_t, unsigned>& changed, std::vector<FrameValue>& now) {
    for (const FrameValue& was : old) {
        FrameValue is;
        if (!ReadFrame(fd, layout, was.frame, is)) return false;
        unsigned channels = (is.left != was.left ? 1u : 0u) | (is.right != was.right ? 2u : 0u);
        if (channels == 0) continue;
        changed[was.frame] = channels;
        now.push_back(is);
    }
    return true;
}

std::string FindingMismatch(const std::vector<FrameChannels>& expected, const std::map<int64_t, unsigned>& changed,
                            bool whole) {
    for (const FrameChannels& f : expected) {
        auto it = changed.find(f.frame);
        unsigned got = it == changed.end() ? 0u : it->second;
        if ((got & ~f.channels) != 0 || (whole && got != f.channels))
            return "frame " + std::to_string(f.frame) + " did not change as its finding says";
    }
    return "";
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

TrackOutcome StillNamedBeforeWriting(const std::string& path, int fd) {
    if (StillNamed(path, fd)) return {};
    return Failure(kSafeChanged, Replaced(path) + "; nothing was written");
}

bool CompareAndWrite(int fd, const WaveLayout& layout, const std::vector<FrameValue>& want,
                     const std::map<int64_t, FrameValue>& expected, size_t& foreign, std::vector<FrameValue>* written,
                     unsigned channels, int* syncError) {
    foreign = 0;
    if (syncError != nullptr) *syncError = 0;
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
    if (fdatasync(fd) == 0) return true;
    if (syncError != nullptr) *syncError = errno;
    return false;
}

namespace {
// The companion's own file opened again for writing: through its descriptor, never
// through its name, which may denote another file by now.
int ReopenForWriting(int fd) { return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC); }
}  // namespace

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

std::string PutBackWords(long foreign) {
    if (foreign < 0) return "; the journaled samples could NOT be put back";
    if (foreign == 0) return "; the journaled samples were put back";
    return "; the journaled samples were put back, except at " + std::to_string(foreign) +
           (foreign == 1 ? " frame" : " frames") + " another program wrote since, left as it wrote them";
}

bool BytesOutside(int fd, uint64_t size, const ChecksumScope& scope, std::string& bytes) {
    const uint64_t end = scope.start + scope.size;
    bytes.assign(static_cast<size_t>(scope.start + (size - end)), '\0');
    return ReadAllAt(fd, bytes.data(), static_cast<size_t>(scope.start), 0) &&
           ReadAllAt(fd, bytes.data() + scope.start, static_cast<size_t>(size - end), end);
}

}  // namespace track_steps

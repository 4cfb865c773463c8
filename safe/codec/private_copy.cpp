// The making of a track's private canonical copy: a file with no name on the private
// directory's file system, its space taken at once, filled by several threads that
// each convert a stretch of the track and hash its pieces while the bytes are in the
// processor's cache, and write it one at a time.
#include "private_copy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <mutex>
#include <sys/statfs.h>
#include <thread>

#include "base/api.h"
#include "codec_rows.h"
#include "write_back.h"

using track_steps::Workspace;

namespace {
// Threads that make a copy that is written (measured on a 10-minute track, 15
// processors: 48 ms with 3 or 2, 50 ms with 8, as they wait for each other's writes).
constexpr unsigned kWriters = 3;

// The copy of a WAVE track as it is made: stretches of whole pieces, one thread each
// at a time, taken in order.
struct WaveCopying {
    int trackFd = -1, copyFd = -1;
    const TrackFormat* format = nullptr;
    uint64_t size = 0;              // of the copy
    uint64_t stretch = 0;           // bytes a thread takes at a time
    uint64_t chunk = 0;             // of them, bytes it reads, hashes and writes at once
    TrackPieces* pieces = nullptr;  // or null: not hashed
    std::string header;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> unread{false}, unwritten{false};
    std::atomic<int> writeError{0};  // the errno of the write that failed
    // One write at a time: writers that wait for the file's own lock in the kernel
    // were slower together than one alone.
    std::mutex writing;
};

// The frames of a mono or stereo 16-bit track from frame first on, as the copy's
// stereo frames, into out; in holds the mono track's bytes on the way.
bool ReadFrames(const WaveCopying& c, uint64_t first, uint64_t count, unsigned char* out, unsigned char* in) {
    const TrackFormat& f = *c.format;
    if (f.channels == 2) return ReadAllAt(c.trackFd, out, 4 * count, f.dataStart + 4 * first);
    if (!ReadAllAt(c.trackFd, in, 2 * count, f.dataStart + 2 * first)) return false;
    for (uint64_t k = 0; k < count; ++k) {
        std::memcpy(out + 4 * k, &in[2 * k], 2);
        std::memcpy(out + 4 * k + 2, &in[2 * k], 2);
    }
    return true;
}

// Makes, hashes and writes stretches of the copy until none is left, a chunk at a time.
void CopyStretches(WaveCopying& c) {
    const uint64_t piece = c.pieces != nullptr ? PieceBytes(c.pieces->piece) : 0;
    const uint64_t chunk = c.chunk;
    // Never zeroed: every byte is written before it is used. The thread's buffer of
    // its hash passes when it is large enough.
    const std::unique_ptr<unsigned char[]> larger(chunk > kPassChunk ? new unsigned char[chunk] : nullptr),
        in(c.format->channels == 1 ? new unsigned char[chunk / 2] : nullptr);
    unsigned char* const out = larger ? larger.get() : ThreadChunk();
    for (uint64_t s = c.next++; s * c.stretch < c.size && !c.unread && !c.unwritten; s = c.next++) {
        const uint64_t stretchEnd = std::min(c.size, (s + 1) * c.stretch);
        for (uint64_t at = s * c.stretch; at < stretchEnd && !c.unwritten; at += chunk) {
            const uint64_t n = std::min(chunk, stretchEnd - at);
            // Only the first chunk holds the header; every frame begins at a multiple of 4.
            const uint64_t head = at == 0 ? kCopyHeaderSize : 0;
            std::memcpy(out, c.header.data(), head);
            if (!ReadFrames(c, (at + head - kCopyHeaderSize) / 4, (n - head) / 4, out + head, in.get())) {
                c.unread = true;
                return;
            }
            for (uint64_t from = 0; piece != 0 && from < n; from += piece)
                HashPiece(out + from, std::min(piece, n - from), c.pieces->piece,
                          c.pieces->digests.empty() ? nullptr : &c.pieces->digests[(at + from) / piece * 32],
                          c.pieces->prints[(at + from) / piece]);
            if (c.copyFd < 0) continue;  // only hashed: no copy is written
            std::lock_guard<std::mutex> hold(c.writing);
            if (!WriteAllAt(c.copyFd, out, n, static_cast<int64_t>(at))) {
                c.writeError = errno;
                c.unwritten = true;
            }
        }
    }
}
}  // namespace

bool WaveToCopy(int trackFd, const TrackFormat& f, const CopyRequest& request, TrackCopy& copy, std::string& why) {
    WaveCopying c;
    c.trackFd = trackFd;
    c.copyFd = copy.fd;
    c.format = &f;
    c.size = copy.Size();
    c.header = CopyHeader(f.frames);
    // Whole pieces of either size of the journals (1 MiB is 64 of 16 KiB).
    const uint64_t piece = PieceBytes(request.pieces);
    c.stretch = std::max<uint64_t>(piece, kPiecesOfVersion1);
    // A copy written is as fast as its writes, one at a time: a few threads keep them
    // going, each with a whole stretch (a write of 1 MiB costs the kernel less for
    // each byte than one of 128 KiB). A copy only hashed reads as fast as the threads
    // hash, a chunk in the processor's cache at a time.
    const bool written = copy.fd >= 0;
    c.chunk = written ? c.stretch : std::max<uint64_t>(kPassChunk, piece);
    if (request.pieces != 0) {
        const uint64_t count = (c.size + piece - 1) / piece;
        copy.pieces.piece = request.pieces;
        if (!FastHash(request.pieces)) copy.pieces.digests.assign(32 * count, 0);
        copy.pieces.prints.assign(count, PiecePrint{});
        c.pieces = &copy.pieces;
    }
    // On the threads that hash the track's passes later, not on threads of its own:
    // each thread that allocates keeps a heap of its own for the whole run.
    const uint64_t stretches = (c.size + c.stretch - 1) / c.stretch;
    const unsigned asked = std::max(1u, request.threads);
    const uint64_t threads = std::min<uint64_t>(written ? std::min(asked, kWriters) : asked, stretches);
    HashPool::Shared().Run([&c] { CopyStretches(c); }, static_cast<unsigned>(threads - 1));
    if (c.unread) {
        why = "reading error (the track is shorter than its data chunk says)";
        return false;
    }
    if (c.unwritten) {
        why = CannotWriteIn("write the private copy", c.writeError);
        return false;
    }
    if (request.pieces != 0) {
        copy.pieces.checksum = PiecesChecksum(copy.pieces, c.size);
        copy.pieces.read = true;
    }
    return true;
}

namespace {
// The copy's file: one with no name in CopyDirectory(), which the link named as the
// track in the workspace reaches through this process's descriptor; where a file
// system cannot make one without a name, a file in a private directory of its own
// there. Its room is taken at once where that makes the writes faster (a disk's file
// system: no room to find for each block as it is written; in memory it costs more).
bool OpenCopy(const Workspace& work, uint64_t size, TrackCopy& copy, std::string& why) {
    if (work.path.empty()) {
        why = CannotWriteIn("make a private directory", work.error);
        return false;
    }
    copy.fd = open(CopyDirectory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(copy.fd);
    if (copy.fd < 0) {
        copy.directory = MakePrivateDirectory(true);
        target = copy.directory + "/" + work.name;
        if (!copy.directory.empty()) copy.fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (copy.fd < 0) {
        why = CannotWriteIn("write the private copy", errno);
        return false;
    }
    if (symlink(target.c_str(), work.Track().c_str()) != 0) {
        why = "cannot write in the private directory " + work.path + ": " + std::strerror(errno);
        return false;
    }
    struct statfs fs;
    if (size != 0 && fstatfs(copy.fd, &fs) == 0 && fs.f_type != TMPFS_MAGIC &&
        fallocate(copy.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
        why = CannotWriteIn("write the private copy", errno);
        return false;
    }
    return true;
}
}  // namespace

void PutLittle(std::string& out, uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
}

std::string CopyHeader(uint64_t frames) {
    const uint64_t data = 4 * frames;
    std::string h = "RIFF";
    PutLittle(h, 36 + data, 4);
    h += "WAVEfmt ";
    PutLittle(h, 16, 4);
    PutLittle(h, 1, 2);          // PCM
    PutLittle(h, 2, 2);          // channels
    PutLittle(h, 44100, 4);      // what wavmend takes, whatever the track's own rate
    PutLittle(h, 44100 * 4, 4);  // bytes a second
    PutLittle(h, 4, 2);          // bytes a frame
    PutLittle(h, 16, 2);
    h += "data";
    PutLittle(h, data, 4);
    return h;
}

int MakeCopy(const Workspace& work, int trackFd, const TrackFormat& f, const CopyRequest& request, TrackCopy& copy,
             std::string& why) {
    if (!OpenCopy(work, f.frames == 0 ? 0 : kCopyHeaderSize + 4 * f.frames, copy, why)) return kSafeSidecar;
    copy.frames = f.frames;
    copy.pieces.piece = request.pieces;
    if (CodecFor(f).FillCopy(trackFd, f, request, copy, why)) return 0;
    // A write that failed is TMPDIR's fault (full, or gone), not the track's.
    return why.rfind("cannot write", 0) == 0 ? static_cast<int>(kSafeSidecar) : static_cast<int>(kExitReadError);
}

std::string ChecksumOfCopy(int trackFd, const TrackFormat& f, uint64_t piece, unsigned threads) {
    TrackCopy copy;  // with no file: WaveToCopy only hashes
    copy.frames = f.frames;
    std::string why;
    if (f.flac || piece == 0 || !WaveToCopy(trackFd, f, CopyRequest{piece, threads, {}}, copy, why)) return "";
    return copy.pieces.checksum;
}

TrackOutcome CopyNotMade(int code, const std::string& why) {
    if (StopRequested()) return track_steps::Failure(kSafeInterrupted, "interrupted; nothing was written");
    return track_steps::Failure(code,
                                why + (code == kSafeSidecar ? "; the track was not changed" : "; nothing was written"));
}

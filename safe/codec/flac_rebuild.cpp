// The new file of a FLAC track repaired frame by frame: the track's bytes, with only
// the frames that hold a change encoded anew (on every processor, each checked by
// decoding it), STREAMINFO's MD5 and frame sizes and SEEKTABLE's offsets following
// them, then read back and compared piece by piece.
#include <FLAC/metadata.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "base/api.h"
#include "flac_frames.h"
#include "flac_stream.h"
#include "flac_track.h"
#include "private_copy.h"

namespace {
// A stretch of the new file: bytes of the track, or bytes made here.
struct Piece {
    uint64_t offset = 0, length = 0;  // of the track, when bytes is empty
    std::string bytes;
};

// What stands before the frames: the bytes before "fLaC", and every block whole.
struct Head {
    std::string prefix;
    std::vector<std::string> blocks;
    uint64_t framesStart = 0, streamEnd = 0, size = 0;
};

bool ReadHead(int fd, Head& head) {
    std::vector<BlockPlace> places;
    struct stat info;
    if (fstat(fd, &info) != 0 || !BlockPlaces("/proc/self/fd/" + std::to_string(fd), places, head.framesStart))
        return false;
    head.size = static_cast<uint64_t>(info.st_size);
    head.streamEnd = FlacStreamEnd(fd, head.size);
    // The first block's header follows "fLaC" (an ID3v2 tag may stand before it).
    if (places.front().offset < 4) return false;
    head.prefix.assign(static_cast<size_t>(places.front().offset - 4), '\0');
    bool ok = ReadAllAt(fd, head.prefix.data(), head.prefix.size(), 0);
    for (const BlockPlace& p : places) {
        std::string block(4 + size_t{p.length}, '\0');
        ok = ok && ReadAllAt(fd, block.data(), block.size(), p.offset);
        head.blocks.push_back(block);
    }
    return ok && places.front().type == FLAC__METADATA_TYPE_STREAMINFO && head.blocks.front().size() == 38;
}

int BlockType(const std::string& block) { return static_cast<unsigned char>(block[0]) & 0x7F; }

void PutBig(std::string& to, size_t at, uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) to[at + k] = static_cast<char>(value >> (8 * (bytes - 1 - k)));
}

uint64_t Big(const std::string& from, size_t at, int bytes) {
    uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) value = value << 8 | static_cast<unsigned char>(from[at + k]);
    return value;
}

// The frames' samples from the copy, interleaved (a mono track's copy holds its one
// channel in both).
bool CopySamples(int copyFd, const FlacFramePlace& f, unsigned channels, std::vector<FLAC__int32>& out) {
    std::vector<unsigned char> b(size_t{4} * f.samples);
    if (!ReadAllAt(copyFd, b.data(), b.size(), kCopyHeaderSize + 4 * f.first)) return false;
    out.resize(size_t{f.samples} * channels);
    for (size_t k = 0; k < f.samples; ++k)
        for (unsigned c = 0; c < channels; ++c)
            out[k * channels + c] = static_cast<int16_t>(b[4 * k + 2 * c] | b[4 * k + 2 * c + 1] << 8);
    return true;
}

// Frame index anew: bytes it had before when their audio is the copy's, else encoded.
bool NewFrame(const FlacRebuild& job, const std::string& info, size_t index, std::string& bytes, std::string& why) {
    const FlacFramePlace& f = (*job.frames)[index];
    std::vector<FLAC__int32> samples;
    std::string original(static_cast<size_t>(f.length), '\0');
    if (!ReadAllAt(job.trackFd, original.data(), original.size(), f.offset) ||
        !CopySamples(job.copyFd, f, job.channels, samples)) {
        why = "cannot read the track or its private copy";
        return false;
    }
    if (auto known = job.known.find(index); known != job.known.end())
        for (const std::string& before : known->second)
            if (FlacFrameHolds(info, before, f.first, job.channels, samples)) {
                bytes = before;
                return true;
            }
    if (!EncodeFlacFrame(samples, f.samples, job.channels, job.rate, original, bytes, why)) return false;
    if (FlacFrameHolds(info, bytes, f.first, job.channels, samples)) return true;
    why = "a new frame does not hold the repaired samples";
    return false;
}

// Every touched frame anew, on every processor; progress as they are done.
bool NewFrames(const FlacRebuild& job, const std::string& info, std::vector<std::string>& made, std::string& why) {
    made.assign(job.touched.size(), std::string());
    std::atomic<size_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    ForEachOnThreads(job.touched.size(), std::max(1u, std::thread::hardware_concurrency()), [&](size_t k) {
        std::string problem;
        if (failed) return;
        if (StopRequested()) problem = "interrupted";
        if (problem.empty() && NewFrame(job, info, job.touched[k], made[k], problem)) {
            const size_t n = ++done;
            if (job.progress && k % 16 == 0) job.progress(static_cast<int>(8000 * n / job.touched.size()));
            return;
        }
        std::lock_guard<std::mutex> hold(lock);
        if (!failed.exchange(true)) why = problem;
    });
    return !failed;
}

// STREAMINFO with the new frames' sizes (where it states sizes); a SEEKTABLE's points
// moved by the size change of the frames before them.
void Update(Head& head, const FlacRebuild& job, const std::vector<std::string>& made) {
    const std::vector<FlacFramePlace>& frames = *job.frames;
    std::string& info = head.blocks.front();
    if (Big(info, 8, 3) != 0 || Big(info, 11, 3) != 0) {
        uint64_t low = UINT64_MAX, high = 0;
        for (size_t k = 0, t = 0; k < frames.size(); ++k) {
            const bool fresh = t < job.touched.size() && job.touched[t] == k;
            const uint64_t length = fresh ? made[t++].size() : frames[k].length;
            low = std::min(low, length);
            high = std::max(high, length);
        }
        PutBig(info, 8, low, 3);
        PutBig(info, 11, high, 3);
    }
    for (std::string& block : head.blocks) {
        if (BlockType(block) != FLAC__METADATA_TYPE_SEEKTABLE) continue;
        for (size_t at = 4; at + 18 <= block.size(); at += 18) {
            if (Big(block, at, 8) == UINT64_MAX) continue;  // a placeholder
            const uint64_t offset = Big(block, at + 8, 8);
            int64_t moved = 0;
            for (size_t t = 0; t < job.touched.size(); ++t) {
                const FlacFramePlace& f = frames[job.touched[t]];
                if (f.offset - head.framesStart < offset)
                    moved += static_cast<int64_t>(made[t].size()) - static_cast<int64_t>(f.length);
            }
            PutBig(block, at + 8, offset + static_cast<uint64_t>(moved), 8);
        }
    }
}

// The blocks a whole undo puts back as they were, where the track has one of that
// type and size still.
void PutBack(Head& head, const std::string& block) {
    if (block.empty()) return;
    for (std::string& b : head.blocks)
        if (BlockType(b) == BlockType(block) && b.size() == block.size()) {
            const char last = static_cast<char>(b[0] & 0x80);
            b = block;
            b[0] = static_cast<char>((b[0] & 0x7F) | last);
            return;
        }
}

// The new file's pieces in order.
std::vector<Piece> PiecesOfNewFile(const Head& head, const FlacRebuild& job, std::vector<std::string>& made) {
    std::vector<Piece> pieces(1);
    pieces[0].bytes = head.prefix + "fLaC";
    for (const std::string& b : head.blocks) pieces[0].bytes += b;
    uint64_t at = head.framesStart;
    for (size_t t = 0; t < job.touched.size(); ++t) {
        const FlacFramePlace& f = (*job.frames)[job.touched[t]];
        if (f.offset > at) pieces.push_back({at, f.offset - at, {}});
        pieces.push_back({0, 0, std::move(made[t])});
        at = f.offset + f.length;
    }
    if (head.size > at) pieces.push_back({at, head.size - at, {}});
    return pieces;
}

// The quick print of a chunk of the new file (XXH3-128, as a piece's).
PiecePrint PrintOf(const char* bytes, size_t n) {
    unsigned char digest[32];
    PiecePrint print;
    HashPiece(reinterpret_cast<const unsigned char*>(bytes), n, kPiecesOfVersion4, digest, print);
    return print;
}

// Writes the pieces to outFd (compare false), keeping in prints the print of every
// chunk it copies from the track; or reads the new file back and compares it: the
// bytes made here with themselves, those of the track with the prints of what was
// read from it for the write (the track itself is not read again).
bool PassPieces(const std::vector<Piece>& pieces, int trackFd, int outFd, bool compare,
                std::vector<PiecePrint>& prints) {
    std::vector<char> chunk(1 << 20);
    uint64_t out = 0;
    size_t copied = 0;
    for (const Piece& p : pieces) {
        const uint64_t length = p.bytes.empty() ? p.length : p.bytes.size();
        for (uint64_t k = 0; k < length;) {
            if (StopRequested()) return false;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - k));
            const char* bytes = p.bytes.data() + k;
            if (compare) {
                if (!ReadAllAt(outFd, chunk.data(), n, out)) return false;
                const bool same = p.bytes.empty()
                                      ? copied < prints.size() && PrintOf(chunk.data(), n) == prints[copied++]
                                      : std::memcmp(chunk.data(), bytes, n) == 0;
                if (!same) return false;
            } else {
                if (p.bytes.empty()) {
                    if (!ReadAllAt(trackFd, chunk.data(), n, p.offset + k)) return false;
                    bytes = chunk.data();
                    prints.push_back(PrintOf(bytes, n));
                }
                if (!WriteAllAt(outFd, bytes, n, static_cast<int64_t>(out))) return false;
            }
            k += n, out += n;
        }
    }
    struct stat info;
    return !compare ||
           (copied == prints.size() && fstat(outFd, &info) == 0 && static_cast<uint64_t>(info.st_size) == out);
}

// The new STREAMINFO's MD5, into the first piece (which holds the blocks) and the file.
bool PutMd5(std::vector<Piece>& pieces, const Head& head, const std::string& md5, int outFd) {
    const size_t at = head.prefix.size() + 4 + 22;  // "fLaC", the block's header, 18 bytes of its body
    for (int k = 0; k < 16; ++k)
        pieces[0].bytes[at + k] = static_cast<char>(std::stoi(md5.substr(2 * k, 2), nullptr, 16));
    return WriteAllAt(outFd, pieces[0].bytes.data() + at, 16, static_cast<int64_t>(at));
}

// The frames must be the whole stream of the track as it is now.
bool Agrees(const Head& head, const FlacRebuild& job) {
    const std::vector<FlacFramePlace>& f = *job.frames;
    return !f.empty() && f.front().offset == head.framesStart && f.back().offset + f.back().length == head.streamEnd &&
           std::is_sorted(job.touched.begin(), job.touched.end()) &&
           (job.touched.empty() || job.touched.back() < f.size());
}

// The new file made at path and written: the track's bytes with the new frames, blocks
// and SEEKTABLE, STREAMINFO's MD5 still the track's; pieces and prints as PassPieces keeps them.
bool WriteNew(const FlacRebuild& job, Head& head, std::vector<std::string>& made, const std::string& path, NewFile& out,
              std::vector<Piece>& pieces, std::vector<PiecePrint>& prints, std::string& why) {
    Update(head, job, made);
    PutBack(head, job.info);
    PutBack(head, job.table);
    pieces = PiecesOfNewFile(head, job, made);
    if (!MakeNewFile(path, 0600, out)) {
        why = "cannot write a new file in " + DirectoryOf(path) + ": " + std::strerror(out.error) +
              " (the repaired track is written anew in its own folder)";
        return false;
    }
    if (!PassPieces(pieces, job.trackFd, out.fd, false, prints)) {
        why = StopRequested() ? "interrupted" : "cannot write the new FLAC file: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}
}  // namespace

bool RebuildFlac(const FlacRebuild& job, const std::string& path, NewFile& out, const std::string& md5,
                 std::string& why) {
    Head head;
    if (!ReadHead(job.trackFd, head) || !Agrees(head, job)) {
        why = "the track's frames are not where its decoding found them";
        return false;
    }
    const bool stated = Big(head.blocks.front(), 22, 8) != 0 || Big(head.blocks.front(), 30, 8) != 0;
    const uint64_t total = job.frames->back().first + job.frames->back().samples;
    // The repaired audio's MD5 is taken while the frames are encoded and the new file
    // written: it goes into the file's STREAMINFO last, before the file is read back.
    std::string audioMd5;
    std::thread hasher([&] {
        if (stated || !md5.empty())
            audioMd5 = job.audioMd5.valid() ? job.audioMd5.get() : Md5OfCopy(job.copyFd, total, job.channels);
    });
    std::vector<std::string> made;
    std::vector<Piece> pieces;
    std::vector<PiecePrint> prints;
    bool ok = NewFrames(job, head.blocks.front(), made, why) &&
              WriteNew(job, head, made, path, out, pieces, prints, why);
    hasher.join();
    if (!ok) return false;
    if ((stated || !md5.empty()) && (audioMd5.empty() || (!md5.empty() && audioMd5 != md5))) {
        why = audioMd5.empty() ? "cannot read the private copy"
                               : "the audio put back does not have the MD5 the original STREAMINFO stated";
        return false;
    }
    // A whole undo puts the STREAMINFO back as it was, with its own MD5.
    if (stated && job.info.empty() && !PutMd5(pieces, head, audioMd5, out.fd)) {
        why = "cannot write the new FLAC file: " + std::string(std::strerror(errno));
        return false;
    }
    if (job.progress) job.progress(9000);
    if (!PassPieces(pieces, job.trackFd, out.fd, true, prints)) {
        why = StopRequested() ? "interrupted" : "the new FLAC file does not hold the bytes written";
        return false;
    }
    return true;
}

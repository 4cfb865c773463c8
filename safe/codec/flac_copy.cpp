// A FLAC track's stream decoded into the private canonical copy wavmend runs on: a
// long stream in parts at once, its pieces hashed as the parts write them, its MD5
// taken from the copy as they write it (and, asked so, checked beside the run).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <thread>

#include "base/api.h"
#include "flac_stream.h"
#include "flac_track.h"
#include "private_copy.h"

namespace {
// The MD5 of a stream's samples as FLAC states it (the samples interleaved, 16-bit
// little-endian), from the canonical copy while parts of it are still being written:
// it follows each part's written frames (done), in order, with patches (sorted by
// offset) in place of what the copy holds. OpenSSL's MD5.
class CopyMd5 {
public:
    CopyMd5(int copyFd, uint64_t frames, unsigned channels, unsigned parts, std::vector<Patch> patches = {})
        : fd_(copyFd), frames_(frames), channels_(channels), parts_(parts), done_(parts), patches_(std::move(patches)) {
        for (uint64_t& d : done_) d = 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~CopyMd5() { Finish(); }
    // Part k has written its first n frames.
    void Done(unsigned k, uint64_t n) {
        std::lock_guard<std::mutex> hold(lock_);
        done_[k] = n;
        moved_.notify_one();
    }
    // Every part has ended (failed parts too); the hex digest, or empty on failure (or
    // with drop, at once: the digest is not wanted).
    std::string Finish(bool drop = false) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ended_ = true;
            dropped_ = dropped_ || drop;
            moved_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        return hex_;
    }

private:
    void Run() {
        EVP_MD_CTX* md5 = EVP_MD_CTX_new();
        bool ok = md5 != nullptr && EVP_DigestInit_ex(md5, EVP_md5(), nullptr) == 1;
        std::vector<unsigned char> bytes, mono;
        for (unsigned k = 0; ok && k < parts_; ++k) {
            const uint64_t from = frames_ * k / parts_, to = frames_ * (k + 1) / parts_;
            for (uint64_t at = from; ok && at < to;) {
                uint64_t ready;
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    moved_.wait(hold, [&] { return ended_ || from + done_[k] > at; });
                    ready = from + done_[k];
                }
                if (ready <= at || dropped_) {
                    ok = false;  // the part ended short: its decoder says why
                    break;
                }
                const uint64_t n = std::min<uint64_t>(ready - at, 1 << 16);
                bytes.resize(static_cast<size_t>(4 * n));
                ok = ReadAllAt(fd_, bytes.data(), bytes.size(), kCopyHeaderSize + 4 * at);
                Patched(kCopyHeaderSize + 4 * at, bytes);
                const unsigned char* data = bytes.data();
                size_t size = bytes.size();
                if (channels_ == 1) {
                    mono.resize(static_cast<size_t>(2 * n));
                    for (uint64_t f = 0; f < n; ++f) std::memcpy(&mono[2 * f], &bytes[4 * f], 2);
                    data = mono.data();
                    size = mono.size();
                }
                ok = ok && EVP_DigestUpdate(md5, data, size) == 1;
                at += n;
            }
        }
        unsigned char digest[16];
        unsigned length = 0;
        ok = ok && EVP_DigestFinal_ex(md5, digest, &length) == 1 && length == 16;
        if (md5 != nullptr) EVP_MD_CTX_free(md5);
        static const char kDigits[] = "0123456789abcdef";
        for (unsigned k = 0; ok && k < 16; ++k) {
            hex_ += kDigits[digest[k] >> 4];
            hex_ += kDigits[digest[k] & 15];
        }
    }
    // The patches that fall in bytes, read from the copy at offset at (a patch is one
    // whole frame, and bytes hold whole frames).
    void Patched(uint64_t at, std::vector<unsigned char>& bytes) {
        auto p = std::lower_bound(patches_.begin(), patches_.end(), at,
                                  [](const Patch& patch, uint64_t offset) { return patch.offset < offset; });
        for (; p != patches_.end() && p->offset + 4 <= at + bytes.size(); ++p)
            std::memcpy(&bytes[p->offset - at], p->bytes, 4);
    }
    int fd_;
    uint64_t frames_;
    unsigned channels_, parts_;
    std::vector<uint64_t> done_;
    std::vector<Patch> patches_;
    std::atomic<bool> dropped_{false};
    bool ended_ = false;
    std::mutex lock_;
    std::condition_variable moved_;
    std::string hex_;
    std::thread thread_;
};

}  // namespace

std::string Md5OfCopy(int copyFd, uint64_t frames, unsigned channels) {
    CopyMd5 md5(copyFd, frames, channels, 1);
    md5.Done(0, frames);
    return md5.Finish();
}

namespace {
const char kMd5Mismatch[] = "damaged FLAC stream (its samples do not match the MD5 its STREAMINFO states)";

// A stream's MD5 checked beside the run: first on the copy as the decoders write it,
// then, once wavmend may have changed the copy, on the copy with its old samples back.
class LaterMd5 : public FlacMd5Check {
public:
    LaterMd5(std::unique_ptr<CopyMd5> running, std::string stated, int copyFd, uint64_t frames, unsigned channels)
        : running_(std::move(running)), stated_(std::move(stated)), fd_(copyFd), frames_(frames), channels_(channels) {}
    ~LaterMd5() override { running_->Finish(true); }
    void Again(std::vector<Patch> patches) override {
        running_->Finish(true);
        running_ = std::make_unique<CopyMd5>(fd_, frames_, channels_, 1, std::move(patches));
        running_->Done(0, frames_);
    }
    bool Holds(std::string& why) override {
        if (running_->Finish() == stated_) return true;
        why = kMd5Mismatch;
        return false;
    }

private:
    std::unique_ptr<CopyMd5> running_;
    std::string stated_;
    int fd_;
    uint64_t frames_;
    unsigned channels_;
};

// The copy's pieces as the parts of a decode write them: every piece that lies whole
// in one part's stretch of the copy is hashed by that part, from its own buffer; the
// others (the first, which holds the header, and those across two parts) after.
struct PieceLedger {
    TrackPieces* pieces = nullptr;  // null: nothing is hashed
    uint64_t bytes = 0, size = 0;   // of a piece, of the copy
    std::vector<char> hashed;       // by piece
};

// One part's writes into the copy, gathered and written a stretch at a time from copy
// offset at on, its whole pieces hashed on the way.
class PartWriter {
public:
    PartWriter(int copyFd, uint64_t at, PieceLedger& ledger) : fd_(copyFd), at_(at), ledger_(ledger) {}
    // Appends frames' bytes; a stretch is written once it is long enough (last: all).
    bool Add(const unsigned char* bytes, size_t n, bool last) {
        buffer_.insert(buffer_.end(), bytes, bytes + n);
        return (buffer_.size() < kStretch && !last) || Write(last);
    }
    uint64_t Written() const { return at_; }

private:
    static constexpr size_t kStretch = size_t{1} << 20;
    bool Write(bool last) {
        const uint64_t end = at_ + buffer_.size(), piece = ledger_.bytes;
        // Up to the last piece's end in the buffer; its rest waits for the next stretch.
        const uint64_t upTo = last || piece == 0 ? end : std::max(at_, end / piece * piece);
        if (ledger_.pieces != nullptr)
            for (uint64_t p = (at_ + piece - 1) / piece; p * piece < upTo; ++p) {
                const uint64_t from = p * piece, length = std::min(piece, ledger_.size - from);
                if (from + length > upTo) break;
                HashPiece(&buffer_[from - at_], length, ledger_.pieces->piece,
                          ledger_.pieces->digests.empty() ? nullptr : &ledger_.pieces->digests[32 * p],
                          ledger_.pieces->prints[p]);
                ledger_.hashed[p] = 1;
            }
        if (!WriteAllAt(fd_, buffer_.data(), upTo - at_, static_cast<int64_t>(at_))) return false;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(upTo - at_));
        at_ = upTo;
        return true;
    }
    int fd_;
    uint64_t at_;
    PieceLedger& ledger_;
    std::vector<unsigned char> buffer_;
};

// A long stream of known length: decoded in parts at once, its MD5 taken from the
// copy as the parts write it (libFLAC checks it only in one pass): checked before
// this returns, or handed to later.
bool DecodeInParts(const std::string& path, const FlacStreamInfo& info, unsigned parts, int copyFd, std::string& why,
                   std::vector<FlacFramePlace>* places, const std::function<void(int)>& progress, PieceLedger& ledger,
                   std::unique_ptr<FlacMd5Check>* later) {
    const uint64_t frames = info.totalSamples;
    auto md5 = std::make_unique<CopyMd5>(copyFd, frames, info.channels, parts);
    std::atomic<uint64_t> decoded{0};
    std::vector<std::vector<unsigned char>> bytes(parts);
    std::vector<PartWriter> writers;
    writers.reserve(parts);
    for (unsigned k = 0; k < parts; ++k)
        writers.emplace_back(copyFd, kCopyHeaderSize + 4 * (frames * k / parts), ledger);
    auto write = [&](unsigned k, uint64_t from, uint64_t upTo, uint64_t first, const FLAC__int32* const* buffer,
                     std::string& error) {
        std::vector<unsigned char>& b = bytes[k];
        b.resize(static_cast<size_t>(4 * (upTo - from)));
        for (uint64_t f = from; f < upTo; ++f) {
            PutSample(&b[static_cast<size_t>(4 * (f - from))], buffer[0][f - first]);
            PutSample(&b[static_cast<size_t>(4 * (f - from) + 2)], buffer[info.channels - 1][f - first]);
        }
        const uint64_t written = writers[k].Written();
        if (!writers[k].Add(b.data(), b.size(), upTo == frames * (k + 1) / parts)) {
            error = CannotWriteIn("write the private copy", errno);
            return false;
        }
        if (writers[k].Written() != written)
            md5->Done(k, (writers[k].Written() - kCopyHeaderSize) / 4 - frames * k / parts);
        // Told by the first part alone, on the calling thread, for all the parts.
        const uint64_t now = decoded += upTo - from;
        if (k == 0 && progress) progress(static_cast<int>(now * 10000 / frames));
        return true;
    };
    const bool ok = DecodeParts(path, frames, info.channels, parts, write, why, places);
    // The first part may end before the others: the whole is told once all have.
    if (ok && progress) progress(10000);
    if (ok && later != nullptr && info.HasMd5Stated()) {
        *later = std::make_unique<LaterMd5>(std::move(md5), info.Md5Hex(), copyFd, frames, info.channels);
        return true;
    }
    const std::string digest = md5->Finish();
    if (ok && info.HasMd5Stated() && digest != info.Md5Hex()) {
        why = kMd5Mismatch;
        return false;
    }
    return ok;
}

// Any stream, in one pass: frames gets its length.
bool DecodeInOnePass(const std::string& path, uint64_t total, int copyFd, uint64_t& frames, std::string& why,
                     std::vector<FlacFramePlace>* places, const std::function<void(int)>& progress) {
    frames = 0;
    std::vector<unsigned char> bytes;
    Decoding d;
    d.take = [&](const FLAC__Frame* frame, const FLAC__int32* const* buffer) {
        const unsigned n = frame->header.blocksize, channels = frame->header.channels;
        if (places != nullptr) places->push_back({0, d.frameEnd, frame->header.number.sample_number, n});
        bytes.resize(size_t{4} * n);
        for (unsigned k = 0; k < n; ++k) {
            PutSample(&bytes[4 * k], buffer[0][k]);
            PutSample(&bytes[4 * k + 2], buffer[channels - 1][k]);
        }
        if (kCopyHeaderSize + 4 * (frames + n) >= kCopyLimit) {
            d.error = "its samples end at 2 GiB or later";
            return false;
        }
        if (!WriteAllAt(copyFd, bytes.data(), bytes.size(), static_cast<int64_t>(kCopyHeaderSize + 4 * frames))) {
            d.error = CannotWriteIn("write the private copy", errno);
            return false;
        }
        frames += n;
        if (progress && total > 0) progress(static_cast<int>(std::min<uint64_t>(frames, total) * 10000 / total));
        return true;
    };
    return Decode(path, d, why);
}

// Where the frames the decoders saw lie (none when they do not make one stream).
void IndexFrames(const std::string& path, uint64_t frames, std::vector<FlacFramePlace>& places) {
    std::vector<BlockPlace> blocks;
    uint64_t framesStart = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && BlockPlaces(path, blocks, framesStart))
        IndexFlacFrames(places, framesStart, FlacStreamEnd(fd, static_cast<uint64_t>(info.st_size)), frames);
    else places.clear();
    if (fd >= 0) close(fd);
}

// The pieces no part hashed, from the copy as it is now written whole, and the checksum.
bool HashOtherPieces(int copyFd, PieceLedger& ledger) {
    TrackPieces& pieces = *ledger.pieces;
    std::vector<unsigned char> bytes;
    for (uint64_t p = 0; p < ledger.hashed.size(); ++p) {
        if (ledger.hashed[p]) continue;
        bytes.resize(static_cast<size_t>(std::min(ledger.bytes, ledger.size - p * ledger.bytes)));
        if (!ReadAllAt(copyFd, bytes.data(), bytes.size(), p * ledger.bytes)) return false;
        HashPiece(bytes.data(), bytes.size(), pieces.piece, pieces.digests.empty() ? nullptr : &pieces.digests[32 * p],
                  pieces.prints[p]);
    }
    pieces.checksum = PiecesChecksum(pieces, ledger.size);
    pieces.read = true;
    return true;
}

// The ledger of a copy of frames frames hashed into pieces (none when pieces is null
// or asks for none).
PieceLedger LedgerFor(TrackPieces* pieces, uint64_t frames) {
    PieceLedger ledger;
    if (pieces == nullptr || pieces->piece == 0) return ledger;
    ledger.pieces = pieces;
    ledger.bytes = PieceBytes(pieces->piece);
    ledger.size = kCopyHeaderSize + 4 * frames;
    const uint64_t count = (ledger.size + ledger.bytes - 1) / ledger.bytes;
    if (!FastHash(pieces->piece)) pieces->digests.assign(32 * count, 0);
    pieces->prints.assign(count, PiecePrint{});
    ledger.hashed.assign(count, 0);
    return ledger;
}
}  // namespace

bool DecodeFlacToCopy(const std::string& path, int copyFd, uint64_t& frames, std::string& why,
                      std::vector<FlacFramePlace>* places, const std::function<void(int)>& progress,
                      const FlacCopyExtras& extras) {
    FlacStreamInfo info;
    if (!ReadFlacStreamInfo(path, info, why)) return false;
    const unsigned parts = PartsFor(info.totalSamples);
    PieceLedger ledger;
    if (parts > 1) {
        frames = info.totalSamples;
        if (kCopyHeaderSize + 4 * frames >= kCopyLimit) {
            why = "its samples end at 2 GiB or later";
            return false;
        }
        ledger = LedgerFor(extras.pieces, frames);
        if (!DecodeInParts(path, info, parts, copyFd, why, places, progress, ledger, extras.later)) return false;
    } else if (!DecodeInOnePass(path, info.totalSamples, copyFd, frames, why, places, progress)) {
        return false;
    }
    if (places != nullptr) IndexFrames(path, frames, *places);
    std::string header = CopyHeader(frames);
    if (!WriteAllAt(copyFd, header.data(), header.size(), 0)) {
        why = CannotWriteIn("write the private copy", errno);
        return false;
    }
    // A short stream's copy is hashed in one pass once it is written.
    if (ledger.pieces == nullptr && extras.pieces != nullptr && extras.pieces->piece != 0)
        *extras.pieces = PrintPieces({copyFd, kCopyHeaderSize + 4 * frames}, extras.pieces->piece, extras.threads);
    if ((ledger.pieces != nullptr && !HashOtherPieces(copyFd, ledger)) ||
        (extras.pieces != nullptr && extras.pieces->piece != 0 && !extras.pieces->read)) {
        why = "cannot read the private copy";
        return false;
    }
    return true;
}

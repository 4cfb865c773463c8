// A FLAC track's stream decoded into the private canonical copy wavmend runs on: a
// long stream in parts at once, its MD5 then taken from the copy as the parts write it.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <condition_variable>
#include <openssl/evp.h>
#include <thread>

#include "base/api.h"
#include "flac_stream.h"
#include "flac_track.h"
#include "private_copy.h"

namespace {
// The MD5 of a stream's samples as FLAC states it (the samples interleaved, 16-bit
// little-endian), from the canonical copy while parts of it are still being written:
// it follows each part's written frames (done), in order. OpenSSL's MD5.
class CopyMd5 {
public:
    CopyMd5(int copyFd, uint64_t frames, unsigned channels, unsigned parts)
        : fd_(copyFd), frames_(frames), channels_(channels), parts_(parts), done_(parts) {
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
    // Every part has ended (failed parts too); the hex digest, or empty on failure.
    std::string Finish() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ended_ = true;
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
                if (ready <= at) {
                    ok = false;  // the part ended short: its decoder says why
                    break;
                }
                const uint64_t n = std::min<uint64_t>(ready - at, 1 << 16);
                bytes.resize(static_cast<size_t>(4 * n));
                ok = ReadAllAt(fd_, bytes.data(), bytes.size(), kCopyHeaderSize + 4 * at);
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
    int fd_;
    uint64_t frames_;
    unsigned channels_, parts_;
    std::vector<uint64_t> done_;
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
// A long stream of known length: decoded in parts at once, its MD5 taken from the
// copy as the parts write it (libFLAC checks it only in one pass).
bool DecodeInParts(const std::string& path, const FlacStreamInfo& info, unsigned parts, int copyFd, std::string& why,
                   std::vector<FlacFramePlace>* places, const std::function<void(int)>& progress) {
    const uint64_t frames = info.totalSamples;
    CopyMd5 md5(copyFd, frames, info.channels, parts);
    std::atomic<uint64_t> decoded{0};
    std::vector<std::vector<unsigned char>> bytes(parts);
    auto write = [&](unsigned k, uint64_t from, uint64_t upTo, uint64_t first, const FLAC__int32* const* buffer,
                     std::string& error) {
        std::vector<unsigned char>& b = bytes[k];
        b.resize(static_cast<size_t>(4 * (upTo - from)));
        for (uint64_t f = from; f < upTo; ++f) {
            PutSample(&b[static_cast<size_t>(4 * (f - from))], buffer[0][f - first]);
            PutSample(&b[static_cast<size_t>(4 * (f - from) + 2)], buffer[info.channels - 1][f - first]);
        }
        if (!WriteAllAt(copyFd, b.data(), b.size(), static_cast<int64_t>(kCopyHeaderSize + 4 * from))) {
            error = CannotWriteIn("write the private copy", errno);
            return false;
        }
        md5.Done(k, upTo - frames * k / parts);
        // Told by the first part alone, on the calling thread, for all the parts.
        const uint64_t now = decoded += upTo - from;
        if (k == 0 && progress) progress(static_cast<int>(now * 10000 / frames));
        return true;
    };
    const bool ok = DecodeParts(path, frames, info.channels, parts, write, why, places);
    // The first part may end before the others: the whole is told once all have.
    if (ok && progress) progress(10000);
    const std::string digest = md5.Finish();
    if (ok && info.HasMd5Stated() && digest != info.Md5Hex()) {
        why = "damaged FLAC stream (its samples do not match the MD5 its STREAMINFO states)";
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
    else
        places.clear();
    if (fd >= 0) close(fd);
}
}  // namespace

bool DecodeFlacToCopy(const std::string& path, int copyFd, uint64_t& frames, std::string& why,
                      std::vector<FlacFramePlace>* places, const std::function<void(int)>& progress) {
    FlacStreamInfo info;
    if (!ReadFlacStreamInfo(path, info, why)) return false;
    const unsigned parts = PartsFor(info.totalSamples);
    if (parts > 1) {
        frames = info.totalSamples;
        if (kCopyHeaderSize + 4 * frames >= kCopyLimit) {
            why = "its samples end at 2 GiB or later";
            return false;
        }
        if (!DecodeInParts(path, info, parts, copyFd, why, places, progress)) return false;
    } else if (!DecodeInOnePass(path, info.totalSamples, copyFd, frames, why, places, progress)) {
        return false;
    }
    if (places != nullptr) IndexFrames(path, frames, *places);
    std::string header = CopyHeader(frames);
    if (!WriteAllAt(copyFd, header.data(), header.size(), 0)) {
        why = CannotWriteIn("write the private copy", errno);
        return false;
    }
    return true;
}

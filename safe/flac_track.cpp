// FLAC decoding, encoding and metadata through libFLAC.
#include "flac_track.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <openssl/evp.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "work_copy.h"

namespace {
// One metadata block of a file as libFLAC's iterator finds it: header offset, type, body length.
struct BlockPlace {
    FLAC__MetadataType type;
    // Counted from the start of the file, so it includes anything standing before "fLaC". The body
    // begins 4 bytes further on.
    uint64_t offset;
    unsigned length;
};

// Every metadata block of path in order, and where the audio frames begin.
bool BlockPlaces(const std::string& path, std::vector<BlockPlace>& blocks, uint64_t& framesStart) {
    FLAC__Metadata_SimpleIterator* it = FLAC__metadata_simple_iterator_new();
    // Opened read-only: the iterator could also edit the file, and the original must not change
    // here.
    bool ok = it != nullptr && FLAC__metadata_simple_iterator_init(it, path.c_str(), true, false);
    if (ok) {
        do {
            off_t at = FLAC__metadata_simple_iterator_get_block_offset(it);
            blocks.push_back({FLAC__metadata_simple_iterator_get_block_type(it), static_cast<uint64_t>(at),
                              FLAC__metadata_simple_iterator_get_block_length(it)});
        } while (FLAC__metadata_simple_iterator_next(it));
        // next() returns false after the last block and on an error alike, so the status tells a
        // complete list from a broken one.
        ok = FLAC__metadata_simple_iterator_status(it) == FLAC__METADATA_SIMPLE_ITERATOR_STATUS_OK;
    }
    if (it != nullptr) FLAC__metadata_simple_iterator_delete(it);
    // The frames follow the last block's 4-byte header and its body: a last block at offset 4158
    // with a body of 8192 bytes puts them at 12354. framesStart is left untouched on failure.
    if (ok && !blocks.empty()) framesStart = blocks.back().offset + 4 + blocks.back().length;
    // An empty list counts as failure, so callers may use front() and back() after success.
    return ok && !blocks.empty();
}

// A whole block, header and body, as it is in the file at fd; the header's "last block"
// flag set as the new file needs it.
bool RawBlock(int fd, const BlockPlace& place, bool last, std::string& bytes) {
    bytes.assign(4 + static_cast<size_t>(place.length), '\0');
    if (!ReadAllAt(fd, bytes.data(), bytes.size(), place.offset)) return false;
    // The low 7 bits of the first header byte hold the type. Comparing them with what the iterator
    // found makes sure that the offset really points at this block's header.
    if ((static_cast<unsigned char>(bytes[0]) & 0x7F) != static_cast<unsigned>(place.type)) return false;
    // Only the top bit changes. A block of type 4 begins with 0x84 when it is the last one and
    // with 0x04 otherwise, whatever it had in its old place.
    bytes[0] = static_cast<char>((static_cast<unsigned char>(bytes[0]) & 0x7F) | (last ? 0x80 : 0));
    return true;
}

// Decodes path, handing each block of frames (16-bit samples) to take, with libFLAC's
// CRC check of every frame and its MD5 check of the whole stream.
struct Decoding {
    // Called on the decoding thread for each block. Returning false aborts the decoding, and error
    // should then say why, or Decode reports only a general failure.
    std::function<bool(const FLAC__Frame*, const FLAC__int32* const*)> take;
    // Shared by take and the callbacks. Decode fails if it is not empty at the end, even if
    // libFLAC itself carried on.
    std::string error;
    bool done = false;  // take has all it wants: the decoding stops
};

FLAC__StreamDecoderWriteStatus OnFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* data) {
    auto* d = static_cast<Decoding*>(data);
    // Checked for each frame, because a frame header states its own format. Code behind take
    // relies on it: PutSample keeps just 16 bits, and the copy has room for two channels.
    if (frame->header.bits_per_sample != 16 || frame->header.channels < 1 || frame->header.channels > 2) {
        d->error = "a frame is not 16-bit mono or stereo";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return d->take(frame, buffer) ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                  : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
    auto* d = static_cast<Decoding*>(data);
    const char* what = status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH ? "a frame's CRC does not match"
                       : status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC   ? "lost sync"
                       : status == FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER  ? "a bad frame header"
                                                                                 : "an unreadable stream";
    // Damage does not by itself end the decoding, so several errors may arrive; the first is kept
    // as the likeliest cause.
    if (d->error.empty()) d->error = std::string("damaged FLAC stream (") + what + ")";
}

// From frame from on; the MD5 check (with whole) needs all of the stream.
bool Decode(const std::string& path, Decoding& d, std::string& why, uint64_t from = 0, bool whole = true) {
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr) {
        why = "cannot start the FLAC decoder";
        return false;
    }
    // A decoding that starts later or stops early sees only some of the samples, and their sum
    // could not match the stated MD5.
    FLAC__stream_decoder_set_md5_checking(decoder, whole && from == 0);
    bool ok = FLAC__stream_decoder_init_file(decoder, path.c_str(), OnFrame, nullptr, OnError, &d) ==
              FLAC__STREAM_DECODER_INIT_STATUS_OK;
    if (ok && from > 0) ok = FLAC__stream_decoder_seek_absolute(decoder, from);
    // Three things end the loop: a failure or abort from a callback, take having all it wants, and
    // the end of the stream.
    while (ok && !d.done && FLAC__stream_decoder_get_state(decoder) != FLAC__STREAM_DECODER_END_OF_STREAM)
        ok = FLAC__stream_decoder_process_single(decoder);
    // process_single() can succeed although OnError was called, so the recorded text has to be
    // checked as well.
    ok = ok && d.error.empty();
    // finish() is where libFLAC compares the MD5 of the decoded samples.
    bool md5 = FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    if (ok && !md5) d.error = "damaged FLAC stream (its samples do not match the MD5 its STREAMINFO states)";
    if (!ok || !md5) why = d.error.empty() ? "cannot decode the FLAC stream" : d.error;
    return ok && md5;
}

// The low byte goes first: 258 is 0x0102 and is stored as 02 01, and -2 is 0xFFFE and is stored as
// FE FF.
void PutSample(unsigned char* at, FLAC__int32 value) {
    uint16_t v = static_cast<uint16_t>(static_cast<int16_t>(value));
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

// How many decoders share a stream of frames frames: up to four, for long ones.
unsigned PartsFor(uint64_t frames) {
    // Below 262144 frames, about 6 seconds at 44.1 kHz, one decoder does it all. Above that it is
    // one for each hardware thread, within 1 to 4.
    return frames < (uint64_t{1} << 18) ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// What a part's decoder hands on: frames [from, upTo) of the stream, which are samples
// from - first on of the decoded block.
using PartTake = std::function<bool(unsigned part, uint64_t from, uint64_t upTo, uint64_t first,
                                    const FLAC__int32* const* buffer, std::string& error)>;

// Decodes frames [0, frames) of path (channels channels) in parts parts at once, each
// decoder seeking to its part's first frame; the last part reads to the stream's end,
// which must be at frames. With one part libFLAC also checks the stream's MD5.
bool DecodeParts(const std::string& path, uint64_t frames, unsigned channels, unsigned parts, const PartTake& take,
                 std::string& why) {
    std::vector<std::string> whys(parts);
    std::vector<char> oks(parts, 0);
    const std::string wrong = "the FLAC stream does not hold the samples its STREAMINFO says";
    auto part = [&](unsigned k) {
        // The parts meet without gap or overlap because both bounds use the same division. CopyMd5
        // and DecodeFlacToCopy work out the same bounds again, so a change here must be made there
        // too.
        const uint64_t from = frames * k / parts, to = frames * (k + 1) / parts;
        uint64_t next = from;  // the next frame wanted
        Decoding d;
        d.take = [&](const FLAC__Frame* frame, const FLAC__int32* const* buffer) {
            // libFLAC gives the position as a sample number even for streams that number their
            // frames, so first can be compared with frame counts directly.
            const uint64_t first = frame->header.number.sample_number, end = first + frame->header.blocksize;
            if (frame->header.channels != channels || first > next || end > frames) {
                if (d.error.empty()) d.error = wrong;  // a dropped frame's own error comes first
                return false;
            }
            const uint64_t upTo = std::min(end, to);
            // A block that ends at or before next holds nothing new and is passed over. Otherwise
            // take gets just the new range, so within one part the ranges come in order and join
            // up.
            if (upTo > next && !take(k, next, upTo, first, buffer, d.error)) return false;
            next = std::max(next, upTo);
            d.done = next == to && k + 1 < parts;
            return true;
        };
        // Reaching to exactly is part of success, since a truncated stream may decode without any
        // error. The MD5 check is asked for only when one part covers the whole stream.
        oks[k] = Decode(path, d, whys[k], from, parts == 1) && next == to;
        if (!oks[k] && whys[k].empty()) whys[k] = wrong;
    };
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < parts; ++k) threads.emplace_back(part, k);
    part(0);
    // All the threads are joined, failed or not, before whys and oks are read; until then they are
    // still being written.
    for (std::thread& t : threads) t.join();
    // If several parts failed, the one earliest in the stream gives the message.
    for (unsigned k = 0; k < parts; ++k)
        if (!oks[k]) {
            why = whys[k];
            return false;
        }
    return true;
}

// The MD5 of a stream's samples as FLAC states it (the samples interleaved, 16-bit
// little-endian), from the canonical copy while parts of it are still being written:
// it follows each part's written frames (done), in order. OpenSSL's MD5.
class CopyMd5 {
public:
    CopyMd5(int copyFd, uint64_t frames, unsigned channels, unsigned parts)
        : fd_(copyFd), frames_(frames), channels_(channels), parts_(parts), done_(parts) {
        // The counts must be zero before the thread starts, as Run compares them at once.
        for (uint64_t& d : done_) d = 0;
        thread_ = std::thread([this] { Run(); });
    }
    // Makes sure the thread has ended before the members it uses go away. After an explicit Finish
    // there is nothing left to join, so calling it twice does no harm.
    ~CopyMd5() { Finish(); }
    // Part k has written its first n frames.
    void Done(unsigned k, uint64_t n) {
        // n is the part's running total, not the size of the last write. The frames must already
        // be in the copy when this is called, because Run may read them straight away.
        std::lock_guard<std::mutex> hold(lock_);
        done_[k] = n;
        moved_.notify_one();
    }
    // Every part has ended (failed parts too); the hex digest, or empty on failure.
    std::string Finish() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Wakes Run if it waits for frames that will never come. Call it only when no part
            // writes any more: after this, a missing frame counts as a failure.
            ended_ = true;
            moved_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        // Read without the lock, which is fine after the join: the thread that wrote it has ended.
        return hex_;
    }

private:
    void Run() {
        EVP_MD_CTX* md5 = EVP_MD_CTX_new();
        bool ok = md5 != nullptr && EVP_DigestInit_ex(md5, EVP_md5(), nullptr) == 1;
        std::vector<unsigned char> bytes, mono;
        // MD5 depends on order, so the parts are hashed one after another although they are
        // written side by side. What later parts have written meanwhile waits in the copy, not in
        // memory.
        for (unsigned k = 0; ok && k < parts_; ++k) {
            const uint64_t from = frames_ * k / parts_, to = frames_ * (k + 1) / parts_;
            for (uint64_t at = from; ok && at < to;) {
                uint64_t ready;
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    // Waits until part k has written past at. For a part starting at 75000, a
                    // count of 0 keeps it waiting, and a count of 4096 lets it read up to 79096.
                    // If the parts have ended, it goes on with whatever is there.
                    moved_.wait(hold, [&] { return ended_ || from + done_[k] > at; });
                    ready = from + done_[k];
                }
                if (ready <= at) {
                    ok = false;  // the part ended short: its decoder says why
                    break;
                }
                // At most 65536 frames at a time, which bounds the buffer however far the writer
                // is ahead. The lock is not held during the reading and hashing, so Done does not
                // have to wait for them.
                const uint64_t n = std::min<uint64_t>(ready - at, 1 << 16);
                bytes.resize(static_cast<size_t>(4 * n));
                ok = ReadAllAt(fd_, bytes.data(), bytes.size(), kCopyHeaderSize + 4 * at);
                const unsigned char* data = bytes.data();
                size_t size = bytes.size();
                // The copy holds a mono sample twice, as left and right, but FLAC's MD5 counts it
                // once. So 2 of each 4 bytes are hashed.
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
        // A failure anywhere above leaves hex_ empty, which cannot equal a stated digest.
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
    // Frames written so far by each part, counted from the part's own start; lock_ guards it and
    // ended_.
    std::vector<uint64_t> done_;
    bool ended_ = false;
    std::mutex lock_;
    std::condition_variable moved_;
    std::string hex_;
    // Started in the constructor's body, when all the other members exist, since Run uses them at
    // once.
    std::thread thread_;
};
}  // namespace

std::string FlacStreamInfo::Md5Hex() const {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    bool stated = false;
    for (unsigned char b : md5) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
        // One nonzero byte is enough to count as stated; all zeros means that the encoder stored
        // no MD5.
        stated = stated || b != 0;
    }
    return stated ? hex : "";
}

bool ReadFlacStreamInfo(const std::string& path, FlacStreamInfo& info, std::string& why) {
    FLAC__StreamMetadata block;
    if (!FLAC__metadata_get_streaminfo(path.c_str(), &block)) {
        why = "not a readable FLAC file";
        return false;
    }
    const FLAC__StreamMetadata_StreamInfo& s = block.data.stream_info;
    info.channels = s.channels;
    info.rate = s.sample_rate;
    info.bits = s.bits_per_sample;
    info.totalSamples = s.total_samples;
    info.minBlock = s.min_blocksize;
    info.maxBlock = s.max_blocksize;
    for (int k = 0; k < 16; ++k) info.md5[k] = s.md5sum[k];
    return true;
}

bool DecodeFlacToCopy(const std::string& path, int copyFd, uint64_t& frames, std::string& why) {
    FlacStreamInfo info;
    if (!ReadFlacStreamInfo(path, info, why)) return false;
    // A stream that states no length has totalSamples 0, which gives one part and so the single
    // pass below, where frames are counted as they come.
    const unsigned parts = PartsFor(info.totalSamples);
    if (parts > 1) {
        // A long stream of known length: decoded in parts at once, its MD5 taken from
        // the copy as the parts write it (libFLAC checks it only in one pass).
        frames = info.totalSamples;
        // Checked before anything is written, as the length is known here; the single pass has to
        // check block by block.
        if (kCopyHeaderSize + 4 * frames >= kCopyLimit) {
            why = "its samples end at 2 GiB or later";
            return false;
        }
        CopyMd5 md5(copyFd, frames, info.channels, parts);
        // One buffer for each part, as write runs on several threads at once.
        std::vector<std::vector<unsigned char>> bytes(parts);
        auto write = [&](unsigned k, uint64_t from, uint64_t upTo, uint64_t first, const FLAC__int32* const* buffer,
                         std::string& error) {
            std::vector<unsigned char>& b = bytes[k];
            b.resize(static_cast<size_t>(4 * (upTo - from)));
            for (uint64_t f = from; f < upTo; ++f) {
                PutSample(&b[static_cast<size_t>(4 * (f - from))], buffer[0][f - first]);
                // For mono, channels - 1 is 0, so the same sample fills the left and right places;
                // for stereo it is the second channel.
                PutSample(&b[static_cast<size_t>(4 * (f - from) + 2)], buffer[info.channels - 1][f - first]);
            }
            // Each part writes at the place its frame numbers give, so the parts never touch the
            // same bytes and need no order among them.
            if (!WriteAllAt(copyFd, b.data(), b.size(), static_cast<int64_t>(kCopyHeaderSize + 4 * from))) {
                error = "cannot write the private copy";
                return false;
            }
            // Reported only after the write has succeeded. Subtracting the part's start turns upTo
            // into its running total, which works because its ranges arrive in order.
            md5.Done(k, upTo - frames * k / parts);
            return true;
        };
        bool ok = DecodeParts(path, frames, info.channels, parts, write, why);
        // Called whether or not the decoding went well, since the hashing thread may be waiting
        // for a part that failed.
        const std::string digest = md5.Finish();
        std::string header = CopyHeader(frames);
        if (ok && info.HasMd5Stated() && digest != info.Md5Hex()) {
            why = "damaged FLAC stream (its samples do not match the MD5 its STREAMINFO states)";
            return false;
        }
        // The header goes in last, after the samples have been decoded and checked, so a failed
        // decoding leaves the copy without one.
        if (ok && !WriteAllAt(copyFd, header.data(), header.size(), 0)) {
            why = "cannot write the private copy";
            return false;
        }
        return ok;
    }
    frames = 0;
    std::vector<unsigned char> bytes;
    Decoding d;
    d.take = [&](const FLAC__Frame* frame, const FLAC__int32* const* buffer) {
        const unsigned n = frame->header.blocksize, channels = frame->header.channels;
        bytes.resize(size_t{4} * n);
        for (unsigned k = 0; k < n; ++k) {
            PutSample(&bytes[4 * k], buffer[0][k]);
            PutSample(&bytes[4 * k + 2], buffer[channels - 1][k]);
        }
        // Tested with this block included and before it is written, so the copy does not grow to
        // the limit even if the stream states no length.
        if (kCopyHeaderSize + 4 * (frames + n) >= kCopyLimit) {
            d.error = "its samples end at 2 GiB or later";
            return false;
        }
        if (!WriteAllAt(copyFd, bytes.data(), bytes.size(), static_cast<int64_t>(kCopyHeaderSize + 4 * frames))) {
            d.error = "cannot write the private copy";
            return false;
        }
        // Advanced only after the write, because frames is also the place where the next block
        // goes.
        frames += n;
        return true;
    };
    if (!Decode(path, d, why)) return false;
    // The length is known only now, so the header's place at the front is filled last.
    std::string header = CopyHeader(frames);
    if (!WriteAllAt(copyFd, header.data(), header.size(), 0)) {
        why = "cannot write the private copy";
        return false;
    }
    return true;
}

namespace {
bool Encode(int copyFd, uint64_t frames, const FlacEncoding& e, bool seektable, const std::string& path,
            std::string& why) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    if (encoder == nullptr) {
        why = "cannot start the FLAC encoder";
        return false;
    }
    FLAC__stream_encoder_set_channels(encoder, e.channels);
    FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
    FLAC__stream_encoder_set_sample_rate(encoder, e.rate);
    // A negative level leaves libFLAC's default in place, as a blockSize of 0 does below.
    if (e.level >= 0) FLAC__stream_encoder_set_compression_level(encoder, static_cast<unsigned>(e.level));
    if (e.blockSize != 0) {
        // At 44.1 kHz a block size of 4096 stays within the subset, while 8192 exceeds 4608;
        // libFLAC would refuse to start with it unless the subset rule is switched off.
        FLAC__stream_encoder_set_blocksize(encoder, e.blockSize);
        // The streamable subset allows larger blocks only above 48 kHz.
        if (e.blockSize > (e.rate <= 48000 ? 4608u : 16384u)) FLAC__stream_encoder_set_streamable_subset(encoder, false);
    }
    FLAC__stream_encoder_set_total_samples_estimate(encoder, frames);
    FLAC__StreamMetadata* table = nullptr;
    if (seektable) {
        // A seek point every 10 seconds, as libFLAC's own command-line encoder makes.
        table = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
        // At 44.1 kHz that is a point every 441000 samples. These are only placeholders, to which
        // the encoder adds the byte offsets; sorting puts them in the order the format requires
        // and drops duplicates.
        if (table == nullptr || !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                                    table, 10 * e.rate, frames) ||
            !FLAC__metadata_object_seektable_template_sort(table, true)) {
            why = "cannot make a seek table";
            if (table != nullptr) FLAC__metadata_object_delete(table);
            FLAC__stream_encoder_delete(encoder);
            return false;
        }
        // The encoder keeps using this table while it works, so it is deleted only after finish().
        FLAC__stream_encoder_set_metadata(encoder, &table, 1);
    }
    bool ok = FLAC__stream_encoder_init_file(encoder, path.c_str(), nullptr, nullptr) ==
              FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    constexpr uint64_t kChunk = 8192;
    std::vector<unsigned char> bytes(4 * kChunk);
    std::vector<FLAC__int32> samples(2 * kChunk);
    for (uint64_t at = 0; ok && at < frames;) {
        const uint64_t n = std::min(kChunk, frames - at);
        ok = ReadAllAt(copyFd, bytes.data(), 4 * n, kCopyHeaderSize + 4 * at);
        // The copy has 4 bytes for each frame whatever the channel count, while libFLAC wants only
        // the channels encoded. For mono just the first 2 bytes are taken. The cast restores the
        // sign: FE FF becomes 0xFFFE, then -2.
        for (uint64_t k = 0; ok && k < n; ++k)
            for (unsigned c = 0; c < e.channels; ++c)
                samples[e.channels * k + c] = static_cast<int16_t>(bytes[4 * k + 2 * c] | bytes[4 * k + 2 * c + 1] << 8);
        ok = ok && FLAC__stream_encoder_process_interleaved(encoder, samples.data(), static_cast<unsigned>(n));
        at += n;
    }
    // The state has to be read before finish(), which resets the encoder.
    if (!ok) why = std::string("cannot encode (") +
                   FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)] + ")";
    // finish() stands first so that it runs after a failure too. It writes the last block and then
    // goes back to fill in STREAMINFO and the seek table, so it can itself fail.
    ok = FLAC__stream_encoder_finish(encoder) && ok;
    if (!ok && why.empty()) why = "cannot finish the FLAC encoding";
    FLAC__stream_encoder_delete(encoder);
    if (table != nullptr) FLAC__metadata_object_delete(table);
    return ok;
}

// The new file: the encoded stream's STREAMINFO, the original's blocks in order with
// the encoded SEEKTABLE in the place of the original's, then the encoded frames.
bool Assemble(const std::string& original, const std::string& encoded, int outFd, std::string& why) {
    // The order list below points into these two vectors, so they must not change once it is
    // built.
    std::vector<BlockPlace> old, made;
    uint64_t oldFrames = 0, madeFrames = 0;
    if (!BlockPlaces(original, old, oldFrames) || !BlockPlaces(encoded, made, madeFrames) ||
        made.front().type != FLAC__METADATA_TYPE_STREAMINFO) {
        why = "cannot read the FLAC metadata blocks";
        return false;
    }
    int oldFd = open(original.c_str(), O_RDONLY | O_CLOEXEC), madeFd = open(encoded.c_str(), O_RDONLY | O_CLOEXEC);
    const BlockPlace* madeTable = nullptr;
    for (const BlockPlace& b : made)
        if (b.type == FLAC__METADATA_TYPE_SEEKTABLE) madeTable = &b;
    // Which block of which file goes where.
    std::vector<std::pair<int, const BlockPlace*>> order{{madeFd, &made.front()}};
    // An original with STREAMINFO, comments, SEEKTABLE and padding gives the new STREAMINFO, the
    // old comments, the new table and the old padding. Other blocks the encoder made are left out.
    // Seek points count bytes from the first frame, so the new table stays right although the
    // blocks before the frames differ in size.
    for (const BlockPlace& b : old) {
        if (b.type == FLAC__METADATA_TYPE_STREAMINFO) continue;
        if (b.type == FLAC__METADATA_TYPE_SEEKTABLE) {
            if (madeTable != nullptr) order.push_back({madeFd, madeTable});
            madeTable = nullptr;  // one table, where the first one was
        } else {
            order.push_back({oldFd, &b});
        }
    }
    // What stands before the original's "fLaC" (an ID3v2 tag some taggers put there,
    // which libFLAC skips) is kept as it is.
    std::vector<char> prefix(static_cast<size_t>(old.front().offset - 4));
    bool ok = oldFd >= 0 && madeFd >= 0 && ReadAllAt(oldFd, prefix.data(), prefix.size(), 0) &&
              WriteAllAt(outFd, prefix.data(), prefix.size(), -1) && WriteAllAt(outFd, "fLaC", 4, -1);
    std::string bytes;
    // The flag for the last block depends on the new order, not on where the block stood before;
    // without it a reader would take audio frames for metadata.
    for (size_t k = 0; ok && k < order.size(); ++k)
        ok = RawBlock(order[k].first, *order[k].second, k + 1 == order.size(), bytes) &&
             WriteAllAt(outFd, bytes.data(), bytes.size(), -1);
    struct stat info;
    ok = ok && fstat(madeFd, &info) == 0;
    std::vector<char> chunk(1 << 20);
    // The encoded frames are taken over unchanged, 1 MiB at a time, from the end of the encoded
    // file's own metadata.
    for (uint64_t at = madeFrames; ok && at < static_cast<uint64_t>(info.st_size);) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), static_cast<uint64_t>(info.st_size) - at));
        ok = ReadAllAt(madeFd, chunk.data(), n, at) && WriteAllAt(outFd, chunk.data(), n, -1);
        at += n;
    }
    if (oldFd >= 0) close(oldFd);
    if (madeFd >= 0) close(madeFd);
    if (!ok && why.empty()) why = "cannot write the new FLAC file";
    return ok;
}

// Decodes path and compares every sample with the canonical copy, a long file in parts.
bool SameAsCopy(const std::string& path, int copyFd, uint64_t frames, unsigned channels, std::string& why) {
    const unsigned parts = PartsFor(frames);
    // compare runs on several threads, so each part reads the copy into a buffer of its own.
    std::vector<std::vector<unsigned char>> expected(parts);
    auto compare = [&](unsigned k, uint64_t from, uint64_t upTo, uint64_t first, const FLAC__int32* const* buffer,
                       std::string& error) {
        std::vector<unsigned char>& e = expected[k];
        e.resize(static_cast<size_t>(4 * (upTo - from)));
        if (!ReadAllAt(copyFd, e.data(), e.size(), kCopyHeaderSize + 4 * from)) {
            error = "cannot read the private copy";
            return false;
        }
        // f counts frames of the whole stream: f - from finds its place in the bytes just read, f
        // - first its place in the decoded block. For mono only the left sample is compared.
        for (uint64_t f = from; f < upTo; ++f)
            for (unsigned c = 0; c < channels; ++c) {
                const unsigned char* at = &e[static_cast<size_t>(4 * (f - from) + 2 * c)];
                if (static_cast<int16_t>(at[0] | at[1] << 8) != buffer[c][f - first]) {
                    error = "the new FLAC file does not hold the repaired samples";
                    return false;
                }
            }
        return true;
    };
    if (DecodeParts(path, frames, channels, parts, compare, why)) return true;
    // Matches the start of the message DecodeParts gives for a wrong length or channel count,
    // which would wrongly suggest that the original is at fault. The two texts must be changed
    // together.
    if (why.rfind("the FLAC stream", 0) == 0) why = "the new FLAC file does not hold the repaired samples";
    return false;
}
}  // namespace

bool EncodeCopyToFlac(int copyFd, uint64_t frames, const FlacEncoding& encoding, const std::string& original,
                      const std::string& out, const std::string& workDir, const std::string& md5, std::string& why) {
    std::vector<BlockPlace> old;
    uint64_t ignored = 0;
    if (!BlockPlaces(original, old, ignored)) {
        why = "cannot read the FLAC metadata blocks";
        return false;
    }
    bool seektable = false;
    // The new file gets a seek table only if the original had one.
    for (const BlockPlace& b : old) seektable = seektable || b.type == FLAC__METADATA_TYPE_SEEKTABLE;
    const std::string encoded = workDir + "/encoded.flac";
    bool ok = Encode(copyFd, frames, encoding, seektable, encoded, why);
    // O_EXCL makes the call fail if out already exists, so an existing file is never overwritten,
    // and the unlink at the end can only remove a file made here.
    int fd = ok ? open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    if (ok && fd < 0) why = "cannot make " + out;
    ok = ok && fd >= 0 && Assemble(original, encoded, fd, why);
    // The intermediate file is removed whatever came of the steps before, and nothing after this
    // needs it.
    unlink(encoded.c_str());
    ok = ok && SameAsCopy(out, copyFd, frames, encoding.channels, why);
    FlacStreamInfo made;
    // An empty md5 skips this check. Otherwise the sum libFLAC computed while encoding, now in the
    // new STREAMINFO, has to equal the one passed in.
    if (ok && !md5.empty() && (!ReadFlacStreamInfo(out, made, why) || made.Md5Hex() != md5)) {
        why = "the audio put back does not have the MD5 the original STREAMINFO stated";
        ok = false;
    }
    if (ok && fsync(fd) != 0) {
        why = "cannot sync " + out;
        ok = false;
    }
    // close() is tested before ok so that it runs after a failure too; ok comes last so that an
    // earlier message is not replaced.
    if (fd >= 0 && close(fd) != 0 && ok) {
        why = "cannot write " + out;
        ok = false;
    }
    // fd tells whether this call made the file: if open failed, whatever stands at out belongs to
    // someone else and stays.
    if (!ok && fd >= 0) unlink(out.c_str());
    return ok;
}

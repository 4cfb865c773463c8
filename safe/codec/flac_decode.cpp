// FLAC decoding through libFLAC's stream decoder, over the file's stream only (a
// trailing ID3v1 tag is no part of it), whole or in parts at once.
#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/api.h"
#include "flac_stream.h"
#include "flac_track.h"

// Decodes the audio of a FLAC file through libFLAC callbacks that read by descriptor and stop
// where the stream ends, before a trailing tag. Decode opens the file, hands its Source to the
// callbacks and drives the decoder; OnFrame passes decoded frames to the take function of the
// caller's Decoding, whose error string gathers what went wrong. DecodeParts builds on that: it
// splits the samples into ranges, runs one Decode for each at the same time, and requires that no
// range has a gap. ReadFlacStreamInfo stands apart from this path and reads the STREAMINFO fields
// alone.
uint64_t FlacStreamEnd(int fd, uint64_t size) {
    // "TAG", three text fields of 30 bytes, then the year: four digits, or blank.
    // Checking the year too keeps the last bytes of a stream that happen to spell
    // "TAG" from being taken for a tag.
    char tag[97];
    // The size is tested first, so that size - 128 cannot wrap below zero for a very short file.
    if (size < 128 || !ReadAllAt(fd, tag, sizeof tag, size - 128) || std::memcmp(tag, "TAG", 3) != 0) return size;
    // The year stands at 93 to 96, since 3 + 3 * 30 = 93.
    for (int k = 93; k < 97; ++k)
        if (!(tag[k] == '\0' || tag[k] == ' ' || (tag[k] >= '0' && tag[k] <= '9'))) return size;
    return size - 128;
}

namespace {
// The bytes libFLAC reads: the file at fd up to end.
struct Source {
    int fd = -1;
    uint64_t at = 0, end = 0;
    // Borrowed from Decode's caller, not owned; the callbacks reach take and error through it.
    Decoding* decoding = nullptr;
};

FLAC__StreamDecoderReadStatus OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
    auto* s = static_cast<Source*>(data);
    // The inner min keeps the subtraction from wrapping if at has passed end. With 100 bytes left
    // and a buffer of 8192, want is 100, so the tag is never handed to libFLAC.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(*bytes, s->end - std::min(s->at, s->end)));
    ssize_t n = want == 0 ? 0 : pread(s->fd, buffer, want, static_cast<off_t>(s->at));
    if (n < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = static_cast<size_t>(n);
    s->at += static_cast<uint64_t>(n);
    // A short read is no error: libFLAC asks again, and just a count of zero ends the stream.
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus OnSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data) {
    auto* s = static_cast<Source*>(data);
    // An offset equal to end is accepted; the next read then reports the end of the stream.
    if (offset > s->end) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    s->at = offset;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

// libFLAC takes the input it has buffered but not used off this offset to get its decode position,
// which OnFrame stores as frameEnd. It must therefore count from the start of the file.
FLAC__StreamDecoderTellStatus OnTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
    *offset = static_cast<Source*>(data)->at;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

// The length leaves out the tag, as end does, so libFLAC's search for a seek target stays within
// the audio.
FLAC__StreamDecoderLengthStatus OnLength(const FLAC__StreamDecoder*, FLAC__uint64* length, void* data) {
    *length = static_cast<Source*>(data)->end;
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool OnEnd(const FLAC__StreamDecoder*, void* data) {
    auto* s = static_cast<Source*>(data);
    return s->at >= s->end;
}

FLAC__StreamDecoderWriteStatus OnFrame(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* data) {
    Decoding* d = static_cast<Source*>(data)->decoding;
    // The frame's CRC-16 is read: what the decoder has taken ends with it.
    FLAC__uint64 end = 0;
    // Zero stands for an unknown position. IndexFlacFrames refuses such a place, because no frame
    // can end at or before the start of the frames.
    d->frameEnd = FLAC__stream_decoder_get_decode_position(decoder, &end) ? end : 0;
    if (StopRequested()) {
        // DecodeParts compares this exact word to put an interruption before other errors, so the
        // two must change together.
        d->error = "interrupted";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    if (frame->header.bits_per_sample != 16 || frame->header.channels < 1 || frame->header.channels > 2) {
        d->error = "a frame is not 16-bit mono or stereo";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return d->take(frame, buffer) ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                  : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

// libFLAC goes on decoding after it reports an error here, so the message is what makes Decode
// fail in the end.
void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
    Decoding* d = static_cast<Source*>(data)->decoding;
    const char* what = status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH ? "a frame's CRC does not match"
                       : status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC        ? "lost sync"
                       : status == FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER       ? "a bad frame header"
                                                                                      : "an unreadable stream";
    // The first error is kept, since later ones often just follow from it.
    if (d->error.empty()) d->error = std::string("damaged FLAC stream (") + what + ")";
}
}  // namespace

// Decodes from sample from until take sets done or the stream ends. On failure why holds the
// reason, and the descriptor and decoder are released on every way out.
bool Decode(const std::string& path, Decoding& d, std::string& why, uint64_t from, bool whole) {
    Source source;
    source.decoding = &d;
    // With O_NONBLOCK, opening a FIFO that has no writer does not hang.
    source.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    FLAC__StreamDecoder* decoder = source.fd >= 0 && fstat(source.fd, &info) == 0 ? FLAC__stream_decoder_new()
                                                                                  : nullptr;
    if (decoder == nullptr) {
        why = source.fd >= 0 ? "cannot start the FLAC decoder" : "cannot open the FLAC file";
        if (source.fd >= 0) close(source.fd);
        return false;
    }
    source.end = FlacStreamEnd(source.fd, static_cast<uint64_t>(info.st_size));
    // The MD5 covers all the samples in order, so it can be checked only by a decode that begins
    // at sample 0 and runs to the end.
    FLAC__stream_decoder_set_md5_checking(decoder, whole && from == 0);
    bool ok = FLAC__stream_decoder_init_stream(decoder, OnRead, OnSeek, OnTell, OnLength, OnEnd, OnFrame, nullptr,
                                               OnError, &source) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    // The seek itself delivers the first frame through OnFrame, cut to begin at sample from. So
    // take may already have run, and done may be set, before the loop starts.
    if (ok && from > 0) ok = FLAC__stream_decoder_seek_absolute(decoder, from);
    while (ok && !d.done && FLAC__stream_decoder_get_state(decoder) != FLAC__STREAM_DECODER_END_OF_STREAM)
        ok = FLAC__stream_decoder_process_single(decoder);
    // The process calls can succeed although OnError noted damage, hence the second test.
    ok = ok && d.error.empty();
    // finish() is where libFLAC compares the MD5 of the decoded samples.
    bool md5 = FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    close(source.fd);
    // With MD5 checking off, finish() does not report a mismatch, so this message belongs to whole
    // decodes.
    if (ok && !md5) d.error = "damaged FLAC stream (its samples do not match the MD5 its STREAMINFO states)";
    if (!ok || !md5) why = d.error.empty() ? "cannot decode the FLAC stream" : d.error;
    return ok && md5;
}

// Stores a 16-bit sample with its low byte first, whatever the machine's byte order: -2 becomes FE
// FF. The value must fit in 16 bits.
void PutSample(unsigned char* at, FLAC__int32 value) {
    uint16_t v = static_cast<uint16_t>(static_cast<int16_t>(value));
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

// Below 262144 frames one part is used. The clamp also turns the 0 that hardware_concurrency may
// return into 1.
unsigned PartsFor(uint64_t frames) {
    return frames < (uint64_t{1} << 18) ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// Calls take from several threads at once, but for any one k from a single thread and in sample
// order. What take shares between parts must be kept apart by k.
bool DecodeParts(const std::string& path, uint64_t frames, unsigned channels, unsigned parts, const PartTake& take,
                 std::string& why, std::vector<FlacFramePlace>* places) {
    std::vector<std::string> whys(parts);
    std::vector<std::vector<FlacFramePlace>> seen(parts);
    // Elements of char, not bool: vector<bool> packs its bits, and threads writing neighbouring
    // ones would race.
    std::vector<char> oks(parts, 0);
    // SameAsCopy recognises this message by its opening words, "the FLAC stream".
    const std::string wrong = "the FLAC stream does not hold the samples its STREAMINFO says";
    auto part = [&](unsigned k) {
        // Multiplying before dividing makes neighbouring ranges meet exactly: 1000000 frames in 3
        // parts give borders at 0, 333333, 666666 and 1000000.
        const uint64_t from = frames * k / parts, to = frames * (k + 1) / parts;
        uint64_t next = from;  // the next frame wanted
        Decoding d;
        d.take = [&](const FLAC__Frame* frame, const FLAC__int32* const* buffer) {
            const uint64_t first = frame->header.number.sample_number, end = first + frame->header.blocksize;
            // A first beyond next means samples are missing; an end beyond frames means the stream
            // holds more than stated.
            if (frame->header.channels != channels || first > next || end > frames) {
                if (d.error.empty()) d.error = wrong;  // a dropped frame's own error comes first
                return false;
            }
            // The second field holds the frame's end offset for now, and the first is unset.
            // IndexFlacFrames turns these into an offset and a length.
            seen[k].push_back({0, d.frameEnd, first, frame->header.blocksize});
            // A frame that crosses the border is handed over only up to it; the next part seeks to
            // the rest.
            const uint64_t upTo = std::min(end, to);
            if (upTo > next && !take(k, next, upTo, first, buffer, d.error)) return false;
            next = std::max(next, upTo);
            // The last part is never marked done, so it reads on to the end of the stream and
            // finds surplus samples.
            d.done = next == to && k + 1 < parts;
            return true;
        };
        // A stream that ends early can decode without an error, so next must also have reached to.
        oks[k] = Decode(path, d, whys[k], from, parts == 1) && next == to;
        if (!oks[k] && whys[k].empty()) whys[k] = wrong;
    };
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < parts; ++k) threads.emplace_back(part, k);
    // The first part runs on the calling thread, so parts - 1 threads are started.
    part(0);
    for (std::thread& t : threads) t.join();
    // The places are handed over even when a part failed; a frame cut at a border appears twice.
    if (places != nullptr)
        for (const std::vector<FlacFramePlace>& s : seen) places->insert(places->end(), s.begin(), s.end());
    // An interruption first: the other parts then stopped for it too.
    for (unsigned k = 0; k < parts; ++k)
        if (whys[k] == "interrupted") {
            why = whys[k];
            return false;
        }
    // Of several failures, the lowest-numbered part's is reported.
    for (unsigned k = 0; k < parts; ++k)
        if (!oks[k]) {
            why = whys[k];
            return false;
        }
    return true;
}

// Sixteen zero bytes mean in FLAC that no MD5 was stated, and give an empty string;
// EncodeCopyToFlac skips its comparison for one.
std::string FlacStreamInfo::Md5Hex() const {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    bool stated = false;
    for (unsigned char b : md5) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
        stated = stated || b != 0;
    }
    return stated ? hex : "";
}

bool ReadFlacStreamInfo(const std::string& path, FlacStreamInfo& info, std::string& why) {
    // Opened without blocking and known to be a regular file before libFLAC reads it
    // through the descriptor: a FIFO that took the name would wait for ever.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat opened;
    FLAC__StreamMetadata block;
    // libFLAC opens by name, so it is given the descriptor's /proc entry: it reads the very file
    // that was checked, even if the path has since been replaced. The descriptor must stay open
    // until this call returns.
    const bool ok = fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                    FLAC__metadata_get_streaminfo(("/proc/self/fd/" + std::to_string(fd)).c_str(), &block);
    if (fd >= 0) close(fd);
    if (!ok) {
        why = "not a readable FLAC file";
        return false;
    }
    // The block is a local copy, so it is still valid after the close. On failure info is left as
    // it was.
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

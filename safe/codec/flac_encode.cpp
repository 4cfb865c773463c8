// A repaired copy encoded into a new FLAC file through libFLAC, with the original's
// metadata blocks (and what stands before and after its stream) kept byte for byte,
// and checked by decoding it again.
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/api.h"
#include "flac_stream.h"
#include "flac_track.h"
#include "private_copy.h"

// Every metadata block of path in order, and where the audio frames begin.
bool BlockPlaces(const std::string& path, std::vector<BlockPlace>& blocks, uint64_t& framesStart) {
    FLAC__Metadata_SimpleIterator* it = FLAC__metadata_simple_iterator_new();
    bool ok = it != nullptr && FLAC__metadata_simple_iterator_init(it, path.c_str(), true, false);
    if (ok) {
        do {
            off_t at = FLAC__metadata_simple_iterator_get_block_offset(it);
            blocks.push_back({FLAC__metadata_simple_iterator_get_block_type(it), static_cast<uint64_t>(at),
                              FLAC__metadata_simple_iterator_get_block_length(it)});
        } while (FLAC__metadata_simple_iterator_next(it));
        ok = FLAC__metadata_simple_iterator_status(it) == FLAC__METADATA_SIMPLE_ITERATOR_STATUS_OK;
    }
    if (it != nullptr) FLAC__metadata_simple_iterator_delete(it);
    if (ok && !blocks.empty()) framesStart = blocks.back().offset + 4 + blocks.back().length;
    return ok && !blocks.empty();
}

namespace {
// A whole block, header and body, as it is in the file at fd; the header's "last block"
// flag set as the new file needs it.
bool RawBlock(int fd, const BlockPlace& place, bool last, std::string& bytes) {
    bytes.assign(4 + static_cast<size_t>(place.length), '\0');
    if (!ReadAllAt(fd, bytes.data(), bytes.size(), place.offset)) return false;
    if ((static_cast<unsigned char>(bytes[0]) & 0x7F) != static_cast<unsigned>(place.type)) return false;
    bytes[0] = static_cast<char>((static_cast<unsigned char>(bytes[0]) & 0x7F) | (last ? 0x80 : 0));
    return true;
}

// The encoder's settings; a SEEKTABLE to fill in when seektable.
bool Configure(FLAC__StreamEncoder* encoder, uint64_t frames, const FlacEncoding& e, bool seektable,
               FLAC__StreamMetadata*& table) {
    FLAC__stream_encoder_set_channels(encoder, e.channels);
    FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
    FLAC__stream_encoder_set_sample_rate(encoder, e.rate);
    if (e.level >= 0) FLAC__stream_encoder_set_compression_level(encoder, static_cast<unsigned>(e.level));
    if (e.blockSize != 0) {
        FLAC__stream_encoder_set_blocksize(encoder, e.blockSize);
        // The streamable subset allows larger blocks only above 48 kHz.
        if (e.blockSize > (e.rate <= 48000 ? 4608u : 16384u))
            FLAC__stream_encoder_set_streamable_subset(encoder, false);
    }
    FLAC__stream_encoder_set_total_samples_estimate(encoder, frames);
    if (!seektable) return true;
    // A seek point every 10 seconds, as libFLAC's own command-line encoder makes.
    table = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    if (table == nullptr ||
        !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(table, 10 * e.rate, frames) ||
        !FLAC__metadata_object_seektable_template_sort(table, true))
        return false;
    FLAC__stream_encoder_set_metadata(encoder, &table, 1);
    return true;
}

// The encoder writes through the descriptor in its client data, which keeps the
// errno of a write that failed.
struct EncodedFile {
    int fd = -1;
    int error = 0;
};

FLAC__StreamEncoderWriteStatus OnWrite(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t,
                                       uint32_t, void* data) {
    EncodedFile& file = *static_cast<EncodedFile*>(data);
    if (WriteAllAt(file.fd, buffer, bytes, -1)) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    file.error = errno;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

FLAC__StreamEncoderSeekStatus OnSeek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
    return lseek(static_cast<EncodedFile*>(data)->fd, static_cast<off_t>(offset), SEEK_SET) >= 0
               ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
               : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderTellStatus OnTell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
    const off_t at = lseek(static_cast<EncodedFile*>(data)->fd, 0, SEEK_CUR);
    *offset = static_cast<FLAC__uint64>(at);
    return at >= 0 ? FLAC__STREAM_ENCODER_TELL_STATUS_OK : FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
}

// Encodes frames of the copy into the new file path; stops at a Ctrl-C.
bool Encode(int copyFd, uint64_t frames, const FlacEncoding& e, bool seektable, const std::string& path,
            std::string& why) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    FLAC__StreamMetadata* table = nullptr;
    EncodedFile file;
    file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file.fd < 0) file.error = errno;
    bool ok = encoder != nullptr && file.fd >= 0 && Configure(encoder, frames, e, seektable, table) &&
              FLAC__stream_encoder_init_stream(encoder, OnWrite, OnSeek, OnTell, nullptr, &file) ==
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    if (!ok) why = "cannot start the FLAC encoder";
    constexpr uint64_t kChunk = 8192;
    std::vector<unsigned char> bytes(4 * kChunk);
    std::vector<FLAC__int32> samples(2 * kChunk);
    for (uint64_t at = 0; ok && at < frames;) {
        if (StopRequested()) {
            why = "interrupted";
            ok = false;
            break;
        }
        const uint64_t n = std::min(kChunk, frames - at);
        ok = ReadAllAt(copyFd, bytes.data(), 4 * n, kCopyHeaderSize + 4 * at);
        for (uint64_t k = 0; ok && k < n; ++k)
            for (unsigned c = 0; c < e.channels; ++c)
                samples[e.channels * k + c] = static_cast<int16_t>(bytes[4 * k + 2 * c] | bytes[4 * k + 2 * c + 1]
                                                                                              << 8);
        ok = ok && FLAC__stream_encoder_process_interleaved(encoder, samples.data(), static_cast<unsigned>(n));
        at += n;
        if (!ok && why.empty())
            why = std::string("cannot encode (") +
                  FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)] + ")";
    }
    if (encoder != nullptr) {
        ok = FLAC__stream_encoder_finish(encoder) && ok;
        FLAC__stream_encoder_delete(encoder);
    }
    if (!ok && why.empty()) why = "cannot finish the FLAC encoding";
    if (table != nullptr) FLAC__metadata_object_delete(table);
    if (file.fd >= 0 && close(file.fd) != 0 && file.error == 0) file.error = errno;
    // A write in the private directory that failed (a full TMPDIR) is said as such,
    // whatever state it left the encoder in.
    if (file.error != 0 && why != "interrupted") why = CannotWriteIn("write the FLAC encoding", file.error);
    return ok && file.error == 0;
}

// Bytes [from, to) of the file at fd, appended to outFd.
bool CopyBytes(int fd, uint64_t from, uint64_t to, int outFd) {
    std::vector<char> chunk(1 << 20);
    for (uint64_t at = from; at < to;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
        if (!ReadAllAt(fd, chunk.data(), n, at) || !WriteAllAt(outFd, chunk.data(), n, -1)) return false;
        at += n;
    }
    return true;
}

// The new file: the encoded stream's STREAMINFO, the original's blocks in order with
// the encoded SEEKTABLE in the place of the original's, then the encoded frames.
bool Assemble(const std::string& original, const std::string& encoded, int outFd, std::string& why) {
    std::vector<BlockPlace> old, made;
    uint64_t oldFrames = 0, madeFrames = 0;
    if (!BlockPlaces(original, old, oldFrames) || !BlockPlaces(encoded, made, madeFrames) ||
        made.front().type != FLAC__METADATA_TYPE_STREAMINFO) {
        why = "cannot read the FLAC metadata blocks";
        return false;
    }
    int oldFd = open(original.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int madeFd = open(encoded.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const BlockPlace* madeTable = nullptr;
    for (const BlockPlace& b : made)
        if (b.type == FLAC__METADATA_TYPE_SEEKTABLE) madeTable = &b;
    // Which block of which file goes where.
    std::vector<std::pair<int, const BlockPlace*>> order{{madeFd, &made.front()}};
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
    for (size_t k = 0; ok && k < order.size(); ++k)
        ok = RawBlock(order[k].first, *order[k].second, k + 1 == order.size(), bytes) &&
             WriteAllAt(outFd, bytes.data(), bytes.size(), -1);
    struct stat info, oldInfo;
    ok = ok && fstat(madeFd, &info) == 0 && fstat(oldFd, &oldInfo) == 0;
    ok = ok && CopyBytes(madeFd, madeFrames, static_cast<uint64_t>(info.st_size), outFd);
    // What follows the original's stream (an ID3v1 tag) follows the new one.
    const uint64_t oldSize = ok ? static_cast<uint64_t>(oldInfo.st_size) : 0;
    ok = ok && CopyBytes(oldFd, FlacStreamEnd(oldFd, oldSize), oldSize, outFd);
    if (oldFd >= 0) close(oldFd);
    if (madeFd >= 0) close(madeFd);
    if (!ok && why.empty()) why = "cannot write the new FLAC file";
    return ok;
}

// Decodes path and compares every sample with the canonical copy, a long file in parts.
bool SameAsCopy(const std::string& path, int copyFd, uint64_t frames, unsigned channels, std::string& why) {
    const unsigned parts = PartsFor(frames);
    std::vector<std::vector<unsigned char>> expected(parts);
    auto compare = [&](unsigned k, uint64_t from, uint64_t upTo, uint64_t first, const FLAC__int32* const* buffer,
                       std::string& error) {
        std::vector<unsigned char>& e = expected[k];
        e.resize(static_cast<size_t>(4 * (upTo - from)));
        if (!ReadAllAt(copyFd, e.data(), e.size(), kCopyHeaderSize + 4 * from)) {
            error = "cannot read the private copy";
            return false;
        }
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
    if (why.rfind("the FLAC stream", 0) == 0) why = "the new FLAC file does not hold the repaired samples";
    return false;
}
}  // namespace

bool EncodeCopyToFlac(int copyFd, uint64_t frames, const FlacEncoding& encoding, int originalFd,
                      const std::string& path, NewFile& out, const std::string& workDir, const std::string& md5,
                      std::string& why) {
    // Both files are read through their descriptors: whatever their names come to
    // hold meanwhile, what is read is the track opened and the file made.
    const std::string original = "/proc/self/fd/" + std::to_string(originalFd);
    std::vector<BlockPlace> old;
    uint64_t ignored = 0;
    if (!BlockPlaces(original, old, ignored)) {
        why = "cannot read the FLAC metadata blocks";
        return false;
    }
    bool seektable = false;
    for (const BlockPlace& b : old) seektable = seektable || b.type == FLAC__METADATA_TYPE_SEEKTABLE;
    const std::string encoded = workDir + "/encoded.flac";
    bool ok = Encode(copyFd, frames, encoding, seektable, encoded, why);
    if (ok && !MakeNewFile(path, 0600, out)) {
        why = "cannot write a new file in " + DirectoryOf(path) + ": " + std::strerror(out.error) +
              " (the repaired track is written anew in its own folder)";
        ok = false;
    }
    ok = ok && Assemble(original, encoded, out.fd, why);
    unlink(encoded.c_str());
    const std::string made = "/proc/self/fd/" + std::to_string(out.fd);
    ok = ok && SameAsCopy(made, copyFd, frames, encoding.channels, why);
    FlacStreamInfo info;
    if (ok && !md5.empty() && (!ReadFlacStreamInfo(made, info, why) || info.Md5Hex() != md5)) {
        why = "the audio put back does not have the MD5 the original STREAMINFO stated";
        ok = false;
    }
    return ok;
}

// One FLAC frame at a time: where the frames lie, their CRCs, one frame encoded by
// libFLAC and renumbered as the frame it replaces, one frame decoded alone.
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <algorithm>
#include <array>
#include <cstring>

#include "flac_frames.h"

// Finds, checks, encodes and decodes single FLAC frames, so that one frame can be replaced without
// touching its neighbours. IndexFlacFrames turns the frame ends gathered while decoding into a
// gapless list of offsets and lengths. EncodeFlacFrame has libFLAC encode the samples as a small
// stream of their own, then Renumber gives the result the original's number and fresh CRCs.
// DecodeFlacFrame goes the other way, putting a STREAMINFO block before a lone frame in memory,
// and FlacFrameHolds uses it to compare a frame with the samples expected.
bool IndexFlacFrames(std::vector<FlacFramePlace>& places, uint64_t framesStart, uint64_t streamEnd, uint64_t total) {
    // By end, and of two places that end at one offset the whole frame (the earlier first).
    std::sort(places.begin(), places.end(), [](const FlacFramePlace& a, const FlacFramePlace& b) {
        // On input, length holds the end offset of a frame, not its length. A frame cut by a seek
        // starts at a later sample than the whole one, so it sorts behind it.
        return a.length != b.length ? a.length < b.length : a.first < b.first;
    });
    std::vector<FlacFramePlace> frames;
    uint64_t at = framesStart, sample = 0;
    for (const FlacFramePlace& p : places) {
        if (!frames.empty() && p.length == at) continue;  // the same frame, seen again (cut)
        // Each frame must end beyond the last one and begin at the sample where that one stopped.
        // A cut frame whose whole twin is absent fails here too.
        if (p.length <= at || p.first != sample || p.samples == 0) {
            places.clear();
            return false;
        }
        // A frame begins where the one before ended: with at 8192 and an end of 12288, the place
        // becomes offset 8192, length 4096.
        frames.push_back({at, p.length - at, p.first, p.samples});
        at = p.length;
        sample += p.samples;
    }
    // The frames must fill the stream to its last byte. A total of 0 means in STREAMINFO that the
    // count is unknown, so it is not compared.
    const bool whole = !frames.empty() && at == streamEnd && (total == 0 || sample == total);
    // After a failure places is empty, never half converted.
    places = whole ? std::move(frames) : std::vector<FlacFramePlace>{};
    return whole;
}

namespace {
// Builds the table for a CRC that takes the highest bit first. For the 8-bit one, byte 1 is
// shifted to 0x80 in seven steps, and the eighth gives 0x100 ^ 0x07 = 0x107, stored as 0x07.
template <typename T, unsigned kBits, unsigned kPolynomial>
std::array<T, 256> CrcTable() {
    std::array<T, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned crc = byte << (kBits - 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & (1u << (kBits - 1))) ? (crc << 1) ^ kPolynomial : crc << 1;
        // The cast drops the bits shifted out above kBits, which the loop leaves in place.
        table[byte] = static_cast<T>(crc);
    }
    return table;
}
}  // namespace

uint8_t FlacCrc8(const unsigned char* bytes, size_t size) {
    // Built at the first call and then shared; C++ makes this initialisation happen once even with
    // several threads.
    static const std::array<uint8_t, 256> table = CrcTable<uint8_t, 8, 0x07>();
    uint8_t crc = 0;
    for (size_t k = 0; k < size; ++k) crc = table[crc ^ bytes[k]];
    return crc;
}

uint16_t FlacCrc16(const unsigned char* bytes, size_t size) {
    static const std::array<uint16_t, 256> table = CrcTable<uint16_t, 16, 0x8005>();
    uint16_t crc = 0;
    // The top byte of the CRC, combined with the next input byte, picks the entry, so the index
    // stays within 0 to 255.
    for (size_t k = 0; k < size; ++k) crc = static_cast<uint16_t>((crc << 8) ^ table[(crc >> 8) ^ bytes[k]]);
    return crc;
}

namespace {
// The length of the coded frame or sample number that begins with lead: 1 to 7 bytes.
size_t CodedNumberLength(unsigned char lead) {
    // The leading one bits give the length, as in UTF-8: 0xE2 is 1110 0010, so 3 bytes. A single
    // leading one marks a continuation byte and eight ones are no valid lead, so both give 0.
    if (lead < 0x80) return 1;
    size_t ones = 0;
    while (ones < 8 && (lead & (0x80 >> ones))) ++ones;
    return ones >= 2 && ones <= 7 ? ones : 0;
}
}  // namespace

// Returns the header's length with its CRC-8, or 0 if it is not a usable header. The CRC itself is
// not checked.
size_t FlacHeaderLength(const std::string& frame) {
    const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
    // Six bytes are needed before b[4] is read. The lowest bit of b[1] is masked out because it is
    // the blocking strategy, which may be either.
    if (frame.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return 0;
    const size_t number = CodedNumberLength(b[4]);
    if (number == 0) return 0;
    const unsigned sizeCode = b[2] >> 4, rateCode = b[2] & 15;
    // Codes 6 and 7 put the block size after the number in 1 or 2 bytes; rate codes 12 to 14 do
    // likewise for the rate. With size code 7, rate code 9 and a one-byte number, the length is 4
    // + 1 + 2 + 0 + 1 = 8.
    const size_t length = 4 + number +
                          (sizeCode == 6   ? 1
                           : sizeCode == 7 ? 2
                                           : 0) +
                          (rateCode == 12                     ? 1
                           : rateCode == 13 || rateCode == 14 ? 2
                                                              : 0) +
                          1;
    // Room for the closing CRC-16 is required too, so Renumber's subtractions cannot wrap.
    return length + 2 <= frame.size() ? length : 0;
}

namespace {
FLAC__StreamEncoderWriteStatus TakeFrame(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                         uint32_t samples, uint32_t, void* data) {
    // Metadata comes with no samples; only the frame is kept.
    if (samples > 0) static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The encoded frame with the blocking strategy and the coded number of original.
bool Renumber(const std::string& encoded, const std::string& original, std::string& frame) {
    const size_t encodedHeader = FlacHeaderLength(encoded), originalHeader = FlacHeaderLength(original);
    if (encodedHeader == 0 || originalHeader == 0) return false;
    const auto* e = reinterpret_cast<const unsigned char*>(encoded.data());
    const auto* o = reinterpret_cast<const unsigned char*>(original.data());
    frame.clear();
    frame += static_cast<char>(e[0]);
    // This bit says whether the number counts frames or samples, so it must come from the same
    // frame as the number.
    frame += static_cast<char>((e[1] & 0xFE) | (o[1] & 1));
    // These two bytes describe the new coding (block size, rate, channel mode, sample size), so
    // they stay the encoder's.
    frame.append(encoded, 2, 2);
    frame.append(original, 4, CodedNumberLength(o[4]));
    const size_t encodedNumber = CodedNumberLength(e[4]);
    // Copies the optional size and rate bytes: a header of 8 with a one-byte number leaves 8 - 1 -
    // 4 - 1 = 2.
    frame.append(encoded, 4 + encodedNumber, encodedHeader - 1 - 4 - encodedNumber);
    // The number may have changed in value and length, so the header's CRC-8 is taken anew, before
    // the audio data is appended.
    frame += static_cast<char>(FlacCrc8(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()));
    frame.append(encoded, encodedHeader, encoded.size() - encodedHeader - 2);
    // The CRC-16 covers the whole frame before it, the new CRC-8 included, so it comes last. It is
    // stored high byte first.
    const uint16_t crc = FlacCrc16(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc & 0xFF);
    return true;
}
}  // namespace

// The vector must hold samples * channels values. The original is used just for its number and
// blocking strategy, and frame is left alone on failure.
bool EncodeFlacFrame(const std::vector<FLAC__int32>& interleaved, unsigned samples, unsigned channels, unsigned rate,
                     const std::string& original, std::string& frame, std::string& why) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    if (encoder == nullptr) {
        why = "cannot start the FLAC encoder";
        return false;
    }
    // The frame's own block size (libFLAC takes none below 16: a shorter last frame is
    // what it encodes of a block it was given less of).
    const unsigned block = std::max(samples, 16u);
    FLAC__stream_encoder_set_channels(encoder, channels);
    FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
    FLAC__stream_encoder_set_sample_rate(encoder, rate);
    FLAC__stream_encoder_set_compression_level(encoder, 8);
    FLAC__stream_encoder_set_blocksize(encoder, block);
    // libFLAC refuses to start with larger blocks while the streamable subset is on: 8192 samples
    // at 44100 Hz need it off, at 96000 Hz they do not.
    if (block > (rate <= 48000 ? 4608u : 16384u)) FLAC__stream_encoder_set_streamable_subset(encoder, false);
    FLAC__stream_encoder_set_total_samples_estimate(encoder, samples);
    std::string encoded;
    bool ok = FLAC__stream_encoder_init_stream(encoder, TakeFrame, nullptr, nullptr, nullptr, &encoded) ==
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK &&
              FLAC__stream_encoder_process_interleaved(encoder, interleaved.data(), samples);
    // The state is read before finish(), which resets it.
    if (!ok)
        why = std::string("cannot encode a frame (") +
              FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)] + ")";
    // finish() writes out the block still held back, so encoded is complete only after it. It is
    // called first in the expression so that it also runs after a failure.
    ok = FLAC__stream_encoder_finish(encoder) && ok;
    FLAC__stream_encoder_delete(encoder);
    if (ok && !Renumber(encoded, original, frame)) {
        why = "libFLAC's frame has a header this cannot renumber";
        return false;
    }
    if (!ok && why.empty()) why = "cannot finish a frame's encoding";
    return ok;
}

namespace {
// A stream in memory for the decoder, and what it found.
struct OneFrame {
    std::string bytes;
    size_t at = 0;
    unsigned frames = 0;
    bool damaged = false, same = false;
    uint64_t first = 0;
    unsigned channels = 0;
    // Points at the caller's vector, so the samples are written straight into it.
    std::vector<FLAC__int32>* samples = nullptr;
};

// Reading moves at forward until no bytes are left. The decoder gets no seek callback, so it reads
// the bytes once, in order.
FLAC__StreamDecoderReadStatus ReadMemory(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
    auto* s = static_cast<OneFrame*>(data);
    const size_t n = std::min(*bytes, s->bytes.size() - s->at);
    std::memcpy(buffer, s->bytes.data() + s->at, n);
    s->at += n;
    *bytes = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus TakeSamples(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                           const FLAC__int32* const buffer[], void* data) {
    auto* s = static_cast<OneFrame*>(data);
    const unsigned n = frame->header.blocksize;
    // The count rises first, whatever the other tests say, and a second frame makes same false
    // again. libFLAC reports a sample number even where the frame codes a frame number, working it
    // out from the block size.
    s->same = ++s->frames == 1 && frame->header.channels == s->channels && frame->header.bits_per_sample == 16 &&
              frame->header.number.sample_number == s->first;
    // Decoding goes on after a mismatch, so that further frames and damage are still noted.
    if (!s->same) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    std::vector<FLAC__int32>& out = *s->samples;
    out.resize(size_t{n} * s->channels);
    // Two channels interleave as left, right: sample 3 of channel 1 goes to index 3 * 2 + 1 = 7.
    for (unsigned k = 0; k < n; ++k)
        for (unsigned c = 0; c < s->channels; ++c) out[size_t{k} * s->channels + c] = buffer[c][k];
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC may recover from damage and still return success, so the flag is tested apart from the
// return value.
void NoteDamage(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<OneFrame*>(data)->damaged = true;
}
}  // namespace

// The streamInfo must be a whole metadata block with its 4-byte header. When this returns false,
// interleaved may be empty or hold samples that must not be used.
bool DecodeFlacFrame(const std::string& streamInfo, const std::string& frame, uint64_t first, unsigned channels,
                     std::vector<FLAC__int32>& interleaved) {
    OneFrame s;
    s.bytes = "fLaC" + streamInfo + frame;
    // Index 4 is the first byte of the block header, after "fLaC". Without the flag there, libFLAC
    // would read the frame as another metadata block.
    s.bytes[4] = static_cast<char>(s.bytes[4] | 0x80);  // the only block
    s.first = first;
    s.channels = channels;
    s.samples = &interleaved;
    interleaved.clear();
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr) return false;
    bool ok = FLAC__stream_decoder_init_stream(decoder, ReadMemory, nullptr, nullptr, nullptr, nullptr, TakeSamples,
                                               nullptr, NoteDamage, &s) == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(decoder);
    // The result is not needed, since MD5 checking is off unless asked for.
    FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    // No frame, several frames, or one with another number or format all count as failure.
    return ok && !s.damaged && s.frames == 1 && s.same;
}

// The comparison covers the number of samples as well as their values.
bool FlacFrameHolds(const std::string& streamInfo, const std::string& frame, uint64_t first, unsigned channels,
                    const std::vector<FLAC__int32>& interleaved) {
    std::vector<FLAC__int32> decoded;
    return DecodeFlacFrame(streamInfo, frame, first, channels, decoded) && decoded == interleaved;
}

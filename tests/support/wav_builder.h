// Builds WAVE files byte by byte for the tests: chunks, sizes and samples as given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testwav {

using Bytes = std::vector<unsigned char>;

inline void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v & 0xFF));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
inline void PutU32(Bytes& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
inline void PutTag(Bytes& b, const char* tag) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(tag[k]));
}

// Interleaved stereo samples: left, right, left, right, ...
struct Signal {
    std::vector<int16_t> samples;
    size_t Frames() const { return samples.size() / 2; }
    int16_t& Left(size_t frame) { return samples[frame * 2]; }
    int16_t& Right(size_t frame) { return samples[frame * 2 + 1]; }
    static Signal Silence(size_t frames) { return Signal{std::vector<int16_t>(frames * 2, 0)}; }
};

// 600 frames of silence with one sure pop at frame 300: left 5000 between 100 and
// 300, right -4000 between 0 and 0; repaired to 200 and 0.
inline Signal OneSurePopSignal() {
    Signal s = Signal::Silence(600);
    s.Left(299) = 100;
    s.Left(300) = 5000;
    s.Left(301) = 300;
    s.Right(300) = -4000;
    return s;
}

inline Bytes SampleBytes(const Signal& s) {
    Bytes b;
    for (int16_t v : s.samples) PutU16(b, static_cast<uint16_t>(v));
    return b;
}

// The 16-byte body of a "fmt " chunk.
inline Bytes FormatBody(uint16_t channels = 2, uint32_t rate = 44100, uint16_t bits = 16, uint16_t formatTag = 1) {
    Bytes b;
    PutU16(b, formatTag);
    PutU16(b, channels);
    PutU32(b, rate);
    PutU32(b, rate * channels * (bits / 8));
    PutU16(b, static_cast<uint16_t>(channels * (bits / 8)));
    PutU16(b, bits);
    return b;
}

// A chunk: tag, stated size (the body's length unless given), body, and a pad
// byte after an odd-sized body when pad is true.
inline Bytes Chunk(const char* tag, const Bytes& body, bool pad = true) {
    Bytes b;
    PutTag(b, tag);
    PutU32(b, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (pad && body.size() % 2 == 1) b.push_back(0);
    return b;
}
inline Bytes ChunkWithSize(const char* tag, uint32_t statedSize, const Bytes& body) {
    Bytes b;
    PutTag(b, tag);
    PutU32(b, statedSize);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// "RIFF" + size + "WAVE" + chunks; riffSize defaults to the true length - 8.
inline Bytes Riff(const std::vector<Bytes>& chunks, int64_t riffSize = -1) {
    Bytes body;
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    PutTag(b, "RIFF");
    PutU32(b, riffSize >= 0 ? static_cast<uint32_t>(riffSize) : static_cast<uint32_t>(body.size() + 4));
    PutTag(b, "WAVE");
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The canonical 44-byte header followed by the samples.
inline Bytes CanonicalWave(const Signal& s) {
    return Riff({Chunk("fmt ", FormatBody()), Chunk("data", SampleBytes(s))});
}

inline int16_t SampleAt(const Bytes& file, size_t offset) {
    return static_cast<int16_t>(file[offset] | file[offset + 1] << 8);
}

}  // namespace testwav

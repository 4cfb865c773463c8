// RIFF/WAVE header walk: plain reads and skips, no messages, no exits.
#include "wave_walk.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr uint64_t kLargestOffset = 0xFFFFFFFFu;
constexpr uint32_t kStreamingSize = 0xFFFFFFFFu;

uint16_t LittleU16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t LittleU32(const unsigned char* b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// The walk's file access: exact reads and forward skips, the first failure kept.
struct Walker {
    InputFile& file;
    WalkOutcome failure = kWalkOk;

    bool Read(void* data, size_t size) {
        size_t got = 0;
        if (ReadInput(file, data, size, got) && got == size) return true;
        failure = kWalkReadError;
        return false;
    }
    bool ReadU32(uint32_t& value) {
        unsigned char b[4];
        if (!Read(b, 4)) return false;
        value = LittleU32(b);
        return true;
    }
    // Moves to the end of a chunk. A skip never goes backwards: a target beyond the
    // 32-bit offset range is a reading error.
    bool SkipTo(uint64_t target) {
        if (target > kLargestOffset) {
            failure = kWalkReadError;
            return false;
        }
        if (SeekInput(file, target)) return true;
        failure = kWalkSeekError;
        return false;
    }
};

// RIFF pads every chunk body of odd size with one byte that the size leaves out.
uint64_t ChunkEnd(uint64_t bodyStart, uint32_t size) { return bodyStart + size + (size & 1u); }

// Writers that cannot seek back leave the RIFF size as a placeholder (0 or
// 0xFFFFFFFF); the walk is then bounded by the file itself.
int64_t WalkBound(uint32_t riffSize, uint64_t fileLength) {
    if (riffSize == 0 || riffSize >= 0x80000000u) return static_cast<int64_t>(fileLength) - 8;
    return static_cast<int64_t>(riffSize);
}

// The chunk loop after "RIFF", its size and "WAVE"; false when a read or skip failed.
bool WalkChunks(Walker& walk, int64_t bound, WaveLayout& layout, unsigned char* format, bool& formatSeen,
                UnknownTagNote note, void* context) {
    InputFile& file = walk.file;
    char tag[4];
    for (;;) {
        uint32_t size = 0;
        if (!walk.Read(tag, 4)) return false;
        if (std::memcmp(tag, "fmt ", 4) == 0) {
            if (!walk.ReadU32(size)) return false;
            uint64_t end = ChunkEnd(TellInput(file), size);
            if (!walk.Read(format, 16)) return false;
            formatSeen = true;
            if (!walk.SkipTo(end)) return false;
        } else if (std::memcmp(tag, "data", 4) == 0) {
            if (!walk.ReadU32(size)) return false;
            uint64_t start = TellInput(file);
            layout.dataStart = static_cast<uint32_t>(start);
            if (size == kStreamingSize && file.length < 0x80000000u) {
                // A streaming writer's placeholder: the data runs to the end of the file.
                layout.dataSize = static_cast<uint32_t>(file.length - start);
                return true;
            }
            layout.dataSize = size;
            if (!walk.SkipTo(ChunkEnd(start, size))) return false;
        } else {
            if (std::memcmp(tag, "INFO", 4) != 0 && note != nullptr) note(tag, context);
            if (!walk.ReadU32(size)) return false;
            if (!walk.SkipTo(ChunkEnd(TellInput(file), size))) return false;
        }
        int32_t position = static_cast<int32_t>(static_cast<uint32_t>(TellInput(file)));
        if (position >= bound) return true;
    }
}
}  // namespace

WalkOutcome WalkWaveChunks(InputFile& file, WaveLayout& layout, WaveFormat& format, UnknownTagNote note,
                           void* context) {
    Walker walk{file};
    layout = WaveLayout{};
    format = WaveFormat{};
    if (!walk.SkipTo(0)) return walk.failure;
    char tag[4];
    uint32_t riffSize = 0;
    if (!walk.Read(tag, 4)) return walk.failure;
    if (std::memcmp(tag, "RIFF", 4) != 0) return kWalkNotRiff;
    if (!walk.ReadU32(riffSize)) return walk.failure;
    const int64_t bound = WalkBound(riffSize, file.length);
    if (!walk.Read(tag, 4)) return walk.failure;
    if (std::memcmp(tag, "WAVE", 4) != 0) return kWalkNotWave;

    unsigned char bytes[16] = {};
    bool ok = WalkChunks(walk, bound, layout, bytes, format.seen, note, context);
    format.formatTag = LittleU16(bytes);
    format.channels = LittleU16(bytes + 2);
    format.sampleRate = LittleU32(bytes + 4);
    format.bitsPerSample = LittleU16(bytes + 14);
    format.dataSeen = layout.dataStart != 0;
    return ok ? kWalkOk : walk.failure;
}

WalkOutcome WalkWaveHeader(InputFile& file, WaveLayout& layout, UnknownTagNote note, void* context) {
    WaveFormat format;
    WalkOutcome outcome = WalkWaveChunks(file, layout, format, note, context);
    if (outcome != kWalkOk) return outcome;
    if (!format.seen || format.channels != 2 || format.sampleRate != 44100 || format.bitsPerSample != 16) {
        return kWalkBadFormat;
    }
    return kWalkOk;
}

// RIFF/WAVE header walk.
#include "wave_header.h"

#include <cstdint>
#include <cstring>

#include "console.h"
#include "program.h"

namespace {
constexpr uint64_t kLargestOffset = 0xFFFFFFFFu;
constexpr uint32_t kStreamingSize = 0xFFFFFFFFu;

uint32_t ReadU32() {
    unsigned char b[4];
    ReadChecked(b, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint16_t LittleU16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t LittleU32(const unsigned char* b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

[[noreturn]] void ReportReadError() {
    CheckRead(false, 0, 1);
    FatalExit(kExitReadError);  // not reached
}

// RIFF pads every chunk body of odd size with one byte that the size leaves out.
uint64_t ChunkEnd(uint64_t bodyStart, uint32_t size) {
    return bodyStart + size + (size & 1u);
}

// Moves to the end of a chunk. A skip never goes backwards: a target beyond the
// 32-bit offset range is a reading error.
void SkipTo(uint64_t target) {
    if (target > kLargestOffset) ReportReadError();
    CheckSeek(SeekInput(gRun.input, target));
}

// Writers that cannot seek back leave the RIFF size as a placeholder (0 or
// 0xFFFFFFFF); the walk is then bounded by the file itself.
int64_t WalkBound(uint32_t riffSize, uint64_t fileLength) {
    if (riffSize == 0 || riffSize >= 0x80000000u) return static_cast<int64_t>(fileLength) - 8;
    return static_cast<int64_t>(riffSize);
}

[[noreturn]] void ReportNamed(const char* suffix, int code) {
    ConsoleText(gRun.inputName);
    ConsoleLine(suffix);
    FatalExit(code);
}
}  // namespace

void ReadWaveHeader() {
    if (!OpenInputFile(gRun.input, gRun.typedName.c_str())) {
        ConsoleText("Cannot open input file ");
        ConsoleLine(gRun.inputName);
        FatalExit(kExitCannotOpen);
    }
    SetSequentialReading(gRun.input, false);
    char tag[4];
    ReadChecked(tag, 4);
    if (std::memcmp(tag, "RIFF", 4) != 0) ReportNamed(" is not RIFF file", kExitNotRiff);
    const int64_t bound = WalkBound(ReadU32(), gRun.input.length);
    ReadChecked(tag, 4);
    if (std::memcmp(tag, "WAVE", 4) != 0) ReportNamed(" is not WAVE file", kExitNotWave);

    bool formatSeen = false;
    unsigned char format[16] = {};
    WaveLayout& layout = gRun.layout;
    layout = WaveLayout{};
    for (;;) {
        ReadChecked(tag, 4);
        if (std::memcmp(tag, "fmt ", 4) == 0) {
            uint32_t size = ReadU32();
            uint64_t end = ChunkEnd(TellInput(gRun.input), size);
            ReadChecked(format, 16);
            formatSeen = true;
            SkipTo(end);
        } else if (std::memcmp(tag, "data", 4) == 0) {
            uint32_t size = ReadU32();
            uint64_t start = TellInput(gRun.input);
            layout.dataStart = static_cast<uint32_t>(start);
            if (size == kStreamingSize && gRun.input.length < 0x80000000u) {
                // A streaming writer's placeholder: the data runs to the end of the file.
                layout.dataSize = static_cast<uint32_t>(gRun.input.length - start);
                break;
            }
            layout.dataSize = size;
            SkipTo(ChunkEnd(start, size));
        } else {
            if (std::memcmp(tag, "INFO", 4) != 0) {
                ConsoleText("Unknown tag ");
                ConsoleText(std::string_view(tag, 4));
                ConsoleText(" in ");
                ConsoleLine(gRun.inputName);
            }
            uint32_t size = ReadU32();
            SkipTo(ChunkEnd(TellInput(gRun.input), size));
        }
        int32_t position = static_cast<int32_t>(static_cast<uint32_t>(TellInput(gRun.input)));
        if (position >= bound) break;
    }

    uint16_t channels = LittleU16(format + 2);
    uint32_t sampleRate = LittleU32(format + 4);
    uint16_t bitsPerSample = LittleU16(format + 14);
    if (!formatSeen || channels != 2 || sampleRate != 44100 || bitsPerSample != 16) {
        ConsoleLine("Input file must be in format Stereo/44100/16");
        CloseFiles();
        FatalExit(kExitBadFormat);
    }
}

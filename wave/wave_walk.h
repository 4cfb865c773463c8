// RIFF/WAVE header walk: finds the format and the sample data of an open file
// (wave_walk.cpp). The tool's header stage and the companion both call it.
#pragma once
#include <cstdint>

#include "input_file.h"
#include "records.h"

// How a walk ended. Every outcome but kWalkOk ends a run of the tool with the
// exit code beside it.
enum WalkOutcome {
    kWalkOk,
    kWalkNotRiff,    // exit 8
    kWalkNotWave,    // exit 9
    kWalkBadFormat,  // exit 1: not 2 channels / 44100 Hz / 16 bits, or no "fmt "
    kWalkReadError,  // exit 4
    kWalkSeekError,  // exit 5
};

// Told about every chunk the walk skips that is neither "fmt ", "data" nor "INFO".
using UnknownTagNote = void (*)(const char tag[4], void* context);

// What the "fmt " chunk says, for the companion's survey of a track wavmend refuses.
struct WaveFormat {
    bool seen = false;       // a "fmt " chunk was read
    uint16_t formatTag = 0;  // 1 PCM, 3 float, 0xFFFE extensible, ...
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    bool dataSeen = false;  // a "data" chunk was found (layout holds it)
};

// The walk of WalkWaveHeader without its format check: the chunks, the format and
// the data as far as the walk got. The outcome is never kWalkBadFormat; a walk that
// fails after the data chunk (a size beyond the 32-bit offsets) keeps what it found.
WalkOutcome WalkWaveChunks(InputFile& file, WaveLayout& layout, WaveFormat& format, UnknownTagNote note, void* context);

// Walks the chunks of an open file from its start and fills layout. No message is
// printed and nothing ends the process, so the companion command can call it on a
// file opened read-only and find the samples exactly where the tool finds them.
WalkOutcome WalkWaveHeader(InputFile& file, WaveLayout& layout, UnknownTagNote note, void* context);

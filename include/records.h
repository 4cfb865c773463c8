// Shared records of one run: settings, the input file, data layout, findings and
// their counts. Plain records, with no code of their own; the stages that fill them
// are named beside each.
#pragma once
#include <cstddef>
#include <cstdint>

// Filled from the command line (options.cpp).
struct Settings {
    int32_t minFront = 75;     // /D
    uint16_t tolerance = 15;   // /T, percent
    uint16_t frontRatio = 20;  // /R, percent
    int16_t sideSamples = 10;  // /S
    uint8_t eliminate = 1;     // /E: 0 none, 1 sure pops, 2 all
    bool logActivity = false;  // /L
};

// Which options the command line gave, so that a repeat must keep the value
// (options.cpp).
struct OptionsGiven {
    bool minFront = false;
    bool tolerance = false;
    bool frontRatio = false;
    bool sideSamples = false;
    bool eliminate = false;
    bool logActivity = false;
};

// An open input file (input_file.cpp), read and written through its functions
// there.
struct InputFile {
    int fd = -1;
    uint64_t position = 0;  // logical position: where the next read or write happens
    uint64_t length = 0;    // file length when it was opened
    // Read-ahead for sequential reading: bytes [bufferStart, bufferStart + bufferFill).
    unsigned char* buffer = nullptr;
    size_t bufferCapacity = 0;
    uint64_t bufferStart = 0;
    size_t bufferFill = 0;
    bool sequential = false;  // read ahead in large pieces
};

// Where the sample data lies in the input file; both 0 when there is no data chunk
// (wave_header.cpp).
struct WaveLayout {
    uint32_t dataStart = 0;
    uint32_t dataSize = 0;
};

// One finding; records are linked in strictly increasing position order. The scan
// appends them (scan.cpp), classification flags the unremovable ones (classify.cpp).
struct PopRecord {
    PopRecord* prev;
    int32_t position;
    bool left;
    bool right;
    bool leftUnremovable;
    bool rightUnremovable;
    PopRecord* next;
};

struct PopList {
    PopRecord* head = nullptr;
    PopRecord* tail = nullptr;
    uint32_t count = 0;
};

// Counted by classification (classify.cpp).
struct PopCounts {
    uint16_t sure = 0;
    uint16_t unsure = 0;
    uint16_t unremovable = 0;
};

// Process exit codes; the message of each is in the table of FatalError (fatal.cpp).
enum ExitCode : int {
    kExitOk = 0,
    kExitBadFormat = 1,   // not 2 channels / 44100 Hz / 16 bits
    kExitCannotOpen = 2,  // the input cannot be opened for reading and writing
    kExitCannotLog = 3,   // the log cannot be created or written
    kExitReadError = 4,
    kExitSeekError = 5,
    kExitWriteError = 6,  // a repair could not be written
    kExitUsage = 7,       // the usage text, after what was wrong on the command line
    kExitNotRiff = 8,
    kExitNotWave = 9,
    kExitInterrupted = 255,  // Ctrl-C, no message
};

// Two consecutive 128-frame blocks of the data and the absolute differences of
// neighbouring samples across both. Slots are numbered 1..256 (index 0 unused):
// 1..128 the previous block, 129..256 the current one. Moved on by the window
// (sample_window.cpp).
struct Frame {
    int16_t left;
    int16_t right;
};
struct DiffPair {
    uint16_t left;
    uint16_t right;
};
// The arrays are placed for the vector code's block moves (sample_window.cpp):
// frames[1] and diffs[0] start 32-byte pieces, so that the moves' loads and
// stores of whole pieces do not straddle cache lines.
struct alignas(32) SampleWindow {
    unsigned char frameAlignment[32 - sizeof(Frame)];
    Frame frames[257];
    DiffPair diffs[256];     // entry k = |x[k] - x[k+1]|, k = 1..255
    uint32_t dataStart = 0;  // of the layout being scanned
    uint32_t remaining = 0;
    bool firstRead = true;
    uint16_t newMaxDiff = 0;  // the largest of the new differences 128..255
};

enum Channel { kLeft = 0, kRight = 1 };

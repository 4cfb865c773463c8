// The detection pass over the whole data chunk.
#pragma once
#include <cstddef>
#include <cstdint>

#include "detector.h"
#include "scan_parts.h"

// The pop list holds at most this many records before the scan stops early.
constexpr uint32_t kPopListBudget = 64000;

// Formats the progress percentage (done * 100 / total, two decimals, halves up)
// into buf (at least 16 bytes); returns the length. total must not be 0.
size_t FormatProgress(uint32_t done, uint32_t total, char* buf);
// Appends a finding at the tail of the pop list; false when memory ran out.
bool AppendPop(int32_t position, bool left, bool right);
// Runs the pass: processing line, progress, findings into gRun.pops.
void ScanFile();

// The progress percentage after each block, in hundredths rounded half up:
// floor((done * 20000 + total) / (2 * total)). Blocks add 512 bytes to done, so
// the quotient is kept up to date by adding the quotient and remainder of one
// block's step, and the text is formatted again only when it changes.
struct ProgressMeter {
    uint64_t divisor = 1;
    uint64_t quotient = 0, remainder = 0;
    uint64_t stepQuotient = 0, stepRemainder = 0;
    uint64_t formattedFor = UINT64_MAX;
    char text[24] = {};
    size_t length = 0;
};

// The scan's part of the run's state record.
struct ScanState {
    ProgressMeter progress;
    bool allocationFailed = false;  // a pop record could not be allocated
    DetectorLanes lanes;
    ScanPart parts[kMaxScanParts - 1];  // the parts after the first (scan_parts.cpp)
};

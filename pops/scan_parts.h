// Later parts of the data scanned ahead, each on a thread of its own, while the
// scan itself works through the first part (scan_parts.cpp). A part only finds:
// the scan takes its findings over window by window in order, with every check it
// makes for a window of its own (Ctrl-C, the memory guard, the progress), and reads
// on by itself wherever a part stopped short, so that the run prints, finds and
// fails exactly as a scan of the whole data from front to back.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "detector.h"
#include "input_file.h"
#include "records.h"
#include "sample_window.h"

// At most this many parts (the first one the scan's own), each of this many
// windows at least.
constexpr int kMaxScanParts = 4;
constexpr uint32_t kLeastPartWindows = 2048;  // 1 MiB of data

// The frame of the first tested slot (S + 1) of window j, which holds block j as
// its current half; the scan and the parts number frames alike.
inline int32_t WindowFirstFrame(int sideSamples, uint32_t j) {
    return sideSamples - kBlockFrames + kBlockFrames * static_cast<int32_t>(j);
}
// The findings the scan records: frames 2 .. the last but one of the data.
inline bool RecordedFrame(int32_t frame, uint32_t dataSize) {
    return frame >= 2 && frame <= static_cast<int32_t>(dataSize / 4) - 2;
}

// A finding of a part, as the scan appends it: frame << 2 | right << 1 | left.
using PartFinding = uint32_t;

// Each on cache lines of its own: the threads write their parts all the time.
struct alignas(64) ScanPart {
    uint32_t firstWindow = 0;  // the part's windows: [firstWindow, endWindow)
    uint32_t endWindow = 0;
    // Set by the part's thread, read once it has ended: the windows before
    // scannedTo were scanned, and their findings are in findings, in frame order.
    uint32_t scannedTo = 0;
    PartFinding* findings = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    SampleWindow window;
    DetectorLanes lanes;
    InputFile input;  // a reader of its own (ShareInputFile)
    std::atomic<bool> stop{false};
    pthread_t thread{};
    bool running = false;
};

// The first window of each part and the end, parts[0] = 0 and parts[count] =
// windows; returns the count of parts for data of that many windows.
int PlanScanParts(uint32_t windows, uint32_t bounds[kMaxScanParts + 1]);
// Starts the thread of part p (1 .. count-1) over [first, end); when no thread can
// be had the part is left unscanned, which the scan then does itself.
void StartScanPart(int p, uint32_t first, uint32_t end);
// Waits for part p's thread and returns the part.
ScanPart& FinishScanPart(int p);
// Frees the findings of part p, once they are taken over.
void DropScanPart(int p);
// Stops and waits for every part's thread and frees what the parts hold.
void StopScanParts();

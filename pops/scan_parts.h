// Later parts of the data scanned ahead, each on a thread of its own, while the
// scan itself works through the first part (scan_parts.cpp). A part only finds:
// the scan takes its findings over window by window in order, with every check it
// makes for a window of its own (Ctrl-C, the memory guard, the progress), and reads
// on by itself wherever a part stopped short, so that the run prints, finds and
// fails exactly as a scan of the whole data from front to back.
#pragma once
#include <cstdint>

#include "sample_window.h"
#include "scan_records.h"

// Each part has this many windows at least (at most kMaxScanParts parts,
// scan_records.h).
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

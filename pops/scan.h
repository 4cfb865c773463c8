// The detection pass over the whole data chunk.
#pragma once
#include <cstddef>
#include <cstdint>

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

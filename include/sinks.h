// The text sinks of a run: the console's and the activity log's held-back text.
// Plain records, written by console.cpp; they live in the run's record (run_record.h).
#pragma once
#include <cstddef>

// Text held back for one sink, written out in blocks.
constexpr size_t kSinkBlockSize = 64 * 1024;
struct TextSink {
    size_t fill = 0;
    char buffer[kSinkBlockSize];
};
struct LogSink {
    int fd = -1;               // -1 while the log is not active
    bool writeFailed = false;  // a write of log text failed since the log became active
    TextSink text;
};

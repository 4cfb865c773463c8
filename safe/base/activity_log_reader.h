// Reads the activity log wavmend writes with /L: its findings and its summary.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "log_lines.h"

// One finding line of the log: a frame and its class, in both channels (channel -1,
// "Sure pop" and "Unremovable pop") or in one (0 left, 1 right).
struct LogFinding {
    int64_t frame = 0;
    PopClass kind = PopClass::kSure;
    int channel = -1;
    bool operator==(const LogFinding&) const = default;
};

struct ActivityLogSummary {
    std::vector<LogFinding> findings;  // in the log's order (ascending frame)
    // The mode the summary line names: 0, 1 or 2; -1 for "There no pops in this
    // file" (nothing found, so no mode shows) or when the log has no summary.
    int mode = -1;
    bool summary = false;  // the run got as far as its summary line
    unsigned sure = 0, unsure = 0, unremovable = 0;
    bool memoryWarning = false;  // the scan stopped early at its findings budget
};

// wavmend keeps at most this many findings; its scan stops when it has as many.
constexpr size_t kFindingsBudget = 64000;

// Parses the log text; false when a line is not one the tool writes (log then
// holds what the lines before it said).
bool ReadActivityLog(const std::string& text, ActivityLogSummary& log);

// Channels of a finding line that wavmend repairs in mode (bit 0 left, bit 1 right),
// by the tool's own rule (log_lines.h).
unsigned RepairedChannels(const LogFinding& finding, int mode);

// Both channels' bits for every frame the log says mode repairs, by frame.
struct FrameChannels {
    int64_t frame;
    unsigned channels;
};
std::vector<FrameChannels> RepairedFrames(const ActivityLogSummary& log, int mode);

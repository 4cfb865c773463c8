// Reads wavmend's activity log, by the tool's own texts (log_lines.h).
#include "activity_log_reader.h"

#include <cstdlib>
#include <cstring>

namespace {
// A finding line's channels as a LogFinding names them: -1 both, 0 left, 1 right.
int ChannelOf(unsigned bits) { return bits == kBothChannels ? -1 : bits == kLeftBit ? 0 : 1; }

bool StartsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}
// The length test comes first because line.size() - n would wrap round on a line shorter than the
// suffix. StartsWith needs none, since compare just stops at the end of a short line.
bool EndsWith(const std::string& line, const char* suffix) {
    size_t n = std::strlen(suffix);
    return line.size() >= n && line.compare(line.size() - n, n, suffix) == 0;
}

// A plain decimal number, the whole of text; false otherwise.
bool Number(const std::string& text, int64_t& value) {
    // At most 18 characters, sign included, always fit an int64_t, so strtoll below cannot
    // overflow.
    if (text.empty() || text.size() > 18) return false;
    size_t k = text[0] == '-' ? 1 : 0;
    // A lone "-" is no number.
    if (k == text.size()) return false;
    for (size_t j = k; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// "A sure and B unsure pops ..." style summaries: the two leading counts.
bool TwoCounts(const std::string& line, const char* middle, const char* tail, unsigned& a, unsigned& b) {
    size_t m = line.find(middle);
    if (m == std::string::npos || !EndsWith(line, tail)) return false;
    size_t bStart = m + std::strlen(middle);
    size_t bEnd = line.size() - std::strlen(tail);
    int64_t x = 0, y = 0;
    // bEnd falls below bStart when middle and tail overlap in the line, and the length of the
    // second substr would then wrap. a and b are set only once both counts have parsed, so a
    // failed try leaves them as they were.
    if (bEnd < bStart || !Number(line.substr(0, m), x) || !Number(line.substr(bStart, bEnd - bStart), y)) return false;
    a = static_cast<unsigned>(x);
    b = static_cast<unsigned>(y);
    return true;
}
}  // namespace

bool ReadActivityLog(const std::string& text, ActivityLogSummary& log) {
    log = ActivityLogSummary{};
    size_t at = 0;
    int lineNumber = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        // A last line cut off before its CR LF ends the read here, with the findings before it
        // already in log.
        if (end == std::string::npos) return false;  // every line ends with CR LF
        std::string line = text.substr(at, end - at);
        at = end + 2;
        ++lineNumber;
        if (lineNumber == 1) continue;  // the banner
        if (StartsWith(line, kProcessingText)) continue;
        if (line == kBudgetWarning) {
            log.memoryWarning = true;
            continue;
        }
        bool matched = false;
        // The first text that fits wins, so if one were the beginning of another, the longer would
        // have to stand earlier in the table.
        for (const FindingLine& f : kFindingLines) {
            if (!StartsWith(line, f.text)) continue;
            int64_t frame = 0;
            if (!Number(line.substr(std::strlen(f.text)), frame)) return false;
            log.findings.push_back({frame, f.kind, ChannelOf(f.channels)});
            matched = true;
            break;
        }
        if (matched) continue;
        if (line == kNoPopsSummary) {
            log.summary = true;
            continue;
        }
        unsigned a = 0, b = 0;
        int mode = -1;
        // The index of the summary text that fits is the mode.
        for (int m = 0; m < 3 && mode < 0; ++m)
            if (TwoCounts(line, kSummaryTexts[m].middle, kSummaryTexts[m].tail, a, b)) mode = m;
        if (mode >= 0) {
            log.mode = mode;
        } else if (StartsWith(line, kUnremovableWarning) && EndsWith(line, kUnremovableTail)) {
            const size_t from = std::strlen(kUnremovableWarning);
            int64_t n = 0;
            if (!Number(line.substr(from, line.size() - from - std::strlen(kUnremovableTail)), n)) return false;
            log.unremovable = static_cast<unsigned>(n);
            // Skips the assignments below: a and b are still 0 here and would wipe the counts of a
            // summary line read earlier.
            continue;
        } else {
            return false;
        }
        log.summary = true;
        log.sure = a;
        log.unsure = b;
    }
    // Empty text is no log, but a banner alone is one, with summary left false.
    return lineNumber >= 1;
}

unsigned RepairedChannels(const LogFinding& finding, int mode) {
    // Channel 0 gives 1u << 0 = 1 (left), channel 1 gives 1u << 1 = 2 (right).
    const unsigned channels = finding.channel < 0 ? kBothChannels : 1u << finding.channel;
    return RepairedChannels(finding.kind, channels, mode);
}

std::vector<FrameChannels> RepairedFrames(const ActivityLogSummary& log, int mode) {
    std::vector<FrameChannels> frames;
    for (const LogFinding& f : log.findings) {
        unsigned channels = RepairedChannels(f, mode);
        if (channels == 0) continue;
        // Only neighbours are merged, which relies on the log's ascending frames: repaired
        // findings at frame 500, left (1) then right (2), become one entry with channels 3.
        if (!frames.empty() && frames.back().frame == f.frame) {
            frames.back().channels |= channels;
        } else {
            frames.push_back({f.frame, channels});
        }
    }
    return frames;
}

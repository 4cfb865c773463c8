// Reads wavmend's activity log: the texts below are the tool's own log lines.
#include "activity_log_reader.h"

#include <cstdlib>
#include <cstring>

namespace {
// One wording of a finding line. A channel of -1 means the wording names no channel;
// RepairedChannels later takes any negative channel as both.
struct FindingText {
    const char* text;
    PopClass kind;
    int channel;
};
// None of these texts is the start of another, so the first match in ReadActivityLog settles the
// line whatever the order. A new wording has to keep that.
constexpr FindingText kFindingTexts[] = {
    {"Sure pop located on sample #", PopClass::kSure, -1},
    {"Unremovable pop located on sample #", PopClass::kUnremovable, -1},
    {"Left channel unsure pop located on sample #", PopClass::kUnsure, 0},
    {"Right channel unsure pop located on sample #", PopClass::kUnsure, 1},
    {"Left channel unremovable pop located on sample #", PopClass::kUnremovable, 0},
    {"Right channel unremovable pop located on sample #", PopClass::kUnremovable, 1},
};

// A line shorter than the prefix simply compares unequal, so no length check is needed here.
bool StartsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}
bool EndsWith(const std::string& line, const char* suffix) {
    size_t n = std::strlen(suffix);
    // The length test has to come first: with a line shorter than the suffix, the subtraction
    // would wrap around.
    return line.size() >= n && line.compare(line.size() - n, n, suffix) == 0;
}

// A plain decimal number, the whole of text; false otherwise.
bool Number(const std::string& text, int64_t& value) {
    // Eighteen characters, a minus sign included, always fit in an int64_t, so the conversion
    // below cannot overflow.
    if (text.empty() || text.size() > 18) return false;
    size_t k = text[0] == '-' ? 1 : 0;
    if (k == text.size()) return false;
    // Checking each character also refuses the leading blanks and plus sign that strtoll would
    // accept.
    for (size_t j = k; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// "A sure and B unsure pops ..." style summaries: the two leading counts.
bool TwoCounts(const std::string& line, const char* middle, const char* tail, unsigned& a,
               unsigned& b) {
    size_t m = line.find(middle);
    if (m == std::string::npos || !EndsWith(line, tail)) return false;
    // With "12 sure and 3 unsure pops eliminated", m is 2, the middle is 10 long and bStart is 12;
    // bEnd is 13, which leaves "3".
    size_t bStart = m + std::strlen(middle);
    size_t bEnd = line.size() - std::strlen(tail);
    int64_t x = 0, y = 0;
    // When middle and tail overlap, bEnd lies before bStart and the length passed to substr would
    // wrap. The results a and b are set only once both numbers are good.
    if (bEnd < bStart || !Number(line.substr(0, m), x) ||
        !Number(line.substr(bStart, bEnd - bStart), y))
        return false;
    a = static_cast<unsigned>(x);
    b = static_cast<unsigned>(y);
    return true;
}
}  // namespace

// Strict on purpose of comparison: one line that fits no known wording fails the whole log, and
// log then keeps what was read up to there.
bool ReadActivityLog(const std::string& text, ActivityLogSummary& log) {
    log = ActivityLogSummary{};
    size_t at = 0;
    int lineNumber = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) return false;  // every line ends with CR LF
        std::string line = text.substr(at, end - at);
        at = end + 2;
        ++lineNumber;
        if (lineNumber == 1) continue;  // the banner
        if (StartsWith(line, "Processing file ")) continue;
        if (line == "Warning: not all of pops found due memory lackness") {
            log.memoryWarning = true;
            continue;
        }
        bool matched = false;
        for (const FindingText& f : kFindingTexts) {
            if (!StartsWith(line, f.text)) continue;
            int64_t frame = 0;
            if (!Number(line.substr(std::strlen(f.text)), frame)) return false;
            log.findings.push_back({frame, f.kind, f.channel});
            matched = true;
            break;
        }
        if (matched) continue;
        if (line == "There no pops in this file - no actions taken") {
            log.summary = true;
            continue;
        }
        unsigned a = 0, b = 0;
        // The first and third forms share their middle and are told apart by the tail alone.
        if (TwoCounts(line, " sure and ", " unsure pops found - no actions taken", a, b)) {
            log.mode = 0;
        } else if (TwoCounts(line, " sure pops eliminated and ", " unsure pops left intact", a, b)) {
            log.mode = 1;
        } else if (TwoCounts(line, " sure and ", " unsure pops eliminated", a, b)) {
            log.mode = 2;
        } else if (StartsWith(line, "Warning: there was ") && EndsWith(line, " unremovable pops")) {
            int64_t n = 0;
            // 19 and 17 are the lengths of the prefix and suffix just matched; changing either
            // text means changing its number.
            if (!Number(line.substr(19, line.size() - 19 - 17), n)) return false;
            log.unremovable = static_cast<unsigned>(n);
            continue;
        } else {
            return false;
        }
        log.summary = true;
        log.sure = a;
        log.unsure = b;
    }
    return lineNumber >= 1;
}

// The result is a bit mask, 1 for left and 2 for right: channel 1 gives 1 << 1 = 2, and no named
// channel gives 3.
unsigned RepairedChannels(const LogFinding& finding, int mode) {
    unsigned both = finding.channel < 0 ? 3u : 1u << finding.channel;
    if (mode == 1) return finding.kind == PopClass::kSure ? 3u : 0u;
    if (mode == 2) return finding.kind == PopClass::kUnremovable ? 0u : both;
    return 0;
}

// Only neighbouring findings are merged, so the two channels of a frame must follow each other in
// the log: left (1) and then right (2) of one frame become a single entry with 3.
std::vector<FrameChannels> RepairedFrames(const ActivityLogSummary& log, int mode) {
    std::vector<FrameChannels> frames;
    for (const LogFinding& f : log.findings) {
        unsigned channels = RepairedChannels(f, mode);
        if (channels == 0) continue;
        if (!frames.empty() && frames.back().frame == f.frame) {
            frames.back().channels |= channels;
        } else {
            frames.push_back({f.frame, channels});
        }
    }
    return frames;
}

// Helpers for tests of whole runs with findings: spikes on flat plateaus, the
// progress text a scan prints, and the console output of a complete run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "wav_builder.h"

namespace testpops {

constexpr int kLeftChannel = 0;
constexpr int kRightChannel = 1;

// The data of a canonical file starts at this byte.
constexpr size_t kDataStart = 44;

// Byte offset of a sample in a canonical file (channel 0 left, 1 right).
inline size_t SampleOffset(size_t frame, int channel) {
    return kDataStart + frame * 4 + static_cast<size_t>(channel) * 2;
}

// One spike: frame `at` of the channel holds `spike`; the `plateau` frames before
// it hold `before`, the `plateau` frames after it hold `after`. On such a plateau
// the surroundings are flat, so the neighbour level is 0 and only the spike
// stands out; the steps at the plateau's ends are no extrema.
inline void PlaceSpike(testwav::Signal& s, size_t at, int channel, int16_t before, int16_t spike, int16_t after,
                       size_t plateau = 20) {
    for (size_t k = 1; k <= plateau; ++k) {
        s.samples[(at - k) * 2 + static_cast<size_t>(channel)] = before;
        s.samples[(at + k) * 2 + static_cast<size_t>(channel)] = after;
    }
    s.samples[at * 2 + static_cast<size_t>(channel)] = spike;
}

// Sets one sample of a file's bytes (canonical layout).
inline void PutSample(testwav::Bytes& file, size_t frame, int channel, int16_t value) {
    size_t at = SampleOffset(frame, channel);
    uint16_t bits = static_cast<uint16_t>(value);
    file[at] = static_cast<unsigned char>(bits & 0xFF);
    file[at + 1] = static_cast<unsigned char>(bits >> 8);
}

// The percentage text after `done` of `total` bytes: two decimals, halves up.
inline std::string Percent(uint64_t done, uint64_t total) {
    uint64_t hundredths = (done * 20000 + total) / (total * 2);
    std::string fraction = std::to_string(hundredths % 100);
    if (fraction.size() < 2) fraction = "0" + fraction;
    return std::to_string(hundredths / 100) + "." + fraction + "% done";
}

// The progress display of a scan that read `blocks` 512-byte blocks of a data
// chunk of dataSize bytes (all of them when blocks is -1): a lone CR and the
// percentage per block, no line end.
inline std::string ProgressText(uint32_t dataSize, int64_t blocks = -1) {
    uint64_t all = (uint64_t{dataSize} + 511) / 512;
    uint64_t shown = blocks < 0 ? all : static_cast<uint64_t>(blocks);
    std::string text;
    for (uint64_t k = 1; k <= shown; ++k) {
        uint64_t done = k * 512 < dataSize ? k * 512 : dataSize;
        text += "\r" + Percent(done, dataSize);
    }
    return text;
}

// On a terminal a text equal to the one before it need not be written again:
// the progress texts of an output (without CR and "% done"), each run of equal
// texts collapsed to one.
inline std::vector<std::string> DistinctProgress(const std::string& output) {
    std::vector<std::string> texts;
    for (size_t at = output.find('\r'); at != std::string::npos; at = output.find('\r', at + 1)) {
        const size_t end = output.find("% done", at);
        if (end == std::string::npos) break;
        const std::string text = output.substr(at + 1, end - at - 1);
        if (text.find_first_not_of("0123456789.") != std::string::npos) continue;
        if (texts.empty() || texts.back() != text) texts.push_back(text);
    }
    return texts;
}

// The output of a run stopped during the scan or after it: the banner, the
// processing line and a whole number of progress entries, nothing after them.
// Returns the number of entries, or -1 when the output is not of that form.
inline int64_t ProgressEntriesOfStoppedRun(const std::string& output, const std::string& banner,
                                           const std::string& name, uint32_t dataSize) {
    const std::string head = banner + "Processing file " + name + "\r\n";
    if (output.compare(0, head.size(), head) != 0) return -1;
    const std::string rest = output.substr(head.size());
    int64_t entries = 0;
    for (char ch : rest)
        if (ch == '\r') ++entries;
    return rest == ProgressText(dataSize, entries) ? entries : -1;
}

// The console output of a whole run up to the end of the scan.
inline std::string ScanOutput(const std::string& banner, const std::string& name, uint32_t dataSize) {
    return banner + "Processing file " + name + "\r\n" + ProgressText(dataSize);
}

// Summary lines as the log holds them (CR LF after each line, no leading CR).
inline std::string SummaryLines(int mode, int sure, int unsure, int unremovable) {
    std::string line;
    if (mode == 0)
        line = std::to_string(sure) + " sure and " + std::to_string(unsure) + " unsure pops found - no actions taken";
    else if (mode == 1)
        line = std::to_string(sure) + " sure pops eliminated and " + std::to_string(unsure) +
               " unsure pops left intact";
    else line = std::to_string(sure) + " sure and " + std::to_string(unsure) + " unsure pops eliminated";
    line += "\r\n";
    if (unremovable != 0) line += "Warning: there was " + std::to_string(unremovable) + " unremovable pops\r\n";
    return line;
}

inline const std::string kNoPopsLine = "There no pops in this file - no actions taken\r\n";

}  // namespace testpops

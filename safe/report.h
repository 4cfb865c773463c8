// The review page of one track: a self-contained HTML file (inline SVG and CSS)
// that shows where the run acted and every finding before and after.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class FindingKind { kSure, kUnsure, kUnremovable };

// Samples of one finding: 32 frames either side of it and the frame itself.
constexpr int kReportSide = 32;
constexpr int kReportSpan = 2 * kReportSide + 1;

// The page draws a picture for at most this many findings of each class (the
// largest); the others are rows of one compact table.
constexpr int kReportPicturesPerClass = 200;

struct ReportFinding {
    int64_t frame = 0;            // 0-based frame in the data chunk
    FindingKind kind = FindingKind::kSure;
    int channel = -1;             // -1 both channels, 0 left, 1 right
    bool repaired = false;        // repaired by the run (with --preview: would be)
    // [channel][k]: frame - kReportSide + k; frames outside the data are 0.
    int16_t before[2][kReportSpan] = {};
    int16_t after[2][kReportSpan] = {};
};

// Envelope of the whole track: for each column, the smallest and largest sample
// of each channel.
struct EnvelopeColumn {
    int16_t low[2];
    int16_t high[2];
};

struct ReportInput {
    std::string trackName;        // as the user named it
    int64_t frames = 0;           // frames of sample data
    std::string options;          // the wavmend options of the run, as given
    bool preview = false;         // --preview: nothing was written
    unsigned sure = 0, unsure = 0, unremovable = 0;  // wavmend's counts
    std::string undoCommand;      // "wavmend-safe --undo --frames N FILE", N standing for a frame
    std::vector<EnvelopeColumn> envelope;
    std::vector<ReportFinding> findings;  // in ascending frame order
    int64_t scanStoppedAt = -1;   // where wavmend's findings budget stopped the scan, or -1
};

// The whole page as text (UTF-8). Every text from the input is escaped.
std::string ReportPage(const ReportInput& input);

// Writes the page to path (through a temporary file beside it, so that a failed
// write leaves no half page); false (with a reason in error) when it cannot be written.
bool WriteReport(const ReportInput& input, const std::string& path, std::string& error);

// Helpers of the page, shared with its tests.
// "h:mm:ss.ffffff": frame / 44100 s rounded to the nearest microsecond, in integers.
std::string ReportClock(int64_t frame);
// How large a finding is, for choosing the pictures: the largest change at its
// frame (|before - after|) when it was repaired, else the height of its spike
// over the mean of its two neighbours, in the channels it names.
int ReportMagnitude(const ReportFinding& finding);
// Which findings get a picture: per class the kReportPicturesPerClass largest by
// ReportMagnitude, ties to the earlier frame. One flag per finding.
std::vector<bool> ReportPictured(const std::vector<ReportFinding>& findings);

// The review page of one track: an HTML file (inline SVG and CSS) that shows where
// the run acted and every finding before and after, and plays the pictured ones
// from the track and from its listen file (FILE.listen.wav) beside the page.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class FindingKind { kSure, kUnsure, kUnremovable };

// Samples of one finding: 32 frames either side of it and the frame itself.
constexpr int kReportSide = 32;
constexpr int kReportSpan = 2 * kReportSide + 1;

// The page draws a picture for the kReportSuspectPictures largest suspects first,
// then for the kReportPicturesPerClass largest other findings of each class; the
// others are rows of one compact table: the page of 60,000 findings stays within
// 10 MB. Every picture plays its stretch to listen to before and after: one side
// from the track file itself, the other from the listen file beside the page.
constexpr int kReportSuspectPictures = 30;
constexpr int kReportPicturesPerClass = 15;

// The stretch to listen to: 1.5 s of the track from 0.5 s before the finding, moved
// to lie within the track (the whole track when it is shorter).
constexpr int64_t ListenFrames(unsigned rate) { return int64_t{rate} * 3 / 2; }
constexpr int64_t ListenLead(unsigned rate) { return rate / 2; }

struct ReportFinding {
    int64_t frame = 0;  // 0-based frame in the data chunk
    FindingKind kind = FindingKind::kSure;
    int channel = -1;       // -1 both channels, 0 left, 1 right
    bool repaired = false;  // repaired by the run (with --preview: would be)
    bool undone = false;    // repaired by a run, and put back by an undo since
    int run = 0;            // repaired: the run of the journal's several that made it, or 0
    // [channel][k]: frame - kReportSide + k; frames outside the data are 0.
    int16_t before[2][kReportSpan] = {};
    int16_t after[2][kReportSpan] = {};
    unsigned suspect = 0;  // SuspectReason bits (doubtful_repairs.h): looks like music
    int nearby = 0;        // most findings in one second that holds this one, itself counted
    // The stretch to listen to (a pictured finding only; else listenFrames 0):
    // listenFrames frames of the track from listenFirst, at listenAt in the listen file.
    int64_t listenFirst = 0, listenFrames = 0, listenAt = 0;
};

// Envelope of the whole track: for each column, the smallest and largest sample
// of each channel.
struct EnvelopeColumn {
    int16_t low[2];
    int16_t high[2];
};

struct ReportInput {
    std::string trackName;  // as the user named it
    // The undo commands: undoPrefix + "wavmend-safe --undo --frames F " + undoTarget.
    // undoTarget is the track's whole path quoted for the shell (WholePath), so that
    // the command works from anywhere; with --sidecars, whose place follows the track's
    // path as given, the options and the path as given, undoPrefix going to the run's
    // folder first ("cd '/the/folder' && ").
    std::string undoPrefix, undoTarget;
    int64_t frames = 0;                              // frames of sample data
    unsigned rate = 44100;                           // frames a second, for the times shown
    std::string options;                             // the wavmend options of the run, as given
    bool preview = false;                            // --preview: nothing was written
    unsigned sure = 0, unsure = 0, unremovable = 0;  // wavmend's counts
    std::string undoCommand;                         // "wavmend-safe --undo --frames N 'FILE'", N standing for a frame
    std::vector<EnvelopeColumn> envelope;
    std::vector<ReportFinding> findings;  // in ascending frame order
    int64_t scanStoppedAt = -1;           // where wavmend's findings budget stopped the scan, or -1
    // The players' files as URLs relative to the page: the track (which holds "after",
    // with preview "before") and the listen file (the other side); empty: no players.
    std::string trackUrl, listenUrl;
};

// The whole page as text (UTF-8). Every text from the input is escaped.
std::string ReportPage(const ReportInput& input);
// The page in two steps: its findings' part (pictures and table), which needs no
// envelope and so can be drawn while the envelope is read, then the whole page
// around it. ReportPage(input) is ReportPage(input, ReportFindings(input)).
std::string ReportFindings(const ReportInput& input);
std::string ReportPage(const ReportInput& input, const std::string& findings);
// What comes before the findings' part: the page's head, the facts, the overview.
std::string ReportPageHead(const ReportInput& input);

// Writes the page to path (through a temporary file beside it, so that a failed
// write leaves no half page); false (with a reason in error) when it cannot be written.
bool WriteReport(const ReportInput& input, const std::string& path, std::string& error);

// Helpers of the page, shared with its tests.
// "h:mm:ss.ffffff": frame / rate s rounded to the nearest microsecond, in integers.
std::string ReportClock(int64_t frame, unsigned rate = 44100);
// How large a finding is, for choosing the pictures: the largest change at its
// frame (|before - after|) when it was repaired, else the height of its spike
// over the mean of its two neighbours, in the channels it names.
int ReportMagnitude(const ReportFinding& finding);
// Which findings get a picture: the kReportSuspectPictures largest suspects, then
// per class the kReportPicturesPerClass largest of the rest, by ReportMagnitude,
// ties to the earlier frame. One flag per finding.
std::vector<bool> ReportPictured(const std::vector<ReportFinding>& findings);
// Indexes of the suspects, the largest first (ties to the earlier frame).
std::vector<size_t> SuspectsLargestFirst(const std::vector<ReportFinding>& findings);

// Marks the suspects (doubtful_repairs.h) and places the stretches to listen to of
// the findings that get a picture, in a track of frames frames at rate: in the track
// (ListenFrames from ListenLead before the finding, within the track) and back to
// back in the listen file, in the findings' order.
void PrepareFindings(std::vector<ReportFinding>& findings, int64_t frames, unsigned rate);

// Reads frames [first, first + count) of the track before and after the run into
// interleaved stereo (outside the data: 0).
using StretchReader = void (*)(void* context, int64_t first, int count, int16_t* before, int16_t* after);
// The listen file: a 16-bit WAVE at rate of channels (1: the left of what read
// gives, 2: both) holding each placed stretch, back to back, as before (else as
// after) says.
std::string ListenWave(const std::vector<ReportFinding>& findings, unsigned rate, unsigned channels, bool before,
                       StretchReader read, void* context);

// After an undo: the findings of the restored frames (all when frames is null) say
// "undone" on the page at path; false when the page cannot be read or written. On an
// album page (trackPage not empty) only the pictures that lead to that track's page
// (its URL as the album page writes it).
bool MarkUndoneOnPage(const std::string& path, const std::vector<int64_t>* frames, const std::string& trackPage = "");
// What follows "repaired" (or "repaired in run N") on a page and in the labels once
// --forget dropped the journal that could undo it.
constexpr const char* kKeptForGood = ", kept for good";
// After --forget: every repair on the page at path says it is kept for good and offers
// no undo; the track's own page (trackPage empty) loses its notes on undoing and says
// why in kKeptForGoodNote. On an album page only the pictures that lead to trackPage.
// False when the page cannot be read or written.
constexpr const char* kKeptForGoodNote =
    "<p class=\"note\" id=\"kept-for-good\">Its journal was dropped (<code>--forget</code>): these repairs "
    "are kept for good and can no longer be undone.</p>\n";
bool MarkKeptForGoodOnPage(const std::string& path, const std::string& trackPage = "");

// The label track of an audio editor: one line per finding, "start<TAB>end<TAB>title".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/api.h"

// Seconds of a frame at the track's rate (44,100 Hz unless told) with six decimals and
// ".", rounded to the nearest microsecond: reading it back and rounding seconds x rate
// gives the frame again (for rates up to 500 kHz).
std::string FrameSeconds(int64_t frame, unsigned rate = 44100);

// What happened to a finding line: repaired, kept, or (preview) would be repaired.
enum class FindingAction { kKept, kRepaired, kWouldRepair, kUndone };
const char* ActionWord(FindingAction action);

// "sure #123456 repaired", "unsure left #2345 kept", "unremovable right #9 kept".
std::string FindingTitle(const LogFinding& finding, FindingAction action);

// One label: the frame it stands at and its title.
struct Label {
    int64_t frame;
    std::string title;
};
// The whole label file, one line per label; with scanStoppedAt not negative, a last
// label there says that wavmend's findings budget stopped the scan, so nothing after
// it was looked at. Times at rate.
std::string LabelTrack(const std::vector<Label>& labels, int64_t scanStoppedAt, unsigned rate);

// What --forget makes of a label file: every repair ("... repaired", "... repaired in
// run N") ends kKeptForGood (report.h: its undo is gone); other lines stay as they are.
std::string KeptForGoodLabels(const std::string& text);

// The whole label file for the findings and their actions (same order and length);
// with scanStoppedAt not negative, a last label there says that wavmend's findings
// budget stopped the scan, so nothing after it was looked at. Times at rate.
std::string LabelText(const std::vector<LogFinding>& findings, const std::vector<FindingAction>& actions,
                      int64_t scanStoppedAt = -1, unsigned rate = 44100);

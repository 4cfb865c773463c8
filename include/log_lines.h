// The activity log's texts and the rule of what each /E mode repairs: written by
// the tool (scan.cpp, classify.cpp, eliminate.cpp) and read back by the companion
// (safe/base/activity_log_reader.cpp), so that both hold one copy of each.
#pragma once
#include <cstddef>
#include <cstdint>

// The class of one finding line.
enum class PopClass : uint8_t { kSure, kUnsure, kUnremovable };

// Channel bits of a finding: bit 0 left, bit 1 right.
constexpr unsigned kLeftBit = 1u, kRightBit = 2u, kBothChannels = 3u;

// The finding lines: the text, then the frame number (the sample # of the log).
struct FindingLine {
    const char* text;
    PopClass kind;
    unsigned channels;
};
constexpr FindingLine kFindingLines[] = {
    {"Sure pop located on sample #", PopClass::kSure, kBothChannels},
    {"Unremovable pop located on sample #", PopClass::kUnremovable, kBothChannels},
    {"Left channel unsure pop located on sample #", PopClass::kUnsure, kLeftBit},
    {"Right channel unsure pop located on sample #", PopClass::kUnsure, kRightBit},
    {"Left channel unremovable pop located on sample #", PopClass::kUnremovable, kLeftBit},
    {"Right channel unremovable pop located on sample #", PopClass::kUnremovable, kRightBit},
};

// The text of the finding line of kind over channels (kBothChannels, kLeftBit or
// kRightBit); every pair the tool writes is in the table above.
constexpr const char* FindingText(PopClass kind, unsigned channels) {
    for (const FindingLine& line : kFindingLines)
        if (line.kind == kind && line.channels == channels) return line.text;
    return nullptr;
}

// Which channels of a finding mode repairs: /E:1 sure pops only, /E:2 every
// finding but unremovable ones, /E:0 none.
constexpr unsigned RepairedChannels(PopClass kind, unsigned channels, int mode) {
    if (kind == PopClass::kUnremovable) return 0;
    if (mode == 1) return kind == PopClass::kSure ? channels : 0;
    if (mode == 2) return channels;
    return 0;
}

// The other lines: "Processing file NAME", the findings budget's warning, and the
// summary, "<sure><middle><unsure><tail>" by mode (the unremovable warning after it
// reads "<kUnremovableWarning><count><kUnremovableTail>").
constexpr const char* kProcessingText = "Processing file ";
constexpr const char* kBudgetWarning = "Warning: not all of pops found due memory lackness";
constexpr const char* kNoPopsSummary = "There no pops in this file - no actions taken";
struct SummaryText {
    const char* middle;
    const char* tail;
};
constexpr SummaryText kSummaryTexts[3] = {
    {" sure and ", " unsure pops found - no actions taken"},
    {" sure pops eliminated and ", " unsure pops left intact"},
    {" sure and ", " unsure pops eliminated"},
};
constexpr const char* kUnremovableWarning = "Warning: there was ";
constexpr const char* kUnremovableTail = " unremovable pops";

// Not a log line, but read back the same way: the console's progress text after
// each block, "\r" + the percentage with two decimals + this (scan.cpp), which the
// companion follows (safe/base/child.cpp) and skips in wavmend's messages (safe/track/track.cpp).
constexpr char kProgressTail[] = "% done";
constexpr size_t kProgressTailSize = sizeof kProgressTail - 1;

// Findings that look like music: the companion's own reading of the samples around
// a repaired finding, for the review pages. It decides nothing about what wavmend
// repairs; it only says which repairs deserve a listen first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "report.h"

// Why a finding is suspect, as bits of ReportFinding::suspect.
enum SuspectReason : unsigned {
    kSuspectClipped = 1,       // a neighbour within kSuspectClipReach frames touches full scale
    kSuspectOtherChannel = 2,  // the other channel moves at the same frame by a large share
    kSuspectDense = 4,         // kSuspectDenseCount or more findings within a second
};

// A neighbour touches full scale at this size or more (99 % of full scale).
constexpr int kSuspectFullScale = 32440;
constexpr int kSuspectClipReach = 3;
// The other channel's move at the frame against the finding's spike, in percent.
constexpr int kSuspectOtherShare = 40;
// Findings in one second (any 44,100 frames that hold the finding, itself counted).
constexpr int kSuspectDenseCount = 10;
constexpr int64_t kSuspectDenseSpan = 44100;

// The reasons the samples of one finding give (clipped, other channel), as bits.
unsigned SuspectSamples(const ReportFinding& finding);

// Sets suspect and nearby of every finding (in ascending frame order); only findings
// the run repaired (or would) can be suspect.
void MarkSuspects(std::vector<ReportFinding>& findings);

// The reasons in words, e.g. "beside full-scale samples (a clipped passage)".
std::string SuspectWords(const ReportFinding& finding);

// The reasons as short tags for a table row: "clipped,other-channel,dense".
std::string SuspectTags(unsigned reasons);

// Findings a second at which real pops stop and settings start changing music: the
// pops of the settings corpus come at most 5 a second (docs/settings-corpus.md).
constexpr int kRateNoteAt = 10;

// "60 findings a second: this setting is probably changing music" when findings
// over frames (at rate frames a second, the track's own) reach kRateNoteAt a
// second, else "".
std::string RateNote(int64_t findings, int64_t frames, unsigned rate);

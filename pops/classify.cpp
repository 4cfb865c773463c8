// Pop classification.
#include "classify.h"

#include "console.h"
#include "log_lines.h"
#include "run_record.h"

// Findings are classed in two passes over the position-ordered list: the first flags same-channel
// findings on neighbouring frames, the second counts and logs each record by its flags. The
// flagging must finish first, since a record can still be flagged by its successor: left findings
// at 10, 11 and 12 are all flagged, 10 only when 11 is visited.
void MarkUnremovable() {
    for (PopRecord* r = gRun.pops.head; r != nullptr; r = r->next) {
        PopRecord* p = r->prev;
        if (p == nullptr || p->position != r->position - 1) continue;
        if (p->left && r->left) p->leftUnremovable = r->leftUnremovable = true;
        if (p->right && r->right) p->rightUnremovable = r->rightUnremovable = true;
    }
}

namespace {
// The pair must be in kFindingLines, or FindingText returns null; a sure pop exists only for both
// channels.
void LogFinding(PopClass kind, unsigned channels, int32_t position) {
    LogText(FindingText(kind, channels));
    LogNumber(position);
    LogLineEnd();
}

// Indexed by Channel, so the order must follow kLeft = 0, kRight = 1.
constexpr unsigned kChannelBits[] = {kLeftBit, kRightBit};
}  // namespace

void ClassifyPops() {
    PopCounts& n = gRun.counts;
    for (const PopRecord* r = gRun.pops.head; r != nullptr; r = r->next) {
        const int32_t at = r->position;
        if (r->leftUnremovable && r->rightUnremovable) {
            ++n.unremovable;
            LogFinding(PopClass::kUnremovable, kBothChannels, at);
        } else if (r->leftUnremovable || r->rightUnremovable) {
            // One channel unremovable; the other channel's finding, if any, is unsure.
            const Channel stuck = r->leftUnremovable ? kLeft : kRight;
            const Channel other = stuck == kLeft ? kRight : kLeft;
            ++n.unremovable;
            LogFinding(PopClass::kUnremovable, kChannelBits[stuck], at);
            // With left at 10 and both channels at 11, record 11 counts and logs twice: left
            // unremovable, then right unsure.
            if (other == kLeft ? r->left : r->right) {
                ++n.unsure;
                LogFinding(PopClass::kUnsure, kChannelBits[other], at);
            }
        } else if (r->left && r->right) {
            ++n.sure;
            LogFinding(PopClass::kSure, kBothChannels, at);
        } else {
            ++n.unsure;
            LogFinding(PopClass::kUnsure, kChannelBits[r->left ? kLeft : kRight], at);
        }
    }
}

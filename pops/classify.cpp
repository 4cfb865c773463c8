// Pop classification.
#include "classify.h"

#include "console.h"
#include "program.h"

void MarkUnremovable() {
    for (PopRecord* r = gRun.pops.head; r != nullptr; r = r->next) {
        PopRecord* p = r->prev;
        if (p == nullptr || p->position != r->position - 1) continue;
        if (p->left && r->left) p->leftUnremovable = r->leftUnremovable = true;
        if (p->right && r->right) p->rightUnremovable = r->rightUnremovable = true;
    }
}

namespace {
void LogFinding(const char* text, int32_t position) {
    LogText(text);
    LogNumber(position);
    LogLineEnd();
}

struct ChannelTexts {
    const char* unremovable;
    const char* unsure;
};
const ChannelTexts kTexts[] = {
    {"Left channel unremovable pop located on sample #", "Left channel unsure pop located on sample #"},
    {"Right channel unremovable pop located on sample #", "Right channel unsure pop located on sample #"},
};
}  // namespace

void ClassifyPops() {
    PopCounts& n = gRun.counts;
    for (const PopRecord* r = gRun.pops.head; r != nullptr; r = r->next) {
        const int32_t at = r->position;
        if (r->leftUnremovable && r->rightUnremovable) {
            ++n.unremovable;
            LogFinding("Unremovable pop located on sample #", at);
        } else if (r->leftUnremovable || r->rightUnremovable) {
            // One channel unremovable; the other channel's finding, if any, is unsure.
            const Channel stuck = r->leftUnremovable ? kLeft : kRight;
            const Channel other = stuck == kLeft ? kRight : kLeft;
            ++n.unremovable;
            LogFinding(kTexts[stuck].unremovable, at);
            if (other == kLeft ? r->left : r->right) {
                ++n.unsure;
                LogFinding(kTexts[other].unsure, at);
            }
        } else if (r->left && r->right) {
            ++n.sure;
            LogFinding("Sure pop located on sample #", at);
        } else {
            ++n.unsure;
            LogFinding(kTexts[r->left ? kLeft : kRight].unsure, at);
        }
    }
}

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
}  // namespace

void ClassifyPops() {
    PopCounts& n = gRun.counts;
    for (const PopRecord* r = gRun.pops.head; r != nullptr; r = r->next) {
        const int32_t at = r->position;
        if (r->leftUnremovable && r->rightUnremovable) {
            ++n.unremovable;
            LogFinding("Unremovable pop located on sample #", at);
        } else if (r->leftUnremovable) {
            ++n.unremovable;
            LogFinding("Left channel unremovable pop located on sample #", at);
            if (r->right) {
                ++n.unsure;
                LogFinding("Right channel unsure pop located on sample #", at);
            }
        } else if (r->rightUnremovable) {
            ++n.unremovable;
            LogFinding("Right channel unremovable pop located on sample #", at);
            if (r->left) {
                ++n.unsure;
                LogFinding("Left channel unsure pop located on sample #", at);
            }
        } else if (r->left && r->right) {
            ++n.sure;
            LogFinding("Sure pop located on sample #", at);
        } else if (r->left) {
            ++n.unsure;
            LogFinding("Left channel unsure pop located on sample #", at);
        } else {
            ++n.unsure;
            LogFinding("Right channel unsure pop located on sample #", at);
        }
    }
}

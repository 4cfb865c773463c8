// Elimination and summary.
#include "eliminate.h"

#include <cstring>

#include "console.h"
#include "program.h"

namespace {
int32_t Sample(const unsigned char* b) { return static_cast<int16_t>(b[0] | b[1] << 8); }

void StoreSample(unsigned char* b, int32_t value) {
    uint16_t bits = static_cast<uint16_t>(value);
    b[0] = static_cast<unsigned char>(bits & 0xFF);
    b[1] = static_cast<unsigned char>(bits >> 8);
}

// The mean in 32 bits, truncated toward zero: -3 and 0 give -1.
int32_t Mean(const unsigned char* before, const unsigned char* after) {
    return (Sample(before) + Sample(after)) / 2;
}

[[noreturn]] void ReportWriteError() {
    ConsoleText("Cannot write to file ");
    ConsoleLine(gRun.inputName);
    FatalExit(kExitWriteError);
}

// Only records that classification counted as sure pops are repaired in the
// default mode; every record in mode 2.
bool Selected(const PopRecord& r, uint8_t mode) {
    if (mode == 2) return true;
    if (mode == 1)
        return r.left && r.right && !r.leftUnremovable && !r.rightUnremovable;
    return false;
}
}  // namespace

void RepairPop(const PopRecord& r) {
    if (r.leftUnremovable && r.rightUnremovable) return;
    const uint32_t offset = gRun.layout.dataStart + 4u * static_cast<uint32_t>(r.position - 1);
    unsigned char frames[12];
    CheckSeek(SeekInput(gRun.input, offset));
    ReadChecked(frames, sizeof frames);
    unsigned char original[12];
    std::memcpy(original, frames, sizeof frames);
    if (r.left && !r.leftUnremovable) StoreSample(frames + 4, Mean(frames + 0, frames + 8));
    if (r.right && !r.rightUnremovable) StoreSample(frames + 6, Mean(frames + 2, frames + 10));
    CheckSeek(SeekInput(gRun.input, offset));
    size_t written = 0;
    if (!WriteInput(gRun.input, frames, sizeof frames, written)) {
        // A write that stopped part-way is undone, so that a repair is either
        // whole or absent; the bytes it reached can be written again.
        if (written > 0) {
            size_t undone = 0;
            SeekInput(gRun.input, offset);
            WriteInput(gRun.input, original, written, undone);
        }
        ReportWriteError();
    }
}

void EliminatePops() {
    const uint8_t mode = gRun.settings.eliminate;
    if (mode == 0) return;
    for (const PopRecord* r = gRun.pops.head; r != nullptr; r = r->next) {
        CheckInterrupt();
        if (Selected(*r, mode)) RepairPop(*r);
    }
}

namespace {
// The summary on one sink: the console (after a lone CR) or the log.
template <typename Text, typename Number, typename LineEnd>
void WriteSummary(Text text, Number number, LineEnd lineEnd) {
    const PopCounts& n = gRun.counts;
    if (gRun.pops.head == nullptr) {
        text("There no pops in this file - no actions taken");
        lineEnd();
        return;
    }
    switch (gRun.settings.eliminate) {
        case 0:
            number(n.sure);
            text(" sure and ");
            number(n.unsure);
            text(" unsure pops found - no actions taken");
            break;
        case 1:
            number(n.sure);
            text(" sure pops eliminated and ");
            number(n.unsure);
            text(" unsure pops left intact");
            break;
        default:
            number(n.sure);
            text(" sure and ");
            number(n.unsure);
            text(" unsure pops eliminated");
            break;
    }
    lineEnd();
    if (n.unremovable != 0) {
        text("Warning: there was ");
        number(n.unremovable);
        text(" unremovable pops");
        lineEnd();
    }
}
}  // namespace

void ReportSummary() {
    ConsoleCarriageReturn();
    WriteSummary(ConsoleText, ConsoleNumber, ConsoleLineEnd);
    if (LogIsActive()) WriteSummary(LogText, LogNumber, LogLineEnd);
}

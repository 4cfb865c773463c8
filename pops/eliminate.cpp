// Elimination and summary.
#include "eliminate.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "fatal.h"
#include "input_file.h"
#include "log_lines.h"
#include "repair_records.h"
#include "run_record.h"

namespace {
int32_t Sample(const unsigned char* b) { return static_cast<int16_t>(b[0] | b[1] << 8); }

void StoreSample(unsigned char* b, int32_t value) {
    uint16_t bits = static_cast<uint16_t>(value);
    b[0] = static_cast<unsigned char>(bits & 0xFF);
    b[1] = static_cast<unsigned char>(bits >> 8);
}

// The mean in 32 bits, truncated toward zero: -3 and 0 give -1.
int32_t Mean(const unsigned char* before, const unsigned char* after) { return (Sample(before) + Sample(after)) / 2; }

// Only records that classification counted as sure pops are repaired in the
// default mode; every record in mode 2.
bool Selected(const PopRecord& r, uint8_t mode) {
    if (mode == 2) return true;
    if (mode == 1) return r.left && r.right && !r.leftUnremovable && !r.rightUnremovable;
    return false;
}
}  // namespace

namespace {
// Repairs are made in a small write-back copy of the file, the stretch (eliminate.h).
constexpr uint64_t kMaxGap = 4096;
RepairStretch& stretch = gRun.stretch;

// Undoes the part of a failed write that reached the file, then ends the run.
[[noreturn]] void ReportPartialWrite(uint64_t offset, const unsigned char* before, size_t reached) {
    // No Ctrl-C between the part written and its undo.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    if (reached > 0) {
        size_t undone = 0;
        SeekInput(gRun.input, offset);
        WriteInput(gRun.input, before, reached, undone);
    }
    FatalError(kExitWriteError);
}

// The class of a record's finding in one channel, as classification logs it
// (classify.cpp): unremovable, sure when both channels hold a removable finding,
// else unsure.
PopClass ChannelClass(const PopRecord& r, Channel c) {
    if (c == kLeft ? r.leftUnremovable : r.rightUnremovable) return PopClass::kUnremovable;
    const bool sure = r.left && r.right && !r.leftUnremovable && !r.rightUnremovable;
    return sure ? PopClass::kSure : PopClass::kUnsure;
}

// The record's three frames are rewritten whole; the middle samples change in the
// channels the mode repairs (log_lines.h), which the log's lines name.
void ApplyRepair(const PopRecord& r, int mode, unsigned char* frames) {
    if (r.left && RepairedChannels(ChannelClass(r, kLeft), kLeftBit, mode) != 0)
        StoreSample(frames + 4, Mean(frames + 0, frames + 8));
    if (r.right && RepairedChannels(ChannelClass(r, kRight), kRightBit, mode) != 0)
        StoreSample(frames + 6, Mean(frames + 2, frames + 10));
}

void WriteStretch() {
    RepairStretch& t = stretch;
    if (t.pendingCount == 0) return;
    const size_t size = static_cast<size_t>(t.dirtyEnd - t.dirtyStart);
    size_t written = 0;
    CheckSeek(SeekInput(gRun.input, t.dirtyStart));
    if (!WriteInput(gRun.input, t.bytes + (t.dirtyStart - t.start), size, written)) {
        const uint64_t reached = t.dirtyStart + written;
        const size_t count = t.pendingCount;
        t.pendingCount = 0;
        for (size_t k = 0; k < count; ++k) {
            const PendingRepair& p = t.pending[k];
            if (p.offset + kRepairBytes <= reached) continue;  // complete
            // The first repair the write did not finish: put back what it changed.
            ReportPartialWrite(p.offset, p.before, p.offset < reached ? static_cast<size_t>(reached - p.offset) : 0);
        }
        FatalError(kExitWriteError);
    }
    t.pendingCount = 0;
}

void DropStretch() {
    stretch.length = 0;
    stretch.pendingCount = 0;
}

// Makes bytes [offset, offset + 12) available in the stretch.
void LoadStretch(uint64_t offset) {
    RepairStretch& t = stretch;
    if (t.length != 0 && offset >= t.start && offset + kRepairBytes <= t.start + t.length) {
        if (t.pendingCount == 0) return;
        if (offset <= t.dirtyEnd + kMaxGap && t.pendingCount < kMaxPending) return;
        WriteStretch();
        return;
    }
    WriteStretch();
    t.length = 0;
    CheckSeek(SeekInput(gRun.input, offset));
    size_t got = 0;
    ReadInput(gRun.input, t.bytes, kStretchBytes, got);
    // Only the 12 bytes of this repair must be there; the rest is read ahead.
    if (got < kRepairBytes) CheckRead(false, got, kRepairBytes);
    t.start = offset;
    t.length = got;
}

void QueueRepair(const PopRecord& r, int mode) {
    if (r.leftUnremovable && r.rightUnremovable) return;
    const uint64_t offset = gRun.layout.dataStart + uint64_t{4u * static_cast<uint32_t>(r.position - 1)};
    LoadStretch(offset);
    RepairStretch& t = stretch;
    unsigned char* frames = t.bytes + (offset - t.start);
    PendingRepair& p = t.pending[t.pendingCount++];
    p.offset = offset;
    std::memcpy(p.before, frames, kRepairBytes);
    ApplyRepair(r, mode, frames);
    // All three frames go back, changed or not, as one repair.
    if (t.pendingCount == 1) {
        t.dirtyStart = offset;
        t.dirtyEnd = offset + kRepairBytes;
    } else {
        t.dirtyEnd = std::max(t.dirtyEnd, offset + kRepairBytes);
    }
}
}  // namespace

void RepairPop(const PopRecord& r) {
    DropStretch();
    QueueRepair(r, 2);  // every channel but an unremovable one
    WriteStretch();
    DropStretch();
}

void EliminatePops() {
    const uint8_t mode = gRun.settings.eliminate;
    if (mode == 0) return;
    DropStretch();
    for (const PopRecord* r = gRun.pops.head; r != nullptr; r = r->next) {
        if (InterruptRequested()) {
            WriteStretch();  // the repairs made so far are whole; the rest is not begun
            FatalExit(kExitInterrupted);
        }
        if (Selected(*r, mode)) QueueRepair(*r, mode);
    }
    WriteStretch();
    DropStretch();
}

namespace {
// The summary on one sink: the console (after a lone CR) or the log.
template <typename Text, typename Number, typename LineEnd>
void WriteSummary(Text text, Number number, LineEnd lineEnd) {
    const PopCounts& n = gRun.counts;
    if (gRun.pops.head == nullptr) {
        text(kNoPopsSummary);
        lineEnd();
        return;
    }
    const SummaryText& summary = kSummaryTexts[gRun.settings.eliminate > 2 ? 2 : gRun.settings.eliminate];
    number(n.sure);
    text(summary.middle);
    number(n.unsure);
    text(summary.tail);
    lineEnd();
    if (n.unremovable != 0) {
        text(kUnremovableWarning);
        number(n.unremovable);
        text(kUnremovableTail);
        lineEnd();
    }
}
}  // namespace

void ReportSummary() {
    ConsoleCarriageReturn();
    WriteSummary(ConsoleText, ConsoleNumber, ConsoleLineEnd);
    if (LogIsActive()) WriteSummary(LogText, LogNumber, LogLineEnd);
}

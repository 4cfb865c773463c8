// Scan pass: drives the window block by block and records the findings.
#include "scan.h"

#include <cstdlib>
#include <cstring>

#include "console.h"
#include "detector.h"
#include "fatal.h"
#include "input_file.h"
#include "log_lines.h"
#include "run_record.h"
#include "sample_window.h"
#include "scan_parts.h"

namespace {
// The pop list has a fixed budget standing for the free heap: 1,034,000 bytes
// less 16 per record. The scan stops at 10000 free bytes or fewer (64,000
// records); the warning needs fewer than 10000 (more than 64,000 records).
constexpr int64_t kHeapBudget = 1034000;
constexpr int64_t kRecordCost = 16;
constexpr int64_t kHeapReserve = 10000;
static_assert(kHeapBudget - kRecordCost * kPopListBudget == kHeapReserve);

int64_t FreeHeap() {
    if (gRun.scan.allocationFailed) return 0;
    return kHeapBudget - kRecordCost * static_cast<int64_t>(gRun.pops.count);
}

size_t FormatHundredths(uint64_t hundredths, char* buf) {
    size_t length = FormatDecimal(static_cast<int64_t>(hundredths / 100), buf);
    uint32_t fraction = static_cast<uint32_t>(hundredths % 100);
    buf[length++] = '.';
    buf[length++] = static_cast<char>('0' + fraction / 10);
    buf[length++] = static_cast<char>('0' + fraction % 10);
    std::memcpy(buf + length, kProgressTail, kProgressTailSize);
    return length + kProgressTailSize;
}

void StartProgress(uint32_t total) {
    ProgressMeter& progress = gRun.scan.progress;
    progress = ProgressMeter{};
    progress.divisor = uint64_t{total} * 2;
    progress.quotient = total / progress.divisor;
    progress.remainder = total % progress.divisor;
    const uint64_t step = uint64_t{kBlockBytes} * 20000;
    progress.stepQuotient = step / progress.divisor;
    progress.stepRemainder = step % progress.divisor;
}

void ShowProgress(bool lastBlock, uint32_t total) {
    ProgressMeter& m = gRun.scan.progress;
    uint64_t hundredths;
    if (lastBlock) {
        hundredths = (uint64_t{total} * 20000 + total) / m.divisor;
    } else {
        m.quotient += m.stepQuotient;
        m.remainder += m.stepRemainder;
        if (m.remainder >= m.divisor) {
            m.remainder -= m.divisor;
            ++m.quotient;
        }
        hundredths = m.quotient;
    }
    if (hundredths != m.formattedFor) {
        m.text[0] = '\r';
        m.length = 1 + FormatHundredths(hundredths, m.text + 1);
        m.formattedFor = hundredths;
    } else if (ConsoleIsTerminal()) {
        return;  // on a terminal the same text need not be written again
    }
    ConsoleText(std::string_view(m.text, m.length));
}
}  // namespace

size_t FormatProgress(uint32_t done, uint32_t total, char* buf) {
    // Hundredths of a percent, rounded half up: floor((2 * done * 10000 + total) / (2 * total)).
    return FormatHundredths((uint64_t{done} * 20000 + total) / (uint64_t{total} * 2), buf);
}

bool AppendPop(int32_t position, bool left, bool right) {
    PopRecord* record = static_cast<PopRecord*>(std::malloc(sizeof(PopRecord)));
    if (record == nullptr) {
        gRun.scan.allocationFailed = true;
        return false;
    }
    PopList& list = gRun.pops;
    *record = PopRecord{list.tail, position, left, right, false, false, nullptr};
    if (list.tail != nullptr) list.tail->next = record;
    else list.head = record;
    list.tail = record;
    ++list.count;
    return true;
}

namespace {
int32_t WindowPosition(uint32_t j) { return WindowFirstFrame(gRun.settings.sideSamples, j); }

// The findings of window j into the pop list.
void AppendWindow(uint32_t j, const WindowFindings& found) {
    const int32_t position = WindowPosition(j);
    for (int half = 0; half < 2; ++half) {
        uint64_t any = found.left[half] | found.right[half];
        while (any != 0 && !gRun.scan.allocationFailed) {
            int bit = __builtin_ctzll(any);
            any &= any - 1;
            int32_t at = position + half * 64 + bit;
            if (RecordedFrame(at, gRun.layout.dataSize))
                AppendPop(at, (found.left[half] >> bit) & 1, (found.right[half] >> bit) & 1);
        }
    }
}

// Scans windows [from, to) itself, each as a scan from the front would: the
// window reads its block (Ctrl-C and reading errors end the run there), then the
// memory guard, the findings and the progress. False when the guard stopped it.
bool ScanWindows(uint32_t from, uint32_t to, uint32_t windows) {
    SampleWindow& window = gRun.window;
    DetectorLanes& lanes = gRun.scan.lanes;
    ResetWindowFor(window, gRun.layout, from);
    ResetDetectorLanes(lanes);
    if (from > 0) {  // a block early: the previous half of window from
        NextWindow(window);
        lanes.lastHalfMaxDiff = 65535;  // that block is not known to be quiet
    }
    for (uint32_t j = from; j < to && NextWindow(window); ++j) {
        if (FreeHeap() <= kHeapReserve) return false;
        WindowFindings found;
        DetectNextWindow(lanes, window, gRun.settings, found);
        AppendWindow(j, found);
        ShowProgress(j + 1 == windows, gRun.layout.dataSize);
    }
    return true;
}

// Takes over the windows part p scanned ahead, in order, with the checks the scan
// makes for each window; next is then the first window it did not take over.
// False when the memory guard stopped the scan.
bool TakeOverPart(int p, uint32_t windows, uint32_t& next) {
    const ScanPart& part = FinishScanPart(p);
    size_t k = 0;
    for (next = part.firstWindow; next < part.scannedTo; ++next) {
        CheckInterrupt();
        if (FreeHeap() <= kHeapReserve) return false;
        // The findings of this window: the frames before the next window's first.
        const uint32_t end = static_cast<uint32_t>(WindowPosition(next + 1));
        for (; k < part.count && (part.findings[k] >> 2) < end && !gRun.scan.allocationFailed; ++k)
            AppendPop(static_cast<int32_t>(part.findings[k] >> 2), part.findings[k] & 1, (part.findings[k] >> 1) & 1);
        ShowProgress(next + 1 == windows, gRun.layout.dataSize);
    }
    DropScanPart(p);
    return true;
}
}  // namespace

void ScanFile() {
    ConsoleText(kProcessingText);
    ConsoleLine(gRun.inputName);
    if (LogIsActive()) {
        LogText(kProcessingText);
        LogLine(gRun.inputName);
    }
    const uint32_t dataSize = gRun.layout.dataSize;
    const uint32_t windows = (dataSize + kBlockBytes - 1) / kBlockBytes;
    if (dataSize != 0) StartProgress(dataSize);
    gRun.pops = PopList{};
    gRun.counts = PopCounts{};
    // The later parts are scanned ahead while this thread scans the first; then it
    // takes each over in turn and scans itself whatever a part left.
    uint32_t bounds[kMaxScanParts + 1];
    const int parts = PlanScanParts(windows, bounds);
    for (int p = 1; p < parts; ++p) StartScanPart(p, bounds[p], bounds[p + 1]);
    for (int p = 0; p < parts; ++p) {
        uint32_t from = bounds[p];
        if (p > 0 && !TakeOverPart(p, windows, from)) break;
        if (from < bounds[p + 1] && !ScanWindows(from, bounds[p + 1], windows)) break;
    }
    StopScanParts();
    if (FreeHeap() < kHeapReserve) {
        ConsoleLine(kBudgetWarning);
        LogLine(kBudgetWarning);
    }
    SetSequentialReading(gRun.input, false);
}

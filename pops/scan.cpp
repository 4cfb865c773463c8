// Scan pass: drives the window block by block and records the findings.
#include "scan.h"

#include <cstdlib>
#include <cstring>

#include "console.h"
#include "detector.h"
#include "program.h"
#include "sample_window.h"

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
    std::memcpy(buf + length, "% done", 6);
    return length + 6;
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
    if (list.tail != nullptr)
        list.tail->next = record;
    else
        list.head = record;
    list.tail = record;
    ++list.count;
    return true;
}

void ScanFile() {
    ConsoleText("Processing file ");
    ConsoleLine(gRun.inputName);
    if (LogIsActive()) {
        LogText("Processing file ");
        LogLine(gRun.inputName);
    }
    const Settings& s = gRun.settings;
    const uint32_t dataSize = gRun.layout.dataSize;
    const int32_t lastPosition = static_cast<int32_t>(dataSize / 4) - 2;
    SampleWindow& window = gRun.window;
    ResetWindow(window, gRun.layout);
    if (dataSize != 0) StartProgress(dataSize);
    int32_t position = s.sideSamples - kBlockFrames;
    gRun.pops = PopList{};
    gRun.counts = PopCounts{};
    DetectorLanes& lanes = gRun.scan.lanes;
    ResetDetectorLanes(lanes);
    while (NextWindow(window)) {
        if (FreeHeap() <= kHeapReserve) break;
        WindowFindings found;
        DetectNextWindow(lanes, window, s, found);
        for (int half = 0; half < 2; ++half) {
            uint64_t any = found.left[half] | found.right[half];
            while (any != 0 && !gRun.scan.allocationFailed) {
                int bit = __builtin_ctzll(any);
                any &= any - 1;
                int32_t at = position + half * 64 + bit;
                if (at >= 2 && at <= lastPosition)
                    AppendPop(at, (found.left[half] >> bit) & 1, (found.right[half] >> bit) & 1);
            }
        }
        position += kBlockFrames;
        ShowProgress(window.remaining == 0, dataSize);
    }
    if (FreeHeap() < kHeapReserve) {
        ConsoleLine("Warning: not all of pops found due memory lackness");
        LogLine("Warning: not all of pops found due memory lackness");
    }
    SetSequentialReading(gRun.input, false);
}

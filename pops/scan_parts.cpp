// Later parts of the data, scanned ahead on threads of their own.
#include "scan_parts.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "detector.h"
#include "input_file.h"
#include "run_record.h"
#include "sample_window.h"
#include "scan.h"

namespace {
uint32_t ProcessorsAvailable() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<uint32_t>(CPU_COUNT(&set));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1;
}

// What a part's thread reads of the run, copied onto its own stack: the run's
// record shares cache lines with what the scan's thread writes all the time.
struct PartTask {
    Settings settings;
    WaveLayout layout;
};

// Keeps the findings of window j that the scan records; false when there is no
// more room.
bool Keep(ScanPart& part, const PartTask& task, uint32_t window, const WindowFindings& found) {
    const int32_t first = WindowFirstFrame(task.settings.sideSamples, window);
    for (int half = 0; half < 2; ++half) {
        for (uint64_t any = found.left[half] | found.right[half]; any != 0; any &= any - 1) {
            const int bit = __builtin_ctzll(any);
            const int32_t at = first + half * 64 + bit;
            if (!RecordedFrame(at, task.layout.dataSize)) continue;
            if (part.count == part.capacity) return false;
            part.findings[part.count++] = static_cast<uint32_t>(at) << 2 |
                                          static_cast<uint32_t>((found.right[half] >> bit) & 1) << 1 |
                                          static_cast<uint32_t>((found.left[half] >> bit) & 1);
        }
    }
    return true;
}

// Scans the part's windows; returns the first one it did not scan.
uint32_t ScanPartWindows(ScanPart& part, const PartTask& task) {
    // The window starts a block early: that block is the previous half of the part's
    // first window, and the window it completes belongs to the part before.
    ResetWindowFor(part.window, task.layout, part.firstWindow);
    if (StepWindow(part.window, part.input) != WindowStep::kAdvanced) return part.firstWindow;
    ResetDetectorLanes(part.lanes);
    part.lanes.lastHalfMaxDiff = 65535;  // that block is not known to be quiet
    for (uint32_t j = part.firstWindow; j < part.endWindow; ++j) {
        // A reading failure ends the part: the scan meets it itself, at this block.
        // So does Ctrl-C, which the scan's thread then takes at its next window.
        if (part.stop.load(std::memory_order_relaxed) || gRun.interruptRequested.load(std::memory_order_relaxed) ||
            StepWindow(part.window, part.input) != WindowStep::kAdvanced)
            return j;
        WindowFindings found;
        DetectNextWindow(part.lanes, part.window, task.settings, found);
        if ((found.left[0] | found.left[1] | found.right[0] | found.right[1]) != 0) {
            if (!Keep(part, task, j, found)) return j;
            // The pop list is full before this part ends: the rest cannot count.
            if (part.count >= kPopListBudget) return j + 1;
        }
    }
    return part.endWindow;
}

void* ScanPartThread(void* argument) {
    ScanPart& part = *static_cast<ScanPart*>(argument);
    const PartTask task{gRun.settings, gRun.layout};
    part.scannedTo = ScanPartWindows(part, task);
    return nullptr;
}

ScanPart& Part(int p) { return gRun.scan.parts[p - 1]; }
}  // namespace

int PlanScanParts(uint32_t windows, uint32_t bounds[kMaxScanParts + 1]) {
    const uint32_t count = std::max<uint32_t>(1, std::min({ProcessorsAvailable(), uint32_t{kMaxScanParts},
                                                           windows / kLeastPartWindows}));
    for (uint32_t p = 0; p <= count; ++p) bounds[p] = static_cast<uint32_t>(uint64_t{windows} * p / count);
    return static_cast<int>(count);
}

void StartScanPart(int p, uint32_t first, uint32_t end) {
    ScanPart& part = Part(p);
    DropScanPart(p);
    part.firstWindow = part.scannedTo = first;
    part.endWindow = end;
    part.count = 0;
    part.stop.store(false);
    // The part's memory comes from this thread, so that the part's own thread
    // allocates nothing: a thread that does gets an allocation arena of its own,
    // which stays in the process's memory. Room for the pop list's budget and a
    // window more, in pages that count as memory only once written.
    part.capacity = kPopListBudget + 2 * kBlockFrames;
    part.findings = static_cast<PartFinding*>(std::malloc(part.capacity * sizeof(PartFinding)));
    part.running = false;
    if (part.findings == nullptr || !ShareInputFile(part.input, gRun.input)) return;
    // Ctrl-C and the other signals stay with the scan's own thread; a fault of the
    // part's own code still ends the run as a crash.
    sigset_t all, old;
    sigfillset(&all);
    for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, fault);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    part.running = pthread_create(&part.thread, nullptr, ScanPartThread, &part) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ScanPart& FinishScanPart(int p) {
    ScanPart& part = Part(p);
    if (part.running) pthread_join(part.thread, nullptr);
    part.running = false;
    ReleaseSharedInput(part.input);
    return part;
}

void DropScanPart(int p) {
    ScanPart& part = Part(p);
    std::free(part.findings);
    part.findings = nullptr;
    part.count = part.capacity = 0;
}

void StopScanParts() {
    for (int p = 1; p < kMaxScanParts; ++p) Part(p).stop.store(true);
    for (int p = 1; p < kMaxScanParts; ++p) {
        FinishScanPart(p);
        DropScanPart(p);
    }
}

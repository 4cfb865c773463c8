// The scan's records: the detector's streaming state, the parts of the data
// scanned on threads of their own and the scan's progress. Plain records; the
// scan (scan.cpp, scan_parts.cpp) and the window detector (window_detector.cpp,
// detector_avx2.cpp) work on them.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "records.h"

// What the window detector derives from the settings (window_detector.cpp).
struct KernelConstants {
    int S;
    int first;         // lane of the first tested slot, 2 * (S + 1)
    int32_t minFront;  // D
    int32_t toleranceTimesDivisor;
    int32_t hundredTimesDivisor;
    // The coarse 16-bit screen (vector code): running sums of floor(p / 2^shift),
    // where p is a pair front, and the bound that a candidate's coarse neighbour
    // sum must stay below: mulhi(ceil(F / 2), coarseFactor) + coarseTerm.
    int shift;
    uint16_t coarseFactor;
    uint16_t coarseTerm;
    uint32_t divisor;  // 2 * (S - 2)
    // The coarse front-ratio screen: floor(R * 65536 / 100), at most 65535; a lane
    // whose smaller front m is below mulhi(M, ratioFactor) <= M * R / 100 fails.
    uint16_t ratioFactor;
};

// The window detector's streaming state (DetectNextWindow, detector.h).
struct DetectorLanes {
    // A window covers 512 lanes (256 slots, two channels) and each window moves the
    // base on by 256: the ring holds the current window and 15 more steps, so the
    // previous half is moved back to the ring's start once every 16 windows.
    static constexpr int kRingLanes = 512 + 256 * 15;
    uint32_t ring[kRingLanes];    // running sums of pair fronts of the recent blocks
    uint16_t coarse[kRingLanes];  // the same, coarse: of pair fronts >> shift, 16 bits
    int base;                     // ring lane of slot 0 of the current window
    bool valid;                   // the sums of the last window were computed
    bool coarseValid;             // the coarse sums of the last window were computed
    uint32_t lastHalfMaxDiff;     // largest difference of the last window's entries S+128 .. 255
    // The constants of the settings last used (when constantsReady): the scan asks
    // for them once per window.
    bool constantsReady;
    Settings constantsFor;
    KernelConstants constants;
};

// At most this many parts of the data are scanned at once, the first one the
// scan's own.
constexpr int kMaxScanParts = 4;

// A finding of a part, as the scan appends it: frame << 2 | right << 1 | left.
using PartFinding = uint32_t;

// Each on cache lines of its own: the threads write their parts all the time.
struct alignas(64) ScanPart {
    uint32_t firstWindow = 0;  // the part's windows: [firstWindow, endWindow)
    uint32_t endWindow = 0;
    // Set by the part's thread, read once it has ended: the windows before
    // scannedTo were scanned, and their findings are in findings, in frame order.
    uint32_t scannedTo = 0;
    PartFinding* findings = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    SampleWindow window;
    DetectorLanes lanes;
    InputFile input;  // a reader of its own (ShareInputFile)
    std::atomic<bool> stop{false};
    pthread_t thread{};
    bool running = false;
};

// The progress percentage after each block, in hundredths rounded half up:
// floor((done * 20000 + total) / (2 * total)). Blocks add 512 bytes to done, so
// the quotient is kept up to date by adding the quotient and remainder of one
// block's step, and the text is formatted again only when it changes.
struct ProgressMeter {
    uint64_t divisor = 1;
    uint64_t quotient = 0, remainder = 0;
    uint64_t stepQuotient = 0, stepRemainder = 0;
    uint64_t formattedFor = UINT64_MAX;
    char text[24] = {};
    size_t length = 0;
};

// The scan's part of the run's state record.
struct ScanState {
    ProgressMeter progress;
    bool allocationFailed = false;  // a pop record could not be allocated
    DetectorLanes lanes;
    ScanPart parts[kMaxScanParts - 1];  // the parts after the first (scan_parts.cpp)
};

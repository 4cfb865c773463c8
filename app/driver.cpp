// The driver: runs the stages in their fixed order (the fatal exits are fatal.cpp).
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <unistd.h>

#include "activity_log.h"
#include "classify.h"
#include "console.h"
#include "eliminate.h"
#include "fatal.h"
#include "options.h"
#include "program.h"
#include "run_record.h"
#include "scan.h"
#include "scan_parts.h"
#include "wave_header.h"

namespace {
constexpr const char* kBanner = "Tickstrip v1.0 written especially for Morvane & his Discreel";

// Ctrl-C is only noted here; the run stops at the next safe point (between blocks
// of the scan, between repairs), so that a repair is never half written.
void OnInterrupt(int) {
    // After the last output a Ctrl-C still counts: the run was asked to stop, so a
    // caller's loop must not read its end as a success.
    if (gRun.endingWith.load() == kExitOk) _exit(kExitInterrupted);
    if (gRun.interruptRequested) {
        // A second Ctrl-C: stop now, between two system calls, so never inside a
        // repair's write; the text written so far still goes out.
        FlushForSignal();
        _exit(kExitInterrupted);
    }
    gRun.interruptRequested = 1;
}
}  // namespace

void InitProcess() {
    InitConsole();
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    // Console and log writes that fail must not end the run, and a write of the input
    // past a file-size limit must fail (and be reported) rather than kill the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void ResetProgramState() {
    StopScanParts();
    CloseFiles();
    for (PopRecord* r = gRun.pops.head; r != nullptr;) {
        PopRecord* next = r->next;
        std::free(r);
        r = next;
    }
    std::destroy_at(&gRun);
    ::new (&gRun) ProgramState;
}

void RunProgram(int argc, char** argv) {
    InitProcess();
    ConsoleLine(kBanner);
    ParseCommandLine(argc, argv);
    OpenActivityLog();
    if (LogIsActive()) {
        LogLine(kBanner);
        CheckLogWritten(false);
    }
    ReadWaveHeader();
    CheckInterrupt();
    ScanFile();
    CheckInterrupt();
    MarkUnremovable();
    ClassifyPops();
    CheckInterrupt();
    // No repair unless the log line of its finding is in the file; when repairs may
    // follow, the lines are on the storage first, so that not even a crash of the
    // system can leave a repaired file without its record.
    CheckLogWritten(gRun.settings.eliminate != 0);
    EliminatePops();
    CheckInterrupt();
    ReportSummary();
    CheckLogWritten(false);
    CloseFiles();
    FatalExit(kExitOk);
}

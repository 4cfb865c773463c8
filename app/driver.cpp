// The driver: runs the stages in their fixed order and supplies the fatal exits.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <unistd.h>

#include "activity_log.h"
#include "classify.h"
#include "console.h"
#include "eliminate.h"
#include "options.h"
#include "program.h"
#include "scan.h"
#include "wave_header.h"

ProgramState gRun;

namespace {
constexpr const char* kBanner = "Tickstrip v1.0 written especially for Morvane & his Discreel";

ExitHook exitHook = nullptr;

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

void FatalExit(int code) {
    ConsoleFlush();
    LogFlush();
    // A Ctrl-C noted after the run's last check (while the summary was written or
    // the files closed) makes a run that ends well end with 255; the one that comes
    // from now on is taken by the handler. A fatal error keeps its own code.
    gRun.endingWith.store(code);
    if (code == kExitOk && gRun.interruptRequested.load()) code = kExitInterrupted;
    if (exitHook != nullptr) exitHook(code);
    _exit(code);
}

void SetExitHook(ExitHook hook) { exitHook = hook; }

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

bool InterruptRequested() { return gRun.interruptRequested != 0; }

void CheckInterrupt() {
    if (gRun.interruptRequested) FatalExit(kExitInterrupted);
}

namespace {
// The message of every fatal exit but the usage text (exit 7, options.cpp) and
// Ctrl-C (exit 255, none): one console line of the text before the input's name,
// the name when the message has one, and the text after it.
struct FatalMessage {
    ExitCode code;
    const char* before;
    bool named;
    const char* after;
};
constexpr FatalMessage kFatalMessages[] = {
    {kExitBadFormat, "Input file must be in format Stereo/44100/16", false, ""},
    {kExitCannotOpen, "Cannot open input file ", true, ""},
    {kExitCannotLog, "Cannot create log file POPS.LOG", false, ""},
    {kExitReadError, "Input file ", true, " reading error"},
    {kExitSeekError, "Input file ", true, " seeking error"},
    {kExitWriteError, "Cannot write to file ", true, ""},
    {kExitNotRiff, "", true, " is not RIFF file"},
    {kExitNotWave, "", true, " is not WAVE file"},
};
}  // namespace

void FatalError(ExitCode code) {
    for (const FatalMessage& m : kFatalMessages) {
        if (m.code != code) continue;
        ConsoleText(m.before);
        if (m.named) ConsoleText(gRun.inputName);
        ConsoleLine(m.after);
    }
    // A file in the wrong format is the one fatal exit that closes the log first.
    if (code == kExitBadFormat) CloseFiles();
    FatalExit(code);
}

void CheckRead(bool ok, size_t got, size_t wanted) {
    if (!ok || got != wanted) FatalError(kExitReadError);
}

void CheckSeek(bool ok) {
    if (!ok) FatalError(kExitSeekError);
}

void ReadChecked(void* data, size_t size) {
    size_t got = 0;
    bool ok = ReadInput(gRun.input, data, size, got);
    CheckRead(ok, got, size);
}

void CloseFiles() {
    LogClose();
    CloseInputFile(gRun.input);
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

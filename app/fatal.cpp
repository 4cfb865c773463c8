// The fatal exits: every stage ends a run through them, and the driver ends a
// good run through FatalExit too. The run's record lives here, beside them.
#include "fatal.h"

#include <unistd.h>

#include "console.h"
#include "input_file.h"
#include "run_record.h"

ProgramState gRun;

namespace {
ExitHook exitHook = nullptr;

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

bool InterruptRequested() { return gRun.interruptRequested != 0; }

void CheckInterrupt() {
    if (gRun.interruptRequested) FatalExit(kExitInterrupted);
}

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

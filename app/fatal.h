// The fatal exits and the checks that end a run (fatal.cpp): what every stage
// calls to stop, without reaching the driver that runs the stages.
#pragma once
#include <cstddef>

#include "records.h"

// Ends the process with the given code; console and log text is written out first.
[[noreturn]] void FatalExit(int code);
// Prints the message of the exit code (the table in fatal.cpp) and ends the run.
[[noreturn]] void FatalError(ExitCode code);
// After a read of the input: a failure or a short count ends the run (exit 4).
void CheckRead(bool ok, size_t got, size_t wanted);
// After a seek in the input: a failure ends the run (exit 5).
void CheckSeek(bool ok);
// Reads exactly size bytes at the current position, or ends the run (exit 4).
void ReadChecked(void* data, size_t size);
// Closes the log (if active) and the input file.
void CloseFiles();
// Ends the run with exit code 255 when Ctrl-C was pressed since the last call.
void CheckInterrupt();
// Whether Ctrl-C was pressed (for stages that must finish a step before ending).
bool InterruptRequested();

// For in-process harnesses (the fuzz target): FatalExit hands the exit code to the
// hook instead of ending the process. The hook must not return.
using ExitHook = void (*)(int code);
void SetExitHook(ExitHook hook);

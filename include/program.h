// Process-wide state of one run and the driver's helpers used by every stage.
#pragma once
#include <cstddef>
#include <string>

#include "input_file.h"
#include "records.h"

struct ProgramState {
    std::string typedName;  // the input file's name exactly as typed: what is opened
    std::string inputName;  // the same, upper-cased: what every message prints
    Settings settings;
    InputFile input;
    WaveLayout layout;
    SampleWindow window;
    PopList pops;
    PopCounts counts;
};

extern ProgramState gRun;

// Runs the whole tool and ends the process with its exit code.
[[noreturn]] void RunProgram(int argc, char** argv);

// Ends the process with the given code; console and log text is written out first.
[[noreturn]] void FatalExit(int code);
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
// Installs the Ctrl-C handler and the console; called once at the start.
void InitProcess();

// For in-process harnesses (the fuzz target): FatalExit hands the exit code to the
// hook instead of ending the process. The hook must not return.
using ExitHook = void (*)(int code);
void SetExitHook(ExitHook hook);
// Closes the files, frees the pop list and clears all state of a run, so that the
// next RunProgram in the same process starts afresh.
void ResetProgramState();

// The state record of a run and the driver's helpers that every stage uses
// (driver.cpp). wave/ and pops/ include it: the stages work on the run's record.
#pragma once
#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>

#include "console.h"
#include "eliminate.h"
#include "input_file.h"
#include "options.h"
#include "records.h"
#include "scan.h"

// All state of one run, by stage. Resetting a run is freeing the pop list and
// resetting this record. Strings that a fatal exit must not skip the destructor
// of live here too: the in-process harness ends a run with a jump.
struct ProgramState {
    // The command line (options.cpp).
    std::string typedName;  // the input file's name exactly as typed: what is opened
    std::string inputName;  // the same, upper-cased: what every message prints
    std::string argument;       // the argument being read, as typed
    std::string upperArgument;  // the same, upper-cased: what the option messages print
    Settings settings;
    OptionsGiven given;
    // The console and the activity log (console.cpp, activity_log.cpp).
    TextSink console;
    std::string logName;
    LogSink log;
    // The input file and its layout (input_file.cpp, wave_header.cpp).
    InputFile input;
    WaveLayout layout;
    // The scan (sample_window.cpp, scan.cpp, window_detector.cpp) and its findings.
    SampleWindow window;
    ScanState scan;
    PopList pops;
    // Classification (classify.cpp).
    PopCounts counts;
    // Repairs (eliminate.cpp).
    RepairStretch stretch;
    // Ctrl-C, set by the signal handler (driver.cpp); an atomic without locks, so that
    // the threads scanning later parts can see it too.
    std::atomic<int> interruptRequested{0};
    static_assert(std::atomic<int>::is_always_lock_free);
    // The exit code the process is ending with, once FatalExit has written out the
    // console and the log (-1 before): from then on a Ctrl-C has nothing left to
    // stop, and the handler ends a successful run with 255 at once.
    std::atomic<int> endingWith{-1};
};

extern ProgramState gRun;

// Runs the whole tool and ends the process with its exit code.
[[noreturn]] void RunProgram(int argc, char** argv);

// Ends the process with the given code; console and log text is written out first.
[[noreturn]] void FatalExit(int code);
// Prints the message of the exit code (the table in driver.cpp) and ends the run.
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
// Installs the Ctrl-C handler and the console; called once at the start.
void InitProcess();

// For in-process harnesses (the fuzz target): FatalExit hands the exit code to the
// hook instead of ending the process. The hook must not return.
using ExitHook = void (*)(int code);
void SetExitHook(ExitHook hook);
// Closes the files, frees the pop list and resets the state record, so that the
// next RunProgram in the same process starts afresh.
void ResetProgramState();

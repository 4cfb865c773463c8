// The driver (driver.cpp): runs the stages of one run in their fixed order. The
// stages include the run's record (run_record.h) and the fatal exits (fatal.h),
// never this header; the in-process harnesses (the tests, the fuzz target) include
// it, and with it the record, the exits and the input file that a harness opens
// into the record itself.
#pragma once
#include "fatal.h"
#include "input_file.h"
#include "run_record.h"

// Runs the whole tool and ends the process with its exit code.
[[noreturn]] void RunProgram(int argc, char** argv);

// Installs the Ctrl-C handler and the console; called once at the start.
void InitProcess();

// Closes the files, frees the pop list and resets the state record, so that the
// next RunProgram in the same process starts afresh.
void ResetProgramState();

// The state record of a run: all of it, by stage, in one process-wide record that
// the stages work on. It holds only records of this folder, so that every stage
// can read it without reaching the driver (app/) or another stage.
#pragma once
#include <atomic>
#include <string>

#include "records.h"
#include "repair_records.h"
#include "scan_records.h"
#include "sinks.h"

// All state of one run, by stage. Resetting a run is freeing the pop list and
// resetting this record. Strings that a fatal exit must not skip the destructor
// of live here too: the in-process harness ends a run with a jump.
struct ProgramState {
    // The command line (options.cpp).
    std::string typedName;      // the input file's name exactly as typed: what is opened
    std::string inputName;      // the same, upper-cased: what every message prints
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

// Defined beside the fatal exits (app/fatal.cpp).
extern ProgramState gRun;

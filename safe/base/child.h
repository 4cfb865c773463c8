// Running wavmend as a child process in a private directory, and Ctrl-C for the album.
#pragma once
#include <functional>
#include <string>
#include <vector>

// The wavmend to run: the override when given, else the one beside this executable,
// else the first on PATH; empty when none is found.
std::string FindWavmend(const std::string& override);

struct ChildResult {
    int exitCode = -1;  // the child's exit code; 128 + N when signal N ended it; -1: not run
    // Everything it wrote to standard output and standard error, but its progress text
    // ("NN.NN% done" before each break).
    std::string output;
    // Why wavmend could not write its log in its private directory (exit 3 there: a
    // full or unusable TMPDIR), or empty.
    std::string logProblem;
};

// One run of wavmend.
struct WavmendRun {
    std::string wavmend;            // the executable
    std::vector<std::string> args;  // its arguments, without its own name
    std::string directory;          // where it runs
    // When not negative, handed to the child as descriptor 3, so that a lock on it
    // lasts as long as the child runs, even if this process dies.
    int keepFd = -1;
    std::function<void(int)> progress;  // or empty: the child's percentage in hundredths
};

// Runs wavmend in a process group of its own (so that only the album's Ctrl-C
// handling reaches it), its standard output and error on a pipe, and reports its
// percentage to progress as it gives it. Returns exitCode -1 without running when
// the album was interrupted before the child could start.
ChildResult RunWavmend(const WavmendRun& run);

// Ctrl-C (SIGINT) and SIGTERM: every running child gets one SIGINT per signal
// received (so a second Ctrl-C ends wavmend at once, as it does on a terminal), and
// no new child starts. Call once, before any thread starts; the thread that takes
// the signals starts with the first child.
void InstallInterruptHandling();
bool AlbumInterrupted();
// Marks the album interrupted and hands Ctrl-C on to the running children, as the
// thread that takes the signals does; for a step that saw the signal pending before
// that thread took it, so that the album never starts another track meanwhile.
void NoteInterrupt();
// True once Ctrl-C (or SIGTERM, SIGHUP) came: noted by the album, or still waiting
// to be taken. Long steps of the companion's own (a FLAC decode, encode or check)
// look at it between blocks and stop.
bool StopRequested();

// The check of wavmend and its options (0 when they are taken, else the code the
// album ends with and its message), run once, by WavmendChecked, when the first track
// needs wavmend: an album whose tracks are all skipped or left alone runs no wavmend.
void CheckWavmendFirst(std::function<int(std::string&)> check);
// Runs the check the first time (a caller on another thread meanwhile waits for it);
// its code.
int WavmendChecked();
// The code of a check that failed, with its message; 0 when it passed or never ran.
int WavmendCheckFailed(std::string* message = nullptr);

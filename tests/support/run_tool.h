// The one process runner of the tests: runs a real binary of the project (wavmend
// unless told otherwise) in a directory and captures its exit code and its exact
// standard output bytes (standard error too, apart, when asked). Every run has a
// time limit: a tool that hangs is killed when it passes, and the run reports it.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "wav_builder.h"

namespace testrun {

struct Result {
    int exitCode = -1;          // the process exit code; 128 + signal when killed
    std::string output;         // standard output, byte for byte
    std::string error;          // standard error, byte for byte (Options::captureError)
    bool timedOut = false;      // killed at the time limit
    bool traceRefused = false;  // Options::whilePaused: the system would not let the tool be traced
};

// Exit codes of the child when the tool could not be started.
constexpr int kNoDirectory = 120;   // chdir into the run's directory failed
constexpr int kExecFailed = 121;    // exec failed: the binary is missing or out of reach
constexpr int kNoUserSwitch = 122;  // the switch to Options::runAsUser failed
constexpr int kNoTrace = 124;       // ptrace refused (Options::whilePaused)

// Where the tool's standard output goes.
enum class Output {
    Pipe,        // a pipe the runner reads
    Terminal,    // a pseudo-terminal the runner reads
    DevFull,     // /dev/full: every write fails with "no space"
    ClosedPipe,  // a pipe whose reading end is closed: every write fails with EPIPE
};

class Paused;

struct Options {
    long fileSizeLimit = -1;         // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
    bool defaultSizeSignal = false;  // with a limit: leave SIGXFSZ at its default action
    Output output = Output::Pipe;
    int pipeSize = -1;  // with Output::Pipe: ask for this pipe capacity
    // A user (and group) id to switch to before exec. That user runs the tool, and
    // loads the preloaded shims, from copies it can reach (ReachableCopy).
    int runAsUser = -1;
    std::string tool;        // the binary to run; empty: ToolPath()
    double timeLimit = 120;  // seconds; about hangs, never about speed
    // Seconds a wait for one event (output, a signal taken, a terminal's last text)
    // may take: past it the wait fails the test with a message naming the event,
    // instead of running on to the time limit.
    double eventLimit = 10;
    bool captureError = false;  // standard error into Result::error; else the test's own
    // Makes the test process the parent of whatever a child leaves behind when it
    // dies (PR_SET_CHILD_SUBREAPER, which then stays set), so that such orphans can
    // be found among the test's children and waited for.
    bool adoptOrphans = false;
    // Called with the tool's pid and its standard output so far, about every
    // millisecond while Finish (or Run) waits for the tool's end, so that a test can
    // act at the moment it chooses. The wait ends with the tool, even while a
    // process the tool started still holds its output open.
    std::function<void(pid_t, const std::string&)> watch;
    // When whilePaused is set, the tool runs under ptrace until its first write
    // to the file pauseAtWriteTo (relative to the run's directory) at or past
    // byte pauseFromOffset; whilePaused is called with the tool stopped just
    // before that write, and then the tool runs free.
    std::string pauseAtWriteTo;
    long long pauseFromOffset = 0;
    std::function<void(Paused&)> whilePaused;
};

// Preloads a shim (a shared library of the tests) into every tool the test runs
// while it lives; each name=value in `settings` is set in the environment too and
// taken away again at the end. In a sanitizer build the shim comes before the
// sanitizer's runtime, which the runtime then must not refuse.
class Preload {
public:
    Preload(const std::string& shim, const std::vector<std::pair<std::string, std::string>>& settings);
    ~Preload();
    Preload(const Preload&) = delete;
    Preload& operator=(const Preload&) = delete;

private:
    struct Saved {
        std::string name;
        bool was;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// A temporary directory that is removed with its contents when it goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const testwav::Bytes& bytes) const;
    testwav::Bytes Read(const std::string& name) const;
    bool Exists(const std::string& name) const;
    std::string ReadText(const std::string& name) const;

private:
    std::string path_;
};

// A running tool, for tests that act while it runs: they read its output only
// when they choose (so that it blocks on a full pipe), send it signals, and wait
// for its end. Everything waits at most until the time limit, after which the
// tool is killed. The destructor kills and reaps a tool still running.
class ToolProcess {
public:
    ToolProcess(const std::string& dir, const std::vector<std::string>& args, const Options& options = {});
    ToolProcess(const TempDir& dir, const std::vector<std::string>& args, const Options& options = {})
        : ToolProcess(dir.Path(), args, options) {}
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    int Pid() const { return pid_; }
    // Waits until standard output holds something to read (false: it ended or
    // the time limit passed first). Reads nothing.
    bool WaitForOutput();
    // Bytes waiting in the output pipe, not yet read, and what the pipe holds at most.
    int Unread() const;
    int PipeCapacity() const;
    void Signal(int sig);
    // Waits until a signal sent to the tool is no longer pending, that is, until
    // the tool has taken it (false: the time limit passed or the tool is gone).
    bool WaitUntilTaken(int sig);
    // Waits for the tool's end without reading its output; false when it did not
    // end within the time limit (it is then killed).
    bool WaitForExit();
    // The same, but false as soon as the tool is seen waiting in a write to a
    // pipe or terminal (for a reader, that is) instead of ending.
    bool WaitForExitWithoutReader();
    // Reads the output to its end, waits for the exit and returns the result.
    Result Finish();

private:
    friend class Paused;
    void TraceUntilPaused();
    bool ReadUntil(size_t bytes);
    void ReadAvailable();
    void DrainAfterExit();
    bool ReapNow(bool block);
    int RemainingMs() const;
    // Milliseconds left for an event that must come by eventEnd (and within the time
    // limit); 0 when either has passed, after a test failure naming the event when
    // it was the event's own limit.
    int EventMs(double eventEnd, const std::string& event) const;
    double EventEnd() const;
    void Kill();

    Options options_;
    std::string pausePath_;
    int pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool exited_ = false;
    int status_ = 0;
    bool timedOut_ = false;
    bool traceRefused_ = false;
    double deadline_ = 0;
    Result result_;
    sigset_t savedMask_;
};

// The tool stopped at the write chosen by Options::pauseAtWriteTo.
class Paused {
public:
    explicit Paused(ToolProcess& process) : process_(process) {}
    // Everything the tool wrote to standard output before the write it is stopped at.
    const std::string& OutputSoFar() const { return process_.result_.output; }
    // Reads on until the output so far holds at least `bytes` bytes (a terminal
    // passes text on a moment after it was written); false at the time limit.
    bool ReadUntil(size_t bytes) { return process_.ReadUntil(bytes); }
    void Signal(int sig) { process_.Signal(sig); }
    int Pid() const { return process_.pid_; }

private:
    ToolProcess& process_;
};

// Runs the tool (wavmend unless Options::tool) with the arguments, its working
// directory set to dir, and expects it to end within the time limit.
Result Run(const std::string& dir, const std::vector<std::string>& args, const Options& options = {});
inline Result Run(const TempDir& dir, const std::vector<std::string>& args, const Options& options = {}) {
    return Run(dir.Path(), args, options);
}

// The banner line with its CR LF, and the usage text after it.
extern const std::string kBanner;
extern const std::string kUsage;

// Path of the wavmend binary under test.
std::string ToolPath();

// The folder temporary directories go in: $TMPDIR when every user may enter it
// (tests run tools as another user in them), else /tmp.
std::string TempBase();

// Whether this process can run tools as user uid (Options::runAsUser): only root
// may take another user's ids, and a container may not know the user.
bool CanRunAs(int uid);

// True in CI (CI=true), where a test must not be skipped for want of what CI has.
bool InCi();

// Skips the test for want of something the system does not give it (a writable
// /dev/full, the right to trace the tool), but fails it in CI, where it must run.
#define SKIP_OUTSIDE_CI(why)                                          \
    do {                                                              \
        if (testrun::InCi()) FAIL() << why << ", as this test needs"; \
        GTEST_SKIP() << why;                                          \
    } while (0)

// For a test that runs a tool as user uid: skips it where that cannot be done, but
// fails it in CI, where it must run.
#define NEED_RUN_AS(uid)                                                                                  \
    do {                                                                                                  \
        if (!testrun::CanRunAs(uid)) {                                                                    \
            if (testrun::InCi()) FAIL() << "cannot run tools as user " << (uid) << ", as this test must"; \
            GTEST_SKIP() << "cannot run tools as user " << (uid) << " (only root can)";                   \
        }                                                                                                 \
    } while (0)

// A copy of the file at path that every user may read and run, in a folder of the
// test's made for the purpose under /tmp (mode 0755, removed when the test ends):
// the build tree, and so the binaries and shims, may lie below a folder only its
// owner may enter (a root's home is mode 0700). Each file is copied once, into the
// copy of its own folder, so that files side by side stay so: a run as another user
// copies the wavmend beside its tool too, since wavmend-safe runs the wavmend beside
// its own executable.
std::string ReachableCopy(const std::string& path);

// Runs body with this process, and so every tool it starts, allowed only the
// first n of its processors (fewer when it has fewer): the tool scans a long file
// in as many parts as it has processors, up to four.
void OnProcessors(int n, const std::function<void()>& body);

}  // namespace testrun

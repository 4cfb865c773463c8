// Runs the real wavmend binary in a fresh temporary directory and captures its
// exit code, its exact standard output bytes and the files it leaves.
#pragma once
#include <string>
#include <vector>

#include "wav_builder.h"

namespace testrun {

struct Result {
    int exitCode = -1;   // the process exit code; 128 + signal when killed
    std::string output;  // standard output, byte for byte
};

struct Options {
    long fileSizeLimit = -1;        // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
    bool defaultSizeSignal = false; // with a limit: leave SIGXFSZ at its default action
    double interruptAfter = -1;     // send SIGINT after this many seconds
    bool interruptOnOutput = false; // with interruptAfter: send it as soon as output arrives
    bool onTerminal = false;        // run with standard output on a pseudo-terminal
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

// Runs wavmend with the arguments, its working directory set to dir.
Result Run(const TempDir& dir, const std::vector<std::string>& args, const Options& options = {});

// The banner line with its CR LF, and the usage text after it.
extern const std::string kBanner;
extern const std::string kUsage;

// Waits for the child and returns its exit code, or 128 + the signal that ended it.
int WaitForExit(int pid);

// Path of the wavmend binary under test.
std::string ToolPath();

}  // namespace testrun

// Runs and file helpers for the end-to-end tests of wavmend-safe. The companion,
// wavmend and wavgen run through the tests' one process runner (run_tool.h), with
// standard output and standard error captured apart and a time limit. A watcher,
// called about every millisecond while the child runs, may signal it (or its
// children) at the moment it chooses: when a line appears, when a file reaches a
// state.
#pragma once
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "first_difference.h"
#include "run_tool.h"

namespace safetest {

struct Result {
    int code = -1;          // exit code; 128 + N when signal N ended it
    std::string out, err;   // standard output and standard error, byte for byte
    bool timedOut = false;  // the time limit ended it
};

// The runner's options (the tests here set watch).
using RunOptions = testrun::Options;

// Runs binary in dir. Children of a child that dies become this process's, for
// ReleaseOrphans.
inline Result Run(const std::string& binary, const std::string& dir, const std::vector<std::string>& args,
                  RunOptions options = {}) {
    options.tool = binary;
    options.captureError = true;
    options.adoptOrphans = true;
    testrun::Result r = testrun::Run(dir, args, options);
    return {r.exitCode, std::move(r.output), std::move(r.error), r.timedOut};
}

// A /proc file of pid, empty when pid is gone.
inline std::string ProcText(pid_t pid, const std::string& entry) {
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/" + entry).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The processes whose parent is pid (any of its threads).
inline std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(ProcText(pid, "task/" + task.path().filename().string() + "/children"));
        for (pid_t child; in >> child;) children.push_back(child);
    }
    return children;
}

// The state letter of pid in /proc ('R', 'S', 'T', 'Z', ...), 0 when it is gone.
inline char State(pid_t pid) {
    std::string text = ProcText(pid, "stat");
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Waits until done() holds, looking every 100 us, for at most 10 s; past that the
// test fails with a message naming the event that never came. False then.
inline bool WaitFor(const std::string& event, const std::function<bool()>& done, double seconds = 10) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!done()) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 >
            seconds) {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", seconds);
            ADD_FAILURE() << event << " never came within " << limit << " s";
            return false;
        }
        usleep(100);
    }
    return true;
}

// Stops pid and waits until it is stopped (or gone).
inline void Stop(pid_t pid) {
    kill(pid, SIGSTOP);
    WaitFor("process " + std::to_string(pid) + " stopping", [pid] {
        const char state = State(pid);
        return state == 'T' || state == 't' || state == 0 || state == 'Z';
    });
}

inline std::string WavmendBinary();

// True when pid is wavmend (past its exec) and has its own handler for Ctrl-C.
inline bool TakesCtrlC(pid_t pid) {
    static const std::string wavmend = std::filesystem::weakly_canonical(WavmendBinary()).string();
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() != wavmend) return false;
    std::istringstream in(ProcText(pid, "status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
}

// True when signal sig waits for pid (sent, not yet taken: pid is stopped).
inline bool Pending(pid_t pid, int sig) {
    std::istringstream in(ProcText(pid, "status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
            if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
    return false;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The name the companion gives a file it makes for name until it is in place,
// as a pattern of the shell's: NAME.XXXXXXXX.tmp, the X's its own random letters.
inline std::string TemporaryOf(const std::string& name) { return name + ".????????.tmp"; }
// The companion's temporary files for name in dir, by name.
inline std::vector<std::string> TemporariesOf(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        if (fnmatch(TemporaryOf(name).c_str(), file.c_str(), 0) == 0) found.push_back(file);
    }
    return found;
}

// Every file in dir by name, with its bytes.
inline std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] = ReadFile(e.path().string());
    return files;
}

// A temporary directory removed with its contents at the end of the test.
class Dir {
public:
    Dir() {
        std::string pattern = testrun::TempBase() + "/safe-test.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string SafeBinary() { return WAVMEND_SAFE_BINARY; }
inline std::string WavmendBinary() {
    std::string safe = SafeBinary();
    return safe.substr(0, safe.find_last_of('/') + 1) + "wavmend";
}

// True while pid exists and is not a zombie.
inline bool Alive(pid_t pid) {
    char state = State(pid);
    return state != 0 && state != 'Z';
}

// Lets a stopped wavmend that loads the step_writes shim (with stepFile as its
// WAVMEND_STEP_FILE) go on one write of its repairs at a time, until done() or until
// it ends; it is left stopped. Where it stops does not depend on how busy the machine
// is. The file exists only while it steps.
inline void StepWritesUntil(pid_t pid, const std::string& stepFile, const std::function<bool()>& done) {
    WriteFile(stepFile, "");
    while (Alive(pid) && !done()) {
        kill(pid, SIGCONT);
        WaitFor("process " + std::to_string(pid) + " stopping before its next write", [pid] {
            const char state = State(pid);
            return state == 'T' || state == 't' || state == 0 || state == 'Z';
        });
    }
    std::filesystem::remove(stepFile);
}

// Writes dir/stopping-wavmend, a wavmend for --wavmend that stops itself
// (SIGSTOP) before it becomes the real wavmend whenever its track is named name, so
// that a test can take each run of it from its first instruction on.
inline std::string StoppingWavmend(const std::string& dir, const std::string& name) {
    std::string path = dir + "/stopping-wavmend";
    WriteFile(path, "#!/bin/sh\nfor last; do :; done\n[ \"$last\" = '" + name + "' ] && kill -STOP $$\nexec '" +
                        WavmendBinary() + "' \"$@\"\n");
    chmod(path.c_str(), 0755);
    return path;
}

// Lets every process a killed companion left behind go on, and waits until each has
// ended. Run makes this process their new parent (a subreaper), so none is missed.
inline void ReleaseOrphans() {
    for (std::vector<pid_t> left; !(left = Children(getpid())).empty();) {
        // Again and again: one may stop itself only after a first SIGCONT.
        for (pid_t pid : left) kill(pid, SIGCONT);
        for (pid_t pid : left) waitpid(pid, nullptr, WNOHANG);
        usleep(200);
    }
}

// A child of pid that has stopped itself (see StoppingWavmend) and is not in seen:
// its survey run or its run that repairs; 0 when there is none.
inline pid_t StoppedChild(pid_t pid, bool survey, const std::vector<pid_t>& seen = {}) {
    for (pid_t child : Children(pid)) {
        if (State(child) != 'T' || std::find(seen.begin(), seen.end(), child) != seen.end()) continue;
        std::string args = ProcText(child, "cmdline");
        if ((args.find(std::string("\0/E:0\0", 6)) != std::string::npos) == survey) return child;
    }
    return 0;
}

// Runs the companion in dir.
// Options that kill the companion (SIGKILL) the first time it is seen stopped (by a
// call shim's stop); stopped tells whether it was.
inline RunOptions KillWhenStopped(bool& stopped) {
    RunOptions run;
    run.watch = [&stopped](pid_t pid, const std::string&) {
        if (!stopped && State(pid) == 'T') {
            stopped = true;
            kill(pid, SIGKILL);
        }
    };
    return run;
}

inline Result Safe(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options = {}) {
    return Run(SafeBinary(), dir, args, options);
}

// Writes a generated track: wavgen OUT --seconds S --pops N --seed K, plus extra words.
inline void Generate(const std::string& path, double seconds, int pops, int seed,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{
        path, "--seconds", std::to_string(seconds), "--pops", std::to_string(pops), "--seed", std::to_string(seed)};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = Run(WAVGEN_BINARY, ".", args);
    ASSERT_EQ(r.code, 0) << r.err;
}

// A direct run of wavmend with options and /L on a copy of track under the same file
// name, in a directory of its own: its exit code, its log and the copy's bytes after.
struct Direct {
    int code = -1;
    std::string log, bytes;
};
inline Direct DirectRun(const std::string& track, const std::vector<std::string>& options) {
    Dir scratch;
    std::string name = track.substr(track.find_last_of('/') + 1);
    WriteFile(scratch / name, ReadFile(track));
    std::vector<std::string> args = options;
    args.push_back("/L");
    args.push_back(name);
    Direct direct;
    direct.code = Run(WavmendBinary(), scratch.Path(), args).code;
    direct.bytes = ReadFile(scratch / name);
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path()))
        if (entry.path().extension() == ".LOG") direct.log = ReadFile(entry.path().string());
    return direct;
}

// A whole --undo of the track in dir: exit 0, the original bytes, no journal left.
inline void ExpectUndoRestores(const std::string& dir, const std::string& name, const std::string& original) {
    Result undo = Safe(dir, {"--undo", name});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(ReadFile(dir + "/" + name) == original) << name << " is not its original";
    EXPECT_FALSE(Exists(dir + "/" + name + ".undo"));
}

// What a run says on standard error when it met its journal ending in run `run` that
// never ended (killed) and put back the frames that run had changed.
inline std::string PutBackLine(const std::string& track, int run, size_t changed) {
    return "wavmend-safe: " + track + ": run " + std::to_string(run) +
           " of the journal never finished (killed, or the system went down): " +
           (changed == 0 ? std::string("it had changed no frame")
                         : "the " + std::to_string(changed) + (changed == 1 ? " frame" : " frames") +
                               " it had changed were put back") +
           ", and this run went on\n";
}

// The names in dir that end in ".tmp": what a killed run leaves until it is cleared.
inline std::vector<std::string> TmpFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
    }
    return found;
}

// Shell words that write bytes at offset of file (a shell word, quoted as needed),
// in place, as another program would.
inline std::string Poke(const std::string& file, size_t offset, const std::string& bytes) {
    std::string octal;
    for (unsigned char c : bytes) {
        const char escaped[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7))};
        octal.append(escaped, sizeof escaped);
    }
    return "printf '" + octal + "' | dd of=" + file + " bs=1 seek=" + std::to_string(offset) +
           " conv=notrunc status=none";
}

// Sets an environment variable for the life of the object (the runs the test makes
// meanwhile inherit it), and puts back what it was.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// The call shim (tests/shims/call_shim.cpp) in every run while it lives, with rule
// "CALL:NAME:WHAT" (testrun::Preload sets both and lets a sanitizer runtime come
// after the shim).
class CallShim {
public:
    explicit CallShim(const std::string& rule) : preload_(CALL_SHIM_LIBRARY, {{"WAVMEND_CALL_SHIM", rule}}) {}

private:
    testrun::Preload preload_;
};

// A track repaired by one run: its bytes before and after, and its journal.
struct Repaired {
    std::string original, repaired, journal;
};

inline Repaired RepairOnce(const Dir& dir, const std::string& name, int seed, const char* mode = "/E:2") {
    Repaired r;
    Generate(dir / name, 4, 24, seed, {"--demo"});
    r.original = ReadFile(dir / name);
    Result run = Safe(dir.Path(), {mode, name});
    EXPECT_EQ(run.code, 0) << run.err;
    r.repaired = ReadFile(dir / name);
    r.journal = ReadFile(dir / (name + ".undo"));
    EXPECT_NE(r.repaired, r.original);
    return r;
}

// The line a run (or, with preview, a preview) with /E:1 ends with on standard error
// when its tracks have n unsure pops (notes_test.cpp holds it word for word).
inline std::string UnsureLeft(unsigned n, bool preview = false) {
    const bool one = n == 1;
    return "wavmend-safe: " + std::to_string(n) +
           (one ? " unsure pop (a click in one channel)" : " unsure pops (clicks in one channel)") +
           (preview ? " would be left" : " left") + (one ? " as it is" : " as they are") +
           ": /E:1 repairs only pops in both channels; /E:2 repairs " + (one ? "it" : "them") +
           " too (look first with --preview --report /E:2)\n";
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Runs the companion with args in dir, calling act(companion, survey, repair) each
// time it looks (a run of wavmend seen stopped for the first time, or 0) until act
// returns true; the runs act leaves stopped go on, and at the end every run left
// behind is let go and waited for. fired: whether act ever returned true.
inline Result RunActingOnChildren(const std::string& dir, const std::vector<std::string>& args,
                                  std::vector<pid_t>& seen, const std::function<bool(pid_t, pid_t, pid_t)>& act,
                                  bool& fired) {
    RunOptions run;
    fired = false;
    run.watch = [&](pid_t pid, const std::string&) {
        pid_t survey = StoppedChild(pid, true, seen), repair = StoppedChild(pid, false, seen);
        for (pid_t p : {survey, repair})
            if (p != 0) seen.push_back(p);
        if (!fired) fired = act(pid, survey, repair);
        for (pid_t p : {survey, repair})
            if (p != 0) kill(p, SIGCONT);
    };
    Result r = Safe(dir, args, run);
    ReleaseOrphans();
    return r;
}

}  // namespace safetest

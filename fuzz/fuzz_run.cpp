// fuzz_run: libFuzzer target that runs the whole tool in-process on a fuzzed file
// with fuzzed options, in a private temporary directory, and checks that
//  - the run ends with one of the tool's exit codes 0..9 (255 means Ctrl-C, which
//    never happens here; a crash, hang or sanitizer report is a finding too);
//  - the input keeps its length, and keeps every byte when the run was /E:0 or
//    ended with any code other than 0 (done) and 6 (a repair write failed);
//  - the run leaves no file behind other than the input and its log.
//
// Input layout: byte 0 picks how many option words (0..4) come from the menu below,
// one byte each picks the words, one byte picks the file name and where it stands
// among the words; every byte after those is the file.
//
// The tool ends every run through FatalExit; the exit hook longjmps back here with
// the exit code, and ResetProgramState clears the run's state for the next input.
// The jump skips the destructors of everything on the tool's stack: the tool keeps
// every string that lives across a fatal exit in its state record (gRun), so that
// nothing the jump skips owns memory.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "program.h"

namespace {

const char* const kWords[] = {
    "/E:0",     "/E:1",  "/E:2",         "/e:2",          "/E:256", "/E:257", "/E:3",   "/E:$FF",
    "/L",       "/l",    "/LOG",         "/L:1",          "/D:0",   "/D:75",  "/D:1",   "/D:65535",
    "/D:65536", "/D:-1", "/D:$FFFFFFFF", "/D:2147483648", "/d:$10", "/T:0",   "/T:100", "/T:15",
    "/T:$F",    "/T:",   "/T15",         "/R:0",          "/R:100", "/R:-1",  "/R:50",  "/S:3",
    "/S:64",    "/S:2",  "/S:65",        "/S:$10",        "/s:4",   "/X:1",   "/",      "extra.wav",
    "/D: 5",    "/E:+2", "/E:-254",      "/S:$",          "/D:-",   "/T:1x",
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// The name given on the command line, and whether the fuzzed bytes are found by it.
struct NameChoice {
    const char* typed;   // the argument
    const char* stored;  // where the file bytes are written, relative to the work dir
};
const NameChoice kNames[] = {
    {"in.wav", "in.wav"},          // lower case: opened as typed
    {"In.Wav", "In.Wav"},          // mixed case
    {"sub/in.wav", "sub/in.wav"},  // a directory part: the log still goes into the cwd
    {"IN.LOG", "IN.LOG"},          // the log's own name: /L must refuse it
    {"missing.wav", "in.wav"},     // cannot be opened
    {"sub", "in.wav"},             // a directory given as the file
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

std::jmp_buf exitJump;
int exitCode = -1;
std::string workDir;
int homeDir = -1;

[[noreturn]] void OnExit(int code) {
    exitCode = code;
    std::longjmp(exitJump, 1);
}

void DiscardConsole(const char*, size_t) {}

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_run: %s (exit code %d)\n", what, exitCode);
    std::abort();
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Fail("cannot write the input file");
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) Fail("cannot write the input file");
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    close(fd);
    return n == 0;
}

// Empties the work directory except for the sub directory; reports strays.
bool CleanWorkDir(const char* input) {
    bool onlyExpected = true;
    for (const char* dirName : {".", "sub"}) {
        DIR* dir = opendir(dirName);
        if (dir == nullptr) continue;
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = std::string(dirName) + "/" + name;
            if (std::strcmp(dirName, ".") == 0 && name == "sub") continue;
            std::string rel = std::strcmp(dirName, ".") == 0 ? name : "sub/" + name;
            if (rel != input && rel != "IN.LOG") onlyExpected = false;
            unlink(path.c_str());
        }
        closedir(dir);
    }
    return onlyExpected;
}

// At the end of the fuzzing session: remove the work directory.
void RemoveWorkDir() {
    if (fchdir(homeDir) != 0) return;
    std::string sub = workDir + "/sub";
    for (const std::string& d : {sub, workDir}) {
        if (DIR* dir = opendir(d.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                if (name != "." && name != ".." && name != "sub") unlink((d + "/" + name).c_str());
            }
            closedir(dir);
        }
    }
    rmdir(sub.c_str());
    rmdir(workDir.c_str());
}

void SetUp() {
    char pattern[] = "/tmp/wavmend-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("cannot make the work directory");
    workDir = pattern;
    if (mkdir((workDir + "/sub").c_str(), 0755) != 0) Fail("cannot make the sub directory");
    homeDir = open(".", O_RDONLY | O_DIRECTORY);
    if (homeDir < 0) Fail("cannot open the current directory");
    std::atexit(RemoveWorkDir);
    SetExitHook(OnExit);
    SetConsoleWriter(DiscardConsole, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (workDir.empty()) SetUp();
    if (size < 2) return 0;

    size_t at = 0;
    size_t wordCount = data[at++] % 5;
    if (size < at + wordCount + 1) return 0;
    std::vector<std::string> words;
    bool eliminateNothing = false;
    for (size_t k = 0; k < wordCount; ++k) {
        std::string w = kWords[data[at++] % kWordCount];
        if (w == "/E:0" || w == "/E:256") eliminateNothing = true;
        words.push_back(w);
    }
    uint8_t nameByte = data[at++];
    const NameChoice& name = kNames[nameByte % kNameCount];
    size_t namePlace = (nameByte / kNameCount) % (wordCount + 1);
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(namePlace), name.typed);
    const uint8_t* file = data + at;
    size_t fileSize = size - at;

    if (chdir(workDir.c_str()) != 0) Fail("cannot enter the work directory");
    WriteFile(name.stored, file, fileSize);

    std::vector<std::string> argStore = {"wavmend"};
    argStore.insert(argStore.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    exitCode = -1;
    if (setjmp(exitJump) == 0) {
        RunProgram(static_cast<int>(argStore.size()), argv.data());
    }
    ResetProgramState();

    if (exitCode < 0 || exitCode > 9) Fail("undocumented exit code");
    std::vector<uint8_t> after;
    if (!ReadFile(name.stored, after)) Fail("the input file is gone");
    if (after.size() != fileSize) Fail("the input file changed its length");
    bool mustKeep = eliminateNothing || (exitCode != 0 && exitCode != 6);
    if (mustKeep && (fileSize != 0 && std::memcmp(after.data(), file, fileSize) != 0))
        Fail("the input file changed although no repair was allowed");
    if (!CleanWorkDir(name.stored)) Fail("the run left an unexpected file");
    if (fchdir(homeDir) != 0) Fail("cannot return to the start directory");
    return 0;
}

// Child processes: wavmend runs in a private directory with its output on a pipe.
#include "child.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "log_lines.h"

extern char** environ;

namespace {
std::mutex childrenLock;
std::set<pid_t> children;  // running wavmend processes, guarded by childrenLock
bool interrupted = false;  // guarded by childrenLock
sigset_t interruptSignals;

// A thread of its own takes the signals, so that starting a child and telling the
// running ones never race with a handler. It starts with the first child: until a
// child runs there is no one to tell, and a signal sent meanwhile waits, blocked,
// until AlbumInterrupted or that thread takes it.
std::once_flag signalThreadStarted;
std::atomic<bool> signalThreadRuns{false};

void WaitForSignals() {
    for (;;) {
        int signal = 0;
        if (sigwait(&interruptSignals, &signal) == 0) NoteInterrupt();
    }
}

// Before the signals' thread runs: the signals sent so far, taken as it takes them.
void TakeWaitingSignals() {
    if (signalThreadRuns) return;
    const timespec now{0, 0};
    while (sigtimedwait(&interruptSignals, nullptr, &now) > 0) NoteInterrupt();
}

// Those sent before are taken first, so that no child starts after a Ctrl-C.
void StartSignalThread() {
    std::call_once(signalThreadStarted, [] {
        TakeWaitingSignals();
        std::thread(WaitForSignals).detach();
        signalThreadRuns = true;
    });
}

// The check of wavmend and its options, run before the first run a track makes.
std::mutex checkLock;
std::function<int(std::string&)> wavmendCheck;  // guarded by checkLock, as the rest
bool checked = true;
int checkCode = 0;
std::string checkMessage;

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The last "NN.NN% done" in text, in hundredths; -1 when there is none. Only the
// digits before it are read: it is called once for what arrived at once, never for
// every percentage in it.
int LastProgress(std::string_view text) {
    const size_t at = text.rfind(kProgressTail);
    if (at == std::string_view::npos) return -1;
    size_t start = at;
    while (start > 0 && (text[start - 1] == '.' || (text[start - 1] >= '0' && text[start - 1] <= '9'))) --start;
    const std::string_view number = text.substr(start, at - start);
    const size_t dot = number.find('.');
    if (dot == std::string_view::npos || dot == 0) return -1;
    // Each part's leading digits, as atoi reads them (a part too long for a
    // percentage is none).
    auto digits = [](std::string_view part) {
        int value = 0;
        for (size_t k = 0; k < part.size() && k < 6 && part[k] != '.'; ++k) value = 10 * value + (part[k] - '0');
        return value;
    };
    return digits(number.substr(0, dot)) * 100 + digits(number.substr(dot + 1));
}
}  // namespace

std::string FindWavmend(const std::string& override) {
    if (!override.empty()) return Executable(override) ? override : "";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string beside(self, static_cast<size_t>(n));
        beside = beside.substr(0, beside.find_last_of('/') + 1) + "wavmend";
        if (Executable(beside)) return beside;
    }
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/wavmend";
        if (Executable(candidate)) return candidate;
        at = end + 1;
    }
    return "";
}

void InstallInterruptHandling() {
    sigemptyset(&interruptSignals);
    sigaddset(&interruptSignals, SIGINT);
    sigaddset(&interruptSignals, SIGTERM);
    sigaddset(&interruptSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &interruptSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The news that another program opened a track under the write-back's lease
    // (WriteLease): nothing to do but finish, so it stays pending, unread. (A child's
    // signals start unblocked, and a pending one is not handed down.)
    sigset_t lease;
    sigemptyset(&lease);
    sigaddset(&lease, SIGIO);
    pthread_sigmask(SIG_BLOCK, &lease, nullptr);
}

void NoteInterrupt() {
    std::lock_guard<std::mutex> hold(childrenLock);
    interrupted = true;
    for (pid_t pid : children) kill(pid, SIGINT);
}

bool AlbumInterrupted() {
    TakeWaitingSignals();
    std::lock_guard<std::mutex> hold(childrenLock);
    return interrupted;
}

void CheckWavmendFirst(std::function<int(std::string&)> check) {
    std::lock_guard<std::mutex> hold(checkLock);
    wavmendCheck = std::move(check);
    checked = !wavmendCheck;
    checkCode = 0;
    checkMessage.clear();
}

int WavmendChecked() {
    std::lock_guard<std::mutex> hold(checkLock);
    if (!checked) {
        checked = true;
        checkCode = wavmendCheck(checkMessage);
    }
    return checkCode;
}

int WavmendCheckFailed(std::string* message) {
    std::lock_guard<std::mutex> hold(checkLock);
    if (message != nullptr) *message = checkMessage;
    return checkCode;
}

namespace {
// Starts wavmend with its output on the pipe's write end; -1 when the album was
// interrupted first, or when it cannot start (result then says why).
pid_t Spawn(const WavmendRun& run, int writeEnd, ChildResult& result) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(run.wavmend.c_str()));
    for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn, not fork: no copy of this process's memory map, so that jobs do not
    // queue behind each other's start.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 2);
    if (run.keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, run.keepFd, 3);
    posix_spawn_file_actions_addchdir_np(&actions, run.directory.c_str());
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int spawned = 0;
    StartSignalThread();
    {
        std::lock_guard<std::mutex> hold(childrenLock);
        if (!interrupted) {
            spawned = posix_spawn(&pid, run.wavmend.c_str(), &actions, &attributes, argv.data(), environ);
            if (spawned == 0) children.insert(pid);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        result.exitCode = 127;
        result.output = std::string("cannot run ") + run.wavmend + ": " + std::strerror(spawned);
        return -1;
    }
    return pid;
}

// What the child writes, kept as it arrives without its progress text: wavmend
// writes a percentage for every block when redirected, megabytes of it on a long
// track, and only the newest of them matters (it is told to progress, never kept).
// Each piece between two line breaks (CR or LF) loses what stands up to its last
// "% done", as a reader of the whole text would drop it; a piece that was only
// progress goes with the break after it, so that the text kept reads as the whole
// one does once its progress and the empty lines it leaves are taken out, and does
// not grow with the track. Of what arrived at once only the newest percentage is
// read.
class OutputKeeper {
public:
    OutputKeeper(const std::function<void(int)>& progress, std::string& kept) : progress_(progress), kept_(kept) {}
    void Take(const char* bytes, size_t size) {
        const char* end = bytes + size;
        const char* at = bytes;
        std::string_view newest;  // the last piece of what arrived with a percentage in it
        if (!line_.empty()) {
            // The piece begun before ends with the first break of what arrived.
            const char* cut = NextBreak(at, end);
            line_.append(at, static_cast<size_t>(cut - at));
            at = cut;
            if (cut == end) return Told(Pending(), line_.size() > kLongestPiece);
            Note(line_);
            EndPiece(line_, *cut, newest);
            newest = std::string_view();
            line_.clear();
            ++at;
        }
        for (const char* cut; (cut = NextBreak(at, end)) != end; at = cut + 1)
            EndPiece(std::string_view(at, static_cast<size_t>(cut - at)), *cut, newest);
        line_.assign(at, static_cast<size_t>(end - at));
        // A piece with no break yet may hold the newest percentage.
        const std::string_view pending = Pending();
        Told(pending.empty() ? newest : pending, line_.size() > kLongestPiece);
    }
    void End() {
        Note(line_);
        Keep(line_);
        line_.clear();
    }

private:
    static constexpr size_t kLongestPiece = 1 << 16;
    static const char* NextBreak(const char* at, const char* end) {
        while (at != end && *at != '\r' && *at != '\n') ++at;
        return at;
    }
    // The piece with no break yet when it holds a percentage, else nothing.
    std::string_view Pending() const {
        return line_.find(kProgressTail) != std::string::npos ? std::string_view(line_) : std::string_view();
    }
    static bool EndsWithProgress(std::string_view piece) {
        return piece.size() >= kProgressTailSize &&
               piece.compare(piece.size() - kProgressTailSize, kProgressTailSize, kProgressTail) == 0;
    }
    // A whole piece and the break after it; newest is left on it when it holds a percentage.
    // (A piece of only progress takes its break along, unless what was kept before
    // it ends in no break: a long piece kept so far.)
    void EndPiece(std::string_view piece, char lineBreak, std::string_view& newest) {
        if (EndsWithProgress(piece) && (kept_.empty() || kept_.back() == '\r' || kept_.back() == '\n')) {
            newest = piece;
            return;
        }
        if (Keep(piece)) newest = piece;
        kept_.push_back(lineBreak);
    }
    // What stands after the piece's last "% done" (all of it when it has none) goes
    // to the text kept; true when it had one.
    bool Keep(std::string_view piece) {
        const size_t done = piece.rfind(kProgressTail);
        kept_.append(done == std::string_view::npos ? piece : piece.substr(done + kProgressTailSize));
        return done != std::string_view::npos;
    }
    void Note(std::string_view piece) {
        const int now = LastProgress(piece);
        if (now >= 0) newest_ = now;
    }
    // Tells the newest percentage; a piece grown without a break for long is kept so
    // far, so that nothing grows without a bound.
    void Told(std::string_view newest, bool tooLong) {
        Note(newest);
        if (progress_ && newest_ >= 0 && newest_ != shown_) progress_(shown_ = newest_);
        if (tooLong) End();
    }
    const std::function<void(int)>& progress_;
    std::string& kept_;
    std::string line_;
    int shown_ = -1, newest_ = -1;
};

// Everything the child writes but its progress text, until it closes its end, with
// its percentage told.
void ReadOutput(int readEnd, const std::function<void(int)>& progress, std::string& output) {
    char buf[65536];
    OutputKeeper keeper(progress, output);
    for (;;) {
        ssize_t n = read(readEnd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        keeper.Take(buf, static_cast<size_t>(n));
    }
    keeper.End();
}

// Waits for the child's end: its exit code, or 128 + N when signal N ended it.
int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> hold(childrenLock);
        children.erase(pid);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace

ChildResult RunWavmend(const WavmendRun& run) {
    ChildResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.output = "cannot make a pipe";
        return result;
    }
    // Redirected, wavmend writes its progress text for every block, megabytes of it
    // for a long track: a pipe of 1 MiB rather than 64 KiB lets it write on instead of
    // waiting for this process to read (no harm where the system allows less).
    fcntl(pipeFds[0], F_SETPIPE_SZ, 1 << 20);
    const pid_t pid = Spawn(run, pipeFds[1], result);
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return result;
    }
    ReadOutput(pipeFds[0], run.progress, result.output);
    close(pipeFds[0]);
    result.exitCode = Reap(pid);
    return result;
}

// The one process runner of the tests.
//
// SIGCHLD is blocked in the test process while a tool runs, so that its end (or,
// under ptrace, its next stop) can be awaited with a timeout by sigtimedwait;
// every wait is bounded by the run's time limit, after which the tool is killed.
#include "run_tool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

extern char** environ;

namespace testrun {

// Starts a program as a child process in a chosen directory, gathers what it prints and reports
// how it ended. The ToolProcess constructor forks, and with a whilePaused callback it also carries
// the run through the traced pause before it returns. After that the caller may wait for events,
// send signals or read, and Finish collects the end, drains the output and builds the Result.
// ReapNow is the one place that calls waitpid and sets exited_, and the other methods rely on that
// flag. Run wraps the whole sequence, while OnProcessors and Preload change the affinity and
// environment that a child inherits.
const std::string kBanner = "Tickstrip v1.0 written especially for Morvane & his Discreel\r\n";
const std::string kUsage =
    "\r\n"
    "Usage:\r\n"
    "   WAVMEND <Options> FILENAME <Options>\r\n"
    "\r\n"
    "Options is:\r\n"
    "   /D:<N> - don't remove pops with fronts less than N (default 75)\r\n"
    "   /T:<N> - pops tolerance in percents (default 15%)\r\n"
    "   /R:<N> - left front to right front ratio in percents (default 20%)\r\n"
    "   /S:<N> - check N samples from both sides of suspected pop (default 10)\r\n"
    "   /E:<N> - eliminate pops\r\n"
    "            0 - don't eliminate\r\n"
    "            1 - sure pops only (default)\r\n"
    "            2 - all pops found\r\n"
    "   /L     - log activity (default off)\r\n";

std::string ToolPath() {
    // The environment variable wins over the path compiled in under the same name.
    const char* fromEnv = std::getenv("WAVMEND_BINARY");
    return fromEnv != nullptr ? fromEnv : WAVMEND_BINARY;
}

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

namespace {

// Whether every user may enter dir and every folder on its way.
bool EveryoneMayEnter(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::canonical(dir, ec);
    if (ec) return false;
    for (;;) {
        struct stat st;
        if (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
        if (at == at.root_path()) return true;
        at = at.parent_path();
    }
}

// Takes user uid's ids (its own group's too, and no other groups). In a child
// between fork and exec: only async-signal-safe calls.
bool SwitchUser(int uid) {
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 && setuid(static_cast<uid_t>(uid)) == 0;
}

// The copies of ReachableCopy: made on first use, removed at the test's end (by the
// process that made them, never by a child that ends).
class Copies {
public:
    ~Copies() {
        std::error_code ec;
        if (!root_.empty() && getpid() == owner_) std::filesystem::remove_all(root_, ec);
    }
    std::string Of(const std::string& path);

private:
    bool MakeRoot();
    std::string root_;
    pid_t owner_ = 0;
    std::map<std::string, std::string> made_;
};

bool Copies::MakeRoot() {
    char pattern[] = "/tmp/wavmend-reachable-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) return false;
    root_ = pattern;
    owner_ = getpid();
    return true;
}

std::string Copies::Of(const std::string& path) {
    // Named by the original's path as given (links not followed), so that a copy of
    // a tool keeps its name and its folder's copies sit beside it.
    const std::filesystem::path source = std::filesystem::absolute(path).lexically_normal();
    const auto known = made_.find(source.string());
    if (known != made_.end()) return known->second;
    if (root_.empty() && !MakeRoot()) {
        ADD_FAILURE() << "cannot make a folder under /tmp for copies every user may reach: " << std::strerror(errno);
        return path;
    }
    std::filesystem::path at = root_;
    for (const auto& part : source.parent_path().relative_path()) {
        at /= part;
        mkdir(at.c_str(), 0755);
        chmod(at.c_str(), 0755);  // whatever the umask
    }
    const std::filesystem::path copy = at / source.filename();
    std::error_code ec;
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || chmod(copy.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot copy " << source << " where every user may reach it: " << ec.message();
        return path;
    }
    return made_[source.string()] = copy.string();
}

// The tool, for another user: a copy, with the wavmend beside the tool copied
// beside the copy (wavmend-safe runs the wavmend beside its own executable).
std::string ReachableTool(const std::string& tool) {
    const std::string beside = (std::filesystem::path(tool).parent_path() / "wavmend").string();
    if (beside != tool && access(beside.c_str(), X_OK) == 0) ReachableCopy(beside);
    return ReachableCopy(tool);
}

// This process's environment, for another user: each shim that LD_PRELOAD names
// by its path (the list is split at colons and spaces) is replaced by a copy.
std::vector<std::string> ReachableEnvironment() {
    const std::string preload = "LD_PRELOAD=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind(preload, 0) == 0) {
            const std::string list = text.substr(preload.size());
            text = preload;
            for (size_t at = 0, end; at <= list.size(); at = end + 1) {
                end = std::min(list.find_first_of(": ", at), list.size());
                const std::string shim = list.substr(at, end - at);
                if (shim.empty()) continue;
                if (text.size() > preload.size()) text += ':';
                text += shim.find('/') != std::string::npos ? ReachableCopy(shim) : shim;
            }
        }
        environment.push_back(text);
    }
    return environment;
}

}  // namespace

std::string ReachableCopy(const std::string& path) {
    static Copies copies;
    return copies.Of(path);
}

std::string TempBase() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    return !ec && EveryoneMayEnter(base) ? base.string() : "/tmp";
}

bool CanRunAs(int uid) {
    static std::map<int, bool> known;
    const auto found = known.find(uid);
    if (found != known.end()) return found->second;
    bool can = false;
    if (geteuid() == 0) {
        const pid_t pid = fork();
        if (pid == 0) _exit(SwitchUser(uid) ? 0 : 1);
        int status = 0;
        can = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return known[uid] = can;
}

TempDir::TempDir() {
    std::string base = TempBase() + "/wavmend-test-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const testwav::Bytes& bytes) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

testwav::Bytes TempDir::Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return testwav::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TempDir::ReadText(const std::string& name) const {
    testwav::Bytes b = Read(name);
    return std::string(b.begin(), b.end());
}

bool TempDir::Exists(const std::string& name) const {
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(File(name).c_str(), &st) == 0;
}

namespace {

double Now() {
    struct timespec t;
    // The monotonic clock keeps deadlines steady when the system's wall time is changed.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// In the child, between fork and exec: only async-signal-safe calls.
// With envp null, the tool gets this process's environment.
[[noreturn]] void ExecTool(const char* dir, const char* tool, char* const* argv, char* const* envp,
                           const Options& options, int errFd, bool traced) {
    if (errFd >= 0) dup2(errFd, 2);
    if (chdir(dir) != 0) _exit(kNoDirectory);
    if (options.fileSizeLimit >= 0) {
        signal(SIGXFSZ, options.defaultSizeSignal ? SIG_DFL : SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    } else {
        signal(SIGXFSZ, SIG_DFL);
    }
    if (options.runAsUser >= 0 && !SwitchUser(options.runAsUser)) _exit(kNoUserSwitch);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNoTrace);
    if (envp != nullptr) {
        execve(tool, argv, envp);
    } else {
        execv(tool, argv);
    }
    _exit(kExecFailed);
}

bool IsWriteCall(unsigned long long nr) {
    switch (nr) {
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
#ifdef SYS_pwritev2
        case SYS_pwritev2:
#endif
            return true;
        default: return false;
    }
}

// Meaningful only for numbers IsWriteCall accepts, since anything but the two named calls yields
// true. The calls with an offset carry it as their fourth argument, args[3].
bool HasExplicitOffset(unsigned long long nr) { return nr != SYS_write && nr != SYS_writev; }

std::string FdTarget(int pid, unsigned long long fd) {
    char link[64], target[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", pid, fd);
    // readlink adds no terminating null, so the string is built from the returned length; a
    // failure gives an empty string.
    const ssize_t n = readlink(link, target, PATH_MAX);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

long long FdPosition(int pid, unsigned long long fd) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/fdinfo/%llu", pid, fd);
    std::ifstream in(name);
    std::string key;
    // Stays -1 when the entry cannot be read, which is below any pause offset of 0 or more.
    long long pos = -1;
    while (in >> key) {
        if (key == "pos:") {
            in >> pos;
            break;
        }
    }
    return pos;
}

// Whether a signal is pending for the process (shared or for its thread).
bool SignalPending(int pid, int sig) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/status", pid);
    std::ifstream in(name);
    std::string line;
    bool pending = false;
    while (std::getline(in, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            // The mask is hexadecimal and signal n is bit n - 1: for SIGINT (2) a mask of 2
            // shifted right by 1 gives 1, so it is pending.
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if ((mask >> (sig - 1)) & 1) pending = true;
        }
    }
    return pending;
}

}  // namespace

ToolProcess::ToolProcess(const std::string& dir, const std::vector<std::string>& args, const Options& options)
    : options_(options) {
    deadline_ = Now() + options.timeLimit;
    const bool traced = static_cast<bool>(options.whilePaused);
    if (traced) {
        char resolved[PATH_MAX];
        const std::string wanted = dir + "/" + options.pauseAtWriteTo;
        pausePath_ = realpath(wanted.c_str(), resolved) != nullptr ? resolved : wanted;
    }
    std::string tool = options.tool.empty() ? ToolPath() : options.tool;
    // Another user runs what the tests built from copies it can reach.
    std::vector<std::string> environment;
    if (options.runAsUser >= 0) {
        tool = ReachableTool(tool);
        environment = ReachableEnvironment();
    }
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* const* env = options.runAsUser >= 0 ? envp.data() : nullptr;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(tool.data());
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string& where = dir;
    if (options.adoptOrphans && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::abort();

    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &savedMask_);

    // Every descriptor made here is close-on-exec: a tool started while another
    // runs must not hold the other's pipes open.
    int errFds[2] = {-1, -1};
    if (options.captureError && pipe2(errFds, O_CLOEXEC) != 0) std::abort();
    if (options.output == Output::Terminal) {
        struct termios raw = {};
        cfmakeraw(&raw);
        pid_ = forkpty(&outFd_, nullptr, &raw, nullptr);
        if (pid_ == 0) ExecTool(where.c_str(), tool.c_str(), argv.data(), env, options, errFds[1], traced);
        if (outFd_ >= 0) fcntl(outFd_, F_SETFD, FD_CLOEXEC);
    } else {
        int pipeFds[2] = {-1, -1};
        if (options.output != Output::DevFull) {
            if (pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
            if (options.pipeSize > 0) fcntl(pipeFds[1], F_SETPIPE_SZ, options.pipeSize);
            if (options.output == Output::ClosedPipe) {
                close(pipeFds[0]);
                pipeFds[0] = -1;
            }
        }
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int devFull = options.output == Output::DevFull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(devFull >= 0 ? devFull : pipeFds[1], 1);
            if (devNull >= 0) dup2(devNull, 0);
            ExecTool(where.c_str(), tool.c_str(), argv.data(), env, options, errFds[1], traced);
        }
        if (devNull >= 0) close(devNull);
        if (devFull >= 0) close(devFull);
        if (pipeFds[1] >= 0) close(pipeFds[1]);
        outFd_ = pipeFds[0];
    }
    if (pid_ < 0) std::abort();
    if (errFds[1] >= 0) close(errFds[1]);
    errFd_ = errFds[0];
    for (int fd : {outFd_, errFd_})
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (traced) TraceUntilPaused();
}

ToolProcess::~ToolProcess() {
    if (!exited_) {
        // A child still running is killed and reaped, so no test leaves a process or a zombie
        // behind.
        Kill();
        ReapNow(true);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
    sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
}

int ToolProcess::RemainingMs() const {
    const double left = deadline_ - Now();
    // The added 1 keeps 0 for a deadline that has passed: 0.0004 s left gives 0 + 1 = 1 ms, not 0.
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

double ToolProcess::EventEnd() const { return Now() + options_.eventLimit; }

int ToolProcess::EventMs(double eventEnd, const std::string& event) const {
    const double left = std::min(deadline_, eventEnd) - Now();
    if (left > 0) return static_cast<int>(left * 1000) + 1;
    // Only the event's own limit is reported here. When the whole run's deadline comes first, the
    // callers see 0 and the run is treated as timed out.
    if (eventEnd < deadline_) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", options_.eventLimit);
        ADD_FAILURE() << event << " never came within " << limit << " s";
    }
    return 0;
}

void ToolProcess::Kill() {
    if (exited_) return;
    kill(pid_, SIGKILL);  // not yet reaped, so the id is still this child's
    // Every kill through this method marks the run as timed out. The child is not reaped here, so
    // ReapNow must follow.
    timedOut_ = true;
}

// Collects a state change of the child: its end, or a ptrace stop. With block,
// waits up to the time limit (then kills the child and waits for its end).
bool ToolProcess::ReapNow(bool block) {
    for (;;) {
        int status = 0;
        // WNOHANG keeps the call from blocking, as waitpid has no timeout of its own; the waiting
        // is done by sigtimedwait below.
        const pid_t got = waitpid(pid_, &status, WNOHANG | __WALL);
        if (got == pid_) {
            // A ptrace stop also returns true but leaves exited_ false, so callers must check
            // exited_ to know that the tool has ended.
            status_ = status;
            if (WIFEXITED(status) || WIFSIGNALED(status)) exited_ = true;
            return true;
        }
        if (got < 0 && errno != EINTR) {
            exited_ = true;  // nothing left to wait for
            return true;
        }
        if (!block) return false;
        const int ms = RemainingMs();
        if (ms == 0) {
            Kill();
            continue;  // a killed child ends at once
        }
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000
        // ns.
        struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
        // A change after the waitpid above has left SIGCHLD pending, so this returns at once and
        // no wake-up is lost. Another child's signal may wake it too, which is why the loop asks
        // waitpid again.
        sigtimedwait(&child, nullptr, &wait);
    }
}

namespace {

// Reads what the descriptor holds now into sink; closes it (fd becomes -1) at its end.
void ReadInto(int& fd, std::string& sink) {
    if (fd < 0) return;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        close(fd);  // the end (a terminal reports EIO once the tool is gone)
        fd = -1;
        return;
    }
}

}  // namespace

void ToolProcess::ReadAvailable() {
    ReadInto(outFd_, result_.output);
    ReadInto(errFd_, result_.error);
}

void ToolProcess::TraceUntilPaused() {
    ReapNow(true);  // the stop after exec, or the end when exec failed
    if (exited_) return;
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr);
    for (;;) {
        // The tool is held at every system call, and its output is read at each
        // stop, so it cannot block on a full pipe while the runner waits here.
        ReadAvailable();
        ReapNow(true);
        ReadAvailable();
        if (exited_) return;
        const int sig = WSTOPSIG(status_);
        if (sig == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
                traceRefused_ = true;  // a kernel older than 5.3
                ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
                return;
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && IsWriteCall(info.entry.nr) &&
                FdTarget(pid_, info.entry.args[0]) == pausePath_) {
                const long long at = HasExplicitOffset(info.entry.nr) ? static_cast<long long>(info.entry.args[3])
                                                                      : FdPosition(pid_, info.entry.args[0]);
                if (at >= options_.pauseFromOffset) {
                    Paused paused(*this);
                    options_.whilePaused(paused);
                    ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
                    return;
                }
            }
            ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr);
        } else if (sig == SIGTRAP) {
            ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr);
        } else {
            // A signal on its way to the tool: let it through.
            ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
        }
    }
}

bool ToolProcess::WaitForOutput() {
    const double end = EventEnd();
    while (outFd_ >= 0 && !timedOut_) {
        struct pollfd p = {outFd_, POLLIN, 0};
        const int ms = EventMs(end, "the tool's first output");
        if (ms == 0) {
            // Running out of the event limit alone leaves the tool alive; only the run's own
            // deadline kills it.
            if (RemainingMs() == 0) Kill();
            return false;
        }
        const int r = poll(&p, 1, ms);
        // poll also wakes when the other end is closed, so the bytes are counted. They are left
        // unread, for Unread or a later read.
        if (r > 0) return Unread() > 0;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

int ToolProcess::Unread() const {
    int bytes = 0;
    if (outFd_ < 0 || ioctl(outFd_, FIONREAD, &bytes) != 0) return 0;
    return bytes;
}

int ToolProcess::PipeCapacity() const { return outFd_ >= 0 ? fcntl(outFd_, F_GETPIPE_SZ) : 0; }

bool ToolProcess::ReadUntil(size_t bytes) {
    const double end = EventEnd();
    // Reading takes all that is there, so more than the requested bytes may be held. The end of
    // the output sets outFd_ to -1 and ends the loop early.
    while (result_.output.size() < bytes && outFd_ >= 0) {
        const int ms = EventMs(end, "output of " + std::to_string(bytes) + " bytes (" +
                                        std::to_string(result_.output.size()) + " came)");
        if (ms == 0) return false;
        struct pollfd p = {outFd_, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) ReadAvailable();
    }
    return result_.output.size() >= bytes;
}

void ToolProcess::Signal(int sig) {
    // After reaping, the process id may belong to another process, so nothing is sent then.
    if (!exited_) kill(pid_, sig);
}

bool ToolProcess::WaitUntilTaken(int sig) {
    const double end = EventEnd();
    // A signal counts as taken once it is no longer pending, which does not mean that its handler
    // has finished.
    while (!exited_ && SignalPending(pid_, sig)) {
        if (EventMs(end, "the tool taking signal " + std::to_string(sig)) == 0) {
            if (RemainingMs() == 0) Kill();
            return false;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
        // Without reaping here, a tool that ended with the signal still pending would be waited
        // for until a limit ran out.
        ReapNow(false);
    }
    return !exited_;
}

bool ToolProcess::WaitForExit() {
    // Nothing is read meanwhile, so a tool that fills its pipe blocks until the time limit kills
    // it, and the result is false.
    ReapNow(true);
    return !timedOut_;
}

bool ToolProcess::WaitForExitWithoutReader() {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/wchan", pid_);
    for (;;) {
        // The second test is needed because ReapNow also returns true for a mere stop.
        if (ReapNow(false) && exited_) return !timedOut_;
        std::string where;
        // wchan names the kernel function the tool sleeps in, and is opened afresh each round for
        // its current value. Sleeping in a pipe or terminal write means the output is full; false
        // is then returned with the tool still running.
        std::ifstream(name) >> where;
        if (where.find("pipe_write") != std::string::npos || where.find("tty_write") != std::string::npos) return false;
        if (RemainingMs() == 0) {
            Kill();
            ReapNow(true);
            return false;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// After the tool's end: everything it wrote to a pipe is there to read at once (a
// process it started and left behind may hold the pipe open, so its end is not
// waited for); a terminal passes the last text on a moment later and then reports
// its end.
void ToolProcess::DrainAfterExit() {
    ReadAvailable();
    const double end = EventEnd();
    // A pipe skips this loop. For a terminal it runs until ReadInto meets the end and sets outFd_
    // to -1, or a limit passes.
    while (outFd_ >= 0 && options_.output == Output::Terminal) {
        const int ms = EventMs(end, "the terminal's end after the tool's");
        if (ms == 0) break;
        struct pollfd p = {outFd_, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) ReadInto(outFd_, result_.output);
    }
}

Result ToolProcess::Finish() {
    // The tool's end wakes the wait through a pidfd (where the kernel has none, the
    // wait looks again every 10 ms), the watcher's turn every millisecond.
    const int endFd = exited_ ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    while (!exited_) {
        if (ReapNow(false) && exited_) break;

        const int ms = RemainingMs();
        if (ms == 0) {
            Kill();
            ReapNow(true);
            break;
        }
        // poll ignores negative descriptors, so closed outputs and a missing pidfd need no special
        // case.
        struct pollfd p[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {endFd, POLLIN, 0}};
        // With a watcher the wait is 1 ms; without one or a pidfd, 3000 ms left gives min(3000,
        // 10) = 10 ms.
        const int wait = options_.watch ? 1 : endFd < 0 ? std::min(ms, 10) : ms;
        if (poll(p, 3, wait) > 0) ReadAvailable();
        if (options_.watch && !exited_) options_.watch(pid_, result_.output);
    }
    if (endFd >= 0) close(endFd);
    DrainAfterExit();
    Result r = result_;
    r.timedOut = timedOut_;
    if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
    // Follows the shell's convention: death by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status_)) r.exitCode = 128 + WTERMSIG(status_);
    // Tracing can be refused in two places: the kernel lacks the call information, or the child's
    // own PTRACE_TRACEME failed and it left with kNoTrace.
    r.traceRefused = traceRefused_ || (options_.whilePaused && r.exitCode == kNoTrace);
    return r;
}

Result Run(const std::string& dir, const std::vector<std::string>& args, const Options& options) {
    ToolProcess tool(dir, args, options);
    Result r = tool.Finish();
    // A non-fatal failure, so the caller still receives the partial result.
    EXPECT_FALSE(r.timedOut) << "the tool did not end within " << options.timeLimit << " s";
    return r;
}

void OnProcessors(int n, const std::function<void()>& body) {
    cpu_set_t all, few;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&few);
    // Takes the lowest-numbered processors this thread may use, or all of them when there are
    // fewer than n.
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &few);
            ++taken;
        }
    }
    // The setting holds for the calling thread and is inherited by threads and processes that body
    // starts, which is how it reaches the tool.
    ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
    SCOPED_TRACE(testing::Message() << "on " << CPU_COUNT(&few) << " processors");
    body();
    sched_setaffinity(0, sizeof all, &all);
}

Preload::Preload(const std::string& shim, const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::pair<std::string, std::string>> all = settings;
    // Added last, so the shim wins over an LD_PRELOAD among the settings. The loader reads it when
    // a program starts, so it affects tools started later, not the running tests.
    all.emplace_back("LD_PRELOAD", shim);
    const char* asan = std::getenv("ASAN_OPTIONS");
    // AddressSanitizer otherwise refuses to start a program when a preloaded library comes before
    // its runtime. Options already set are kept in front.
    all.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    for (const auto& [name, value] : all) {
        const char* before = std::getenv(name.c_str());
        // The flag records whether the variable existed, so that an unset one is later removed
        // rather than set to an empty string.
        saved_.push_back({name, before != nullptr, before != nullptr ? before : ""});
        setenv(name.c_str(), value.c_str(), 1);
    }
}

Preload::~Preload() {
    // Undone in reverse, so that a name set twice ends with its original value: the second entry
    // restores the first setting, then the first entry restores what was there before.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->was) {
            setenv(it->name.c_str(), it->value.c_str(), 1);
        } else {
            unsetenv(it->name.c_str());
        }
    }
}

}  // namespace testrun

// Process runner for the end-to-end tests.
#include "run_tool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace testrun {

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
    const char* fromEnv = std::getenv("WAVMEND_BINARY");
    return fromEnv != nullptr ? fromEnv : WAVMEND_BINARY;
}

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/wavmend-test-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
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
    return lstat(File(name).c_str(), &st) == 0;
}

namespace {
void ReadAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
}

[[noreturn]] void ExecTool(const TempDir& dir, const std::vector<std::string>& args, const Options& options) {
    if (chdir(dir.Path().c_str()) != 0) _exit(120);
    if (options.fileSizeLimit >= 0) {
        signal(SIGXFSZ, options.defaultSizeSignal ? SIG_DFL : SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                               static_cast<rlim_t>(options.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    signal(SIGINT, SIG_DFL);
    std::string tool = ToolPath();
    std::vector<char*> argv;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(121);
}
}  // namespace

Result Run(const TempDir& dir, const std::vector<std::string>& args, const Options& options) {
    Result result;
    int outFd = -1;
    pid_t pid;
    if (options.onTerminal) {
        int master = -1;
        struct termios raw = {};
        cfmakeraw(&raw);
        pid = forkpty(&master, nullptr, &raw, nullptr);
        if (pid == 0) ExecTool(dir, args, options);
        outFd = master;
    } else {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            close(pipeFds[1]);
            int devNull = open("/dev/null", O_RDONLY);
            dup2(devNull, 0);
            ExecTool(dir, args, options);
        }
        close(pipeFds[1]);
        outFd = pipeFds[0];
    }
    if (options.interruptAfter >= 0) {
        // Keep reading while waiting, so that a tool with much to print does not
        // block on a full pipe before the signal arrives.
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) +
                                   static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
            if (elapsed >= options.interruptAfter) break;
            struct pollfd waiting = {outFd, POLLIN, 0};
            const int ms = static_cast<int>((options.interruptAfter - elapsed) * 1000) + 1;
            if (poll(&waiting, 1, ms) <= 0) continue;
            char buf[65536];
            const ssize_t n = read(outFd, buf, sizeof buf);
            if (n > 0) {
                result.output.append(buf, static_cast<size_t>(n));
                if (options.interruptOnOutput) break;
            } else if (n == 0 || errno != EINTR) {
                break;  // the tool has ended (or the pty reports it gone)
            }
        }
        kill(pid, SIGINT);
    }
    ReadAll(outFd, result.output);  // a pty reports EIO once the child is gone
    close(outFd);
    result.exitCode = WaitForExit(pid);
    return result;
}

int WaitForExit(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace testrun

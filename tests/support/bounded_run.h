// A second process runner for the end-to-end tests: the tool gets a hard time
// limit (an alarm that survives exec, so a hang ends as SIGALRM instead of
// stalling the test run) and may be started under another user id, so that file
// permissions are honoured even when the tests themselves run as root.
#pragma once
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "run_tool.h"

namespace testrun {

struct BoundedOptions {
    unsigned alarmSeconds = 5;  // the tool is killed by SIGALRM after this long
    int runAsUser = -1;         // a user (and group) id to switch to before exec
};

// Exit code 128 + SIGALRM (142) means the run hit the time limit; 122 means the
// switch of user id failed.
inline Result RunBounded(const TempDir& dir, const std::vector<std::string>& args,
                         const BoundedOptions& options = {}) {
    Result result;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return result;
    std::string tool = ToolPath();
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(tool.data());
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, 0);
        if (chdir(dir.Path().c_str()) != 0) _exit(120);
        if (options.runAsUser >= 0) {
            if (setgid(static_cast<gid_t>(options.runAsUser)) != 0 ||
                setuid(static_cast<uid_t>(options.runAsUser)) != 0)
                _exit(122);
        }
        signal(SIGINT, SIG_DFL);
        signal(SIGALRM, SIG_DFL);
        alarm(options.alarmSeconds);
        execv(tool.c_str(), argv.data());
        _exit(121);
    }
    close(pipeFds[1]);
    char buf[65536];
    for (;;) {
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    result.exitCode = WaitForExit(pid);
    return result;
}

// The progress display the scan writes for a data chunk of dataSize bytes: one
// "\r" + percentage + "% done" per 512-byte block, the percentage rounded to two
// decimals with halves rounded up. blocks limits how many are produced (a scan
// that fails part way shows only the blocks read before the failure).
inline std::string ProgressText(uint32_t dataSize, long blocks = -1) {
    std::string out;
    uint64_t done = 0;
    for (long k = 0; done < dataSize && (blocks < 0 || k < blocks); ++k) {
        done = done + 512 < dataSize ? done + 512 : dataSize;
        uint64_t hundredths = (done * 20000 + dataSize) / (2 * uint64_t{dataSize});
        std::string decimals = std::to_string(hundredths % 100);
        if (decimals.size() < 2) decimals = "0" + decimals;
        out += "\r" + std::to_string(hundredths / 100) + "." + decimals + "% done";
    }
    return out;
}

}  // namespace testrun

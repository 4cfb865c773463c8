// measure: runs one command and records its wall time and peak resident memory.
//
//   measure RESULT_FILE COMMAND [ARGS...]
//
// Appends "SECONDS PEAK_RSS_KIB EXIT_CODE PROCESSOR_SECONDS" to RESULT_FILE. The clock
// runs from just before the child is started to just after it has been reaped, so the
// measurement adds no process of its own to the timed part. The peak resident memory
// (KiB) and the processor time (user + system) are wait4's: on Linux those of the child
// and of every descendant it waited for, the memory as the largest of those processes. The command inherits standard input, output
// and error, so redirect them around this program as you would around the command.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: measure RESULT_FILE COMMAND [ARGS...]\n");
        return 2;
    }
    FILE* result = std::fopen(argv[1], "a");
    if (result == nullptr) {
        std::fprintf(stderr, "measure: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    const int spawnError = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
    if (spawnError != 0) {
        std::fprintf(stderr, "measure: cannot run %s: %s\n", argv[2], std::strerror(spawnError));
        return 2;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "measure: wait4: %s\n", std::strerror(errno));
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const double processor = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::fprintf(result, "%.6f %ld %d %.6f\n", seconds, usage.ru_maxrss, code, processor);
    return std::fclose(result) == 0 ? 0 : 2;
}

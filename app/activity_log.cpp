// Creating the activity log, and refusing to let it replace the input file.
#include "activity_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "fatal.h"
#include "input_file.h"
#include "run_record.h"

void CheckLogWritten(bool toStorage) {
    if (!LogWriteThrough(toStorage)) FatalError(kExitCannotLog);
}

void OpenActivityLog() {
    InputFile probe;
    if (!OpenInputFile(probe, gRun.typedName.c_str())) return;  // reported by the header walk
    if (!gRun.settings.logActivity) {
        CloseInputFile(probe);
        return;
    }
    // In the run's record: a fatal exit below skips every destructor.
    gRun.logName = LogFileName(gRun.inputName);
    const char* name = gRun.logName.c_str();
    // The log must never truncate the input: refuse a log path that names the
    // input file itself (same device and inode, so links count too).
    uint64_t device = 0, inode = 0;
    struct stat existing;
    if (InputFileIdentity(probe, device, inode) && stat(name, &existing) == 0 &&
        static_cast<uint64_t>(existing.st_dev) == device && static_cast<uint64_t>(existing.st_ino) == inode) {
        CloseInputFile(probe);
        FatalError(kExitCannotLog);
    }
    // Non-blocking open: a pipe with no reader fails instead of hanging the run.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        CloseInputFile(probe);
        FatalError(kExitCannotLog);
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    LogActivate(fd);
    CloseInputFile(probe);
}

// Creating the activity log, and refusing to let it replace the input file.
#include "activity_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "input_file.h"
#include "program.h"

namespace {
// Names are UTF-8 here; the cut must not split a character. A byte of 0xC0 and above
// takes up to three following bytes of 0x80..0xBF with it; every other byte, a stray
// continuation byte included, is a character of its own.
size_t CharacterEnd(const std::string& text, size_t at) {
    size_t end = at + 1;
    if (static_cast<unsigned char>(text[at]) >= 0xC0)
        while (end < text.size() && end - at <= 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end;
}
}  // namespace

std::string LogFileName(const std::string& inputName) {
    size_t start = inputName.find_last_of("\\:/");
    std::string rest = start == std::string::npos ? inputName : inputName.substr(start + 1);
    std::string stem = rest.substr(0, rest.find('.'));
    size_t cut = 0;
    for (int characters = 0; characters < 8 && cut < stem.size(); ++characters) cut = CharacterEnd(stem, cut);
    stem.resize(cut);
    return stem + ".LOG";
}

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
        static_cast<uint64_t>(existing.st_dev) == device &&
        static_cast<uint64_t>(existing.st_ino) == inode) {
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

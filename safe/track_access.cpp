// Opening and locking a track.
#include "track_access.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "exit_codes.h"

namespace {
bool Writes(TrackAccess access) { return access == TrackAccess::kUndo; }
// Shared locks coexist, so two previews of one track can overlap, while a preview and a run shut
// each other out.
bool Exclusive(TrackAccess access) { return access != TrackAccess::kPreview; }
}  // namespace

int OpenTrackFor(const std::string& path, TrackAccess access, OpenTrack& track, std::string& problem) {
    // O_NONBLOCK until it is known to be a regular file: a FIFO that took the name
    // would wait for a writer for ever.
    track.fd = open(path.c_str(), (Writes(access) ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (track.fd < 0) {
        problem = std::string("cannot open: ") + std::strerror(errno);
        return kSafeBadPath;
    }
    struct stat info;
    if (fstat(track.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        return kSafeBadPath;
    }
    fcntl(track.fd, F_SETFL, fcntl(track.fd, F_GETFL) & ~O_NONBLOCK);
    track.size = static_cast<uint64_t>(info.st_size);
    track.readers.emplace(info.st_mode);
    if (flock(track.fd, (Exclusive(access) ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        problem = "in use by another run of wavmend-safe";
        return kSafeLocked;
    }
    return 0;
}

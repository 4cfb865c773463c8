// Opening and locking a track.
#include "track_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/api.h"

namespace {
bool Writes(TrackAccess access) { return access == TrackAccess::kUndo; }
bool Exclusive(TrackAccess access) { return access != TrackAccess::kPreview; }

// Another process that holds a lock on the file of fd, from /proc/locks, whose
// lines name a flock's taker, its device (major:minor in hex) and inode:
// "1: FLOCK  ADVISORY  WRITE 3304 fe:00:10955829 0 EOF". A waiter's line ("->"),
// this process and a holder outside its PID namespace (0) are no answer; 0 when
// none is found.
long LockHolder(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return 0;
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%ju", major(info.st_dev), minor(info.st_dev),
                  static_cast<uintmax_t>(info.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, type, advisory, mode, where;
        long pid = 0;
        if (!(words >> number >> type) || type != "FLOCK") continue;
        if (!(words >> advisory >> mode >> pid >> where) || where != file) continue;
        if (pid > 0 && pid != getpid()) return pid;
    }
    return 0;
}
}  // namespace

std::string TrackNotWritable(const std::string& path, const std::string& otherwise) {
    std::string why;
    struct stat info;
    if (access(path.c_str(), W_OK) != 0) why = std::strerror(errno);
    else if (stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0) why = "it has no write permission";
    if (why.empty()) return otherwise;
    return "the track cannot be written (" + why +
           "): give -o DIR to repair a copy of it, or --preview to see "
           "what would be repaired";
}

int OpenTrackFor(const std::string& path, TrackAccess access, OpenTrack& track, std::string& problem) {
    // O_NONBLOCK until it is known to be a regular file: a FIFO that took the name
    // would wait for a writer for ever.
    track.fd = open(path.c_str(), (Writes(access) ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (track.fd < 0 && errno == EWOULDBLOCK) {
        // Another run writing it back holds its lease (WriteLease), and its lock.
        problem = "in use by another run of wavmend-safe";
        return kSafeLocked;
    }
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
        const long holder = LockHolder(track.fd);
        problem = "in use by another run of wavmend-safe" +
                  (holder > 0 ? " (PID " + std::to_string(holder) + ")" : std::string());
        return kSafeLocked;
    }
    return 0;
}

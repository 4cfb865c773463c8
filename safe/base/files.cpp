// Small POSIX file helpers of the companion.
#include "files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

bool WriteAllAt(int fd, const void* data, size_t size, int64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = offset < 0 ? write(fd, p, size) : pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing of a regular file has found no room for it.
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        if (offset >= 0) offset += n;
    }
    return true;
}

bool ReadAllAt(int fd, void* data, size_t size, uint64_t offset) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

namespace {
// Reads fd from where it stands to its end onto text; false, with why, when a read
// fails or text grows past limit bytes.
bool ReadToEnd(int fd, uint64_t limit, std::string& text, std::string& why) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > limit) {
            why = "longer than it could ever hold (" + std::to_string(limit) + " bytes at most)";
            return false;
        }
    }
}
}  // namespace

bool ReadWholeFile(const std::string& path, std::string& text) {
    text.clear();
    // O_NONBLOCK: a FIFO put at the name would wait for a writer for ever.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    std::string why;
    const bool read = ReadToEnd(fd, UINT64_MAX, text, why);
    close(fd);
    return read;
}

bool ReadRegularFile(const std::string& path, uint64_t limit, std::string& text, std::string& why) {
    text.clear();
    why.clear();
    // O_NONBLOCK: opening a FIFO with no writer would wait for one for ever.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        why = std::strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        why = S_ISFIFO(info.st_mode)                           ? "a FIFO"
              : S_ISDIR(info.st_mode)                          ? "a directory"
              : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
              : S_ISSOCK(info.st_mode)                         ? "a socket"
                                                               : "not a regular file";
        close(fd);
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > limit) {
        why = std::to_string(info.st_size) + " bytes long, more than it could ever hold (" + std::to_string(limit) +
              " bytes at most)";
        close(fd);
        return false;
    }
    ReadToEnd(fd, limit, text, why);  // it may grow while being read
    close(fd);
    return why.empty();
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SyncDirectoryOf(const std::string& path) {
    int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool CopyBytes(int in, int out, off_t size) {
    off_t left = size;
    while (left > 0) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Not supported here (another file system, an old kernel): copy by hand.
            char buf[1 << 16];
            ssize_t r = read(in, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !WriteAllAt(out, buf, static_cast<size_t>(r), -1)) return false;
            left -= r;
            continue;
        }
        left -= n;
    }
    return true;
}

bool CopyFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info;
    int out = fstat(in, &info) == 0 ? open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    bool ok = out >= 0 && CopyBytes(in, out, info.st_size);
    if (out >= 0) ok = close(out) == 0 && ok;
    const int error = errno;  // for the caller: why the copy failed
    close(in);
    if (!ok && out >= 0) unlink(to.c_str());
    errno = error;
    return ok;
}

std::string AbsolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    return path;
}

std::string FromWorkingDirectory(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

bool IsRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeDirectories(const std::string& path) {
    if (path.empty() || IsDirectory(path)) return true;
    if (!MakeDirectories(DirectoryOf(path)) && DirectoryOf(path) != path) return false;
    return mkdir(path.c_str(), 0777) == 0 || IsDirectory(path);
}

namespace {
// The private directories this process made, each with the descriptor that holds its
// lock: a flock on the directory itself, taken before anything is put in it and kept
// until it is removed. A directory of ours with something in it whose lock is free
// was left by a process that is gone (killed, or the machine stopped).
std::mutex privateLock;
std::map<std::string, int> privateHeld;
std::set<std::string> privateSwept;

// The name of a locked private directory. Older versions made theirs as
// wavmend-safe.XXXXXX without a lock: a free lock says nothing about those, so that
// a run of an older version still going (during an upgrade) is never swept away.
constexpr char kPrivatePrefix[] = "wavmend-safe-run.";
constexpr size_t kPrivateNameSize = sizeof kPrivatePrefix - 1 + 6;  // mkdtemp's six characters

// Empties the directory open at dir, through descriptors only: each directory below
// it is opened relative to its parent without following a link, so that a name
// swapped for a link while this runs leads nowhere outside it.
void RemoveEntries(int dir) {
    const int listing = dup(dir);
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) close(listing);
        return;
    }
    rewinddir(entries);  // the copy shares its place with dir, which an earlier listing moved
    while (struct dirent* entry = readdir(entries)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (unlinkat(dir, name, 0) == 0 || errno != EISDIR) continue;
        const int inner = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        RemoveEntries(inner);
        close(inner);
        unlinkat(dir, name, AT_REMOVEDIR);
    }
    closedir(entries);
}

bool Empty(int dir) {
    const int listing = dup(dir);
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) close(listing);
        return true;
    }
    rewinddir(entries);
    bool empty = true;
    while (struct dirent* entry = readdir(entries))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    closedir(entries);
    return empty;
}

// Removes the directory name of base once emptied through dir, while the name still
// holds that directory.
void RemoveEmptied(int base, const std::string& name, int dir) {
    struct stat held, now;
    if (fstat(dir, &held) == 0 && fstatat(base, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
        now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        unlinkat(base, name.c_str(), AT_REMOVEDIR);
}
}  // namespace

void RemoveTree(const std::string& path) {
    int held = -1;
    {
        std::lock_guard<std::mutex> hold(privateLock);
        auto it = privateHeld.find(path);
        if (it != privateHeld.end()) {
            held = it->second;
            privateHeld.erase(it);
        }
    }
    const int dir = held >= 0 ? held : open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int base = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && base >= 0) {
        RemoveEntries(dir);
        RemoveEmptied(base, BaseName(path), dir);
    }
    if (dir >= 0) close(dir);
    if (base >= 0) close(base);
}

void RemoveAbandonedPrivateDirectories(const std::string& base) {
    const int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0) return;
    const int listing = dup(baseFd);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr && listing >= 0) close(listing);
    while (dir != nullptr) {
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name.size() != kPrivateNameSize || name.rfind(kPrivatePrefix, 0) != 0) continue;
        // Only a directory of this user's (which no one else can put anything into),
        // never one this process holds, never through a link; what is checked is
        // the directory opened, and everything after goes through its descriptor.
        const int fd = openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        // An empty one may be one whose maker is about to lock it.
        if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 && !Empty(fd)) {
            RemoveEntries(fd);
            RemoveEmptied(baseFd, name, fd);
        }
        close(fd);
    }
    if (dir != nullptr) closedir(dir);
    close(baseFd);
}

namespace {
// Room for the logs of many jobs at once (a log of 64,000 findings is about 2.6 MB).
constexpr uint64_t kMemoryRoom = 64ull << 20;

bool HasRoom(const char* dir) {
    struct statvfs fs;
    return statvfs(dir, &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize >= kMemoryRoom;
}

// A new private directory under base, locked; empty when it cannot be made. Where a
// lock cannot be taken (a file system without flock) the directory is made all the
// same, and a later run leaves it alone.
std::string MakeLockedDirectory(const std::string& base) {
    bool sweep = false;
    {
        std::lock_guard<std::mutex> hold(privateLock);
        sweep = privateSwept.insert(base).second;
    }
    if (sweep) RemoveAbandonedPrivateDirectories(base);
    std::string pattern = base + "/" + kPrivatePrefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return "";
    const int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
        std::lock_guard<std::mutex> hold(privateLock);
        privateHeld[pattern] = fd;
    } else if (fd >= 0) {
        close(fd);
    }
    return pattern;
}
}  // namespace

std::string CopyDirectory() {
    const char* chosen = getenv("TMPDIR");
    return chosen != nullptr && *chosen != '\0' ? chosen : "/tmp";
}

std::string CannotWriteIn(const std::string& what, int error) {
    return "cannot " + what + " in " + CopyDirectory() + ": " + std::strerror(error);
}

// A directory that holds only a link to the track and wavmend's log is best kept in
// memory: wavmend syncs its log before it repairs, and that log is scratch here (the
// journal is the record that is kept), so the sync need not wait for a disk.
std::string MakePrivateDirectory(bool holdsCopy) {
    std::vector<std::string> bases;
    const char* chosen = getenv("TMPDIR");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // A TMPDIR that is set is the one place: a full or unusable one is said, never
    // passed over for another file system the user did not choose.
    if (chosen != nullptr && *chosen != '\0') return MakeLockedDirectory(chosen);
    if (!holdsCopy) {
        if (runtime != nullptr && *runtime == '/' && HasRoom(runtime)) bases.push_back(runtime);
        if (HasRoom("/dev/shm")) bases.push_back("/dev/shm");
    }
    bases.push_back("/tmp");
    for (const std::string& base : bases) {
        std::string made = MakeLockedDirectory(base);
        if (!made.empty()) return made;
    }
    return "";
}

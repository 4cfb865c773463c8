// Files made beside a track, through their folder's descriptor.
#include "new_file.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "files.h"

namespace {
thread_local mode_t tReaders = 07777;
std::string sidecarsRoot;

constexpr size_t kRandomLetters = 8;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string RandomLetters() {
    unsigned char bytes[kRandomLetters];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    std::string letters;
    for (unsigned char b : bytes) letters.push_back(kLetters[b % (sizeof kLetters - 1)]);
    return letters;
}

// Opens the next folder below dir without following a link, making it when asked.
int OpenStep(int dir, const std::string& name, bool make) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && make && (mkdirat(dir, name.c_str(), 0777) == 0 || errno == EEXIST))
        fd = openat(dir, name.c_str(), flags);
    return fd;
}

bool Holds(int dir, const std::string& name, dev_t device, ino_t inode) {
    struct stat now;
    return fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == device && now.st_ino == inode;
}
// Puts the file at its name over what is there: the two names are exchanged, and the
// name is then checked to hold the file made. When another program swapped the
// temporary name between the check and the exchange, the exchange is made again,
// so that the name holds what it held before (a track is never lost to a link).
// What the name held before is then removed from the temporary name.
int Exchange(NewFile& file) {
    const char* temporary = file.temporary.c_str();
    const char* name = file.name.c_str();
    if (renameat2(file.dir, temporary, file.dir, name, RENAME_EXCHANGE) != 0) {
        // Nothing at the name yet (a track's name must hold the track), or a file
        // system that cannot exchange.
        if (errno == ENOENT && file.replaces != nullptr) errno = ESTALE;
        else if (errno == ENOENT) return renameat2(file.dir, temporary, file.dir, name, RENAME_NOREPLACE);
        else if ((errno == EINVAL || errno == ENOSYS) && file.replaces == nullptr)
            return renameat(file.dir, temporary, file.dir, name);
        return -1;
    }
    // The name must now hold the file made, and what it held (now at the temporary
    // name) the file it was to replace: else the two go back, and nothing is lost.
    const struct stat* r = file.replaces;
    if (!Holds(file.dir, file.name, file.device, file.inode) ||
        (r != nullptr && !Holds(file.dir, file.temporary, r->st_dev, r->st_ino))) {
        renameat2(file.dir, temporary, file.dir, name, RENAME_EXCHANGE);
        errno = ESTALE;
        return -1;
    }
    // And what it replaced must be as it was when its stat was taken: a program that
    // wrote into it in place (or changed its mode or owner) until the exchange keeps
    // its file, which goes back to the name (EBUSY).
    struct stat replaced;
    if (r != nullptr &&
        (fstatat(file.dir, temporary, &replaced, AT_SYMLINK_NOFOLLOW) != 0 || replaced.st_size != r->st_size ||
         replaced.st_mtim.tv_sec != r->st_mtim.tv_sec || replaced.st_mtim.tv_nsec != r->st_mtim.tv_nsec ||
         replaced.st_mode != r->st_mode || replaced.st_uid != r->st_uid || replaced.st_gid != r->st_gid)) {
        renameat2(file.dir, temporary, file.dir, name, RENAME_EXCHANGE);
        errno = EBUSY;
        return -1;
    }
    struct stat before;
    if (fstatat(file.dir, temporary, &before, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(before.st_mode))
        unlinkat(file.dir, temporary, 0);
    return 0;
}
}  // namespace

NewFile::~NewFile() { DropNewFile(*this); }

void SetSidecarsRoot(const std::string& dir) {
    sidecarsRoot = dir;
    while (sidecarsRoot.size() > 1 && sidecarsRoot.back() == '/') sidecarsRoot.pop_back();
}

int OpenFolderOf(const std::string& path, bool make) {
    const std::string folder = DirectoryOf(path);
    const std::string& root = sidecarsRoot;
    if (root.empty() || folder.compare(0, root.size(), root) != 0 ||
        (folder.size() > root.size() && folder[root.size()] != '/'))
        return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The root itself as the user named it; below it, never through a link.
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno == ENOENT && make && MakeDirectories(root))
        dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t at = root.size() + 1; dir >= 0 && at < folder.size() + 1;) {
        size_t end = folder.find('/', at);
        if (end == std::string::npos) end = folder.size();
        const std::string step = folder.substr(at, end - at);
        at = end + 1;
        if (step.empty()) continue;
        const int next = OpenStep(dir, step, make);
        const int error = errno;
        close(dir);
        dir = next;
        errno = error;
    }
    return dir;
}

bool MakeNewFile(const std::string& path, mode_t mode, NewFile& file) {
    DropNewFile(file);
    file.path = path;
    file.name = BaseName(path);
    file.placed = false;
    file.dir = OpenFolderOf(path);
    if (file.dir < 0) {
        file.error = errno;
        return false;
    }
    // O_NONBLOCK and O_NOFOLLOW with O_EXCL: a name taken by anything (a FIFO, a link)
    // is never opened; a fresh name is tried instead.
    for (int attempt = 0; attempt < 16; ++attempt) {
        file.temporary = file.name + "." + RandomLetters() + ".tmp";
        file.fd = openat(file.dir, file.temporary.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode & tReaders);
        if (file.fd >= 0 || errno != EEXIST) break;
    }
    struct stat made;
    if (file.fd < 0 || fstat(file.fd, &made) != 0) {
        file.error = errno;
        DropNewFile(file);
        return false;
    }
    file.device = made.st_dev;
    file.inode = made.st_ino;
    return true;
}

bool TakeOwnerAndMode(NewFile& file, const struct stat& like) {
    struct stat made;
    const bool ok = fstat(file.fd, &made) == 0 &&
                    ((made.st_uid == like.st_uid && made.st_gid == like.st_gid) ||
                     fchown(file.fd, like.st_uid, like.st_gid) == 0) &&
                    fchmod(file.fd, like.st_mode & 07777) == 0;
    if (!ok) file.error = errno;
    return ok;
}

bool PlaceNewFile(NewFile& file, bool sync, bool replace) {
    if (file.fd < 0 || file.placed) return file.placed;
    if (sync && fsync(file.fd) != 0) {
        file.error = errno;
        return false;
    }
    if (!Holds(file.dir, file.temporary, file.device, file.inode)) {
        file.error = ESTALE;
        return false;
    }
    int renamed = replace ? Exchange(file)
                          : renameat2(file.dir, file.temporary.c_str(), file.dir, file.name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // A file system that cannot refuse to replace: the name is looked at first.
        struct stat there;
        if (fstatat(file.dir, file.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else {
            renamed = renameat(file.dir, file.temporary.c_str(), file.dir, file.name.c_str());
        }
    }
    if (renamed != 0) {
        file.error = errno;
        return false;
    }
    file.placed = true;
    close(file.fd);
    file.fd = -1;
    const bool synced = fsync(file.dir) == 0;
    if (!synced) file.error = errno;
    close(file.dir);
    file.dir = -1;
    return synced;
}

std::string TemporaryPath(const NewFile& file) {
    return file.path.find('/') == std::string::npos ? file.temporary : DirectoryOf(file.path) + "/" + file.temporary;
}

void DropNewFile(NewFile& file) {
    if (file.fd >= 0) {
        if (!file.placed && file.dir >= 0 && Holds(file.dir, file.temporary, file.device, file.inode))
            unlinkat(file.dir, file.temporary.c_str(), 0);
        close(file.fd);
        file.fd = -1;
    }
    if (file.dir >= 0) close(file.dir);
    file.dir = -1;
}

bool ReplaceFile(const std::string& path, const std::string& text) {
    NewFile file;
    if (MakeNewFile(path, 0666, file) && WriteAllAt(file.fd, text.data(), text.size(), -1) && PlaceNewFile(file, true))
        return true;
    if (file.error == 0) file.error = errno;
    const int error = file.error;
    DropNewFile(file);
    errno = error;
    return false;
}

mode_t ModeForReadersOf(mode_t mode, mode_t track) {
    if ((track & S_IRGRP) == 0) mode &= ~static_cast<mode_t>(S_IRWXG);
    if ((track & S_IROTH) == 0) mode &= ~static_cast<mode_t>(S_IRWXO);
    return mode;
}

TrackReaders::TrackReaders(mode_t track) : before_(tReaders) { tReaders = ModeForReadersOf(07777, track); }
TrackReaders::~TrackReaders() { tReaders = before_; }

bool IsTemporaryNameOf(const std::string& name, const std::string& final) {
    const size_t size = final.size() + 1 + kRandomLetters + 4;
    if (name.size() != size || name.compare(0, final.size() + 1, final + ".") != 0 ||
        name.compare(size - 4, 4, ".tmp") != 0)
        return false;
    for (size_t k = final.size() + 1; k < size - 4; ++k)
        if (std::strchr(kLetters, name[k]) == nullptr) return false;
    return true;
}

std::vector<std::string> RemoveTemporariesOf(const std::vector<std::string>& paths) {
    // Each folder opened and listed once, for all the paths in it; what is removed is
    // said in the order of the paths.
    std::vector<std::vector<std::string>> found(paths.size());
    std::vector<bool> done(paths.size(), false);
    for (size_t first = 0; first < paths.size(); ++first) {
        if (done[first]) continue;
        const std::string folder = DirectoryOf(paths[first]);
        std::vector<size_t> here;
        for (size_t k = first; k < paths.size(); ++k)
            if (!done[k] && DirectoryOf(paths[k]) == folder) here.push_back(k), done[k] = true;
        const int dir = OpenFolderOf(paths[first]);
        if (dir < 0) continue;
        const int listing = dup(dir);
        DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
        if (entries == nullptr && listing >= 0) close(listing);
        if (entries != nullptr) rewinddir(entries);
        bool any = false;
        while (entries != nullptr) {
            struct dirent* entry = readdir(entries);
            if (entry == nullptr) break;
            const std::string name = entry->d_name;
            for (size_t k : here) {
                struct stat info;
                if (!IsTemporaryNameOf(name, BaseName(paths[k]))) continue;
                if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode) &&
                    unlinkat(dir, name.c_str(), 0) == 0) {
                    found[k].push_back(paths[k].find('/') == std::string::npos ? name : folder + "/" + name);
                    any = true;
                }
                break;
            }
        }
        if (entries != nullptr) closedir(entries);
        if (any) fsync(dir);
        close(dir);
    }
    std::vector<std::string> removed;
    for (const std::vector<std::string>& f : found) removed.insert(removed.end(), f.begin(), f.end());
    return removed;
}

bool CopyFileDurably(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    if (in < 0) return false;
    NewFile out;
    // The copy is read by no more users than the track.
    bool ok = fstat(in, &info) == 0 && S_ISREG(info.st_mode) &&
              MakeNewFile(to, ModeForReadersOf(0666, info.st_mode), out) && CopyBytes(in, out.fd, info.st_size);
    close(in);
    // Never over a file there: the caller checked a moment ago that none is.
    return ok && PlaceNewFile(out, true, false);
}

// Small POSIX file helpers of the companion: whole writes and reads, syncs, atomic
// replacement, copies.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

// Writes all of data at offset (or appends when offset is negative); false on failure.
bool WriteAllAt(int fd, const void* data, size_t size, int64_t offset);
bool ReadAllAt(int fd, void* data, size_t size, uint64_t offset);
bool ReadWholeFile(const std::string& path, std::string& text);
// Reads a file that must be a regular one of at most limit bytes, without blocking
// and without following a symbolic link at path: a FIFO, a device, a directory, a
// link or a larger file is refused at once, before a byte is read. False with what
// the file is (or why it cannot be read) in why.
bool ReadRegularFile(const std::string& path, uint64_t limit, std::string& text, std::string& why);
// Syncs the directory that holds path, so that a new or renamed entry is durable.
bool SyncDirectoryOf(const std::string& path);
// Copies a regular file to a new file (which must not exist) in a folder of the
// companion's own; false on any failure.
bool CopyFile(const std::string& from, const std::string& to);
// Copies the size bytes of in to out (both at their start); false on any failure.
bool CopyBytes(int in, int out, off_t size);
std::string DirectoryOf(const std::string& path);
std::string BaseName(const std::string& path);
std::string AbsolutePath(const std::string& path);
// path made absolute against the working directory, with its links left as they are.
std::string FromWorkingDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// True when both paths name one file (device and inode, links followed).
bool SameFile(const std::string& a, const std::string& b);
bool IsDirectory(const std::string& path);
// Makes the directory path and those above it that are missing.
bool MakeDirectories(const std::string& path);
// Removes a directory tree made by the companion (its private work directories), and
// gives up the lock of one that MakePrivateDirectory made.
void RemoveTree(const std::string& path);
// A new private directory (mode 0700, wavmend-safe-run.XXXXXX), locked by this process
// until RemoveTree removes it; empty on failure, with errno saying why. Under TMPDIR
// when it is set, and nowhere else then; otherwise, unless it is to hold a copy of a track, in memory where there is a
// place for it ($XDG_RUNTIME_DIR, /dev/shm); else under /tmp. The first one a process
// makes under a directory removes there what killed runs left behind
// (RemoveAbandonedPrivateDirectories).
std::string MakePrivateDirectory(bool holdsCopy);
// Where the file of a private copy of a track goes: TMPDIR when it is set, else /tmp
// (a disk's, where the page cache can write the copy out when memory is short).
std::string CopyDirectory();
// What a failed write in CopyDirectory() says: "cannot WHAT in DIR: REASON", the
// reason in words (strerror of error: a full disk, a folder that cannot be written).
std::string CannotWriteIn(const std::string& what, int error);
// Removes the private directories under base that this user's companion made and left
// behind: each with something in it and a lock that no process holds.
void RemoveAbandonedPrivateDirectories(const std::string& base);

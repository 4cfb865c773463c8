// POSIX implementation of the input file layer, with read-ahead for the scan.
#include "input_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t kReadAheadSize = 128 * 1024;

// With a fill of 0 no position lies inside the window, so the next sequential read has to go to
// the file. The allocation itself is kept for reuse.
void DropReadAhead(InputFile& file) {
    file.bufferStart = 0;
    file.bufferFill = 0;
}

// Repeats short reads until size bytes are in or the file ends. The count is valid even when
// failed is set, so bytes that arrived before an error are not lost. pread leaves the descriptor's
// own offset alone, which lets several readers share one descriptor.
ssize_t PreadFully(int fd, unsigned char* data, size_t size, uint64_t offset, bool& failed) {
    size_t done = 0;
    failed = false;
    while (done < size) {
        ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool EnsureBuffer(InputFile& file) {
    if (file.buffer != nullptr) return true;
    file.buffer = static_cast<unsigned char*>(std::malloc(kReadAheadSize));
    if (file.buffer == nullptr) return false;
    file.bufferCapacity = kReadAheadSize;
    return true;
}
}  // namespace

bool OpenInputFile(InputFile& file, const char* name) {
    // Asking for write access here makes a file that cannot be written fail before any work is
    // done. The non-blocking flag keeps the open from waiting on a special file before fstat can
    // refuse it; it is removed again below.
    int fd = open(name, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // A file that nobody may write is read-only, also for a user (root) whom the
    // system would let write it anyway.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        close(fd);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file.fd = fd;
    file.position = 0;
    file.length = static_cast<uint64_t>(st.st_size);
    DropReadAhead(file);
    file.sequential = false;
    return true;
}

bool InputFileIdentity(const InputFile& file, uint64_t& device, uint64_t& inode) {
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) return false;
    device = static_cast<uint64_t>(st.st_dev);
    inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

// Serves bytes from the read-ahead window while the position is inside it, and otherwise reads
// directly or refills the window and loops. One request can therefore combine buffered bytes with
// newly read ones.
bool ReadInput(InputFile& file, void* data, size_t size, size_t& got) {
    unsigned char* out = static_cast<unsigned char*>(data);
    got = 0;
    while (got < size) {
        uint64_t pos = file.position;
        if (pos >= file.bufferStart && pos < file.bufferStart + file.bufferFill) {
            size_t offset = static_cast<size_t>(pos - file.bufferStart);
            size_t n = file.bufferFill - offset;
            if (n > size - got) n = size - got;
            std::memcpy(out + got, file.buffer + offset, n);
            got += n;
            file.position += n;
            continue;
        }
        bool failed = false;
        // A remainder of 131072 bytes or more would fill the whole buffer anyway, so it goes
        // straight to the caller without a second copy.
        if (!file.sequential || size - got >= kReadAheadSize) {
            ssize_t n = PreadFully(file.fd, out + got, size - got, pos, failed);
            got += static_cast<size_t>(n);
            file.position += static_cast<uint64_t>(n);
            return !failed || got == size;
        }
        // Without memory for the buffer the read still succeeds: read-ahead is switched off and
        // the next turn takes the direct path.
        if (!EnsureBuffer(file)) {
            file.sequential = false;
            continue;
        }
        // A failure while reading ahead only matters for bytes actually asked for:
        // whatever arrived before it is kept, and the next refill reports it.
        ssize_t n = PreadFully(file.fd, file.buffer, file.bufferCapacity, pos, failed);
        file.bufferStart = pos;
        file.bufferFill = static_cast<size_t>(n);
        // Nothing at this position means end of file or an error. At the end the result is true
        // with a short count, so callers must compare got with size.
        if (n == 0) return !failed;
    }
    return true;
}

// The pointer refers to the file's own buffer, so it holds only until the next refill or close.
const unsigned char* BorrowInput(InputFile& file, size_t size) {
    if (!file.sequential || size > kReadAheadSize) return nullptr;
    const uint64_t pos = file.position;
    // The piece must lie in the window as a whole. With 131072 bytes buffered from 0, a request
    // for 100 bytes at 131000 would end at 131100, so the window is refilled to start at 131000.
    if (pos < file.bufferStart || pos + size > file.bufferStart + file.bufferFill) {
        if (!EnsureBuffer(file)) return nullptr;
        bool failed = false;
        const ssize_t n = PreadFully(file.fd, file.buffer, file.bufferCapacity, pos, failed);
        file.bufferStart = pos;
        file.bufferFill = static_cast<size_t>(n);
        if (file.bufferFill < size) return nullptr;
    }
    file.position += size;
    return file.buffer + (pos - file.bufferStart);
}

bool SeekInput(InputFile& file, uint64_t offset) {
    // Offsets are later cast to the signed off_t, so larger values are refused. No system call is
    // made: a position past the end shows up only as a short read.
    if (file.fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    file.position = offset;
    return true;
}

uint64_t TellInput(const InputFile& file) { return file.position; }

bool WriteInput(InputFile& file, const void* data, size_t size, size_t& got) {
    got = 0;
    // Whatever was read ahead may now be stale.
    DropReadAhead(file);
    const unsigned char* in = static_cast<const unsigned char*>(data);
    while (got < size) {
        ssize_t n = pwrite(file.fd, in + got, size - got, static_cast<off_t>(file.position + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Moves by what was really written, also after a failure, so the position stays just behind
    // the last byte stored.
    file.position += got;
    return got == size;
}

void SetSequentialReading(InputFile& file, bool on) {
    file.sequential = on;
    if (!on) DropReadAhead(file);
}

// The reader's position and sequential flag are not set here; the caller chooses them. Even when
// this returns false the reader holds the owner's descriptor, so it must be let go with
// ReleaseSharedInput: CloseInputFile would close the file for its owner.
bool ShareInputFile(InputFile& reader, const InputFile& file) {
    ReleaseSharedInput(reader);
    reader.fd = file.fd;
    reader.length = file.length;
    return EnsureBuffer(reader);
}

void ReleaseSharedInput(InputFile& reader) {
    reader.fd = -1;  // the file stays open for its owner
    CloseInputFile(reader);
}

// Resetting the descriptor and the pointer makes a repeated call do nothing, which matters because
// several exit paths close the input.
void CloseInputFile(InputFile& file) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    std::free(file.buffer);
    file.buffer = nullptr;
    file.bufferCapacity = 0;
    DropReadAhead(file);
}

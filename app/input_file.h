// A small byte-addressed file layer over POSIX calls (input_file.cpp); every
// operation reports success or failure to its caller.
#pragma once
#include <cstddef>
#include <cstdint>

#include "records.h"

// Opens an existing regular file for reading and writing. Anything but a regular
// file (a directory, a pipe, a device) is refused, since it can hang or fail later,
// and so is a file without any write permission.
bool OpenInputFile(InputFile& file, const char* name);
// Identity of the opened file (device and inode), for the log-name check.
bool InputFileIdentity(const InputFile& file, uint64_t& device, uint64_t& inode);
// Reads up to size bytes at the current position; got receives the count.
// Returns false when the read failed; a short count at the end of the file is not
// a failure of the call itself.
bool ReadInput(InputFile& file, void* data, size_t size, size_t& got);
bool SeekInput(InputFile& file, uint64_t offset);
uint64_t TellInput(const InputFile& file);
// Writes exactly at the current position; got receives the count written.
bool WriteInput(InputFile& file, const void* data, size_t size, size_t& got);
// Sequential reading without a copy: the next size bytes (at most the read-ahead
// size) straight from the read-ahead buffer, refilled as needed, with the position
// moved past them. Null when fewer than size bytes are there, or when read-ahead
// is off; nothing moves then, and a ReadInput of the same bytes reports the shortage.
const unsigned char* BorrowInput(InputFile& file, size_t size);
// A second reader of an open file, with its own position and read-ahead (for a
// part of the data scanned on a thread of its own), its buffer allocated here and
// now (false when it cannot be); released without closing the file, which stays
// the first reader's.
bool ShareInputFile(InputFile& reader, const InputFile& file);
void ReleaseSharedInput(InputFile& reader);
// Switches read-ahead on (sequential scan) or off (header walk, repairs).
void SetSequentialReading(InputFile& file, bool on);
void CloseInputFile(InputFile& file);

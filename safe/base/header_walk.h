// The one walk of a track's WAVE header, wavmend's own (wave_walk.h), over an open
// descriptor: where the samples are.
#pragma once
#include <cstdint>

#include "records.h"

// The layout of the track open on fd, of size bytes; false when its header cannot
// be walked to its samples.
bool WalkHeader(int fd, uint64_t size, WaveLayout& layout);
// The same with the file's size from fstat (size gets it); false too when fd is no
// regular file.
bool WalkHeaderOf(int fd, WaveLayout& layout, uint64_t& size);

// Patches laid over a stretch of a track's bytes as a checksum pass reads it
// (track_hash.cpp): the values a journal says frames held, put in before hashing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "track_hash.h"

// Whether a patch touches bytes [start, start + length).
bool AnyPatchIn(const std::vector<Patch>& patches, uint64_t start, uint64_t length);
// Puts the patch bytes that fall inside [start, start + length) into the chunk.
void ApplyPatches(const std::vector<Patch>& patches, uint64_t start, size_t length, unsigned char* chunk);

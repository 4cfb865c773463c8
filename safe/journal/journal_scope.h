// What a journal's checksums cover: the whole track (journal versions 1 and 2), or
// the bytes of its data chunk only (version 3), so that chunks a tagger adds, changes
// or removes before or after the samples leave the journal true; and the journal's
// checksum of a track, with frames' values patched in where asked.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/api.h"
#include "journal.h"
#include "wave_walk.h"

// Bytes [start, start + size) of the track.
struct ChecksumScope {
    uint64_t start = 0, size = 0;
};

// The samples of the data chunk where the header walk finds it now (cut at the file's
// end), or the whole file of fileSize bytes for a journal of an earlier version.
ChecksumScope ScopeOf(const Journal& journal, const WaveLayout& layout, uint64_t fileSize);

// The same for the track as one section of the journal found it.
ChecksumScope ScopeOf(const Journal& journal, const JournalSection& section);

// The file offset of a frame's samples, and the patch that puts a value into its frame.
uint64_t FrameOffset(const WaveLayout& layout, int64_t frame);
Patch FramePatch(const WaveLayout& layout, const FrameValue& v);

// Patches that put values into their frames, counted from the scope's start.
std::vector<Patch> ScopedPatches(const ChecksumScope& scope, const WaveLayout& layout,
                                 const std::vector<FrameValue>& values);

// The journal's checksum of the track open on fd (fileSize bytes, walked as layout).
TrackChecksum JournalChecksum(const Journal& journal, int fd, const WaveLayout& layout, uint64_t fileSize,
                              unsigned threads);
// As JournalChecksum, and in patched the checksum the track would have with values in
// their frames.
TrackChecksum JournalChecksumWith(const Journal& journal, int fd, const WaveLayout& layout, uint64_t fileSize,
                                  const std::vector<FrameValue>& values, unsigned threads);

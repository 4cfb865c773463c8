// What the journal keeps of a FLAC track repaired frame by frame, and what an undo
// takes from it.
#include <algorithm>
#include <atomic>
#include <thread>

#include "base/api.h"
#include "flac_frames.h"
#include "flac_stream.h"
#include "journal/api.h"

// Relies on frames being in ascending order of first: the search finds the first frame beginning
// after the sample, and the one before it is the candidate. With frames of 4096 samples beginning
// at 0, 4096 and 8192, sample 5000 gives after = 2 and so k = 1.
std::vector<size_t> FramesHolding(const std::vector<FlacFramePlace>& frames, const std::vector<FrameValue>& values) {
    std::vector<size_t> holding;
    for (const FrameValue& v : values) {
        const auto after = std::upper_bound(frames.begin(), frames.end(), static_cast<uint64_t>(v.frame),
                                            [](uint64_t sample, const FlacFramePlace& f) { return sample < f.first; });
        // A sample before the first frame has no candidate, and the subtraction below would wrap.
        if (after == frames.begin()) continue;
        const size_t k = static_cast<size_t>(after - frames.begin()) - 1;
        // A sample past its candidate's end is left out without an error; FlacTrackSamples notices
        // such a value itself.
        if (static_cast<uint64_t>(v.frame) < frames[k].first + frames[k].samples) holding.push_back(k);
    }
    // Values may share a frame and come in any order; unique drops only neighbouring duplicates,
    // so the sort must come first.
    std::sort(holding.begin(), holding.end());
    holding.erase(std::unique(holding.begin(), holding.end()), holding.end());
    return holding;
}

namespace {
// The track's STREAMINFO and first SEEKTABLE blocks (4-byte header and body, the
// last-block bit cleared: where a block stood is not kept), STREAMINFO first.
bool KeptBlocks(int trackFd, std::vector<std::string>& saved) {
    std::vector<BlockPlace> blocks;
    uint64_t framesStart = 0;
    // Going through the descriptor's /proc entry makes BlockPlaces read the very file that trackFd
    // has open, even if its path now names another.
    if (!BlockPlaces("/proc/self/fd/" + std::to_string(trackFd), blocks, framesStart)) return false;
    bool table = false;
    for (const BlockPlace& b : blocks) {
        const bool wanted = b.type == FLAC__METADATA_TYPE_STREAMINFO ||
                            (b.type == FLAC__METADATA_TYPE_SEEKTABLE && !table);
        if (!wanted) continue;
        table = table || b.type == FLAC__METADATA_TYPE_SEEKTABLE;
        std::string bytes(4 + size_t{b.length}, '\0');
        if (!ReadAllAt(trackFd, bytes.data(), bytes.size(), b.offset)) return false;
        // PutBack later gives the block the last-block bit of the one it replaces.
        bytes[0] = static_cast<char>(bytes[0] & 0x7F);
        saved.push_back(bytes);
    }
    // Type 0 is STREAMINFO; FlacTrackSamples and FlacUndoFrames take the front block as that
    // without looking again.
    return !saved.empty() && (static_cast<unsigned char>(saved[0][0]) & 0x7F) == 0;
}
}  // namespace

bool SaveFlacFrames(int trackFd, const std::vector<FlacFramePlace>& frames, const std::vector<FrameValue>& values,
                    JournalSection& section) {
    std::vector<std::string> saved;
    if (!KeptBlocks(trackFd, saved)) return false;
    std::vector<FlacFrameBytes> kept;
    for (size_t k : FramesHolding(frames, values)) {
        // The first sample is kept with the index so that FlacUndoFrames can tell whether the
        // index still means the same frame.
        FlacFrameBytes f{k, frames[k].first, std::string(static_cast<size_t>(frames[k].length), '\0')};
        if (!ReadAllAt(trackFd, f.bytes.data(), f.bytes.size(), frames[k].offset)) return false;
        kept.push_back(std::move(f));
    }
    // The section is filled only after every read has succeeded, so a failure leaves it as it was.
    section.flacBlocks = std::move(saved);
    section.flacFrames = std::move(kept);
    return true;
}

bool FlacTrackSamples(int trackFd, const std::vector<FlacFramePlace>& frames, unsigned channels,
                      std::vector<FrameValue>& values) {
    std::vector<std::string> blocks;
    if (!KeptBlocks(trackFd, blocks)) return false;
    const std::vector<size_t> holding = FramesHolding(frames, values);
    // Each task writes only its own slot, so the decoded samples need no lock.
    std::vector<std::vector<FLAC__int32>> decoded(holding.size());
    std::atomic<bool> failed{false};
    ForEachOnThreads(holding.size(), std::max(1u, std::thread::hardware_concurrency()), [&](size_t k) {
        const FlacFramePlace& f = frames[holding[k]];
        std::string bytes(static_cast<size_t>(f.length), '\0');
        if (failed || !ReadAllAt(trackFd, bytes.data(), bytes.size(), f.offset) ||
            !DecodeFlacFrame(blocks.front(), bytes, f.first, channels, decoded[k]) ||
            decoded[k].size() != size_t{f.samples} * channels)
            failed = true;
    });
    if (failed) return false;
    for (FrameValue& v : values) {
        // holding ascends, so the same search as in FramesHolding works on it, and k then indexes
        // holding and decoded, not frames.
        const auto at = std::upper_bound(holding.begin(), holding.end(), static_cast<uint64_t>(v.frame),
                                         [&](uint64_t sample, size_t k) { return sample < frames[k].first; });
        if (at == holding.begin()) return false;
        const size_t k = static_cast<size_t>(at - holding.begin()) - 1;
        const uint64_t into = static_cast<uint64_t>(v.frame) - frames[holding[k]].first;
        // Catches a value whose frame FramesHolding left out; values before it have already been
        // overwritten by then.
        if (into >= frames[holding[k]].samples) return false;
        const FLAC__int32* s = &decoded[k][static_cast<size_t>(into) * channels];
        v.left = static_cast<int16_t>(s[0]);
        // For mono, channels - 1 is 0, so both sides get the same sample.
        v.right = static_cast<int16_t>(s[channels - 1]);
    }
    return true;
}

bool FlacUndoFrames(const Journal& journal, const std::vector<FlacFramePlace>& frames, bool whole, FlacByFrame& by) {
    if (frames.empty()) return false;
    by = FlacByFrame{};
    by.whole = whole;
    for (const JournalSection& s : journal.sections) {
        if (s.undo) continue;
        if (!s.ByFrame()) return false;
        for (const FlacFrameBytes& f : s.flacFrames) {
            // One mismatch refuses the whole undo, since bytes put at another position would carry
            // the wrong audio.
            if (f.index >= frames.size() || frames[f.index].first != f.first) return false;
            by.known[f.index].push_back(f.bytes);
        }
    }
    // With info and table left empty, the rebuild keeps the track's own blocks, updated for the
    // new frames.
    if (!whole) return true;
    const JournalSection& first = journal.sections.front();
    by.info = first.flacBlocks.front();
    // KeptBlocks saves at most one SEEKTABLE, after STREAMINFO; without one, table stays empty and
    // PutBack does nothing.
    if (first.flacBlocks.size() > 1) by.table = first.flacBlocks[1];
    return true;
}

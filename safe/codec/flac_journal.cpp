// What the journal keeps of a FLAC track repaired frame by frame, and what an undo
// takes from it.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>

#include "base/api.h"
#include "flac_frames.h"
#include "flac_stream.h"
#include "journal/api.h"

std::vector<size_t> FramesHolding(const std::vector<FlacFramePlace>& frames, const std::vector<FrameValue>& values) {
    std::vector<size_t> holding;
    for (const FrameValue& v : values) {
        const auto after = std::upper_bound(frames.begin(), frames.end(), static_cast<uint64_t>(v.frame),
                                            [](uint64_t sample, const FlacFramePlace& f) { return sample < f.first; });
        if (after == frames.begin()) continue;
        const size_t k = static_cast<size_t>(after - frames.begin()) - 1;
        if (static_cast<uint64_t>(v.frame) < frames[k].first + frames[k].samples) holding.push_back(k);
    }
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
    if (!BlockPlaces("/proc/self/fd/" + std::to_string(trackFd), blocks, framesStart)) return false;
    bool table = false;
    for (const BlockPlace& b : blocks) {
        const bool wanted = b.type == FLAC__METADATA_TYPE_STREAMINFO || (b.type == FLAC__METADATA_TYPE_SEEKTABLE && !table);
        if (!wanted) continue;
        table = table || b.type == FLAC__METADATA_TYPE_SEEKTABLE;
        std::string bytes(4 + size_t{b.length}, '\0');
        if (!ReadAllAt(trackFd, bytes.data(), bytes.size(), b.offset)) return false;
        bytes[0] = static_cast<char>(bytes[0] & 0x7F);
        saved.push_back(bytes);
    }
    return !saved.empty() && (static_cast<unsigned char>(saved[0][0]) & 0x7F) == 0;
}
}  // namespace

bool SaveFlacFrames(int trackFd, const std::vector<FlacFramePlace>& frames, const std::vector<FrameValue>& values,
                    JournalSection& section) {
    std::vector<std::string> saved;
    if (!KeptBlocks(trackFd, saved)) return false;
    std::vector<FlacFrameBytes> kept;
    for (size_t k : FramesHolding(frames, values)) {
        FlacFrameBytes f{k, frames[k].first, std::string(static_cast<size_t>(frames[k].length), '\0')};
        if (!ReadAllAt(trackFd, f.bytes.data(), f.bytes.size(), frames[k].offset)) return false;
        kept.push_back(std::move(f));
    }
    section.flacBlocks = std::move(saved);
    section.flacFrames = std::move(kept);
    return true;
}

bool FlacTrackSamples(int trackFd, const std::vector<FlacFramePlace>& frames, unsigned channels,
                      std::vector<FrameValue>& values) {
    std::vector<std::string> blocks;
    if (!KeptBlocks(trackFd, blocks)) return false;
    const std::vector<size_t> holding = FramesHolding(frames, values);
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
        const auto at = std::upper_bound(holding.begin(), holding.end(), static_cast<uint64_t>(v.frame),
                                         [&](uint64_t sample, size_t k) { return sample < frames[k].first; });
        if (at == holding.begin()) return false;
        const size_t k = static_cast<size_t>(at - holding.begin()) - 1;
        const uint64_t into = static_cast<uint64_t>(v.frame) - frames[holding[k]].first;
        if (into >= frames[holding[k]].samples) return false;
        const FLAC__int32* s = &decoded[k][static_cast<size_t>(into) * channels];
        v.left = static_cast<int16_t>(s[0]);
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
            if (f.index >= frames.size() || frames[f.index].first != f.first) return false;
            by.known[f.index].push_back(f.bytes);
        }
    }
    if (!whole) return true;
    const JournalSection& first = journal.sections.front();
    by.info = first.flacBlocks.front();
    if (first.flacBlocks.size() > 1) by.table = first.flacBlocks[1];
    return true;
}

namespace {
// A frame's place or first sample: a number below 2^31, in one spelling.
bool Number(const std::string& word, uint64_t& value) {
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size() && value < (1u << 31) &&
           std::to_string(value) == word;
}
}  // namespace

// A FLAC run's saved block (STREAMINFO or SEEKTABLE, once each, both before the
// frames) or frame (in increasing order, beginning with a frame's sync code).
bool ReadFlacJournalLine(const std::vector<std::string>& w, JournalSection& s) {
    std::string bytes;
    if (w[0] == "flac-block" && w.size() == 2 && s.flacFrames.empty() && journal_text::FromBase64(w[1], bytes)) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
        const unsigned type = bytes.size() >= 4 ? b[0] & 0x7F : 99;
        const bool known = (type == 0 && s.flacBlocks.empty()) ||
                           (type == 3 && s.flacBlocks.size() == 1);
        if (!known || (b[0] & 0x80) != 0 || (type == 0 && bytes.size() != 38) ||
            bytes.size() != 4 + (size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3]))
            return false;
        s.flacBlocks.push_back(bytes);
        return true;
    }
    uint64_t index = 0, first = 0;
    if (w[0] != "flac-frame" || w.size() != 4 || s.flacBlocks.empty() || !Number(w[1], index) ||
        !Number(w[2], first) || !journal_text::FromBase64(w[3], bytes))
        return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return false;
    if (!s.flacFrames.empty() && index <= s.flacFrames.back().index) return false;
    s.flacFrames.push_back({index, first, bytes});
    return true;
}

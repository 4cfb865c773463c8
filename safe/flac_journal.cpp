// What the journal keeps of a FLAC track repaired frame by frame, and what an undo
// takes from it.
#include <algorithm>
#include <charconv>

#include "files.h"
#include "flac_frames.h"
#include "flac_stream.h"
#include "journal.h"
#include "journal_text.h"

// Gives indices into frames, rising and without repeats. The binary search needs frames sorted by
// first sample: it finds the first frame that begins after v, and the one before it is the
// candidate. With frames beginning at 0, 4096 and 8192, sample 5000 stops at 8192, so k is 1.
std::vector<size_t> FramesHolding(const std::vector<FlacFramePlace>& frames, const std::vector<FrameValue>& values) {
    std::vector<size_t> holding;
    for (const FrameValue& v : values) {
        const auto after = std::upper_bound(frames.begin(), frames.end(), static_cast<uint64_t>(v.frame),
                                            [](uint64_t sample, const FlacFramePlace& f) { return sample < f.first; });
        if (after == frames.begin()) continue;
        const size_t k = static_cast<size_t>(after - frames.begin()) - 1;
        // A sample beyond the candidate's end lies in no frame and is passed over without an
        // error.
        if (static_cast<uint64_t>(v.frame) < frames[k].first + frames[k].samples) holding.push_back(k);
    }
    // Two samples in one frame push the same k twice; unique drops only neighbours, so the sort
    // must come first.
    std::sort(holding.begin(), holding.end());
    holding.erase(std::unique(holding.begin(), holding.end()), holding.end());
    return holding;
}

// Needs section.old filled in already, since it decides which frames are kept. The section is
// assigned only after every read succeeded, so a false leaves it as it was.
bool SaveFlacFrames(int trackFd, const std::vector<FlacFramePlace>& frames, JournalSection& section) {
    std::vector<BlockPlace> blocks;
    uint64_t framesStart = 0;
    // Opened through the descriptor, so the blocks come from the same file as the reads below,
    // whatever its name now points to.
    if (!BlockPlaces("/proc/self/fd/" + std::to_string(trackFd), blocks, framesStart)) return false;
    std::vector<std::string> saved;
    bool table = false;
    for (const BlockPlace& b : blocks) {
        const bool wanted = b.type == FLAC__METADATA_TYPE_STREAMINFO || (b.type == FLAC__METADATA_TYPE_SEEKTABLE && !table);
        if (!wanted) continue;
        table = table || b.type == FLAC__METADATA_TYPE_SEEKTABLE;
        std::string bytes(4 + size_t{b.length}, '\0');
        if (!ReadAllAt(trackFd, bytes.data(), bytes.size(), b.offset)) return false;
        // Clears the flag that marks the last metadata block (0x83 becomes 0x03);
        // ReadFlacJournalLine refuses a block that has it set.
        bytes[0] = static_cast<char>(bytes[0] & 0x7F);  // where it stood is not kept
        saved.push_back(bytes);
    }
    // STREAMINFO (type 0) must be the first saved, as FlacUndoFrames takes the front block for it.
    if (saved.empty() || (static_cast<unsigned char>(saved[0][0]) & 0x7F) != 0) return false;
    std::vector<FlacFrameBytes> kept;
    for (size_t k : FramesHolding(frames, section.old)) {
        FlacFrameBytes f{k, frames[k].first, std::string(static_cast<size_t>(frames[k].length), '\0')};
        if (!ReadAllAt(trackFd, f.bytes.data(), f.bytes.size(), frames[k].offset)) return false;
        kept.push_back(std::move(f));
    }
    section.flacBlocks = std::move(saved);
    section.flacFrames = std::move(kept);
    return true;
}

// Gathers, for each frame index, the bytes every run saved of it, in journal order. False when one
// run did not keep its frames or a saved frame has no counterpart in the track; by may then be
// partly filled.
bool FlacUndoFrames(const Journal& journal, const std::vector<FlacFramePlace>& frames, bool whole, FlacByFrame& by) {
    if (frames.empty()) return false;
    by = FlacByFrame{};
    by.whole = whole;
    for (const JournalSection& s : journal.sections) {
        if (s.undo) continue;
        if (!s.ByFrame()) return false;
        for (const FlacFrameBytes& f : s.flacFrames) {
            // The index alone is not enough: a track split into frames differently could have
            // another frame at that place.
            if (f.index >= frames.size() || frames[f.index].first != f.first) return false;
            by.known[f.index].push_back(f.bytes);
        }
    }
    if (!whole) return true;
    // Blocks saved by later runs describe a track already changed, so those of the first section
    // are taken.
    const JournalSection& first = journal.sections.front();
    by.info = first.flacBlocks.front();
    if (first.flacBlocks.size() > 1) by.table = first.flacBlocks[1];
    return true;
}

namespace {
// A frame's place or first sample: a number below 2^31, in one spelling.
bool Number(const std::string& word, uint64_t& value) {
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars would read "007" as 7; comparing with to_string refuses it.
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
        // With fewer than four bytes the type becomes 99, which matches no known block, so the
        // checks below end before they read b.
        const unsigned type = bytes.size() >= 4 ? b[0] & 0x7F : 99;
        const bool known = (type == 0 && s.flacBlocks.empty()) ||
                           (type == 3 && s.flacBlocks.size() == 1);
        // A STREAMINFO is 4 header bytes and 34 of content. The length is 24 bits, high byte
        // first: 00 00 22 gives 34.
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
    // The mask ignores the lowest bit, the blocking strategy, so both FF F8 and FF F9 pass.
    if (bytes.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return false;
    // An equal index is refused too, so a section holds a frame at most once.
    if (!s.flacFrames.empty() && index <= s.flacFrames.back().index) return false;
    s.flacFrames.push_back({index, first, bytes});
    return true;
}

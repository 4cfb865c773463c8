// The FLAC lines of a run's section as the reader takes them: the saved blocks and
// frames that an undo writes back (codec/flac_journal.cpp writes them).
#include "journal.h"

#include <charconv>

#include "journal_text.h"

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
        const bool known = (type == 0 && s.flacBlocks.empty()) || (type == 3 && s.flacBlocks.size() == 1);
        if (!known || (b[0] & 0x80) != 0 || (type == 0 && bytes.size() != 38) ||
            bytes.size() != 4 + (size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3]))
            return false;
        s.flacBlocks.push_back(bytes);
        return true;
    }
    uint64_t index = 0, first = 0;
    if (w[0] != "flac-frame" || w.size() != 4 || s.flacBlocks.empty() || !Number(w[1], index) || !Number(w[2], first) ||
        !journal_text::FromBase64(w[3], bytes))
        return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return false;
    if (!s.flacFrames.empty() && index <= s.flacFrames.back().index) return false;
    s.flacFrames.push_back({index, first, bytes});
    return true;
}

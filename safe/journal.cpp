// Undo journal: text format, reading with damage checks, replay.
#include "journal.h"

#include <algorithm>
#include <cstdlib>
#include <openssl/evp.h>
#include <set>
#include <sstream>

#include "track_hash.h"

namespace {

// Options are one word each, with blanks and "%" written as %20 and %25.
std::string EscapeWords(const std::string& words) {
    std::string out;
    for (char c : words) {
        if (c == '%') {
            out += "%25";
        } else if (c == ' ') {
            out += "%20";
        } else if (c == '\n' || c == '\r') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

std::string UnescapeWords(const std::string& text) {
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '%' && k + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(k + 1, 2).c_str(), nullptr, 16));
            k += 2;
        } else {
            out += text[k];
        }
    }
    return out;
}

std::string ValueLine(const char* word, const FrameValue& v) {
    return std::string(word) + " " + std::to_string(v.frame) + " " + std::to_string(v.left) + " " +
           std::to_string(v.right) + "\n";
}

bool Integer(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || parsed < low || parsed > high) return false;
    if (text != std::to_string(parsed)) return false;  // one spelling per number
    value = parsed;
    return true;
}

bool IsChecksum(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The checksum word of a seal or an end line, and the one-word status of an end.
bool IsSeal(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsStatus(const std::string& text) {
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

// What no sound journal can hold, whatever its checksums say: a section whose data
// chunk does not fit in its track or is not the first section's (every section
// follows the checksum of the one before, so the track's bytes and layout never
// change), a frame whose four bytes are not inside the data chunk, a new sample
// with no old one in its section, an undo of a frame no earlier section holds.
// Checked before anything is written, so that an undo never writes outside the
// data chunk nor grows the file.
bool CheckContent(const JournalSection& s, const Journal& journal, const std::set<int64_t>& earlier,
                  std::string& why) {
    if (uint64_t{s.dataStart} + s.dataSize > s.trackSize) {
        why = "its data chunk (" + std::to_string(s.dataSize) + " bytes from byte " + std::to_string(s.dataStart) +
              ") does not fit in the track's " + std::to_string(s.trackSize) + " bytes";
        return false;
    }
    if (!journal.sections.empty()) {
        const JournalSection& first = journal.sections.front();
        // From version 3 on the samples may have moved with a tagger's chunks: only
        // their size must stay.
        const bool moved = s.dataStart != first.dataStart || s.trackSize != first.trackSize;
        if (s.dataSize != first.dataSize || (journal.version < 3 && moved)) {
            why = journal.version < 3 ? "its data chunk or track size is not that of section 1"
                                      : "its data chunk's size is not that of section 1";
            return false;
        }
    }
    const int64_t frames = s.dataSize / 4;  // whole frames only
    for (const FrameValue& v : s.old) {
        if (v.frame >= frames) {
            why = "frame " + std::to_string(v.frame) + " is not inside the data chunk (" + std::to_string(frames) +
                  " whole frames)";
            return false;
        }
        if (s.undo && earlier.count(v.frame) == 0) {
            why = "it puts back frame " + std::to_string(v.frame) + ", which no earlier section holds";
            return false;
        }
    }
    auto before = [](const FrameValue& a, const FrameValue& b) { return a.frame < b.frame; };
    for (const FrameValue& v : s.now) {
        if (!std::binary_search(s.old.begin(), s.old.end(), v, before)) {
            why = "a new sample of frame " + std::to_string(v.frame) + ", which has no old sample in its section";
            return false;
        }
    }
    return true;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool ParseValue(const std::vector<std::string>& w, FrameValue& v) {
    int64_t frame = 0, left = 0, right = 0;
    if (w.size() != 4 || !Integer(w[1], 0, 0x7FFFFFFF, frame) || !Integer(w[2], -32768, 32767, left) ||
        !Integer(w[3], -32768, 32767, right))
        return false;
    v = {frame, static_cast<int16_t>(left), static_cast<int16_t>(right)};
    return true;
}
}  // namespace

std::string SealChecksum(const std::string& text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned k = 0; k < 16; ++k) {
        hex += kDigits[digest[k] >> 4];
        hex += kDigits[digest[k] & 15];
    }
    return hex;
}

std::string SectionOpening(const JournalSection& s) {
    std::string text = (s.undo ? "undo " : "run ") + std::to_string(s.number) + "\n";
    if (!s.undo) text += "options " + EscapeWords(s.options) + "\n";
    text += "data " + std::to_string(s.dataStart) + " " + std::to_string(s.dataSize) + "\n";
    text += "size " + std::to_string(s.trackSize) + "\n";
    text += "before " + s.before + "\n";
    if (s.undo) text += "goal " + s.goal + "\n";
    for (const FrameValue& v : s.old) text += ValueLine(s.undo ? "restore" : "old", v);
    text += "sealed " + std::to_string(s.old.size()) + " " + SealChecksum(text) + "\n";
    return text;
}

std::string SectionClosing(const JournalSection& s) {
    std::string opening = SectionOpening(s);
    std::string text;
    for (const FrameValue& v : s.now) text += ValueLine("new", v);
    text += "after " + s.after + "\n";
    text += "end " + s.status + " " + SealChecksum(opening + text) + "\n";
    return text;
}

bool ReadJournal(const std::string& text, Journal& journal, std::string& why) {
    journal = Journal{};
    std::vector<std::string> lines;
    std::vector<size_t> starts;  // where each line begins in text
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a torn last line: never part of a seal
        starts.push_back(at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    journal.soundLength = at;
    size_t unsealedStart = std::string::npos;  // where a section not (yet) sealed begins
    size_t tailAt = std::string::npos;         // where a lost part of a last closing begins
    std::set<int64_t> touched;                 // the frames of the sections read so far
    if (lines.empty() ||
        (lines[0] != kJournalVersionLine && lines[0] != kJournalVersion2Line && lines[0] != kJournalVersion1Line)) {
        why = "its first line is not \"" + std::string(kJournalVersionLine) + "\" (or version 2 or 1)";
        return false;
    }
    journal.version = lines[0] == kJournalVersion1Line ? 1 : lines[0] == kJournalVersion2Line ? 2 : 3;
    size_t k = 1;
    auto damaged = [&](const std::string& what) {
        why = "line " + std::to_string(k + 1) + ": " + what;
        return false;
    };
    while (k < lines.size()) {
        JournalSection s;
        std::string sectionText;
        unsealedStart = starts[k];
        auto take = [&]() -> std::vector<std::string> {
            sectionText += lines[k] + "\n";
            return Words(lines[k++]);
        };
        std::vector<std::string> w = take();
        int64_t number = 0;
        if (w.size() != 2 || (w[0] != "run" && w[0] != "undo") || !Integer(w[1], 1, 1 << 30, number))
            return damaged("a section must begin with \"run N\" or \"undo N\"");
        s.undo = w[0] == "undo";
        s.number = static_cast<int>(number);
        if (s.number != static_cast<int>(journal.sections.size()) + 1)
            return damaged("sections out of order");
        bool torn = false;
        auto next = [&](std::vector<std::string>& words) {
            if (k >= lines.size()) {
                torn = true;
                return false;
            }
            words = take();
            return true;
        };
        if (!s.undo) {
            if (!next(w)) break;
            if (w.empty() || w[0] != "options") return damaged("\"options\" expected");
            std::string line = lines[k - 1];
            s.options = UnescapeWords(line.size() > 8 ? line.substr(8) : "");
        }
        int64_t start = 0, size = 0, trackSize = 0;
        if (!next(w)) break;
        if (w.size() != 3 || w[0] != "data" || !Integer(w[1], 0, 0xFFFFFFFF, start) ||
            !Integer(w[2], 0, 0xFFFFFFFF, size))
            return damaged("\"data START SIZE\" expected");
        if (!next(w)) break;
        if (w.size() != 2 || w[0] != "size" || !Integer(w[1], 0, INT64_MAX, trackSize))
            return damaged("\"size BYTES\" expected");
        if (!next(w)) break;
        if (w.size() != 2 || w[0] != "before" || !IsChecksum(w[1]))
            return damaged("\"before CHECKSUM\" expected");
        s.dataStart = static_cast<uint32_t>(start);
        s.dataSize = static_cast<uint32_t>(size);
        s.trackSize = static_cast<uint64_t>(trackSize);
        s.before = w[1];
        if (s.undo) {
            if (!next(w)) break;
            if (w.size() != 2 || w[0] != "goal" || !IsChecksum(w[1]))
                return damaged("\"goal CHECKSUM\" expected");
            s.goal = w[1];
        }
        const char* oldWord = s.undo ? "restore" : "old";
        for (;;) {
            if (!next(w)) break;
            if (!w.empty() && w[0] == oldWord) {
                FrameValue v;
                if (!ParseValue(w, v)) return damaged("a damaged sample line");
                if (!s.old.empty() && v.frame <= s.old.back().frame)
                    return damaged("frames out of order");
                s.old.push_back(v);
                continue;
            }
            break;
        }
        if (torn) {  // never sealed: the track was not touched by this section
            journal.unsealedBefore = s.before;
            break;
        }
        if (w.size() != 3 || w[0] != "sealed") return damaged("\"sealed\" expected");
        JournalSection check = s;
        if (SectionOpening(check) != sectionText) return damaged("the seal does not match the section");
        s.sealed = true;
        unsealedStart = std::string::npos;
        // A section's closing is appended without a sync (AppendJournal): a crash on a
        // file system that writes an append's pages out of order can leave any of them
        // lost (zeros, or old bytes of the disk). A closing line that cannot be read is
        // such a loss when no seal follows it (the sync of a later opening would have
        // brought this closing to disk whole): the section counts as unfinished and the
        // sound part of the journal ends before that line. A closing that reads well
        // but does not match its checksum was changed, not lost, and is damage.
        auto lost = [&]() {
            for (size_t j = k - 1; j < lines.size(); ++j)
                if (lines[j].rfind("sealed ", 0) == 0) return false;
            tailAt = starts[k - 1];
            return true;
        };
        for (;;) {
            if (!next(w)) break;
            if (!w.empty() && w[0] == "new") {
                FrameValue v;
                if (!ParseValue(w, v)) {
                    if (lost()) break;
                    return damaged("a damaged sample line");
                }
                if (!s.now.empty() && v.frame <= s.now.back().frame) return damaged("frames out of order");
                s.now.push_back(v);
                continue;
            }
            break;
        }
        // A section cut short after its seal (the process died) may be followed by an
        // undo of it, never by a run: a run refuses such a journal.
        auto nextSection = [&](const std::vector<std::string>& words) {
            if (words.empty() || (words[0] != "undo" && words[0] != "run")) return false;
            --k;
            return true;
        };
        bool followed = false;
        if (tailAt == std::string::npos && !torn && !(followed = nextSection(w))) {
            if (w.size() != 2 || w[0] != "after" || !IsChecksum(w[1])) {
                if (!lost()) return damaged("\"after CHECKSUM\" expected");
            } else {
                s.after = w[1];
                if (next(w) && !(followed = nextSection(w))) {
                    if (w.size() != 3 || w[0] != "end" || !IsStatus(w[1]) || !IsSeal(w[2])) {
                        if (!lost()) return damaged("\"end\" expected");
                    } else {
                        s.status = w[1];
                        if (SectionOpening(s) + SectionClosing(s) != sectionText)
                            return damaged("the end does not match the section");
                        s.ended = true;
                    }
                }
            }
        }
        if (followed && lines[k].rfind("undo ", 0) != 0)
            return damaged("a run after a section that never ended");
        if (!s.ended) {
            s.now.clear();
            s.after.clear();
        }
        if (!CheckContent(s, journal, touched, why)) {
            why = "section " + std::to_string(s.number) + ": " + why;
            return false;
        }
        for (const FrameValue& v : s.old) touched.insert(v.frame);
        journal.sections.push_back(s);
        if (tailAt != std::string::npos) break;
    }
    if (unsealedStart != std::string::npos) journal.soundLength = unsealedStart;
    if (tailAt != std::string::npos) journal.soundLength = tailAt;
    return true;
}

uint64_t ChecksumPieces(const Journal& journal) {
    return journal.version == 1 ? kPiecesOfVersion1 : kPiecesOfVersion2;
}

std::map<int64_t, FrameHistory> ReplayJournal(const Journal& journal) {
    std::map<int64_t, FrameHistory> frames;
    for (const JournalSection& s : journal.sections) {
        // A run's old samples are what it found; an undo's are what it put back.
        for (const FrameValue& v : s.old) {
            FrameHistory& h = frames.try_emplace(v.frame, FrameHistory{v, v, true}).first->second;
            h.expected = v;
            h.known = s.ended;
        }
        for (const FrameValue& v : s.now) frames[v.frame].expected = v;
    }
    return frames;
}

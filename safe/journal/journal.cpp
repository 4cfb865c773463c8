// Undo journal: reading with damage checks, and replay (the text is written by
// journal_text.cpp).
#include "journal.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/api.h"
#include "journal_text.h"

using namespace journal_text;

namespace {

bool Integer(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || parsed < low || parsed > high) return false;
    if (text != std::to_string(parsed)) return false;  // one spelling per number
    value = parsed;
    return true;
}

bool IsHex(const std::string& text, size_t size) {
    return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A track's checksum in a journal of version: 64 hex digits (SHA-256); from version 4
// on 32 (XXH3-128).
bool IsChecksum(const std::string& text, int version) { return IsHex(text, version >= 4 ? 32 : 64); }

// The checksum word of a seal or an end line, and the one-word status of an end.
bool IsSeal(const std::string& text) { return IsHex(text, 32); }

bool IsStatus(const std::string& text) {
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

// A run's log as wavmend writes it: its findings name frames of the data chunk, in
// frame order, a frame's second line (an unremovable channel, then the other
// channel's unsure finding) on the other channel. The view labels every finding of a
// log it reads, so a finding outside the chunk would be labelled past the track's
// end. A log whose last line was cut (wavmend killed) is checked up to that line.
bool CheckLog(const JournalSection& s, std::string& why) {
    if (s.log.empty()) return true;
    ActivityLogSummary log;
    ReadActivityLog(s.log, log);
    const int64_t frames = s.dataSize / 4;
    const LogFinding* last = nullptr;
    for (const LogFinding& f : log.findings) {
        const std::string named = "its log names frame " + std::to_string(f.frame);
        if (f.frame < 0 || f.frame >= frames) {
            why = named + ", which is not inside the data chunk (" + std::to_string(frames) + " whole frames)";
            return false;
        }
        if (last != nullptr && f.frame < last->frame) {
            why = named + " after frame " + std::to_string(last->frame);
            return false;
        }
        const bool sameChannel = f.channel < 0 || last == nullptr || last->channel < 0 || f.channel == last->channel;
        if (last != nullptr && f.frame == last->frame && sameChannel) {
            why = named + " twice";
            return false;
        }
        last = &f;
    }
    return true;
}

// What no sound journal can hold, whatever its checksums say: a section whose data
// chunk does not fit in its track or is not the first section's (every section
// follows the checksum of the one before, so the track's bytes and layout never
// change), a frame whose four bytes are not inside the data chunk, a new sample
// with no old one in its section, an undo of a frame no earlier section holds, a
// log that names a finding outside the data chunk or out of order (CheckLog).
// Checked before anything is written, so that an undo never writes outside the
// data chunk nor grows the file, and no label or page names a frame the track lacks.
bool CheckContent(const JournalSection& s, const Journal& journal, const std::set<int64_t>& earlier, std::string& why) {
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
    for (const FlacFrameBytes& f : s.flacFrames)
        if (static_cast<int64_t>(f.first) >= frames) {
            why = "a FLAC frame from sample " + std::to_string(f.first) + ", which is not inside the data chunk";
            return false;
        }
    auto before = [](const FrameValue& a, const FrameValue& b) { return a.frame < b.frame; };
    for (const FrameValue& v : s.now) {
        if (!std::binary_search(s.old.begin(), s.old.end(), v, before)) {
            why = "a new sample of frame " + std::to_string(v.frame) + ", which has no old sample in its section";
            return false;
        }
    }
    return CheckLog(s, why);
}

// The line's words, split at white space as a stream of the classic locale splits
// them (without a stream for each of a journal's thousands of lines).
std::vector<std::string> Words(const std::string& line) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        if (space(line[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < line.size() && !space(line[end])) ++end;
        words.emplace_back(line, at, end - at);
        at = end;
    }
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

namespace {

// A step of reading a section: go on, stop reading (the rest is not sound), or damage.
enum class Step { kGo, kStop, kBad };

// Reads a journal's text line by line, a section at a time.
struct JournalReader {
    JournalReader(Journal& j, std::string& w) : journal(j), why(w) {}
    Journal& journal;
    std::string& why;
    std::vector<std::string> lines;
    std::vector<size_t> starts;                // where each line begins in the text
    size_t k = 1;                              // the next line to read
    size_t unsealedStart = std::string::npos;  // where a section not (yet) sealed begins
    size_t tailAt = std::string::npos;         // where a lost part of a last closing begins
    std::set<int64_t> touched;                 // the frames of the sections read so far
    std::string sectionText;                   // the current section's lines so far
    bool torn = false;                         // its lines ran out

    Step Damaged(const std::string& what) { return DamagedAt(k, what); }  // k: the line just read
    Step DamagedAt(size_t line, const std::string& what) {
        why = "line " + std::to_string(line) + ": " + what;
        return Step::kBad;
    }
    std::vector<std::string> Take() {
        sectionText += lines[k] + "\n";
        return Words(lines[k++]);
    }
    bool Next(std::vector<std::string>& words) {
        if (k >= lines.size()) {
            torn = true;
            return false;
        }
        words = Take();
        return true;
    }
    // A section's closing is appended without a sync (AppendJournal): a crash on a
    // file system that writes an append's pages out of order can leave any of them
    // lost (zeros, or old bytes of the disk). A closing line that cannot be read is
    // such a loss when no seal follows it (the sync of a later opening would have
    // brought this closing to disk whole): the section counts as unfinished and the
    // sound part of the journal ends before that line. A closing that reads well
    // but does not match its checksum was changed, not lost, and is damage.
    bool Lost() {
        for (size_t j = k - 1; j < lines.size(); ++j)
            if (lines[j].rfind("sealed ", 0) == 0) return false;
        tailAt = starts[k - 1];
        return true;
    }
    Step ReadHeader(JournalSection& s);
    Step ReadOldSamples(JournalSection& s);
    Step ReadClosing(JournalSection& s, bool& followed);
    Step ReadSection();
};

// "run N" or "undo N", the options of a run, the data chunk, size and checksums.
Step JournalReader::ReadHeader(JournalSection& s) {
    std::vector<std::string> w = Take();
    int64_t number = 0;
    if (w.size() != 2 || (w[0] != "run" && w[0] != "undo") || !Integer(w[1], 1, 1 << 30, number))
        return Damaged("a section must begin with \"run N\" or \"undo N\"");
    s.undo = w[0] == "undo";
    s.number = static_cast<int>(number);
    if (s.number != static_cast<int>(journal.sections.size()) + 1) return Damaged("sections out of order");
    if (!s.undo) {
        if (!Next(w)) return Step::kStop;
        if (w.empty() || w[0] != "options") return Damaged("\"options\" expected");
        const std::string& line = lines[k - 1];
        s.options = UnescapeWords(line.size() > 8 ? line.substr(8) : "");
    }
    int64_t start = 0, size = 0, trackSize = 0;
    if (!Next(w)) return Step::kStop;
    if (w.size() != 3 || w[0] != "data" || !Integer(w[1], 0, 0xFFFFFFFF, start) || !Integer(w[2], 0, 0xFFFFFFFF, size))
        return Damaged("\"data START SIZE\" expected");
    if (!Next(w)) return Step::kStop;
    if (w.size() != 2 || w[0] != "size" || !Integer(w[1], 0, INT64_MAX, trackSize))
        return Damaged("\"size BYTES\" expected");
    if (!Next(w)) return Step::kStop;
    if (w.size() != 2 || w[0] != "before" || !IsChecksum(w[1], journal.version))
        return Damaged("\"before CHECKSUM\" expected");
    s.dataStart = static_cast<uint32_t>(start);
    s.dataSize = static_cast<uint32_t>(size);
    s.trackSize = static_cast<uint64_t>(trackSize);
    s.before = w[1];
    if (s.undo) {
        if (!Next(w)) return Step::kStop;
        if (w.size() != 2 || w[0] != "goal" || !IsChecksum(w[1], journal.version))
            return Damaged("\"goal CHECKSUM\" expected");
        s.goal = w[1];
    }
    return Step::kGo;
}

// The old samples up to the seal, with a FLAC run's MD5 and a copy's mark before them.
Step JournalReader::ReadOldSamples(JournalSection& s) {
    const char* oldWord = s.undo ? "restore" : "old";
    std::vector<std::string> w;
    for (;;) {
        if (!Next(w)) break;
        // A FLAC track's run: the MD5 of its audio, as its STREAMINFO stated it.
        if (!s.undo && s.old.empty() && s.md5.empty() && w.size() == 2 && w[0] == "md5" && IsHex(w[1], 32)) {
            s.md5 = w[1];
            continue;
        }
        // A run on the track's private canonical copy: its checksums are the copy's.
        if (!s.undo && s.old.empty() && !s.copy && w.size() == 1 && w[0] == "copy") {
            s.copy = true;
            continue;
        }
        if (!s.undo && s.copy && s.old.empty() && !w.empty() && w[0].rfind("flac-", 0) == 0) {
            if (!ReadFlacJournalLine(w, s)) return Damaged("a damaged FLAC line");
            continue;
        }
        if (w.empty() || w[0] != oldWord) break;
        FrameValue v;
        if (!ParseValue(w, v)) return Damaged("a damaged sample line");
        if (!s.old.empty() && v.frame <= s.old.back().frame) return Damaged("frames out of order");
        s.old.push_back(v);
    }
    if (torn) {  // never sealed: the track was not touched by this section
        journal.unsealedBefore = s.before;
        return Step::kStop;
    }
    if (w.size() != 3 || w[0] != "sealed") return Damaged("\"sealed\" expected");
    if (SectionOpening(s) != sectionText) return Damaged("the seal does not match the section");
    s.sealed = true;
    unsealedStart = std::string::npos;
    return Step::kGo;
}

// The new samples, a run's log, the checksum after and the end; followed when the
// next section begins before the end (the process died).
Step JournalReader::ReadClosing(JournalSection& s, bool& followed) {
    std::vector<std::string> w;
    bool more = Next(w);
    for (; more && !w.empty() && w[0] == "new"; more = Next(w)) {
        FrameValue v;
        if (!ParseValue(w, v)) {
            if (Lost()) return Step::kGo;
            return Damaged("a damaged sample line");
        }
        if (!s.now.empty() && v.frame <= s.now.back().frame) return Damaged("frames out of order");
        s.now.push_back(v);
    }
    for (; more && !s.undo && lines[k - 1].rfind("log ", 0) == 0; more = Next(w)) {
        if (!UnescapeLogLine(lines[k - 1].substr(4), s.log)) {
            if (Lost()) return Step::kGo;
            return Damaged("a damaged log line");
        }
    }
    if (!more) return Step::kGo;
    // A section cut short after its seal (the process died) may be followed by an
    // undo of it, never by a run: a run refuses such a journal.
    auto nextSection = [&](const std::vector<std::string>& words) {
        if (words.empty() || (words[0] != "undo" && words[0] != "run")) return false;
        --k;
        return true;
    };
    if ((followed = nextSection(w))) return Step::kGo;
    if (w.size() != 2 || w[0] != "after" || !IsChecksum(w[1], journal.version))
        return Lost() ? Step::kGo : Damaged("\"after CHECKSUM\" expected");
    s.after = w[1];
    if (!Next(w) || (followed = nextSection(w))) return Step::kGo;
    if (w.size() != 3 || w[0] != "end" || !IsStatus(w[1]) || !IsSeal(w[2]))
        return Lost() ? Step::kGo : Damaged("\"end\" expected");
    s.status = w[1];
    if (SectionOpening(s) + SectionClosing(s) != sectionText) return Damaged("the end does not match the section");
    s.ended = true;
    return Step::kGo;
}

Step JournalReader::ReadSection() {
    JournalSection s;
    sectionText.clear();
    torn = false;
    unsealedStart = starts[k];
    const size_t sectionStart = starts[k];
    if (Step step = ReadHeader(s); step != Step::kGo) return step;
    if (Step step = ReadOldSamples(s); step != Step::kGo) return step;
    bool followed = false;
    if (Step step = ReadClosing(s, followed); step != Step::kGo) return step;
    if (followed && lines[k].rfind("undo ", 0) != 0) return DamagedAt(k + 1, "a run after a section that never ended");
    if (!s.ended) {
        s.now.clear();
        s.after.clear();
        s.log.clear();
    }
    if (!CheckContent(s, journal, touched, why)) {
        why = "section " + std::to_string(s.number) + ": " + why;
        return Step::kBad;
    }
    for (const FrameValue& v : s.old) touched.insert(v.frame);
    journal.lastStart = sectionStart;
    journal.sections.push_back(s);
    return tailAt != std::string::npos ? Step::kStop : Step::kGo;
}
}  // namespace

bool ReadJournal(const std::string& text, Journal& journal, std::string& why) {
    journal = Journal{};
    JournalReader reader(journal, why);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a torn last line: never part of a seal
        reader.starts.push_back(at);
        reader.lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    journal.soundLength = at;
    const std::vector<std::string>& lines = reader.lines;
    if (lines.empty() || (lines[0] != kJournalVersionLine && lines[0] != kJournalVersion3Line &&
                          lines[0] != kJournalVersion2Line && lines[0] != kJournalVersion1Line)) {
        why = "its first line is not \"" + std::string(kJournalVersionLine) + "\" (or version 3, 2 or 1)";
        return false;
    }
    journal.version = lines[0] == kJournalVersion1Line   ? 1
                      : lines[0] == kJournalVersion2Line ? 2
                      : lines[0] == kJournalVersion3Line ? 3
                                                         : 4;
    Step step = Step::kGo;
    while (step == Step::kGo && reader.k < lines.size()) step = reader.ReadSection();
    if (step == Step::kBad) return false;
    if (reader.unsealedStart != std::string::npos) journal.soundLength = reader.unsealedStart;
    if (reader.tailAt != std::string::npos) journal.soundLength = reader.tailAt;
    return true;
}

uint64_t ChecksumPieces(const Journal& journal) {
    return journal.version == 1 ? kPiecesOfVersion1 : journal.version < 4 ? kPiecesOfVersion2 : kPiecesOfVersion4;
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

// fuzz_journal: libFuzzer target for the reader of wavmend-safe's undo journal. The
// fuzzed bytes are a journal whose seals and ends get their checksums computed
// afresh (a fuzzer could never guess them), so that the reader's checks of the
// content are reached, not only its checks of the checksums. When the reader
// accepts a journal, what the undo relies on must hold, else the run aborts:
//  - every section sealed, on the data chunk and track size of the first, that
//    chunk inside the track;
//  - every frame's four bytes inside the data chunk, frames in increasing order,
//    a new sample only for a frame with an old one in its section, an undo only of
//    frames an earlier section holds;
//  - FLAC frames only in a run on a copy, behind its STREAMINFO, in order, inside
//    the data chunk;
//  - a log only in a run that ended, its findings inside the data chunk, by frame,
//    a frame's second line on the other channel;
//  - the sound part ends at a line's end, and read alone it gives the same sections.
//
// Input layout: byte 0 picks the first line (version 2, version 1, or the bytes as
// they are); the rest is the journal's text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "activity_log_reader.h"
#include "journal.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_journal: accepted a journal with %s\n", what);
    std::abort();
}

// The count of old lines and the checksum of every "sealed" line, and the checksum
// of every "end" line, computed from the section's text before them.
std::string Reseal(const std::string& text) {
    std::string out, section;
    size_t olds = 0, at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const bool whole = end != std::string::npos;
        at = whole ? end + 1 : text.size();
        if (line.rfind("run ", 0) == 0 || line.rfind("undo ", 0) == 0) {
            section.clear();
            olds = 0;
        } else if (line.rfind("old ", 0) == 0 || line.rfind("restore ", 0) == 0) {
            ++olds;
        } else if (whole && line.rfind("sealed ", 0) == 0) {
            line = "sealed " + std::to_string(olds) + " " + SealChecksum(section);
        } else if (whole && line.rfind("end ", 0) == 0) {
            size_t space = line.find(' ', 4);
            line = line.substr(0, space) + " " + SealChecksum(section);
        }
        line += whole ? "\n" : "";
        section += line;
        out += line;
    }
    return out;
}

void CheckAccepted(const std::string& text, const Journal& journal) {
    std::set<int64_t> earlier;
    for (const JournalSection& s : journal.sections) {
        const JournalSection& first = journal.sections.front();
        if (!s.sealed) Fail("a section that is not sealed");
        // From version 3 on a tagger may move the samples and change the track's
        // size between sections; their size stays.
        if (s.dataSize != first.dataSize ||
            (journal.version < 3 && (s.dataStart != first.dataStart || s.trackSize != first.trackSize)))
            Fail("sections on different data chunks");
        if (uint64_t{s.dataStart} + s.dataSize > s.trackSize) Fail("a data chunk larger than its track");
        std::set<int64_t> own;
        int64_t last = -1;
        for (const FrameValue& v : s.old) {
            if (v.frame < 0 || 4 * static_cast<uint64_t>(v.frame) + 4 > s.dataSize)
                Fail("a frame outside the data chunk");
            if (v.frame <= last) Fail("old frames out of order");
            if (s.undo && earlier.count(v.frame) == 0) Fail("an undo of a frame no earlier section holds");
            last = v.frame;
            own.insert(v.frame);
        }
        last = -1;
        for (const FrameValue& v : s.now) {
            if (own.count(v.frame) == 0) Fail("a new sample without an old one");
            if (v.frame <= last) Fail("new frames out of order");
            last = v.frame;
        }
        if (!s.ended && (!s.now.empty() || !s.after.empty())) Fail("new samples of a section that never ended");
        // A FLAC run's frames: only in a run on a copy, behind its STREAMINFO block,
        // in increasing order, each from a sample inside the data chunk.
        if ((!s.flacBlocks.empty() || !s.flacFrames.empty()) && (s.undo || !s.copy))
            Fail("FLAC frames outside a copy's run");
        if (!s.flacFrames.empty() && (s.flacBlocks.empty() || s.flacBlocks.front().size() != 38))
            Fail("FLAC frames without their STREAMINFO");
        for (size_t k = 0; k < s.flacFrames.size(); ++k) {
            if (k > 0 && s.flacFrames[k].index <= s.flacFrames[k - 1].index) Fail("FLAC frames out of order");
            if (4 * s.flacFrames[k].first + 4 > s.dataSize) Fail("a FLAC frame outside the data chunk");
        }
        if ((!s.ended || s.undo) && !s.log.empty()) Fail("a log of an undo or of a run that never ended");
        ActivityLogSummary log;
        ReadActivityLog(s.log, log);
        auto bits = [](const LogFinding& f) { return f.channel < 0 ? 3u : 1u << f.channel; };
        const LogFinding* previous = nullptr;
        for (const LogFinding& f : log.findings) {
            if (f.frame < 0 || 4 * static_cast<uint64_t>(f.frame) + 4 > s.dataSize)
                Fail("a logged finding outside the data chunk");
            if (previous != nullptr &&
                (f.frame < previous->frame || (f.frame == previous->frame && (bits(f) & bits(*previous)) != 0)))
                Fail("logged findings out of order");
            previous = &f;
        }
        earlier.insert(own.begin(), own.end());
    }
    if (journal.soundLength > text.size() || (journal.soundLength > 0 && text[journal.soundLength - 1] != '\n'))
        Fail("a sound part that does not end at a line's end");
    Journal again;
    std::string why;
    if (!ReadJournal(text.substr(0, journal.soundLength), again, why) ||
        again.sections.size() != journal.sections.size())
        Fail("a sound part that reads otherwise on its own");
    for (size_t k = 0; k < again.sections.size(); ++k)
        if (again.sections[k].old != journal.sections[k].old || again.sections[k].log != journal.sections[k].log)
            Fail("a sound part that reads otherwise on its own");
    ReplayJournal(journal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text;
    if (data[0] % 3 == 0) text = std::string(kJournalVersionLine) + "\n";
    if (data[0] % 3 == 1) text = std::string(kJournalVersion1Line) + "\n";
    text += std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    text = Reseal(text);
    Journal journal;
    std::string why;
    if (ReadJournal(text, journal, why)) {
        CheckAccepted(text, journal);
    } else if (why.empty()) {
        std::fprintf(stderr, "fuzz_journal: refused a journal without saying why\n");
        std::abort();
    }
    return 0;
}

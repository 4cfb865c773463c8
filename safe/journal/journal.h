// The undo journal beside a track (FILE.undo): a text file of sections, one per run
// or undo, each holding the old samples of the frames it will change (written and
// synced before the track changes), then their new samples and the track's checksum.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The first line of a journal, with its version. The versions differ only in their
// checksums (track_hash.h): of the whole track in 1 MiB pieces in version 1 and in
// 16 KiB pieces in version 2; in version 3 of the data chunk's bytes only, in 16 KiB
// pieces (journal_scope.h), with SHA-256 as the earlier ones; in version 4 the same
// with XXH3-128 (32 hex digits, not 64). All are read; a new journal is version 4,
// and a journal keeps its version as runs add to it.
constexpr const char* kJournalVersionLine = "wavmend-safe journal 4";
constexpr const char* kJournalVersion3Line = "wavmend-safe journal 3";
constexpr const char* kJournalVersion2Line = "wavmend-safe journal 2";
constexpr const char* kJournalVersion1Line = "wavmend-safe journal 1";

struct FrameValue {
    int64_t frame = 0;
    int16_t left = 0;
    int16_t right = 0;
    bool operator==(const FrameValue&) const = default;
};

// A frame of a FLAC track as a run found it: its place in the stream's frames, its
// first sample, its bytes.
struct FlacFrameBytes {
    uint64_t index = 0, first = 0;
    std::string bytes;
};

struct JournalSection {
    bool undo = false;    // an undo section; otherwise a run of wavmend
    int number = 0;       // 1, 2, ... in file order
    std::string options;  // the wavmend options of a run, as given
    uint32_t dataStart = 0, dataSize = 0;
    uint64_t trackSize = 0;
    std::string before;  // checksum of the track before the section
    std::string md5;     // run of a FLAC track: the MD5 its STREAMINFO stated (hex), or empty
    bool copy = false;   // run on the track's private canonical copy (work_copy.h)
    // A run of a FLAC track repaired frame by frame ("flac-block" and "flac-frame"
    // lines, base64): its STREAMINFO and SEEKTABLE blocks (header and body) and every
    // frame that holds one of its old samples, as they were before it. A run of an
    // earlier version, or encoded anew whole, has none.
    std::vector<std::string> flacBlocks;
    std::vector<FlacFrameBytes> flacFrames;
    bool ByFrame() const { return !flacBlocks.empty(); }
    std::string goal;             // undo: checksum the track will have when it is done
    std::vector<FrameValue> old;  // run: old samples; undo: the samples put back
    bool sealed = false;          // the old samples are all on disk
    std::vector<FrameValue> now;  // run: the new samples of the frames that changed
    // A run: wavmend's activity log of it, byte for byte, in the closing's "log" lines;
    // empty in a journal of an earlier version, which did not keep it.
    std::string log;
    std::string after;   // checksum of the track after the section
    std::string status;  // one word: "repaired", "interrupted", "failed-6", ...
    bool ended = false;
};

struct Journal {
    int version = 4;                       // the version of a journal read, or of a new one
    std::vector<JournalSection> sections;  // sealed ones only: an unsealed tail changed nothing
    // The "before" checksum of an unsealed tail, when it got that far: the track must
    // still be that, since the section's run never started.
    std::string unsealedBefore;
    // Bytes of the text that count: without an unsealed tail or a cut last line, which
    // a later section must replace, not follow.
    size_t soundLength = 0;
    // Where the last section's text begins: the journal as it was before that section.
    size_t lastStart = 0;
};

// Reads a journal's text; false with a reason when it is damaged. A section that was
// never sealed (the process died while writing it, before the track changed) is
// dropped; a sealed section that never ended may only be followed by undo sections.
bool ReadJournal(const std::string& text, Journal& journal, std::string& why);
// Reads a run's "flac-block" or "flac-frame" line (its words) into section: false when
// it is none that SectionOpening writes, in its place (journal_flac_lines.cpp).
bool ReadFlacJournalLine(const std::vector<std::string>& words, JournalSection& section);

// The text of a section's first half (up to and including its seal) and of its
// second half (its new samples, checksum and end). Each half closes with a line that
// carries a checksum of the section's text so far.
std::string SectionOpening(const JournalSection& section);
std::string SectionClosing(const JournalSection& section);
// The checksum a seal or an end line carries: of the section's text before that line.
std::string SealChecksum(const std::string& sectionText);

// The size of the pieces of the journal's checksums.
uint64_t ChecksumPieces(const Journal& journal);

// What the journal says about every frame it holds.
struct FrameHistory {
    FrameValue original;  // before the first section that touched it
    FrameValue expected;  // what the track holds now when every section ended
    bool known = true;    // false while the last section is unfinished
};
std::map<int64_t, FrameHistory> ReplayJournal(const Journal& journal);

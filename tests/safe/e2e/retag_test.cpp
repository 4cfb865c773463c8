// Undo and later runs after a tagger rewrote the chunks around a repaired track's
// samples (ffmpeg adding tags before the data, a chunk appended after it, one
// removed): the samples come back byte for byte, the tagger's chunks stay. When the
// samples themselves changed, the refusal says how to go on, and --forget drops the
// journal after saying what its undo could no longer bring back.
#include <cstdlib>
#include <cstring>

#include "format_fixtures.h"

namespace safetest {
namespace {

uint32_t Le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::string Le32Bytes(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Where the data chunk's samples lie in a RIFF file: (start, size).
std::pair<size_t, size_t> DataChunk(const std::string& b) {
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = Le32(b, at + 4);
        if (b.compare(at, 4, "data") == 0) return {at + 8, size};
        at += 8 + size + (size & 1);
    }
    ADD_FAILURE() << "no data chunk";
    return {0, 0};
}

std::string Samples(const std::string& b) {
    auto [start, size] = DataChunk(b);
    return b.substr(start, size);
}

// The file with its RIFF size set to what it holds.
std::string WithRiffSize(std::string b) {
    b.replace(4, 4, Le32Bytes(static_cast<uint32_t>(b.size() - 8)));
    return b;
}

// A chunk inserted right after "fmt " (before the data), or appended at the end.
std::string InsertBeforeData(const std::string& b, const std::string& chunk) {
    const size_t afterFormat = 12 + 8 + Le32(b, 16);
    return WithRiffSize(b.substr(0, afterFormat) + chunk + b.substr(afterFormat));
}

std::string Chunk(const char* id, const std::string& body) {
    return std::string(id, 4) + Le32Bytes(static_cast<uint32_t>(body.size())) + body +
           (body.size() % 2 ? std::string(1, '\0') : std::string());
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// ffmpeg -c copy with tags: a LIST chunk before the data, the samples as they were.
std::string FfmpegTagged(const Dir& dir, const std::string& bytes) {
    WriteFile(dir / "in.wav", bytes);
    Result r = Run("/bin/sh", dir.Path(),
                   {"-c",
                    "ffmpeg -v error -y -i in.wav -c copy -fflags +bitexact -metadata title='Some Title' "
                    "-metadata artist='Some Artist' out.wav"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string out = ReadFile(dir / "out.wav");
    std::filesystem::remove(dir / "in.wav");
    std::filesystem::remove(dir / "out.wav");
    return out;
}

// The tagger's file with the original's samples put in its data chunk.
std::string WithSamplesOf(const std::string& tagged, const std::string& original) {
    auto [start, size] = DataChunk(tagged);
    std::string out = tagged;
    out.replace(start, size, Samples(original));
    return out;
}

TEST(Retag, UndoPutsTheSamplesBackAndKeepsTheTaggersChunks) {
    if (!HaveFfmpeg()) {
        if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << "ffmpeg is missing";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    Dir scratch;
    const std::string junk = Chunk("JUNK", std::string(30, 'j'));
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> before;  // the track before its run
        std::function<std::string(const std::string&)> tagger;  // what the tagger makes of the repaired one
    };
    const std::vector<Case> cases = {
        {"ffmpeg adds tags before the data", nullptr, [&](const std::string& b) { return FfmpegTagged(scratch, b); }},
        {"a chunk appended after the data", nullptr,
         [&](const std::string& b) { return WithRiffSize(b + Chunk("id3 ", "ID3 tag of 17 b")); }},
        {"a chunk before the data removed", [&](const std::string& b) { return InsertBeforeData(b, junk); },
         [&](const std::string& b) {
             const size_t at = b.find(junk);
             return WithRiffSize(b.substr(0, at) + b.substr(at + junk.size()));
         }},
    };
    for (const Case& c : cases) {
        for (bool runAfterTagging : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (runAfterTagging ? ", then a later run" : ""));
            Dir dir;
            Generate(dir / "t.wav", 3, 14, 95, {"--demo"});
            if (c.before) WriteFile(dir / "t.wav", c.before(ReadFile(dir / "t.wav")));
            const std::string original = ReadFile(dir / "t.wav");
            ASSERT_EQ(Safe(dir.Path(), {"/E:1", "t.wav"}).code, 0);
            const std::string tagged = c.tagger(ReadFile(dir / "t.wav"));
            ASSERT_EQ(Samples(tagged), Samples(ReadFile(dir / "t.wav"))) << "the tagger changed no sample";
            ASSERT_TRUE(DataChunk(tagged) != DataChunk(original) || tagged.size() != original.size());
            WriteFile(dir / "t.wav", tagged);
            if (runAfterTagging) {
                Result later = Safe(dir.Path(), {"/E:2", "t.wav"});
                ASSERT_EQ(later.code, 0) << later.err;
                ASSERT_NE(Samples(ReadFile(dir / "t.wav")), Samples(tagged)) << "the later run repaired more";
            }
            Result undo = Safe(dir.Path(), {"--undo", "t.wav"});
            EXPECT_EQ(undo.code, 0) << undo.err;
            EXPECT_TRUE(ReadFile(dir / "t.wav") == WithSamplesOf(tagged, original));
            EXPECT_FALSE(Exists(dir / "t.wav.undo"));
        }
    }
}

// For a WAVE track, a mono one (the private copy's route) and a FLAC track alike.
TEST(Retag, ChangedSamplesAreRefusedUntilTheJournalIsForgotten) {
    struct Case {
        const char* name;
        unsigned channels;
    } const kCases[] = {{"t.wav", 2}, {"mono.wav", 1}, {"t.flac", 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const bool flac = std::string(c.name).ends_with(".flac");
        if (flac) NEED_TOOLS("flac");
        Dir dir;
        const std::string raw = c.channels == 2 ? GeneratedRaw(3, 14, 96) : LeftOnly(GeneratedRaw(3, 14, 96));
        if (flac) MakeFlac(dir, c.name, raw, 2, 44100, false);
        else if (c.channels == 2) Generate(dir / c.name, 3, 14, 96, {"--demo"});
        else WriteFile(dir / c.name, WaveTrack(raw, c.channels, 44100));
        ASSERT_EQ(Safe(dir.Path(), {"/E:2", c.name}).code, 0);
        const std::string journalPath = dir / (std::string(c.name) + ".undo");
        const std::string journal = ReadFile(journalPath);
        std::vector<std::string> repaired;
        for (const std::string& line : Lines(journal))
            if (line.rfind("new ", 0) == 0) repaired.push_back(line.substr(4, line.find(' ', 4) - 4));
        ASSERT_FALSE(repaired.empty());
        // A sample no run touched, changed: in the data chunk, or in the FLAC's audio
        // encoded anew.
        size_t frame = 2000;
        while (std::find(repaired.begin(), repaired.end(), std::to_string(frame)) != repaired.end()) ++frame;
        std::string edited = ReadFile(dir / c.name);
        if (flac) {
            std::string samples = Decoded(dir / c.name);
            samples[4 * frame] = static_cast<char>(samples[4 * frame] ^ 0x10);
            unlink((dir / c.name).c_str());
            edited = MakeFlac(dir, c.name, samples, 2, 44100, false);
        } else {
            const size_t at = DataChunk(edited).first + 2 * c.channels * frame;
            edited[at] = static_cast<char>(edited[at] ^ 0x10);
            WriteFile(dir / c.name, edited);
        }
        const std::string hint = std::string(
                                     "to keep the track as it is and give up its undo: wavmend-safe --forget ") +
                                 c.name;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--undo", c.name}, std::vector<std::string>{"/E:2", c.name}}) {
            Result refused = Safe(dir.Path(), args);
            EXPECT_EQ(refused.code, 14) << args[0];
            EXPECT_NE(refused.err.find(hint), std::string::npos) << args[0] << ": " << refused.err;
            EXPECT_TRUE(ReadFile(dir / c.name) == edited) << args[0];
            EXPECT_EQ(ReadFile(journalPath), journal) << args[0];
        }
        Result forget = Safe(dir.Path(), {"--forget", c.name});
        EXPECT_EQ(forget.code, 0) << forget.err;
        std::string said = std::string(c.name) + ": dropped its journal; these " + std::to_string(repaired.size()) +
                           " repaired frames can no longer be put back:";
        for (const std::string& f : repaired) said += " " + f;
        EXPECT_EQ(forget.out, said + "\n");
        EXPECT_FALSE(Exists(journalPath));
        EXPECT_TRUE(ReadFile(dir / c.name) == edited);
        Result again = Safe(dir.Path(), {"--forget", c.name});
        EXPECT_EQ(again.code, 15);
        Result run = Safe(dir.Path(), {"/E:2", c.name});
        EXPECT_EQ(run.code, 0) << run.err;
    }
}

// A repaired track encoded anew as 24 bits (a kind the companion leaves alone): its
// run and its undo say that its journal can no longer undo it and how to go on, and
// --forget drops the journal.
TEST(Retag, ATrackEncodedAnewIn24BitsIsRefusedUntilItsJournalIsForgotten) {
    Dir dir;
    Generate(dir / "t.wav", 2, 6, 97);
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.wav"}).code, 0);
    const std::string samples = Samples(ReadFile(dir / "t.wav"));
    testwav::Bytes wide;
    for (size_t at = 0; at + 2 <= samples.size(); at += 2)
        wide.insert(wide.end(),
                    {0, static_cast<unsigned char>(samples[at]), static_cast<unsigned char>(samples[at + 1])});
    WriteFile(dir / "t.wav", Text(testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody(2, 44100, 24)),
                                                 testwav::Chunk("data", wide)})));
    const std::string track = ReadFile(dir / "t.wav"), journal = ReadFile(dir / "t.wav.undo");
    const std::string hint = "to keep the track as it is and give up its undo: wavmend-safe --forget t.wav";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/E:2", "t.wav"}, std::vector<std::string>{"--undo", "t.wav"}}) {
        Result refused = Safe(dir.Path(), args);
        EXPECT_EQ(refused.code, 14) << args[0] << ": " << refused.out;
        EXPECT_NE(refused.err.find(hint), std::string::npos) << args[0] << ": " << refused.err;
        EXPECT_TRUE(ReadFile(dir / "t.wav") == track);
        EXPECT_EQ(ReadFile(dir / "t.wav.undo"), journal);
    }
    Result forget = Safe(dir.Path(), {"--forget", "t.wav"});
    EXPECT_EQ(forget.code, 0) << forget.err;
    EXPECT_EQ(forget.out.rfind("t.wav: dropped its journal; these ", 0), 0u) << forget.out;
    EXPECT_FALSE(Exists(dir / "t.wav.undo"));
    Result left = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(left.code, 1) << "then left alone for its kind, as any 24-bit track";
}

}  // namespace
}  // namespace safetest

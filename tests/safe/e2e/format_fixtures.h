// Fixtures of the tests of tracks wavmend cannot take as they are (mono, other
// rates, FLAC): WAVE files byte by byte, FLAC files with Debian's flac and metaflac,
// the canonical copy a test builds itself, and the FLAC metadata blocks read back.
#pragma once
#include <FLAC/metadata.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "safe_harness.h"
#include "wav_builder.h"

namespace safetest {

using testwav::Bytes;

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A tool on PATH, or empty. Missing tools fail the test under CI and skip it elsewhere.
inline std::string Which(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

#define NEED_TOOLS(...)                                                                            \
    for (const char* tool : {__VA_ARGS__})                                                         \
        if (Which(tool).empty()) {                                                                 \
            const char* ci = std::getenv("CI");                                                    \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << tool << " is not installed"; \
            GTEST_SKIP() << tool << " is not installed";                                           \
        }

inline Result Tool(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
    Result r = Run(Which(name), dir, args);
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    return r;
}

// The samples of a FLAC file as the flac command decodes them: raw, interleaved,
// 16-bit little-endian.
inline std::string Decoded(const std::string& path) {
    return Tool(".", "flac", {"-s", "-d", "-c", "--force-raw-format", "--endian=little", "--sign=signed", path}).out;
}

// Raw interleaved samples of channels channels as the canonical copy wavmend runs on:
// stereo, a mono track's one channel in both, under a header that says 44,100 Hz.
inline std::string CanonicalCopy(const std::string& raw, unsigned channels) {
    testwav::Signal s;
    const size_t frames = raw.size() / (2 * channels);
    for (size_t f = 0; f < frames; ++f) {
        int16_t l = static_cast<int16_t>(static_cast<unsigned char>(raw[2 * channels * f]) |
                                         static_cast<unsigned char>(raw[2 * channels * f + 1]) << 8);
        int16_t r = channels == 1 ? l
                                  : static_cast<int16_t>(static_cast<unsigned char>(raw[2 * channels * f + 2]) |
                                                         static_cast<unsigned char>(raw[2 * channels * f + 3]) << 8);
        s.samples.push_back(l);
        s.samples.push_back(r);
    }
    return Text(testwav::CanonicalWave(s));
}

// The raw samples of channels channels from a canonical copy's data.
inline std::string FromCopy(const std::string& copy, unsigned channels) {
    std::string data = copy.substr(44);
    if (channels == 2) return data;
    std::string mono;
    for (size_t at = 0; at + 4 <= data.size(); at += 4) mono += data.substr(at, 2);
    return mono;
}

// What a run must leave: wavmend's own run on the canonical copy (under the track's
// file name), its log and its samples.
inline Direct ExpectedRun(const std::string& name, const std::string& raw, unsigned channels,
                          const std::vector<std::string>& options) {
    Dir scratch;
    WriteFile(scratch / name, CanonicalCopy(raw, channels));
    Direct d = DirectRun(scratch / name, options);
    EXPECT_EQ(d.code, 0);
    return d;
}

// Every label's seconds, at the track's rate, name the frame in its title.
inline void ExpectLabelsAtRate(const std::string& labels, unsigned rate) {
    std::vector<std::string> lines = Lines(labels);
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        double seconds = std::strtod(line.c_str(), nullptr);
        long long frame = std::atoll(line.c_str() + line.find('#') + 1);
        EXPECT_EQ(std::llround(seconds * rate), frame) << line;
    }
}

inline std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A generated stereo track's raw samples.
inline std::string GeneratedRaw(double seconds, int pops, int seed, size_t frames = 0) {
    Dir scratch;
    Generate(scratch / "g.wav", seconds, pops, seed);
    std::string raw = ReadFile(scratch / "g.wav").substr(44);
    return frames == 0 ? raw : raw.substr(0, 4 * frames);
}

// The left channel of raw stereo samples.
inline std::string LeftOnly(const std::string& raw) { return FromCopy(std::string(44, '\0') + raw, 1); }

// A WAVE track of channels channels at rate, with a LIST/INFO chunk of odd size
// before its data.
inline std::string WaveTrack(const std::string& raw, unsigned channels, unsigned rate) {
    Bytes info{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 7, 0, 0, 0, 'R', 'a', 'd', 'i', 'o', ' ', '1', 0};
    Bytes data(raw.begin(), raw.end());
    return Text(testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody(static_cast<uint16_t>(channels), rate)),
                               testwav::Chunk("LIST", info), testwav::Chunk("data", data)}));
}

// The FLAC metadata blocks of a file as (type, body), read by the test itself.
inline std::vector<std::pair<int, std::string>> Blocks(const std::string& flac) {
    std::vector<std::pair<int, std::string>> blocks;
    EXPECT_EQ(flac.substr(0, 4), "fLaC");
    for (size_t at = 4; at + 4 <= flac.size();) {
        unsigned char h = static_cast<unsigned char>(flac[at]);
        size_t length = static_cast<size_t>(static_cast<unsigned char>(flac[at + 1])) << 16 |
                        static_cast<size_t>(static_cast<unsigned char>(flac[at + 2])) << 8 |
                        static_cast<unsigned char>(flac[at + 3]);
        blocks.push_back({h & 0x7F, flac.substr(at + 4, length)});
        at += 4 + length;
        if (h & 0x80) break;
    }
    return blocks;
}

// The blocks a run must keep byte for byte, in order: all but STREAMINFO, PADDING and
// SEEKTABLE; PADDING by its size.
inline std::vector<std::pair<int, std::string>> KeptBlocks(const std::string& flac) {
    std::vector<std::pair<int, std::string>> kept;
    for (auto& [type, body] : Blocks(flac)) {
        if (type == 0 || type == 3) continue;
        kept.push_back({type, type == 1 ? std::to_string(body.size()) : body});
    }
    return kept;
}

// STREAMINFO's rate, channels, bits and total samples (bytes 10 to 17 of its body).
inline std::string StreamShape(const std::string& flac) { return Blocks(flac)[0].second.substr(10, 8); }

inline bool HasBlock(const std::string& flac, int type) {
    for (const auto& b : Blocks(flac))
        if (b.first == type) return true;
    return false;
}

// Adds an APPLICATION block through libFLAC (metaflac cannot).
inline void AddApplicationBlock(const std::string& path) {
    FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
    ASSERT_TRUE(FLAC__metadata_chain_read(chain, path.c_str()));
    FLAC__Metadata_Iterator* it = FLAC__metadata_iterator_new();
    FLAC__metadata_iterator_init(it, chain);
    FLAC__StreamMetadata* app = FLAC__metadata_object_new(FLAC__METADATA_TYPE_APPLICATION);
    std::memcpy(app->data.application.id, "wvmt", 4);
    static const FLAC__byte kData[] = {1, 2, 3, 0xFE, 0xFF};
    ASSERT_TRUE(FLAC__metadata_object_application_set_data(app, const_cast<FLAC__byte*>(kData), sizeof kData, true));
    ASSERT_TRUE(FLAC__metadata_iterator_insert_block_after(it, app));
    ASSERT_TRUE(FLAC__metadata_chain_write(chain, true, false));
    FLAC__metadata_iterator_delete(it);
    FLAC__metadata_chain_delete(chain);
}

// A FLAC track made with the flac command from raw samples, tagged as a rip is.
inline std::string MakeFlac(const Dir& dir, const std::string& name, const std::string& raw, unsigned channels,
                            unsigned rate, bool rich, const std::vector<std::string>& extra = {}) {
    WriteFile(dir / "in.raw", raw);
    std::vector<std::string> args{"-s",
                                  "--force-raw-format",
                                  "--endian=little",
                                  "--sign=signed",
                                  "--channels=" + std::to_string(channels),
                                  "--bps=16",
                                  "--sample-rate=" + std::to_string(rate),
                                  "-o",
                                  name,
                                  "in.raw"};
    args.insert(args.begin(), extra.begin(), extra.end());
    Tool(dir.Path(), "flac", args);
    unlink((dir / "in.raw").c_str());
    if (rich) {
        WriteFile(dir / "front.png", "front picture bytes");
        WriteFile(dir / "back.png", std::string("\0back\xFF", 6));
        WriteFile(dir / "t.cue",
                  "FILE \"t.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                  "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n");
        Tool(dir.Path(), "metaflac",
             {"--set-tag=TITLE=Café für Zoë", "--set-tag=ARTIST=日本の歌手", "--set-tag=COMMENT=line one\nline two",
              "--import-picture-from=3|image/png|Front cover, with a description ✓|1x1x24|front.png",
              "--import-picture-from=4|image/png|Back of the sleeve|2x2x24|back.png", "--import-cuesheet-from=t.cue",
              name});
        for (const char* f : {"front.png", "back.png", "t.cue"}) unlink((dir / f).c_str());
        AddApplicationBlock(dir / name);
        // A vendor string of another encoder, of the same length as libFLAC's own.
        std::string bytes = ReadFile(dir / name);
        const std::string vendor = "reference libFLAC";
        size_t at = bytes.find(vendor);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) bytes.replace(at, vendor.size(), "Rïpper 2 (tëst)");
        WriteFile(dir / name, bytes);
    }
    return ReadFile(dir / name);
}

// A mono WAVE track dir/t.wav (3 s, 12 pops of seed), repaired once by
// wavmend-safe /E:2: its bytes before the run, and where its samples begin.
struct RepairedMono {
    std::string original;
    size_t dataStart = 0;
};
inline RepairedMono RepairMonoTrack(const Dir& dir, int seed) {
    const std::string raw = LeftOnly(GeneratedRaw(3, 12, seed));
    RepairedMono made{WaveTrack(raw, 1, 44100), 0};
    made.dataStart = made.original.size() - raw.size();
    WriteFile(dir / "t.wav", made.original);
    Result run = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(run.code, 0) << run.err;
    return made;
}

}  // namespace safetest

// The tracks wavmend cannot take as they are: mono and other rates as WAVE, FLAC
// (through libFLAC, its metadata kept), and the tracks left alone with a word why.
// The fixtures are made here: WAVE files byte by byte, FLAC files with Debian's flac
// and metaflac. The expected samples are always those of a direct run of wavmend on
// the canonical copy the test builds itself, and every FLAC track is read back with
// the flac command, not with the companion's own code.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <FLAC/metadata.h>
#include <map>
#include <sys/stat.h>

#include "report.h"
#include "safe_harness.h"
#include "wav_builder.h"

namespace safetest {
namespace {

using testwav::Bytes;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A tool on PATH, or empty. Missing tools fail the test under CI and skip it elsewhere.
std::string Which(const std::string& name) {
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

#define NEED_TOOLS(...)                                                                           \
    for (const char* tool : {__VA_ARGS__})                                                        \
        if (Which(tool).empty()) {                                                                \
            const char* ci = std::getenv("CI");                                                   \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << tool << " is not installed"; \
            GTEST_SKIP() << tool << " is not installed";                                          \
        }

Result Tool(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
    Result r = Run(Which(name), dir, args);
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    return r;
}

// The samples of a FLAC file as the flac command decodes them: raw, interleaved,
// 16-bit little-endian.
std::string Decoded(const std::string& path) {
    return Tool(".", "flac", {"-s", "-d", "-c", "--force-raw-format", "--endian=little", "--sign=signed", path}).out;
}

// Raw interleaved samples of channels channels as the canonical copy wavmend runs on:
// stereo, a mono track's one channel in both, under a header that says 44,100 Hz.
std::string CanonicalCopy(const std::string& raw, unsigned channels) {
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
std::string FromCopy(const std::string& copy, unsigned channels) {
    std::string data = copy.substr(44);
    if (channels == 2) return data;
    std::string mono;
    for (size_t at = 0; at + 4 <= data.size(); at += 4) mono += data.substr(at, 2);
    return mono;
}

// What a run must leave: wavmend's own run on the canonical copy (under the track's
// file name), its log and its samples.
Direct ExpectedRun(const std::string& name, const std::string& raw, unsigned channels,
                   const std::vector<std::string>& options) {
    Dir scratch;
    WriteFile(scratch / name, CanonicalCopy(raw, channels));
    Direct d = DirectRun(scratch / name, options);
    EXPECT_EQ(d.code, 0);
    return d;
}

// Every label's seconds, at the track's rate, name the frame in its title.
void ExpectLabelsAtRate(const std::string& labels, unsigned rate) {
    std::vector<std::string> lines = Lines(labels);
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        double seconds = std::strtod(line.c_str(), nullptr);
        long long frame = std::atoll(line.c_str() + line.find('#') + 1);
        EXPECT_EQ(std::llround(seconds * rate), frame) << line;
    }
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A generated stereo track's raw samples.
std::string GeneratedRaw(double seconds, int pops, int seed, size_t frames = 0) {
    Dir scratch;
    Generate(scratch / "g.wav", seconds, pops, seed);
    std::string raw = ReadFile(scratch / "g.wav").substr(44);
    return frames == 0 ? raw : raw.substr(0, 4 * frames);
}

// The left channel of raw stereo samples.
std::string LeftOnly(const std::string& raw) { return FromCopy(std::string(44, '\0') + raw, 1); }

// A WAVE track of channels channels at rate, with a LIST/INFO chunk of odd size
// before its data.
std::string WaveTrack(const std::string& raw, unsigned channels, unsigned rate) {
    Bytes info{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 7, 0, 0, 0, 'R', 'a', 'd', 'i', 'o', ' ', '1', 0};
    Bytes data(raw.begin(), raw.end());
    return Text(testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody(static_cast<uint16_t>(channels), rate)),
                               testwav::Chunk("LIST", info), testwav::Chunk("data", data)}));
}

TEST(Formats, MonoAndOtherRatesOfWaveChangeOnlyWhatWavmendChangedInTheCopy) {
    struct Case {
        const char* name;
        unsigned channels, rate;
    } const kCases[] = {{"radio mono.wav", 1, 44100}, {"bonus 48k.wav", 2, 48000}, {"voice mono 22k.wav", 1, 22050}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        std::string stereo = GeneratedRaw(3, 12, 7 + static_cast<int>(c.rate % 97));
        std::string raw = c.channels == 2 ? stereo : LeftOnly(stereo);
        const std::string original = WaveTrack(raw, c.channels, c.rate);
        WriteFile(dir / c.name, original);
        Direct expected = ExpectedRun(c.name, raw, c.channels, {"/E:2"});
        Result r = Safe(dir.Path(), {"/E:2", "--report", c.name});
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string after = ReadFile(dir / c.name);
        // The review page's times are at the track's rate too.
        const std::string log = ReadFile(dir / (std::string(c.name) + ".log"));
        const long long first = std::atoll(log.c_str() + log.find('#') + 1);
        EXPECT_NE(ReadFile(dir / (std::string(c.name) + ".html")).find(ReportClock(first, c.rate)), std::string::npos);
        // Header and LIST chunk as they were; the samples those of wavmend's run on the copy.
        const size_t dataStart = original.size() - raw.size();
        EXPECT_TRUE(after.substr(0, dataStart) == original.substr(0, dataStart));
        EXPECT_TRUE(after.substr(dataStart) == FromCopy(expected.bytes, c.channels));
        EXPECT_NE(after, original);
        EXPECT_EQ(ReadFile(dir / (std::string(c.name) + ".log")), expected.log);
        ExpectLabelsAtRate(ReadFile(dir / (std::string(c.name) + ".labels.txt")), c.rate);
        std::string what = std::string("16-bit ") + (c.channels == 1 ? "mono " : "stereo ") + std::to_string(c.rate) + " Hz WAVE; ";
        EXPECT_NE(r.out.find(std::string(c.name) + ": " + what), std::string::npos) << r.out;
        unlink((dir / (std::string(c.name) + ".html")).c_str());
        ExpectUndoRestores(dir.Path(), c.name, original);
    }
}

// The FLAC metadata blocks of a file as (type, body), read by the test itself.
std::vector<std::pair<int, std::string>> Blocks(const std::string& flac) {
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
std::vector<std::pair<int, std::string>> KeptBlocks(const std::string& flac) {
    std::vector<std::pair<int, std::string>> kept;
    for (auto& [type, body] : Blocks(flac)) {
        if (type == 0 || type == 3) continue;
        kept.push_back({type, type == 1 ? std::to_string(body.size()) : body});
    }
    return kept;
}

// STREAMINFO's rate, channels, bits and total samples (bytes 10 to 17 of its body).
std::string StreamShape(const std::string& flac) { return Blocks(flac)[0].second.substr(10, 8); }

bool HasBlock(const std::string& flac, int type) {
    for (const auto& b : Blocks(flac))
        if (b.first == type) return true;
    return false;
}

// Adds an APPLICATION block through libFLAC (metaflac cannot).
void AddApplicationBlock(const std::string& path) {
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
std::string MakeFlac(const Dir& dir, const std::string& name, const std::string& raw, unsigned channels, unsigned rate,
                     bool rich, const std::vector<std::string>& extra = {}) {
    WriteFile(dir / "in.raw", raw);
    std::vector<std::string> args{"-s", "--force-raw-format", "--endian=little", "--sign=signed",
                                  "--channels=" + std::to_string(channels), "--bps=16",
                                  "--sample-rate=" + std::to_string(rate), "-o", name, "in.raw"};
    args.insert(args.begin(), extra.begin(), extra.end());
    Tool(dir.Path(), "flac", args);
    unlink((dir / "in.raw").c_str());
    if (rich) {
        WriteFile(dir / "front.png", "front picture bytes");
        WriteFile(dir / "back.png", std::string("\0back\xFF", 6));
        WriteFile(dir / "t.cue", "FILE \"t.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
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

TEST(Formats, AFlacTrackKeepsItsMetadataAndChangesOnlyTheRepairedSamples) {
    NEED_TOOLS("flac", "metaflac");
    Dir dir;
    const std::string name = "04 - Encore (live).flac";
    // Odd length, and a fixed block size that is not the level's own.
    const std::string raw = GeneratedRaw(4, 30, 404, 4 * 44100 - 3);
    const std::string original = MakeFlac(dir, name, raw, 2, 44100, true, {"--blocksize=1152"});
    ASSERT_TRUE(HasBlock(original, 3) && HasBlock(original, 2) && HasBlock(original, 5));
    ASSERT_EQ(chown((dir / name).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / name).c_str(), 0640), 0);
    Direct expected = ExpectedRun(name, raw, 2, {"/E:2"});

    Result r = Safe(dir.Path(), {"/E:2", name});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string after = ReadFile(dir / name);
    EXPECT_TRUE(Decoded(dir / name) == FromCopy(expected.bytes, 2));
    EXPECT_NE(Decoded(dir / name), raw);
    EXPECT_EQ(ReadFile(dir / (name + ".log")), expected.log);
    EXPECT_EQ(KeptBlocks(after), KeptBlocks(original));
    EXPECT_TRUE(HasBlock(after, 3)) << "no SEEKTABLE";
    EXPECT_NE(after.find("Rïpper 2 (tëst)"), std::string::npos) << "the vendor string was not kept";
    Tool(".", "flac", {"-s", "-t", dir / name});
    // The original's fixed block size: STREAMINFO's first 4 bytes are the smallest and largest.
    EXPECT_EQ(Blocks(after)[0].second.substr(0, 4), Blocks(original)[0].second.substr(0, 4));
    EXPECT_EQ(StreamShape(after), StreamShape(original));
    struct stat info;
    ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{name, name + ".labels.txt", name + ".log", name + ".undo"}));

    // The undo: the audio back exactly (the MD5 checked), the metadata blocks too.
    Result undo = Safe(dir.Path(), {"--undo", name});
    EXPECT_EQ(undo.code, 0) << undo.err;
    const std::string back = ReadFile(dir / name);
    EXPECT_TRUE(Decoded(dir / name) == raw);
    EXPECT_EQ(KeptBlocks(back), KeptBlocks(original));
    EXPECT_EQ(Blocks(back)[0].second, Blocks(original)[0].second) << "STREAMINFO (with its MD5) differs";
    EXPECT_FALSE(Exists(dir / (name + ".undo")));
}

TEST(Formats, MonoAnd48kHzFlacTracksRunAndUndo) {
    NEED_TOOLS("flac");
    struct Case {
        const char* name;
        unsigned channels, rate;
    } const kCases[] = {{"radio mono.flac", 1, 44100}, {"bonus 48k.FLAC", 2, 48000}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        std::string stereo = GeneratedRaw(3, 12, 55, 3 * 44100 - 1);
        std::string raw = c.channels == 2 ? stereo : LeftOnly(stereo);
        const std::string original = MakeFlac(dir, c.name, raw, c.channels, c.rate, false);
        Direct expected = ExpectedRun(c.name, raw, c.channels, {});
        // --json names its format, rate and channels.
        Result json = Safe(dir.Path(), {"--json", "-n", c.name});
        EXPECT_EQ(json.code, 0) << json.err;
        EXPECT_NE(json.out.find("\"format\":\"flac\",\"rate\":" + std::to_string(c.rate) + ",\"channels\":" +
                                std::to_string(c.channels) + ","),
                  std::string::npos)
            << json.out;
        // Found by -r in any case of its name; --flac-level chosen.
        Result r = Safe(dir.Path(), {"-r", "--flac-level", "8", "."});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Decoded(dir / c.name) == FromCopy(expected.bytes, c.channels));
        EXPECT_EQ(StreamShape(ReadFile(dir / c.name)), StreamShape(original));
        ExpectLabelsAtRate(ReadFile(dir / (std::string(c.name) + ".labels.txt")), c.rate);
        // One repair rejected: that frame's samples are the original's again, the others stay.
        const std::string labels = ReadFile(dir / (std::string(c.name) + ".labels.txt"));
        const long long frame = std::atoll(labels.c_str() + labels.find('#') + 1);
        Result one = Safe(dir.Path(), {"--undo", "--frames", std::to_string(frame), c.name});
        EXPECT_EQ(one.code, 0) << one.err;
        std::string want = FromCopy(expected.bytes, c.channels);
        const size_t at = static_cast<size_t>(frame) * 2 * c.channels;
        want.replace(at, 2 * c.channels, raw, at, 2 * c.channels);
        EXPECT_TRUE(Decoded(dir / c.name) == want);
        EXPECT_NE(want, raw);
        Result undo = Safe(dir.Path(), {"--undo", "-r", "."});
        EXPECT_EQ(undo.code, 0) << undo.err;
        EXPECT_TRUE(Decoded(dir / c.name) == raw);
    }
}

// A preview reads the FLAC track only; --output repairs a copy of it elsewhere.
TEST(Formats, AFlacPreviewChangesNothingAndAnOutputCopyIsRepaired) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string raw = GeneratedRaw(3, 15, 21);
    const std::string original = MakeFlac(dir, "t.flac", raw, 2, 44100, false);
    Direct expected = ExpectedRun("t.flac", raw, 2, {});
    Result preview = Safe(dir.Path(), {"-n", "t.flac"});
    EXPECT_EQ(preview.code, 0) << preview.err;
    EXPECT_NE(preview.out.find("to repair; preview"), std::string::npos) << preview.out;
    EXPECT_TRUE(ReadFile(dir / "t.flac") == original);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"t.flac", "t.flac.preview.labels.txt", "t.flac.preview.log"}));
    Result copy = Safe(dir.Path(), {"-o", "out", "t.flac"});
    EXPECT_EQ(copy.code, 0) << copy.err;
    EXPECT_TRUE(ReadFile(dir / "t.flac") == original);
    EXPECT_TRUE(Decoded(dir / "out/t.flac") == FromCopy(expected.bytes, 2));
    EXPECT_TRUE(Exists(dir / "out/t.flac.undo"));
}

// Some taggers put an ID3v2 tag before the FLAC stream: it stays, byte for byte.
TEST(Formats, AnId3v2TagBeforeTheFlacStreamIsKept) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string raw = GeneratedRaw(2, 8, 31);
    const std::string stream = MakeFlac(dir, "t.flac", raw, 2, 44100, false);
    const std::string body = std::string("TIT2\0\0\0\x05\0\0\x03" "Caf\xC3\xA9", 15) + std::string(10, '\0');
    const std::string id3 = std::string("ID3\x03\0\0\0\0\0", 9) + static_cast<char>(body.size()) + body;
    WriteFile(dir / "t.flac", id3 + stream);
    Direct expected = ExpectedRun("t.flac", raw, 2, {});
    Result r = Safe(dir.Path(), {"t.flac"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string after = ReadFile(dir / "t.flac");
    EXPECT_TRUE(after.compare(0, id3.size(), id3) == 0) << "the ID3v2 tag is gone";
    EXPECT_TRUE(Decoded(dir / "t.flac") == FromCopy(expected.bytes, 2));
    EXPECT_EQ(KeptBlocks(after.substr(id3.size())), KeptBlocks(stream));
    Result undo = Safe(dir.Path(), {"--undo", "t.flac"});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(ReadFile(dir / "t.flac").compare(0, id3.size(), id3) == 0);
    EXPECT_TRUE(Decoded(dir / "t.flac") == raw);
}

// A tagger saves a new file over the FLAC track while its new file is being written:
// the new file is never renamed over it (exit 18), and the tagger's file stays.
TEST(Formats, AFlacTrackSavedAnewDuringTheEncodingIsLeftAsItsWriterSavedIt) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string original = MakeFlac(dir, "t.flac", GeneratedRaw(2, 10, 41), 2, 44100, false);
    const std::string saved = MakeFlac(dir, "tagged.flac", GeneratedRaw(2, 10, 42), 2, 44100, false);
    CallShim shim("fsync:t.flac.new.tmp:stop");
    RunOptions run;
    bool stopped = false;
    run.watch = [&](pid_t pid, const std::string&) {
        if (stopped || State(pid) != 'T') return;
        stopped = true;
        EXPECT_EQ(rename((dir / "tagged.flac").c_str(), (dir / "t.flac").c_str()), 0);
        kill(pid, SIGCONT);
    };
    Result r = Safe(dir.Path(), {"t.flac"}, run);
    ASSERT_TRUE(stopped) << "the new file was never synced";
    EXPECT_EQ(r.code, 18) << r.err;
    EXPECT_EQ(r.err, "wavmend-safe: t.flac: another file took the track's name during the run (a program saved it "
                     "anew, or it was moved); nothing was written\n");
    EXPECT_TRUE(ReadFile(dir / "t.flac") == saved);
    EXPECT_FALSE(Exists(dir / "t.flac.new.tmp"));
}

TEST(Formats, AFlacTrackWithNothingToRepairIsNotRewrittenAndALeftoverGoes) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string original = MakeFlac(dir, "quiet.flac", GeneratedRaw(1, 0, 3), 2, 44100, false);
    struct stat was, now;
    ASSERT_EQ(stat((dir / "quiet.flac").c_str(), &was), 0);
    WriteFile(dir / "quiet.flac.new.tmp", "left by a run that was killed");
    Result r = Safe(dir.Path(), {"quiet.flac"});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(stat((dir / "quiet.flac").c_str(), &now), 0);
    EXPECT_TRUE(ReadFile(dir / "quiet.flac") == original);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_FALSE(Exists(dir / "quiet.flac.new.tmp"));
}

// A short track is decoded in one pass, a long one (over 2^18 frames) in parts at once:
// both find a bad frame CRC and a wrong MD5.
TEST(Formats, ADamagedFlacTrackIsRefusedWithNothingWritten) {
    NEED_TOOLS("flac");
    struct Case {
        const char* what;
        double seconds;
        bool md5;  // the damage: the MD5 STREAMINFO states (else a byte in a frame)
        const char* message;
    } const kCases[] = {
        {"short, a frame", 2, false, "a frame's CRC does not match"},
        {"long, a frame", 8, false, "a frame's CRC does not match"},
        {"long, its MD5", 8, true, "its samples do not match the MD5 its STREAMINFO states"},
        {"short, its MD5", 2, true, "its samples do not match the MD5 its STREAMINFO states"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        std::string bytes = MakeFlac(dir, "bad.flac", GeneratedRaw(c.seconds, 10, 8), 2, 44100, false);
        // STREAMINFO's MD5 is its body's last 16 bytes, from byte 26 of the file.
        size_t at = c.md5 ? 30 : bytes.size() * 3 / 4;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        WriteFile(dir / "bad.flac", bytes);
        Result r = Safe(dir.Path(), {"bad.flac"});
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(r.err, std::string("wavmend-safe: bad.flac: damaged FLAC stream (") + c.message + "); nothing was written\n");
        EXPECT_EQ(r.out, "bad.flac: 16-bit stereo 44100 Hz FLAC; failed (4)\n");
        EXPECT_TRUE(ReadFile(dir / "bad.flac") == bytes);
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"bad.flac"});
    }
}

// Sparse: 2 GiB of samples that take no room on the disk.
void WriteLongWave(const std::string& path) {
    const uint32_t size = 0x80000000u;
    Bytes header = testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody())});
    testwav::PutTag(header, "data");
    testwav::PutU32(header, size);
    testwav::PutU32(header, 0);  // the RIFF size comes out below
    header.resize(header.size() - 4);
    uint32_t riff = 36 + size;
    for (int k = 0; k < 4; ++k) header[4 + k] = static_cast<unsigned char>(riff >> (8 * k));
    WriteFile(path, Text(header));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(header.size()) + size), 0);
}

TEST(Formats, TracksLeftAloneGetOneLineEachAndNothingBesideThem) {
    NEED_TOOLS("flac", "ffmpeg");
    Dir dir;
    ASSERT_EQ(mkdir((dir / "album").c_str(), 0755), 0);
    Dir scratch;
    auto silence = [](unsigned channels, unsigned rate, unsigned bits, uint16_t tag) {
        Bytes data(2400, 0);
        return Text(testwav::Riff({testwav::Chunk("fmt ", testwav::FormatBody(static_cast<uint16_t>(channels), rate,
                                                                              static_cast<uint16_t>(bits), tag)),
                                   testwav::Chunk("data", data)}));
    };
    WriteFile(dir / "album/01 transfer.wav", silence(2, 96000, 24, 1));
    WriteFile(dir / "album/02 float.wav", silence(2, 44100, 32, 3));
    WriteFile(dir / "album/03 surround.wav", silence(6, 48000, 16, 1));
    WriteLongWave(dir / "album/04 long.wav");
    Generate(dir / "album/05 ok.wav", 1, 3, 5);
    WriteFile(dir / "in.raw", std::string(44100 * 6, '\0'));
    Tool(dir.Path(), "flac", {"-s", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2",
                              "--bps=24", "--sample-rate=44100", "-o", "album/06 hires.flac", "in.raw"});
    Tool(dir.Path(), "ffmpeg", {"-loglevel", "error", "-i", "album/05 ok.wav", "album/07 radio.mp3"});
    unlink((dir / "in.raw").c_str());
    const std::vector<std::string> before = Entries(dir / "album");

    for (const char* preview : {"-n", "/E:1"}) {
        SCOPED_TRACE(preview);
        Result r = Safe(dir.Path(), {"-r", preview, "album"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string said = "album/05 ok.wav: 3 sure, 0 unsure, 0 unremovable; 3 " +
                                 std::string(preview[1] == 'n' ? "to repair; preview" : "repaired; ok") + "\n";
        EXPECT_EQ(r.out.substr(0, r.out.find("\n\n") + 1),
                  "album/01 transfer.wav: 24-bit stereo 96000 Hz WAVE; skipped: only 16-bit samples are taken\n"
                  "album/02 float.wav: 32-bit float stereo 44100 Hz WAVE; skipped: only 16-bit samples are taken\n"
                  "album/03 surround.wav: 16-bit 6 channels 48000 Hz WAVE; skipped: only mono and stereo are taken\n"
                  "album/04 long.wav: 16-bit stereo 44100 Hz WAVE; skipped: its samples end at 2 GiB or later, which "
                  "wavmend cannot read: see \"Files over 2 GiB\" in the README\n" +
                      said +
                      "album/06 hires.flac: 24-bit stereo 44100 Hz FLAC; skipped: only 16-bit samples are taken\n"
                      "album/07 radio.mp3: MP3; skipped: lossy\n");
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("1 ok, 6 skipped"), std::string::npos) << lines.back();
        EXPECT_EQ(lines.back().rfind("7 tracks", 0), 0u) << lines.back();
        std::vector<std::string> now = Entries(dir / "album");
        now.erase(std::remove_if(now.begin(), now.end(), [](const std::string& n) { return n.rfind("05 ok.wav.", 0) == 0; }),
                  now.end());
        EXPECT_EQ(now, before);
    }
    // --json: each left alone is "skipped", with its format and why.
    Result json = Safe(dir.Path(), {"--json", "-r", "-n", "album"});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find("{\"path\":\"album/07 radio.mp3\",\"format\":\"mp3\",\"rate\":null,\"channels\":null,"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"result\":\"skipped\",\"code\":0,\"message\":\"lossy\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("{\"album\":{\"tracks\":7,\"ok\":1,\"failed\":0,\"skipped\":6,\"code\":0}}"),
              std::string::npos)
        << json.out;
    // Named on the command line, a track that cannot be taken is a failure.
    Result named = Safe(dir.Path(), {"album/07 radio.mp3", "album/05 ok.wav"});
    EXPECT_EQ(named.code, 1);
    EXPECT_EQ(named.err, "wavmend-safe: album/07 radio.mp3: lossy: only WAVE and FLAC tracks are taken\n");
    EXPECT_NE(named.out.find("album/07 radio.mp3: MP3; failed (1)\n"), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("2 tracks"), std::string::npos);
}

}  // namespace
}  // namespace safetest

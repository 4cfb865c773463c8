// The tracks wavmend cannot take as they are: mono and other rates as WAVE, FLAC
// (through libFLAC, its metadata kept), and the tracks left alone with a word why.
// The fixtures are made here: WAVE files byte by byte, FLAC files with Debian's flac
// and metaflac. The expected samples are always those of a direct run of wavmend on
// the canonical copy the test builds itself, and every FLAC track is read back with
// the flac command, not with the companion's own code.
#include <FLAC/metadata.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>

#include "format_fixtures.h"
#include "report.h"

namespace safetest {
namespace {

uint32_t Little32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(k)]);
    return v;
}

// The removed-clicks track of a copied track: a stereo WAVE at the track's own rate
// whose sizes are its own, holding the copy before minus the copy after.
void ExpectRemovedOfCopy(const std::string& removed, const std::string& before, const std::string& after,
                         unsigned rate) {
    ASSERT_EQ(removed.size(), before.size());
    EXPECT_EQ(removed.substr(0, 4), "RIFF");
    EXPECT_EQ(Little32(removed, 4), removed.size() - 8) << "the RIFF size";
    EXPECT_EQ(removed.substr(8, 16), before.substr(8, 16));
    EXPECT_EQ(Little32(removed, 24), rate);
    EXPECT_EQ(Little32(removed, 28), 4 * rate);
    EXPECT_EQ(removed.substr(32, 8), before.substr(32, 8));
    EXPECT_EQ(Little32(removed, 40), removed.size() - 44) << "the data size";
    std::string want(before.size() - 44, '\0');
    for (size_t at = 44; at + 2 <= before.size(); at += 2) {
        auto sample = [at](const std::string& b) {
            return static_cast<int16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
        };
        const int difference = std::clamp(sample(before) - sample(after), -32768, 32767);
        want[at - 44] = static_cast<char>(difference & 0xFF);
        want[at - 44 + 1] = static_cast<char>((difference >> 8) & 0xFF);
    }
    EXPECT_NE(want, std::string(want.size(), '\0'));
    EXPECT_TRUE(removed.substr(44) == want) << "the removed clicks";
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
        Result r = Safe(dir.Path(), {"/E:2", "--report", "--removed", c.name});
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string after = ReadFile(dir / c.name);
        ExpectRemovedOfCopy(ReadFile(dir / (std::string(c.name) + ".removed.wav")), CanonicalCopy(raw, c.channels),
                            expected.bytes, c.rate);
        // The review page's times are at the track's rate too.
        const std::string log = ReadFile(dir / (std::string(c.name) + ".log"));
        const long long first = std::atoll(log.c_str() + log.find('#') + 1);
        const std::string page = ReadFile(dir / (std::string(c.name) + ".html"));
        EXPECT_NE(page.find(ReportClock(first, c.rate)), std::string::npos);
        const std::string rate = std::to_string(c.rate / 1000) + "," + std::to_string(c.rate % 1000 + 1000).substr(1);
        EXPECT_NE(page.find(" frames at " + rate + " Hz)"), std::string::npos) << "the length's rate";
        // Header and LIST chunk as they were; the samples those of wavmend's run on the copy.
        const size_t dataStart = original.size() - raw.size();
        EXPECT_TRUE(after.substr(0, dataStart) == original.substr(0, dataStart));
        EXPECT_TRUE(after.substr(dataStart) == FromCopy(expected.bytes, c.channels));
        EXPECT_NE(after, original);
        EXPECT_EQ(ReadFile(dir / (std::string(c.name) + ".log")), expected.log);
        ExpectLabelsAtRate(ReadFile(dir / (std::string(c.name) + ".labels.txt")), c.rate);
        std::string what = std::string("16-bit ") + (c.channels == 1 ? "mono " : "stereo ") + std::to_string(c.rate) +
                           " Hz WAVE; ";
        EXPECT_NE(r.out.find(std::string(c.name) + ": " + what), std::string::npos) << r.out;
        unlink((dir / (std::string(c.name) + ".html")).c_str());
        ExpectUndoRestores(dir.Path(), c.name, original);
    }
}

// The waveform of a page's overview: its two outlines, and the peak it is scaled to.
std::string OverviewWaveform(const std::string& page) {
    std::string waveform;
    const size_t peak = page.find("Waveform scaled to the track");
    if (peak != std::string::npos) waveform = page.substr(peak, page.find('<', peak) - peak) + "\n";
    for (size_t at = page.find("<path class=\"env\" d=\""); at != std::string::npos;
         at = page.find("<path class=\"env\" d=\"", at + 1))
        waveform += page.substr(at, page.find("\"/>", at) - at) + "\n";
    return waveform;
}

// A run's page draws its overview from the after-run check's read of the track (or
// of the private copy); a preview's page reads the track it would write itself. The
// waveform of what a preview would write and of what the run wrote is the same.
TEST(Formats, ARunsOverviewIsTheWaveformOfWhatItsPreviewWouldWrite) {
    enum Kind { kGenerated, kWave, kFlac };
    struct Case {
        const char* name;
        Kind kind;
        unsigned channels, rate;
    } const kCases[] = {{"stereo.wav", kGenerated, 2, 44100},
                        {"with a tag.wav", kWave, 2, 44100},
                        {"mono.wav", kWave, 1, 44100},
                        {"48k.wav", kWave, 2, 48000},
                        {"stereo.flac", kFlac, 2, 44100}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        const std::string stereo = GeneratedRaw(3, 12, 31 + static_cast<int>(c.rate % 7));
        const std::string raw = c.channels == 2 ? stereo : LeftOnly(stereo);
        if (c.kind == kGenerated) Generate(dir / c.name, 3, 12, 31);  // a canonical header, the data at byte 44
        if (c.kind == kWave)
            WriteFile(dir / c.name, WaveTrack(raw, c.channels, c.rate));  // a LIST chunk before the data
        if (c.kind == kFlac) {
            NEED_TOOLS("flac");
            MakeFlac(dir, c.name, raw, c.channels, c.rate, false);
        }
        Result preview = Safe(dir.Path(), {"-n", "/E:2", "--report", c.name});
        ASSERT_EQ(preview.code, 0) << preview.err;
        const std::string wouldBe = OverviewWaveform(ReadFile(dir / (std::string(c.name) + ".preview.html")));
        ASSERT_NE(wouldBe.find("<path"), std::string::npos) << "the preview's page has no waveform";
        Result run = Safe(dir.Path(), {"/E:2", "--report", c.name});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(OverviewWaveform(ReadFile(dir / (std::string(c.name) + ".html"))), wouldBe);
    }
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
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{name, name + ".labels.txt", name + ".log", name + ".undo"}));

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
        int seconds = 3;  // 8: long enough to be decoded in parts at once, its MD5 taken as they go
    } const kCases[] = {{"radio mono.flac", 1, 44100}, {"bonus 48k.FLAC", 2, 48000}, {"long mono.flac", 1, 44100, 8}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        std::string stereo = GeneratedRaw(c.seconds, 4 * c.seconds, 55, static_cast<size_t>(c.seconds) * 44100 - 1);
        std::string raw = c.channels == 2 ? stereo : LeftOnly(stereo);
        const std::string original = MakeFlac(dir, c.name, raw, c.channels, c.rate, false);
        Direct expected = ExpectedRun(c.name, raw, c.channels, {});
        // --json names its format, rate and channels.
        Result json = Safe(dir.Path(), {"--json", "-n", c.name});
        EXPECT_EQ(json.code, 0) << json.err;
        EXPECT_NE(json.out.find("\"format\":\"flac\",\"rate\":" + std::to_string(c.rate) +
                                ",\"channels\":" + std::to_string(c.channels) + ","),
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
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{"t.flac", "t.flac.preview.labels.txt", "t.flac.preview.log"}));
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
    const std::string body = std::string(
                                 "TIT2\0\0\0\x05\0\0\x03"
                                 "Caf\xC3\xA9",
                                 15) +
                             std::string(10, '\0');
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
    CallShim shim("fsync:" + TemporaryOf("t.flac") + ":stop");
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
    EXPECT_EQ(r.err,
              "wavmend-safe: t.flac: another file took the track's name during the run (a program saved it "
              "anew, or it was moved); nothing was written\n");
    EXPECT_TRUE(ReadFile(dir / "t.flac") == saved);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"t.flac"})
        << "the journal of a run that wrote nothing stayed";
}

TEST(Formats, AFlacTrackWithNothingToRepairIsNotRewrittenAndALeftoverGoes) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string original = MakeFlac(dir, "quiet.flac", GeneratedRaw(1, 0, 3), 2, 44100, false);
    struct stat was, now;
    ASSERT_EQ(stat((dir / "quiet.flac").c_str(), &was), 0);
    WriteFile(dir / "quiet.flac.new.tmp", "left by a run of an earlier version that was killed");
    WriteFile(dir / "quiet.flac.Ab34cdEF.tmp", "left by a run that was killed");
    Result r = Safe(dir.Path(), {"quiet.flac"});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(stat((dir / "quiet.flac").c_str(), &now), 0);
    EXPECT_TRUE(ReadFile(dir / "quiet.flac") == original);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_FALSE(Exists(dir / "quiet.flac.new.tmp"));
    EXPECT_FALSE(Exists(dir / "quiet.flac.Ab34cdEF.tmp"));
}

// A short track is decoded in one pass, a long one (over 2^18 frames) in parts at once:
// both find a bad frame CRC and a wrong MD5. A long one's MD5 is checked beside the
// run: before its write-back, with repairs or none, or before a preview or a look.
TEST(Formats, ADamagedFlacTrackIsRefusedWithNothingWritten) {
    NEED_TOOLS("flac");
    struct Case {
        const char* what;
        double seconds;
        int pops;
        bool md5;            // the damage: the MD5 STREAMINFO states (else a byte in a frame)
        const char* option;  // or null
        const char* message;
    } const kCases[] = {
        {"short, a frame", 2, 10, false, nullptr, "a frame's CRC does not match"},
        {"long, a frame", 8, 10, false, nullptr, "a frame's CRC does not match"},
        {"long, its MD5", 8, 10, true, nullptr, "its samples do not match the MD5 its STREAMINFO states"},
        {"long, its MD5, nothing to repair", 8, 0, true, nullptr,
         "its samples do not match the MD5 its STREAMINFO states"},
        {"long, its MD5, a preview", 8, 10, true, "-n", "its samples do not match the MD5 its STREAMINFO states"},
        {"long, its MD5, a look", 8, 10, true, "/E:0", "its samples do not match the MD5 its STREAMINFO states"},
        {"short, its MD5", 2, 10, true, nullptr, "its samples do not match the MD5 its STREAMINFO states"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        std::string bytes = MakeFlac(dir, "bad.flac", GeneratedRaw(c.seconds, c.pops, 8), 2, 44100, false);
        // STREAMINFO's MD5 is its body's last 16 bytes, from byte 26 of the file.
        size_t at = c.md5 ? 30 : bytes.size() * 3 / 4;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        WriteFile(dir / "bad.flac", bytes);
        std::vector<std::string> args{"bad.flac"};
        if (c.option != nullptr) args.insert(args.begin(), c.option);
        Result r = Safe(dir.Path(), args);
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(r.err, std::string("wavmend-safe: bad.flac: damaged FLAC stream (") + c.message +
                             "); nothing was written\n");
        EXPECT_EQ(r.out, "bad.flac: 16-bit stereo 44100 Hz FLAC; failed (4)\n");
        EXPECT_TRUE(ReadFile(dir / "bad.flac") == bytes);
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"bad.flac"});
    }
}

// The same command again after a run finds nothing to do, but a stream whose MD5 was
// damaged since is refused, not passed over.
TEST(Formats, TheSameCommandAgainRefusesALongFlacTrackWhoseMd5WasDamagedSince) {
    NEED_TOOLS("flac");
    Dir dir;
    MakeFlac(dir, "t.flac", GeneratedRaw(8, 10, 8), 2, 44100, false);
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.flac"}).code, 0);
    std::string bytes = ReadFile(dir / "t.flac");
    bytes[30] = static_cast<char>(bytes[30] ^ 0x5A);
    WriteFile(dir / "t.flac", bytes);
    const std::vector<std::string> files = Entries(dir.Path());
    const std::string journal = ReadFile(dir / "t.flac.undo");
    Result r = Safe(dir.Path(), {"/E:2", "t.flac"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err,
              "wavmend-safe: t.flac: damaged FLAC stream (its samples do not match the MD5 its STREAMINFO "
              "states); nothing was written\n");
    EXPECT_TRUE(ReadFile(dir / "t.flac") == bytes);
    EXPECT_TRUE(ReadFile(dir / "t.flac.undo") == journal);
    EXPECT_EQ(Entries(dir.Path()), files);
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
    Tool(dir.Path(), "flac",
         {"-s", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2", "--bps=24",
          "--sample-rate=44100", "-o", "album/06 hires.flac", "in.raw"});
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
        EXPECT_NE(lines.back().find("1 ok, 6 left alone"), std::string::npos) << lines.back();
        EXPECT_EQ(lines.back().rfind("7 tracks", 0), 0u) << lines.back();
        std::vector<std::string> now = Entries(dir / "album");
        now.erase(std::remove_if(now.begin(), now.end(),
                                 [](const std::string& n) { return n.rfind("05 ok.wav.", 0) == 0; }),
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

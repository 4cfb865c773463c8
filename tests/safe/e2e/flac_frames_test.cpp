// A FLAC track repaired frame by frame: on files the flac command makes at several
// levels, block sizes, channels, rates and metadata (and such files with their frames
// made over into the variable-blocksize form), every frame whose audio the run
// did not change keeps its bytes (the test finds the frames itself, with libFLAC's
// decoder and its decode position), the file passes `flac -t`, its audio is wavmend's
// repair, and a whole undo gives back the very file; a re-tagged track undoes with its
// new tags kept, and --frames encodes only the frames concerned again.
#include <FLAC/stream_decoder.h>
#include <map>

#include "format_fixtures.h"

namespace safetest {
namespace {

// One frame of a FLAC file: its bytes and its first sample.
struct Frame {
    std::string bytes;
    uint64_t first = 0;
};

struct Found {
    std::vector<Frame> frames;
    std::vector<uint64_t> ends;
    FLAC__uint64 start = 0;
};

FLAC__StreamDecoderWriteStatus Note(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                    const FLAC__int32* const[], void* data) {
    auto* found = static_cast<Found*>(data);
    FLAC__uint64 end = 0;
    EXPECT_TRUE(FLAC__stream_decoder_get_decode_position(decoder, &end));
    found->ends.push_back(end);
    found->frames.push_back({"", frame->header.number.sample_number});
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void Ignore(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

// The audio frames of the FLAC file at path (an ID3v1 tag after them is none).
std::vector<Frame> FramesOf(const std::string& path) {
    Found found;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    EXPECT_EQ(FLAC__stream_decoder_init_file(decoder, path.c_str(), Note, nullptr, Ignore, &found),
              FLAC__STREAM_DECODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_metadata(decoder));
    EXPECT_TRUE(FLAC__stream_decoder_get_decode_position(decoder, &found.start));
    FLAC__stream_decoder_process_until_end_of_stream(decoder);
    FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    const std::string bytes = ReadFile(path);
    uint64_t at = found.start;
    for (size_t k = 0; k < found.frames.size(); ++k) {
        found.frames[k].bytes = bytes.substr(at, found.ends[k] - at);
        at = found.ends[k];
    }
    return found.frames;
}

// A tag of 128 bytes as some taggers append after the stream.
std::string Id3v1() {
    std::string tag = "TAG" + std::string("Title") + std::string(25, '\0') + "Artist";
    tag += std::string(128 - tag.size(), '\0');
    tag.replace(93, 4, "2001");
    return tag;
}

// The CRCs of a frame, bit by bit: CRC-8 (x^8 + x^2 + x + 1) of its header, CRC-16
// (x^16 + x^15 + x^2 + 1) of all of it.
unsigned Crc(const std::string& bytes, unsigned bits, unsigned polynomial) {
    unsigned crc = 0;
    const unsigned top = 1u << (bits - 1), mask = (1u << bits) - 1;
    for (unsigned char byte : bytes)
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((byte >> bit) & 1) != ((crc & top) != 0);
            crc = ((crc << 1) & mask) ^ (in ? polynomial : 0);
        }
    return crc;
}

// A number coded as a frame header codes it: one byte below 0x80, else a lead byte of
// n ones and the rest in bytes of 10xxxxxx.
std::string CodedNumber(uint64_t n) {
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    int more = 1;
    while (more < 6 && n >= (uint64_t{1} << (6 - more + 6 * more))) ++more;
    std::string coded(1, static_cast<char>((0xFF00 >> (more + 1)) | (n >> (6 * more))));
    for (int k = more - 1; k >= 0; --k) coded += static_cast<char>(0x80 | ((n >> (6 * k)) & 0x3F));
    return coded;
}

// The stream file (no SEEKTABLE) with frames in the variable-blocksize form: each
// header says it is and carries its first sample instead of its frame number, both
// CRCs made again; STREAMINFO's frame sizes become unknown (their lengths change).
std::string VariableBlocking(const std::string& file, const std::vector<Frame>& frames) {
    size_t at = file.size();
    for (const Frame& f : frames) at -= f.bytes.size();
    std::string out = file.substr(0, at);
    const size_t info = out.find("fLaC") + 8;
    out.replace(info + 4, 6, std::string(6, '\0'));
    for (const Frame& f : frames) {
        const unsigned char lead = static_cast<unsigned char>(f.bytes[4]);
        size_t number = 1;
        while (number < 7 && (lead & (0x80 >> number)) != 0) ++number;
        if (lead < 0x80) number = 1;
        const unsigned size = static_cast<unsigned char>(f.bytes[2]) >> 4, rate = f.bytes[2] & 15;
        const size_t extra = (size == 6 ? 1 : size == 7 ? 2 : 0) + (rate == 12 ? 1 : rate >= 13 && rate <= 14 ? 2 : 0);
        std::string frame = f.bytes.substr(0, 4) + CodedNumber(f.first) + f.bytes.substr(4 + number, extra);
        frame[1] = static_cast<char>(frame[1] | 1);
        frame += static_cast<char>(Crc(frame, 8, 0x07));
        frame += f.bytes.substr(4 + number + extra + 1, f.bytes.size() - (4 + number + extra + 1) - 2);
        const unsigned crc = Crc(frame, 16, 0x8005);
        frame += static_cast<char>(crc >> 8);
        frame += static_cast<char>(crc & 0xFF);
        out += frame;
    }
    return out;
}

// Every frame of after whose samples (of raw before, repaired after) did not change is
// the same bytes as in before; the frames that changed are counted in changed.
void ExpectOnlyRepairedFramesChanged(const std::vector<Frame>& before, const std::vector<Frame>& after,
                                     const std::string& raw, const std::string& repaired, unsigned channels,
                                     size_t& changed) {
    ASSERT_EQ(before.size(), after.size());
    changed = 0;
    for (size_t k = 0; k < before.size(); ++k) {
        ASSERT_EQ(before[k].first, after[k].first) << "frame " << k;
        const uint64_t end = k + 1 < before.size() ? before[k + 1].first : raw.size() / (2 * channels);
        const size_t from = static_cast<size_t>(before[k].first * 2 * channels),
                     length = static_cast<size_t>((end - before[k].first) * 2 * channels);
        const bool same = raw.compare(from, length, repaired, from, length) == 0;
        if (same) {
            EXPECT_TRUE(before[k].bytes == after[k].bytes) << "frame " << k << " changed";
        }
        changed += same ? 0 : 1;
    }
}

// Every seek point of the file's SEEKTABLE (but placeholders) names the offset, from
// the first frame, of the frame that begins at its sample.
void ExpectSeekPointsAtTheirFrames(const std::string& file, const std::vector<Frame>& frames) {
    std::map<uint64_t, uint64_t> starts;  // first sample -> offset from the first frame
    uint64_t at = 0;
    for (const Frame& f : frames) {
        starts[f.first] = at;
        at += f.bytes.size();
    }
    auto big = [](const std::string& b, size_t from) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v = v << 8 | static_cast<unsigned char>(b[from + k]);
        return v;
    };
    for (const auto& [type, body] : Blocks(file)) {
        if (type != 3) continue;
        for (size_t p = 0; p + 18 <= body.size(); p += 18) {
            const uint64_t sample = big(body, p), offset = big(body, p + 8);
            if (sample == UINT64_MAX) continue;
            ASSERT_EQ(starts.count(sample), 1u) << "no frame begins at seek point " << sample;
            EXPECT_EQ(offset, starts[sample]) << "the seek point of sample " << sample;
        }
    }
}

TEST(FlacFrames, OnlyTheRepairedFramesChangeAndAWholeUndoGivesBackTheVeryFile) {
    NEED_TOOLS("flac", "metaflac");
    struct Case {
        const char* what;
        std::vector<std::string> flac;
        unsigned channels, rate;
        bool rich;              // tags, two pictures, a cue sheet, an application block
        bool id3v1;             // a tag after the stream
        size_t frames;          // samples per channel
        bool variable = false;  // frames in the variable-blocksize form, numbered by sample
    } const kCases[] = {
        {"level 0", {"-0"}, 2, 44100, false, false, 3 * 44100},
        {"level 5, mono", {"-5"}, 1, 44100, false, false, 3 * 44100},
        {"level 8, 48 kHz", {"-8"}, 2, 48000, false, false, 3 * 48000},
        {"level 8, blocks of 1152, a short last frame",
         {"-8", "--blocksize=1152"},
         2,
         44100,
         false,
         false,
         3 * 44100 - 7},
        {"level 8, blocks of 4608, mono 48 kHz", {"-8", "--blocksize=4608"}, 1, 48000, false, false, 3 * 48000 + 5},
        {"level 8, no SEEKTABLE, no padding",
         {"-8", "--no-seektable", "--no-padding"},
         2,
         44100,
         false,
         false,
         3 * 44100},
        {"level 8, pictures and tags", {"-8"}, 2, 44100, true, false, 3 * 44100},
        {"level 8, an ID3v1 tag after the stream", {"-8"}, 2, 44100, false, true, 3 * 44100},
        {"level 5, a last frame of 3 samples", {"-5", "--blocksize=4096"}, 2, 44100, false, false, 3 * 4096 + 3},
        {"level 8, variable block sizes",
         {"-8", "--no-seektable", "--blocksize=1152"},
         2,
         44100,
         false,
         false,
         3 * 44100 - 7,
         true},
        {"level 5, variable block sizes, mono 48 kHz",
         {"-5", "--no-seektable"},
         1,
         48000,
         false,
         false,
         3 * 48000 + 5,
         true},
    };
    int seed = 900;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        const std::string stereo = GeneratedRaw(3, 14, ++seed, c.frames);
        const std::string raw = c.channels == 2 ? stereo : LeftOnly(stereo);
        std::string original = MakeFlac(dir, "t.flac", raw, c.channels, c.rate, c.rich, c.flac);
        if (c.variable) {
            const std::string fixed = original;
            WriteFile(dir / "t.flac", original = VariableBlocking(original, FramesOf(dir / "t.flac")));
            ASSERT_NE(original, fixed);
            ASSERT_EQ(Tool(dir.Path(), "flac", {"-t", "-s", "t.flac"}).code, 0) << "not a valid stream";
            ASSERT_TRUE(Decoded(dir / "t.flac") == raw);
        }
        const std::vector<Frame> before = FramesOf(dir / "t.flac");
        if (c.id3v1) WriteFile(dir / "t.flac", original += Id3v1());
        const std::string repaired = FromCopy(ExpectedRun("t.flac", raw, c.channels, {"/E:2"}).bytes, c.channels);
        ASSERT_NE(repaired, raw);
        Result r = Safe(dir.Path(), {"/E:2", "t.flac"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find("re-encoded"), std::string::npos) << r.out;
        const std::string after = ReadFile(dir / "t.flac");
        if (c.id3v1) {
            EXPECT_TRUE(after.substr(after.size() - 128) == Id3v1()) << "the ID3v1 tag is not at the end";
            WriteFile(dir / "stream.flac", after.substr(0, after.size() - 128));
        }
        const std::string stream = c.id3v1 ? dir / "stream.flac" : dir / "t.flac";
        EXPECT_EQ(Tool(dir.Path(), "flac", {"-t", "-s", stream}).code, 0);
        EXPECT_TRUE(Decoded(stream) == repaired);
        EXPECT_EQ(KeptBlocks(after), KeptBlocks(original));
        size_t changed = 0;
        ExpectOnlyRepairedFramesChanged(before, FramesOf(stream), raw, repaired, c.channels, changed);
        ExpectSeekPointsAtTheirFrames(after, FramesOf(stream));
        for (const Frame& f : FramesOf(stream))
            EXPECT_EQ(static_cast<unsigned char>(f.bytes[1]) & 1, c.variable ? 1 : 0) << "frame at " << f.first;
        EXPECT_GT(changed, 0u);
        EXPECT_LT(changed, before.size());
        // The journal keeps the frames written anew, and no other.
        const std::string journal = ReadFile(dir / "t.flac.undo");
        size_t kept = 0;
        for (size_t at = journal.find("\nflac-frame "); at != std::string::npos;
             at = journal.find("\nflac-frame ", at + 1))
            ++kept;
        EXPECT_EQ(kept, changed);
        Result undo = Safe(dir.Path(), {"--undo", "t.flac"});
        EXPECT_EQ(undo.code, 0) << undo.err;
        EXPECT_TRUE(ReadFile(dir / "t.flac") == original) << "the undo did not give back the very file";
    }
}

// Two runs (the second with another mode), then --frames of one repair: only the
// frame that holds it is written again, holding the track's audio with the other
// repairs kept; a tag added meanwhile stays through the whole undo, which gives the
// frames back byte for byte.
TEST(FlacFrames, FramesUndoAndARetaggedTrackKeepEveryOtherFrameAndTheNewTags) {
    NEED_TOOLS("flac", "metaflac");
    Dir dir;
    const std::string raw = GeneratedRaw(3, 14, 950);
    // At another level than the frames' encoding: a frame encoded again is other bytes.
    const std::string original = MakeFlac(dir, "t.flac", raw, 2, 44100, false, {"-5"});
    const std::vector<Frame> first = FramesOf(dir / "t.flac");
    const std::string repaired = FromCopy(ExpectedRun("t.flac", raw, 2, {"/E:2"}).bytes, 2);
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.flac"}).code, 0);
    const std::vector<Frame> run = FramesOf(dir / "t.flac");
    const std::string labels = ReadFile(dir / "t.flac.labels.txt");
    const long long frame = std::atoll(labels.c_str() + labels.find('#') + 1);
    Result one = Safe(dir.Path(), {"--undo", "--frames", std::to_string(frame), "t.flac"});
    ASSERT_EQ(one.code, 0) << one.err;
    std::string want = repaired;
    want.replace(static_cast<size_t>(frame) * 4, 4, raw, static_cast<size_t>(frame) * 4, 4);
    EXPECT_TRUE(Decoded(dir / "t.flac") == want);
    size_t changed = 0;
    ExpectOnlyRepairedFramesChanged(run, FramesOf(dir / "t.flac"), repaired, want, 2, changed);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(Tool(dir.Path(), "metaflac", {"--set-tag=ARTIST=Someone Else", "t.flac"}).code, 0);
    const std::string tagged = ReadFile(dir / "t.flac");
    Result undo = Safe(dir.Path(), {"--undo", "t.flac"});
    ASSERT_EQ(undo.code, 0) << undo.err;
    const std::string back = ReadFile(dir / "t.flac");
    EXPECT_NE(back.find("ARTIST=Someone Else"), std::string::npos) << "the new tag is gone";
    const std::vector<Frame> frames = FramesOf(dir / "t.flac");
    ASSERT_EQ(frames.size(), first.size());
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_TRUE(frames[k].bytes == first[k].bytes) << "frame " << k;
    EXPECT_TRUE(Decoded(dir / "t.flac") == raw);
    // Without the tag, the file is the one before the first run.
    EXPECT_EQ(Tool(dir.Path(), "metaflac", {"--remove-tag=ARTIST", "t.flac"}).code, 0);
    EXPECT_TRUE(ReadFile(dir / "t.flac") == original);
    EXPECT_NE(tagged, original);
}

// --flac-level asks for the whole track encoded anew at that level: the line says so,
// and the undo of that journal encodes again (the audio comes back, as before).
TEST(FlacFrames, AFlacLevelEncodesTheWholeTrackAnewAndSaysSo) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string raw = GeneratedRaw(3, 14, 960);
    MakeFlac(dir, "t.flac", raw, 2, 44100, false, {"-8"});
    const std::vector<Frame> before = FramesOf(dir / "t.flac");
    Result r = Safe(dir.Path(), {"/E:2", "--flac-level", "0", "t.flac"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("FLAC, re-encoded; "), std::string::npos) << r.out;
    const std::vector<Frame> after = FramesOf(dir / "t.flac");
    EXPECT_TRUE(after.empty() || after.back().bytes != before.back().bytes) << "not encoded anew";
    Result undo = Safe(dir.Path(), {"--undo", "t.flac"});
    ASSERT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(Decoded(dir / "t.flac") == raw);
}

// Another program saves the track anew (a new file renamed over it) at the very
// moment the new FLAC file is to take the track's name: its file stays as it saved
// it, nothing of the run's is left, and the run ends 18.
TEST(FlacFrames, AFileSavedOverTheTrackAtTheRenameStaysAsItWasSaved) {
    NEED_TOOLS("flac");
    Dir dir;
    MakeFlac(dir, "t.flac", GeneratedRaw(3, 14, 961), 2, 44100, false, {"-8"});
    CallShim shim("rename:t.flac:stop");
    bool stopped = false;
    RunOptions run;
    run.watch = [&](pid_t pid, const std::string&) {
        if (stopped || State(pid) != 'T') return;
        stopped = true;
        WriteFile(dir / "saved.tmp", "the other program's save");
        EXPECT_EQ(rename((dir / "saved.tmp").c_str(), (dir / "t.flac").c_str()), 0);
        kill(pid, SIGCONT);
    };
    Result r = Safe(dir.Path(), {"/E:2", "t.flac"}, run);
    ASSERT_TRUE(stopped) << "the new file's rename never came";
    EXPECT_EQ(r.code, 18) << r.err;
    EXPECT_EQ(r.err,
              "wavmend-safe: t.flac: another file took the track's name during the run (a program saved it "
              "anew, or it was moved); nothing was written\n");
    EXPECT_EQ(ReadFile(dir / "t.flac"), "the other program's save");
    EXPECT_TRUE(TemporariesOf(dir.Path(), "t.flac").empty());
}

// The new file is read back before it takes the track's place: a byte that is not
// what was written there (in a stretch copied from the track, in a frame made anew,
// in STREAMINFO's MD5, written last) is found, and the track stays as it was.
TEST(FlacFrames, ANewFileThatDoesNotReadBackAsWrittenNeverTakesTheTracksPlace) {
    NEED_TOOLS("flac");
    Dir first;
    const std::string original = MakeFlac(first, "t.flac", GeneratedRaw(3, 14, 963), 2, 44100, false, {"-8"});
    ASSERT_EQ(Safe(first.Path(), {"/E:2", "t.flac"}).code, 0);
    // Where the frames of the file a run makes lie, and which of them it copied.
    const std::vector<Frame> after = FramesOf(first / "t.flac");
    size_t copied = 0, fresh = 0;
    uint64_t at = ReadFile(first / "t.flac").size();
    for (const Frame& f : after) at -= f.bytes.size();
    for (const Frame& f : after) {
        const bool same = original.compare(at, f.bytes.size(), f.bytes) == 0;
        size_t& pick = same ? copied : fresh;
        if (pick == 0) pick = at + f.bytes.size() / 2;
        at += f.bytes.size();
    }
    ASSERT_TRUE(copied != 0 && fresh != 0);
    const struct {
        const char* what;
        size_t at;
    } kCases[] = {{"a copied frame", copied}, {"a frame made anew", fresh}, {"STREAMINFO's MD5", 30}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        WriteFile(dir / "t.flac", original);
        CallShim shim("pread:" + TemporaryOf("t.flac") + ":stop");
        bool stopped = false;
        RunOptions run;
        run.watch = [&](pid_t pid, const std::string&) {
            if (stopped || State(pid) != 'T') return;
            stopped = true;
            const std::vector<std::string> made = TemporariesOf(dir.Path(), "t.flac");
            ASSERT_EQ(made.size(), 1u);
            std::string bytes = ReadFile(dir / made[0]);
            bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x10);
            WriteFile(dir / made[0], bytes);
            kill(pid, SIGCONT);
        };
        Result r = Safe(dir.Path(), {"/E:2", "t.flac"}, run);
        ASSERT_TRUE(stopped) << "the new file was never read back";
        EXPECT_EQ(r.code, 13);
        EXPECT_EQ(r.err,
                  "wavmend-safe: t.flac: the new FLAC file does not hold the bytes written; the track was not "
                  "changed\n");
        EXPECT_TRUE(ReadFile(dir / "t.flac") == original);
        EXPECT_TRUE(TemporariesOf(dir.Path(), "t.flac").empty());
    }
}

// A FLAC track named through a symbolic link: the file it leads to is repaired (its
// frames as ever), the link stays a link, and the undo through it gives back the
// very file.
TEST(FlacFrames, ATrackNamedThroughALinkIsRepairedWhereItIs) {
    NEED_TOOLS("flac");
    Dir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    const std::string raw = GeneratedRaw(3, 14, 962);
    MakeFlac(dir, "real/t.flac", raw, 2, 44100, false, {"-8"});
    const std::string original = ReadFile(dir / "real/t.flac");
    ASSERT_EQ(symlink("real/t.flac", (dir / "link.flac").c_str()), 0);
    Result r = Safe(dir.Path(), {"/E:2", "link.flac"});
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat info;
    ASSERT_EQ(lstat((dir / "link.flac").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
    EXPECT_FALSE(ReadFile(dir / "real/t.flac") == original) << "the track was not repaired";
    EXPECT_TRUE(TemporariesOf(dir / "real", "t.flac").empty());
    Result undo = Safe(dir.Path(), {"--undo", "link.flac"});
    ASSERT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(ReadFile(dir / "real/t.flac") == original) << "not the very file";
}

// A run killed once the new file was in place, before the journal's closing: the same
// command again puts back that run's frames as they were (not the track encoded anew
// at another level), and a whole undo then gives back the very file of flac -8.
TEST(FlacFrames, APutBackOfAKilledRunGivesBackItsFramesAsTheyWere) {
    NEED_TOOLS("flac");
    Dir dir;
    MakeFlac(dir, "t.flac", GeneratedRaw(3, 14, 963), 2, 44100, false, {"-8", "--blocksize=1152"});
    const std::string original = ReadFile(dir / "t.flac");
    {
        CallShim shim("write:t.flac.undo:stop");
        bool stopped = false;
        const RunOptions run = KillWhenStopped(stopped);
        Result killed = Safe(dir.Path(), {"/E:2", "t.flac"}, run);
        ASSERT_TRUE(stopped) << "the journal's closing never came";
    }
    ASSERT_FALSE(ReadFile(dir / "t.flac") == original) << "killed before the new file took the track's place";
    Result again = Safe(dir.Path(), {"/E:2", "t.flac"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.err.find("never finished"), std::string::npos) << again.err;
    Result undo = Safe(dir.Path(), {"--undo", "t.flac"});
    ASSERT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(ReadFile(dir / "t.flac") == original) << "not the very file";
}

// On a terminal, the undo of a FLAC track moves the track's status line through its
// steps (decode, check, the new file's frames and write), rising, and never says
// 100 % while work remains: the whole is said by the track's line once it ends.
TEST(FlacFrames, AnUndoMovesTheStatusLineAndNeverSaysTheWholeBeforeItEnds) {
    NEED_TOOLS("flac");
    Dir dir;
    const std::string original = MakeFlac(dir, "t.flac", GeneratedRaw(3, 14, 964), 2, 44100, false, {"-8"});
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.flac"}).code, 0);
    RunOptions terminal;
    terminal.output = testrun::Output::Terminal;
    Result undo = Safe(dir.Path(), {"--undo", "t.flac"}, terminal);
    ASSERT_EQ(undo.code, 0) << undo.err;
    ASSERT_TRUE(ReadFile(dir / "t.flac") == original);
    std::vector<int> told;  // the track's percentages, as the status line showed them
    for (size_t at = undo.out.find(" % t.flac\033[K"); at != std::string::npos;
         at = undo.out.find(" % t.flac\033[K", at + 1)) {
        const size_t from = undo.out.rfind("\r\n", at) + 2;
        told.push_back(std::atoi(undo.out.substr(from, at - from).c_str()));
    }
    ASSERT_FALSE(told.empty()) << undo.out;
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end())) << undo.out;
    EXPECT_GT(told.size(), 2u) << undo.out;
    EXPECT_GE(told.back(), 60) << "no progress past the decode: " << undo.out;
    EXPECT_LT(told.back(), 100) << undo.out;
}

// A journal of the FLAC route when a survey came first and the journal kept every
// frame a run might change (tests/fixtures/flac_old_journal, see README.txt there):
// its whole undo gives back the very file, at once and after a further run of this
// version on it.
TEST(FlacFrames, AJournalWrittenWithASurveyFirstUndoesAndTakesFurtherRuns) {
    NEED_TOOLS("flac");
    const std::filesystem::path fixtures = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                                           "fixtures" / "flac_old_journal";
    const std::string original = ReadFile(fixtures / "original.flac");
    ASSERT_FALSE(original.empty());
    for (const bool further : {false, true}) {
        SCOPED_TRACE(further ? "after a further run" : "at once");
        Dir dir;
        WriteFile(dir / "t.flac", ReadFile(fixtures / "t.flac"));
        WriteFile(dir / "t.flac.undo", ReadFile(fixtures / "t.flac.undo"));
        if (further) {
            Result r = Safe(dir.Path(), {"/E:2", "t.flac"});
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_NE(r.out.find("; 2 repaired; ok"), std::string::npos) << r.out;
            EXPECT_EQ(Tool(dir.Path(), "flac", {"-t", "-s", "t.flac"}).code, 0);
        }
        Result undo = Safe(dir.Path(), {"--undo", "t.flac"});
        ASSERT_EQ(undo.code, 0) << undo.err;
        EXPECT_TRUE(ReadFile(dir / "t.flac") == original) << "the undo did not give back the very file";
    }
}

}  // namespace
}  // namespace safetest

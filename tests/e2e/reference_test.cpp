// The real binary against a plain, independent model of a whole run, on a few hundred
// generated files with random options: every console byte, every byte of the file after
// the run and every log byte must match. Any change to the tool that alters output, for
// instance in the detector's fast paths, fails here with the case that shows it.
//
// A mismatching case is saved as reference_mismatch/<label>.wav (with its arguments in
// <label>.txt) in the test's working directory, so it can be rerun by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../reference/reference_wavmend.h"
#include "first_difference.h"
#include "random.h"
#include "run_tool.h"

using namespace testwav;
using reference::Settings;

namespace {

using testrand::Rng;

struct Case {
    std::string label;     // names the case in failures and in the saved copy
    std::string fileName;  // as typed on the command line
    Bytes file;
    Settings settings;
    std::vector<std::string> args;
};

// ---- options -------------------------------------------------------------------------

std::string Hex(uint32_t v, bool lower) {
    std::ostringstream out;
    out << (lower ? std::nouppercase : std::uppercase) << std::hex << v;
    return out.str();
}

// One of the spellings the option grammar accepts for a non-negative value.
std::string Spell(uint32_t v, Rng& rng) {
    switch (rng.In(0, 5)) {
        case 0: return "+" + std::to_string(v);
        case 1: return "$" + Hex(v, false);
        case 2: return "$" + Hex(v, true);
        case 3: return "$00" + Hex(v, false);
        case 4: return "00" + std::to_string(v);
        default: return std::to_string(v);
    }
}

// /E uses only the low byte of the number: 1, 257, -255 and $101 all select 1.
std::string SpellEliminate(uint8_t e, Rng& rng) {
    const int64_t k = rng.In(-1, 2);
    const int64_t v = e + 256 * k;
    if (v >= 0 && rng.Chance(30)) return "$" + Hex(static_cast<uint32_t>(v), rng.Chance(50));
    return std::to_string(v);
}

std::string Letter(char upper, Rng& rng) {
    return std::string("/") + (rng.Chance(30) ? static_cast<char>(upper - 'A' + 'a') : upper);
}

// Command-line words for the settings: options in random order and spelling, some
// defaults given explicitly, some options repeated with the same value, the file name
// anywhere among them.
std::vector<std::string> ArgsFor(const Settings& s, const std::string& fileName, Rng& rng) {
    const Settings defaults;
    std::vector<std::string> opts;
    auto add = [&](char letter, bool isDefault, auto spell) {
        if (isDefault && !rng.Chance(30)) return;
        const int copies = rng.Chance(10) ? 2 : 1;
        for (int k = 0; k < copies; ++k) opts.push_back(Letter(letter, rng) + ":" + spell());
    };
    add('D', s.minFront == defaults.minFront, [&] { return Spell(static_cast<uint32_t>(s.minFront), rng); });
    add('T', s.tolerance == defaults.tolerance, [&] { return Spell(s.tolerance, rng); });
    add('R', s.frontRatio == defaults.frontRatio, [&] { return Spell(s.frontRatio, rng); });
    add('S', s.sideSamples == defaults.sideSamples, [&] { return Spell(static_cast<uint32_t>(s.sideSamples), rng); });
    add('E', s.eliminate == defaults.eliminate, [&] { return SpellEliminate(s.eliminate, rng); });
    if (s.logActivity) {
        const int copies = rng.Chance(10) ? 2 : 1;
        for (int k = 0; k < copies; ++k) opts.push_back(Letter('L', rng));
    }
    for (size_t k = opts.size(); k > 1; --k)
        std::swap(opts[k - 1], opts[static_cast<size_t>(rng.In(0, static_cast<int64_t>(k) - 1))]);
    opts.insert(opts.begin() + rng.In(0, static_cast<int64_t>(opts.size())), fileName);
    return opts;
}

// Random valid settings: the detector's from the shared generator, some left at
// their defaults, and the mode and the log.
Settings RandomSettings(Rng& rng) {
    Settings s;
    const Settings defaults;
    testrand::RandomDetectorSettings(rng, s);
    if (rng.Chance(40)) s.minFront = defaults.minFront;
    if (rng.Chance(30)) s.tolerance = defaults.tolerance;
    if (rng.Chance(30)) s.frontRatio = defaults.frontRatio;
    if (rng.Chance(30)) s.sideSamples = defaults.sideSamples;
    s.eliminate = static_cast<uint8_t>(rng.In(0, 2));
    s.logActivity = rng.Chance(70);
    return s;
}

// ---- files ---------------------------------------------------------------------------

Bytes WaveWith(const Signal& signal, size_t extraDataBytes, Rng& rng) {
    Bytes data = SampleBytes(signal);
    for (size_t k = 0; k < extraDataBytes; ++k) data.push_back(static_cast<unsigned char>(rng.In(0, 255)));
    return Riff({Chunk("fmt ", FormatBody()), Chunk("data", data)});
}

// Puts a spike of the given height into the chosen channels at a frame: away from the
// mean of the neighbours, in a random direction.
void Spike(Signal& s, size_t frame, int channels, int64_t height, Rng& rng) {
    const bool up = rng.Chance(50);
    for (int ch = 0; ch < 2; ++ch) {
        if ((channels & (1 << ch)) == 0) continue;
        int16_t& at = ch == 0 ? s.Left(frame) : s.Right(frame);
        at = testrand::Clamp16(at + (up ? height : -height));
    }
}

int RandomChannels(Rng& rng) {
    const int64_t r = rng.In(0, 9);
    return r < 6 ? 3 : (r < 8 ? 1 : 2);  // mostly sure pops
}

int64_t RandomHeight(Rng& rng) {
    switch (rng.In(0, 3)) {
        case 0: return rng.In(20, 300);
        case 1: return rng.In(300, 5000);
        default: return rng.In(5000, 32000);
    }
}

Signal Noise(size_t frames, int amplitude, Rng& rng) {
    Signal s = Signal::Silence(frames);
    for (int16_t& v : s.samples) v = static_cast<int16_t>(rng.In(-amplitude, amplitude));
    return s;
}

// A few drifting tones plus noise: dense local extrema, many candidates for the later
// stages of the test.
Signal MusicLike(size_t frames, Rng& rng) {
    Signal s = Signal::Silence(frames);
    const int tones = static_cast<int>(rng.In(1, 4));
    double freq[4], amp[4], phase[2][4];
    const double loud = static_cast<double>(rng.In(2000, 30000));
    for (int h = 0; h < tones; ++h) {
        freq[h] = static_cast<double>(rng.In(30, 6000));
        amp[h] = loud / tones * static_cast<double>(rng.In(50, 100)) / 100.0;
        phase[0][h] = static_cast<double>(rng.In(0, 628)) / 100.0;
        phase[1][h] = static_cast<double>(rng.In(0, 628)) / 100.0;
    }
    const int noise = static_cast<int>(rng.Pick<int64_t>({0, 3, 20, 100, 500, 2000}));
    for (size_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < 2; ++ch) {
            double sum = 0;
            for (int h = 0; h < tones; ++h)
                sum += amp[h] * std::sin(phase[ch][h] + 6.283185307179586 * freq[h] * static_cast<double>(f) / 44100.0);
            const int16_t v = testrand::Clamp16(static_cast<int64_t>(sum) + rng.In(-noise, noise));
            if (ch == 0) s.Left(f) = v;
            else s.Right(f) = v;
        }
    return s;
}

void ScatterPops(Signal& s, size_t count, Rng& rng, int64_t minHeight = 0) {
    if (s.Frames() == 0) return;
    for (size_t k = 0; k < count; ++k) {
        const size_t f = static_cast<size_t>(rng.In(0, static_cast<int64_t>(s.Frames()) - 1));
        Spike(s, f, RandomChannels(rng), std::max(minHeight, RandomHeight(rng)), rng);
    }
}

Case MakeCase(const std::string& label, Bytes file, Settings settings, Rng& rng) {
    Case c;
    c.label = label;
    // Names of several lengths: long ones give a log name cut to eight characters.
    c.fileName = rng.Pick<std::string>({"t", "Track", "song_", "averylongtrackname_"}) + label + ".wav";
    std::replace(c.fileName.begin(), c.fileName.end(), '/', '_');
    c.file = std::move(file);
    c.settings = settings;
    c.args = ArgsFor(settings, c.fileName, rng);
    return c;
}

// ---- comparison ----------------------------------------------------------------------

std::string Joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

void SaveForReplay(const Case& c) {
    std::error_code ec;
    std::filesystem::create_directories("reference_mismatch", ec);
    const std::string base = "reference_mismatch/" + c.label;
    std::ofstream(base + ".wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
    std::ofstream(base + ".txt") << c.fileName << "\n" << Joined(c.args) << "\n";
}

void Check(const Case& c) {
    SCOPED_TRACE(c.label + ": wavmend " + Joined(c.args));
    const reference::Outcome want = reference::Run(c.file, c.fileName, c.settings);
    ASSERT_TRUE(want.supported) << "the generator made a file the reference does not model: " << want.why;

    testrun::TempDir dir;
    dir.Write(c.fileName, c.file);
    const testrun::Result got = testrun::Run(dir, c.args);
    bool same = true;
    if (got.exitCode != 0) {
        same = false;
        ADD_FAILURE() << "exit code " << got.exitCode;
    }
    if (got.output != want.console) {
        same = false;
        ADD_FAILURE() << "console: " << testdiff::FirstDifference(got.output, want.console, "tool", "reference");
    }
    const Bytes after = dir.Read(c.fileName);
    if (after != want.file) {
        same = false;
        size_t at = 0;
        while (at < after.size() && at < want.file.size() && after[at] == want.file[at]) ++at;
        ADD_FAILURE() << "file bytes differ first at offset " << at << " (tool " << after.size() << " bytes, reference "
                      << want.file.size() << " bytes)";
    }
    // The only files afterwards: the input, and the log when /L was given.
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        if (name != c.fileName && !(want.logCreated && name == want.logName)) others.push_back(name);
    }
    if (!others.empty()) {
        same = false;
        ADD_FAILURE() << "unexpected files, such as " << others.front();
    }
    if (want.logCreated) {
        if (!dir.Exists(want.logName)) {
            same = false;
            ADD_FAILURE() << "no log " << want.logName;
        } else if (const std::string log = dir.ReadText(want.logName); log != want.log) {
            same = false;
            ADD_FAILURE() << "log: " << testdiff::FirstDifference(log, want.log, "tool", "reference");
        }
    }
    if (!same) SaveForReplay(c);
}

#define REQUIRE_EXTENDED_FLOAT()                                                                                      \
    do {                                                                                                              \
        if (!reference::kReferenceExactFloat) GTEST_SKIP() << "the reference needs x87 80-bit long double on x86-64"; \
    } while (0)

// ---- the reference itself, on the detector examples worked out by hand ----------------

// A window of zeros with the candidate at slot c = S + 50; samples are given by their
// offset from c; with fill, the last given value goes on up to slot 256.
bool ReferenceDetects(const Settings& s, const std::vector<std::pair<int, int16_t>>& samples, bool fill) {
    const int c = s.sideSamples + 50;
    reference::ChannelWindow w;
    for (const auto& [offset, value] : samples) w.x[c + offset] = value;
    if (fill)
        for (int slot = c + samples.back().first; slot <= 256; ++slot) w.x[slot] = samples.back().second;
    for (int k = 1; k <= 255; ++k) w.d[k] = static_cast<uint16_t>(std::abs(w.x[k] - w.x[k + 1]));
    return reference::DetectPopAt(w, s, 50);
}

Settings With(int d, int t, int r, int sideSamples) {
    Settings x;
    x.minFront = d;
    x.tolerance = static_cast<uint16_t>(t);
    x.frontRatio = static_cast<uint16_t>(r);
    x.sideSamples = static_cast<int16_t>(sideSamples);
    return x;
}

// The model's detector on the examples worked out by hand, exact ties included.
TEST(ReferenceModel, DetectorAnswersTheWorkedExamples) {
    REQUIRE_EXTENDED_FLOAT();
    const Settings defaults;
    struct Row {
        const char* what;
        Settings settings;
        std::vector<std::pair<int, int16_t>> samples;  // offset from the candidate, value
        bool fill;
        bool pop;
    };
    const std::vector<Row> rows = {
        {"isolated spike of 1000", defaults, {{0, 1000}}, false, true},
        {"step is no extremum", defaults, {{0, 1000}, {1, 1000}}, true, false},
        {"near-step 0 1000 900, r = 10, R 20", defaults, {{0, 1000}, {1, 900}}, true, false},
        {"near-step 0 1000 900, r = 10, R 10", With(75, 15, 10, 10), {{0, 1000}, {1, 900}}, true, false},
        {"near-step 0 1000 900, r = 10, R 5", With(75, 15, 5, 10), {{0, 1000}, {1, 900}}, true, true},
        {"F 149 under D 75", defaults, {{0, 74}, {1, -1}}, false, false},
        {"F 150 meets D 75", defaults, {{0, 75}}, false, true},
        {"T 0 never passes", With(0, 0, 0, 10), {{0, 1000}}, false, false},
        {"T 15, F 20, A 3: w is exactly 3", With(0, 15, 0, 3), {{-2, 3}, {0, 10}}, false, false},
        {"T 15, F 100, A 15: w just above 15", With(0, 15, 0, 3), {{-2, 15}, {0, 50}}, false, true},
        {"R 100, fronts 21 and 21", With(0, 100, 100, 10), {{0, 21}}, false, true},
        {"R 100, fronts 20 and 20", With(0, 100, 100, 10), {{0, 20}}, false, false},
        {"R 100, fronts 97 and 97", With(0, 100, 100, 10), {{0, 97}}, false, false},
        {"R 20, fronts 75 and 375", With(0, 100, 20, 10), {{0, 75}, {1, -300}}, false, true},
        {"R 20, fronts 37 and 185", With(0, 100, 20, 10), {{0, 37}, {1, -148}}, false, false},
        {"R 20, fronts 1 and 5", With(0, 100, 20, 10), {{0, 1}, {1, -4}}, false, false},
        {"D 65535, fronts 65535 and 65535",
         With(65535, 15, 20, 10),
         {{-1, -32768}, {0, 32767}, {1, -32768}},
         false,
         true},
        {"D 65535, fronts 65535 and 65534",
         With(65535, 15, 20, 10),
         {{-1, -32768}, {0, 32767}, {1, -32767}},
         false,
         false},
    };
    for (const Row& row : rows) EXPECT_EQ(ReferenceDetects(row.settings, row.samples, row.fill), row.pop) << row.what;
}

// The progress model the reference and the other tests share.
TEST(ProgressModel, RoundsHalvesUp) {
    EXPECT_EQ(testpops::Percent(512, 16384), "3.13% done");
    EXPECT_EQ(testpops::Percent(2048, 16384), "12.50% done");
    EXPECT_EQ(testpops::Percent(512, 2400), "21.33% done");
    EXPECT_EQ(testpops::Percent(1024, 1536), "66.67% done");
    EXPECT_EQ(testpops::Percent(1, 3), "33.33% done");
    EXPECT_EQ(testpops::Percent(3, 3), "100.00% done");
    EXPECT_EQ(testpops::Percent(1, 200), "0.50% done");
    EXPECT_EQ(testpops::Percent(1, 20000), "0.01% done");  // 0.005 rounds up
    EXPECT_EQ(testpops::Percent(1, 20001), "0.00% done");
}

TEST(ReferenceModel, LogNames) {
    EXPECT_EQ(reference::LogNameFor("C:\\MUSIC\\TRACK01.WAV"), "TRACK01.LOG");
    EXPECT_EQ(reference::LogNameFor("VERYLONGNAME.WAV"), "VERYLONG.LOG");
    EXPECT_EQ(reference::LogNameFor("MUSIC/TRACK01.WAV"), "TRACK01.LOG");
    EXPECT_EQ(reference::LogNameFor("SONG"), "SONG.LOG");
    EXPECT_EQ(reference::LogNameFor(".WAV"), ".LOG");
}

// ---- the tool against the reference ------------------------------------------------------

TEST(ReferenceCompare, NearSilenceWithPops) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0x51E1CE);
    for (int n = 0; n < 60; ++n) {
        const size_t frames = static_cast<size_t>(rng.In(300, 25000));
        Signal s = Noise(frames, static_cast<int>(rng.Pick<int64_t>({0, 0, 1, 2, 3, 5, 20, 200})), rng);
        ScatterPops(s, static_cast<size_t>(rng.In(0, static_cast<int64_t>(frames / 150) + 3)), rng);
        Check(MakeCase("silence" + std::to_string(n), WaveWith(s, 0, rng), RandomSettings(rng), rng));
    }
}

TEST(ReferenceCompare, MusicLikeWithPops) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0x3A51C);
    for (int n = 0; n < 60; ++n) {
        const size_t frames = static_cast<size_t>(rng.In(1000, 40000));
        Signal s = MusicLike(frames, rng);
        ScatterPops(s, static_cast<size_t>(rng.In(0, static_cast<int64_t>(frames / 400) + 3)), rng, 2000);
        Check(MakeCase("music" + std::to_string(n), WaveWith(s, 0, rng), RandomSettings(rng), rng));
    }
}

// Long tracks, which with more than one processor are scanned in up to four parts
// at once: data of about 4 MiB that ends a frame or a partial block either side of
// a round size, that runs over 8 MiB, or ends anywhere; some files hold a chunk
// after the data, which the scan must never see. Each file on another count of
// processors.
TEST(ReferenceCompare, LongTracks) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0x10E6);
    constexpr int64_t kPiece = 4 * 1024 * 1024 / 4;  // frames in 4 MiB
    const int64_t frameCounts[] = {kPiece - 11,
                                   kPiece + 1,
                                   kPiece - 128 * 3 + 25,
                                   2 * kPiece + 77,
                                   rng.In(200000, 3 * kPiece),
                                   rng.In(200000, 3 * kPiece)};
    int n = 0;
    for (int64_t frames : frameCounts) {
        Signal s = MusicLike(static_cast<size_t>(frames), rng);
        ScatterPops(s, static_cast<size_t>(rng.In(10, 300)), rng, 2000);
        Bytes file = WaveWith(s, n % 3 == 2 ? 2 : 0, rng);
        if (n % 2 == 1) {
            Bytes tail = Chunk("LIST", Bytes(static_cast<size_t>(rng.In(1, 300000)), 0x5A));
            file.insert(file.end(), tail.begin(), tail.end());
            const uint32_t riffSize = static_cast<uint32_t>(file.size() - 8);
            for (int b = 0; b < 4; ++b) file[4 + b] = static_cast<unsigned char>(riffSize >> (8 * b));
        }
        const Case c = MakeCase("long" + std::to_string(n), std::move(file), RandomSettings(rng), rng);
        testrun::OnProcessors(1 + n++ % 4, [&] { Check(c); });
    }
}

// Runs of two to four spiking frames, alternating up and down, in one or both channels,
// with single pops next to them: the unremovable flags, their counts and which channel
// each mode repairs.
TEST(ReferenceCompare, AdjacentPops) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0xADCE7);
    for (int n = 0; n < 40; ++n) {
        const size_t frames = static_cast<size_t>(rng.In(400, 8000));
        Signal s = Noise(frames, static_cast<int>(rng.Pick<int64_t>({0, 1, 4})), rng);
        const int runs = static_cast<int>(rng.In(1, 12));
        for (int k = 0; k < runs; ++k) {
            const size_t length = static_cast<size_t>(rng.In(2, 4));
            const size_t start = static_cast<size_t>(rng.In(0, static_cast<int64_t>(frames - length - 1)));
            const int64_t height = rng.In(500, 12000);
            for (size_t j = 0; j < length; ++j) {
                const int channels = static_cast<int>(rng.In(1, 3));
                const int64_t signedHeight = j % 2 == 0 ? height : -height;
                if (channels & 1) s.Left(start + j) = testrand::Clamp16(s.Left(start + j) + signedHeight);
                if (channels & 2) s.Right(start + j) = testrand::Clamp16(s.Right(start + j) + signedHeight);
            }
            if (rng.Chance(50) && start + length + 2 < frames)  // a single pop two frames on
                Spike(s, start + length + 1, RandomChannels(rng), height, rng);
        }
        Settings settings = RandomSettings(rng);
        if (rng.Chance(50)) settings.minFront = 75;
        if (rng.Chance(50)) settings.tolerance = 15;
        Check(MakeCase("adjacent" + std::to_string(n), WaveWith(s, 0, rng), settings, rng));
    }
}

// Full-scale samples: differences of 65535, pair fronts up to 131070, D up to 65535,
// repairs from -32768 and 32767 neighbours.
TEST(ReferenceCompare, FullScaleSamples) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0xE87E);
    const std::vector<int64_t> extremes = {-32768, -32767, 0, 32766, 32767};
    for (int n = 0; n < 30; ++n) {
        const size_t frames = static_cast<size_t>(rng.In(200, 5000));
        Signal s = Signal::Silence(frames);
        const int style = static_cast<int>(rng.In(0, 2));
        const int16_t floor = static_cast<int16_t>(rng.Pick(extremes));
        for (size_t f = 0; f < frames; ++f)
            for (int ch = 0; ch < 2; ++ch) {
                int16_t v = floor;
                if (style == 1) v = static_cast<int16_t>(rng.Pick(extremes));             // full-scale noise
                if (style == 2) v = static_cast<int16_t>((f / 64) % 2 ? 32767 : -32768);  // square wave
                if (ch == 0) s.Left(f) = v;
                else s.Right(f) = v;
            }
        const int pops = static_cast<int>(rng.In(0, 40));
        for (int k = 0; k < pops; ++k) {
            const size_t f = static_cast<size_t>(rng.In(1, static_cast<int64_t>(frames) - 2));
            const int channels = RandomChannels(rng);
            const int16_t v = static_cast<int16_t>(rng.Pick<int64_t>({-32768, 32767}));
            if (channels & 1) s.Left(f) = v;
            if (channels & 2) s.Right(f) = v;
        }
        Settings settings = RandomSettings(rng);
        if (rng.Chance(40)) settings.minFront = static_cast<int32_t>(rng.Pick<int64_t>({32767, 32768, 65534, 65535}));
        Check(MakeCase("fullscale" + std::to_string(n), WaveWith(s, 0, rng), settings, rng));
    }
}

// Spikes where the cycles meet (128 j + S - 1, 128 j + S), at block edges, in the first
// and last four frames, and in the untested tail of a data size that is a multiple of 512.
TEST(ReferenceCompare, SpikesAtEdges) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0xED6E5);
    for (int n = 0; n < 40; ++n) {
        Settings settings = RandomSettings(rng);
        const int64_t S = settings.sideSamples;
        const int64_t blocks = rng.In(1, 12);
        const size_t frames = static_cast<size_t>(
            std::max<int64_t>(8, 128 * blocks + rng.Pick<int64_t>({0, 0, 1, -1, S, S - 1, rng.In(-127, 127)})));
        Signal s = Noise(frames, static_cast<int>(rng.Pick<int64_t>({0, 1, 3})), rng);
        std::vector<int64_t> at = {0, 1, 2, 3};
        const int64_t N = static_cast<int64_t>(frames);
        for (int64_t k = 1; k <= 4; ++k) at.push_back(N - k);
        for (int64_t j = 0; j <= blocks; ++j)
            for (int64_t off : {S - 2, S - 1, S, S + 1, int64_t{126}, int64_t{127}, int64_t{128}, int64_t{129}})
                at.push_back(128 * j + off);
        for (int64_t off = 128 - S - 2; off <= 128; ++off) at.push_back(N - off);  // the tail past the last cycle
        for (int64_t p : at) {
            if (p < 0 || p >= N || !rng.Chance(40)) continue;
            Spike(s, static_cast<size_t>(p), RandomChannels(rng), rng.In(300, 20000), rng);
        }
        Check(MakeCase("edges" + std::to_string(n),
                       WaveWith(s, static_cast<size_t>(rng.Chance(20) ? rng.In(1, 3) : 0), rng), settings, rng));
    }
}

// Data of 0 to 3 frames, around one block and two, and data sizes with a trailing
// partial frame (whose missing bytes read as 0) or an exact multiple of 512; sizes such
// as 16384 bytes, whose progress figures end in an exact half, round it up.
TEST(ReferenceCompare, SmallAndOddDataSizes) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0x0DD5);
    const std::vector<size_t> frameCounts = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 63, 64, 65, 127, 128, 129, 130, 255, 256,
                                             257, 383, 384, 385, 512, 640, 1000,
                                             // percentages that land on exact halves: 3.125 %, 6.25 % ...
                                             4096, 12288, 20480};
    int n = 0;
    for (size_t frames : frameCounts)
        for (int variant = 0; variant < 3; ++variant) {
            Signal s = Noise(frames, static_cast<int>(rng.Pick<int64_t>({0, 2})), rng);
            for (size_t f = 0; f < frames; ++f)
                if (rng.Chance(frames < 10 ? 40 : 3)) Spike(s, f, RandomChannels(rng), rng.In(200, 30000), rng);
            const size_t extra = variant == 0 ? 0 : static_cast<size_t>(rng.In(1, 3));
            Check(MakeCase("small" + std::to_string(n++), WaveWith(s, extra, rng), RandomSettings(rng), rng));
        }
}

// Other chunk layouts the header walk accepts: a LIST chunk before the data, of odd size
// with its pad byte; extended "fmt " bodies; INFO (skipped silently) and unknown tags;
// a chunk after the data; placeholder RIFF and data sizes of a streaming writer.
TEST(ReferenceCompare, HeaderLayouts) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0x4EAD);
    for (int n = 0; n < 36; ++n) {
        const size_t frames = static_cast<size_t>(rng.In(50, 3000));
        Signal s = Noise(frames, 2, rng);
        ScatterPops(s, static_cast<size_t>(rng.In(0, 10)), rng, 200);
        Bytes data = SampleBytes(s);
        const size_t extra = rng.Chance(30) ? static_cast<size_t>(rng.In(1, 3)) : 0;
        for (size_t k = 0; k < extra; ++k) data.push_back(static_cast<unsigned char>(rng.In(0, 255)));
        Bytes fmt = FormatBody(2, 44100, 16, static_cast<uint16_t>(rng.Pick<int64_t>({1, 1, 3, 0xFFFE})));
        const int fmtKind = static_cast<int>(rng.In(0, 2));
        if (fmtKind == 1) fmt.insert(fmt.end(), {0, 0});  // 18 bytes, empty extension
        if (fmtKind == 2) {                               // 40 bytes, extensible
            fmt.insert(fmt.end(), {22, 0, 16, 0, 3, 0, 0, 0});
            for (int k = 0; k < 16; ++k) fmt.push_back(static_cast<unsigned char>(k * 7));
        }
        auto filler = [&](const char* tag) {
            Bytes body(static_cast<size_t>(rng.In(0, 41)));
            for (unsigned char& b : body) b = static_cast<unsigned char>(rng.In(0, 255));
            return Chunk(tag, body);  // odd sizes get their pad byte
        };
        const char* tags[] = {"LIST", "INFO", "JUNK", "fact", "LIST"};
        std::vector<Bytes> chunks;
        if (rng.Chance(30)) chunks.push_back(filler(tags[rng.In(0, 4)]));
        chunks.push_back(Chunk("fmt ", fmt));
        for (int64_t k = rng.In(0, 2); k > 0; --k) chunks.push_back(filler(tags[rng.In(0, 4)]));
        const bool streamedData = rng.Chance(15);
        chunks.push_back(streamedData ? ChunkWithSize("data", 0xFFFFFFFFu, data) : Chunk("data", data));
        if (!streamedData && rng.Chance(30)) chunks.push_back(filler(tags[rng.In(0, 4)]));
        const int64_t riffSize = rng.Chance(20) ? rng.Pick<int64_t>({0, 0xFFFFFFFF, 0x80000000}) : -1;
        Check(MakeCase("header" + std::to_string(n), Riff(chunks, riffSize), RandomSettings(rng), rng));
    }
}

// Spikes with fronts and surroundings picked so that the tolerance and front-ratio
// products land on or next to their bounds: the floating-point order and precision
// decide those.
TEST(ReferenceCompare, TiesInTheFloatingPointStages) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0x7135);
    const std::vector<std::pair<int64_t, int64_t>> fronts = {{10, 10},  {50, 50},  {20, 20}, {21, 21},   {97, 97},
                                                             {75, 375}, {37, 185}, {1, 5},   {100, 500}, {1000, 100},
                                                             {3, 17},   {60, 40},  {33, 99}, {7, 7},     {200, 40},
                                                             {45, 255}, {99, 100}, {1, 100}, {66, 100},  {50, 150}};
    for (int n = 0; n < 50; ++n) {
        Settings settings = RandomSettings(rng);
        settings.minFront = static_cast<int32_t>(rng.Pick<int64_t>({0, 0, 1, 5, 10}));
        settings.tolerance = static_cast<uint16_t>(
            rng.Pick<int64_t>({15, 15, 15, 35, 45, 55, 65, 85, 95, 3, 7, 30, 33, 60}));
        settings.frontRatio = static_cast<uint16_t>(rng.Pick<int64_t>({20, 20, 100, 10, 50, 33, 66, 99, 0}));
        const size_t frames = static_cast<size_t>(rng.In(600, 4000));
        Signal s = Signal::Silence(frames);
        // A gentle background whose pair fronts set the neighbour level: a ramp, a
        // zigzag or a few small bumps.
        const int64_t step = rng.In(0, 4);
        const int background = static_cast<int>(rng.In(0, 2));
        for (size_t f = 0; f < frames; ++f) {
            int64_t v = 0;
            if (background == 0) v = static_cast<int64_t>(f % 64) * step;
            if (background == 1) v = (f % 2) * step;
            if (background == 2) v = rng.Chance(5) ? step * 3 : 0;
            s.Left(f) = s.Right(f) = testrand::Clamp16(v);
        }
        for (size_t f = 70; f + 70 < frames; f += static_cast<size_t>(rng.In(20, 90))) {
            const auto [u, v] = rng.Pick(fronts);
            const bool up = rng.Chance(50);
            const int channels = RandomChannels(rng);
            for (int ch = 0; ch < 2; ++ch) {
                if ((channels & (1 << ch)) == 0) continue;
                const int64_t before = ch == 0 ? s.Left(f - 1) : s.Right(f - 1);
                const int64_t peak = up ? before + u : before - u;
                const int64_t after = up ? peak - v : peak + v;
                (ch == 0 ? s.Left(f) : s.Right(f)) = testrand::Clamp16(peak);
                (ch == 0 ? s.Left(f + 1) : s.Right(f + 1)) = testrand::Clamp16(after);
            }
        }
        Check(MakeCase("ties" + std::to_string(n), WaveWith(s, 0, rng), settings, rng));
    }
}

// More findings than the pop list may hold: the scan stops before the block that finds
// the list full. The first file fills it in steps of exactly 32 records per block and so
// stops at 64,000 without the memory warning; the second passes 64,000 within a block
// and gets the warning.
TEST(ReferenceCompare, PopListBudget) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0xB16);
    struct Big {
        const char* label;
        size_t first, spacing;
        uint16_t tolerance;
        bool warning;
    };
    for (const Big& big : {Big{"budget_exact", 6, 4, 15, false}, Big{"budget_over", 2, 3, 100, true}}) {
        const size_t frames = 300000;
        Signal s = Signal::Silence(frames);
        for (size_t f = big.first; f + 2 < frames; f += big.spacing) {
            const int channels = RandomChannels(rng);
            // With S 3 a spike four frames from the next one meets a neighbour level of 0;
            // three apart, the level is the height itself, which T 100 still passes.
            const int16_t h = big.warning ? 10000 : static_cast<int16_t>(rng.In(1000, 20000));
            if (channels & 1) s.Left(f) = h;
            if (channels & 2) s.Right(f) = static_cast<int16_t>(-h);
            if (big.warning && rng.Chance(1)) {  // now and then a two-frame spike
                if (channels & 1) s.Left(f + 1) = static_cast<int16_t>(-h);
                if (channels & 2) s.Right(f + 1) = h;
            }
        }
        Settings settings;
        settings.sideSamples = 3;
        settings.tolerance = big.tolerance;
        settings.eliminate = static_cast<uint8_t>(rng.In(0, 2));
        settings.logActivity = true;
        Case c = MakeCase(big.label, WaveWith(s, 0, rng), settings, rng);
        const reference::Outcome want = reference::Run(c.file, c.fileName, settings);
        EXPECT_EQ(want.console.find("100.00% done"), std::string::npos) << big.label << ": the scan should stop early";
        EXPECT_EQ(want.console.find("memory lackness") != std::string::npos, big.warning) << big.label;
        Check(c);
    }
}

// The pop list fills up in a later part of a long file, scanned ahead on a thread
// of its own, with findings of an earlier part already in it: a sure pop every
// fourth frame (32 records a block) over blocks 6000 to 7249 (40,000 records, in
// the second of four parts or the first of two) and from block 10,500 on (the
// third of four parts, the second of two), so that the list is full at block
// 11,250, long before the later part alone would fill it.
TEST(ReferenceCompare, PopListFullInALaterPart) {
    REQUIRE_EXTENDED_FLOAT();
    Rng rng(0xB17);
    const size_t frames = 2'500'000;
    Signal s = Signal::Silence(frames);
    for (size_t f = 6000 * 128 + 2; f + 2 < frames; f += 4) {
        if (f >= 7250 * 128 && f < 10500 * 128) continue;
        const int channels = RandomChannels(rng);
        const int16_t h = static_cast<int16_t>(rng.In(1000, 20000));
        if (channels & 1) s.Left(f) = h;
        if (channels & 2) s.Right(f) = static_cast<int16_t>(-h);
    }
    Settings settings;
    settings.sideSamples = 3;
    settings.logActivity = true;
    for (int processors : {4, 2}) {
        settings.eliminate = static_cast<uint8_t>(processors / 2);
        const Case c = MakeCase("budget_late" + std::to_string(processors), WaveWith(s, 0, rng), settings, rng);
        const reference::Outcome want = reference::Run(c.file, c.fileName, settings);
        EXPECT_EQ(want.console.find("100.00% done"), std::string::npos) << "the scan should stop early";
        testrun::OnProcessors(processors, [&] { Check(c); });
    }
}

}  // namespace

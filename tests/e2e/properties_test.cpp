// Properties of whole runs over many generated files (fixed seed, so every run of
// the test sees the same files): /E:0 never changes a byte; a run changes no byte
// outside the samples of the findings it repaired, and each repaired sample holds
// the mean of its neighbours; /E:1 touches sure pops only; a sample that /E:2
// repaired is not found again in that channel by a second run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "random.h"
#include "run_tool.h"

using namespace testwav;

namespace {

// One sequence of cases for the whole test, from a fixed seed.
testrand::Rng rng(0x5EED5EEDull);

// A file to run on: its bytes, where its samples begin and how many frames there are.
struct Case {
    Bytes file;
    size_t dataStart = 0;
    size_t frames = 0;
    std::vector<std::string> options;
    std::string description;
};

Signal MakeSignal(size_t frames) {
    Signal s = Signal::Silence(frames);
    int kind = static_cast<int>(rng.In(0, 3));
    double freq[2] = {static_cast<double>(rng.In(50, 3000)), static_cast<double>(rng.In(50, 3000))};
    int64_t amplitude = rng.In(0, 20000);
    int64_t noise = rng.In(0, 600);
    for (size_t f = 0; f < frames; ++f) {
        for (int ch = 0; ch < 2; ++ch) {
            int64_t v = 0;
            if (kind == 0) {  // tone plus noise
                v = static_cast<int64_t>(amplitude *
                                         std::sin(6.283185307179586 * freq[ch] * static_cast<double>(f) / 44100.0));
                v += rng.In(-noise, noise);
            } else if (kind == 1) {  // quiet noise
                v = rng.In(-4, 4);
            } else if (kind == 2) {  // loud noise: many natural extrema
                v = rng.In(-amplitude, amplitude);
            } else {  // square-ish steps near full scale
                v = ((f / static_cast<size_t>(rng.In(5, 40) + 1)) % 2 == 0 ? 32000 : -32000) + rng.In(-noise, noise);
            }
            s.samples[f * 2 + static_cast<size_t>(ch)] = testrand::Clamp16(v);
        }
    }
    // Spikes: single, both channels, adjacent pairs and runs, and some at the ends.
    size_t spikes = static_cast<size_t>(rng.In(0, 12));
    for (size_t k = 0; k < spikes && frames > 0; ++k) {
        size_t at = static_cast<size_t>(rng.In(0, static_cast<int64_t>(frames) - 1));
        if (rng.In(0, 5) == 0) at = rng.In(0, 1) == 0 ? std::min<size_t>(at, 2) : frames - 1 - std::min<size_t>(at, 2);
        int channels = static_cast<int>(rng.In(1, 3));  // 1 left, 2 right, 3 both
        size_t run = rng.In(0, 4) == 0 ? static_cast<size_t>(rng.In(2, 3)) : 1;
        for (size_t r = 0; r < run && at + r < frames; ++r) {
            for (int ch = 0; ch < 2; ++ch) {
                if ((channels & (1 << ch)) == 0) continue;
                int16_t& x = s.samples[(at + r) * 2 + static_cast<size_t>(ch)];
                int64_t jump = rng.In(200, 30000) * (rng.In(0, 1) == 0 ? 1 : -1);
                x = testrand::Clamp16(x + (r % 2 == 0 ? jump : -jump));
            }
        }
    }
    return s;
}

Case MakeCase(int index) {
    Case c;
    size_t frames = static_cast<size_t>(rng.In(0, 5) == 0 ? rng.In(0, 140) : rng.In(100, 2600));
    if (rng.In(0, 5) == 0) frames = static_cast<size_t>(128 * rng.In(1, 12));  // whole blocks
    Signal s = MakeSignal(frames);
    Bytes data = SampleBytes(s);
    if (rng.In(0, 7) == 0 && !data.empty()) data.resize(data.size() - static_cast<size_t>(rng.In(1, 3)));
    c.frames = data.size() / 4;

    std::vector<Bytes> chunks;
    int layout = static_cast<int>(rng.In(0, 4));
    Bytes fmtBody = FormatBody();
    if (layout == 1) {  // extensible-style 40-byte format with a list before the data
        fmtBody = FormatBody(2, 44100, 16, 0xFFFE);
        fmtBody.resize(40, 0);
    }
    chunks.push_back(Chunk("fmt ", fmtBody));
    if (layout == 1 || layout == 2) chunks.push_back(Chunk("LIST", Bytes(static_cast<size_t>(rng.In(4, 40)), 'x')));
    if (layout == 3) chunks.push_back(Chunk("junk", Bytes(static_cast<size_t>(rng.In(0, 9)) * 2 + 1, 7)));  // odd + pad
    int64_t riffSize = -1;
    size_t headerBytes = 12;
    for (const Bytes& ch : chunks) headerBytes += ch.size();
    if (layout == 4) {  // streaming placeholders
        chunks.push_back(ChunkWithSize("data", 0xFFFFFFFFu, data));
        riffSize = 0xFFFFFFFF;
    } else {
        chunks.push_back(Chunk("data", data, false));
        if (data.size() % 2 == 1) chunks.back().push_back(0);
    }
    c.dataStart = headerBytes + 8;
    c.file = Riff(chunks, riffSize);

    if (rng.In(0, 2) != 0) c.options.push_back("/D:" + std::to_string(rng.In(0, 300)));
    if (rng.In(0, 2) != 0) c.options.push_back("/T:" + std::to_string(rng.In(1, 100)));
    if (rng.In(0, 2) != 0) c.options.push_back("/R:" + std::to_string(rng.In(0, 100)));
    if (rng.In(0, 2) != 0) c.options.push_back("/S:" + std::to_string(rng.In(3, 64)));
    std::ostringstream d;
    d << "case " << index << ": " << c.frames << " frames, layout " << layout << ", options";
    for (const std::string& o : c.options) d << ' ' << o;
    c.description = d.str();
    return c;
}

// One log line per finding and channel, parsed back: which samples a repair may touch.
struct Finding {
    int32_t position;
    bool left;
    bool right;
    bool sure;
    bool leftRepairable;  // not flagged unremovable in the left channel
    bool rightRepairable;
};

std::map<int32_t, Finding> ParseLog(const std::string& log) {
    std::map<int32_t, Finding> out;
    std::istringstream in(log);
    std::string line;
    const std::pair<const char*, int> kinds[] = {
        {"Sure pop located on sample #", 0},
        {"Left channel unsure pop located on sample #", 1},
        {"Right channel unsure pop located on sample #", 2},
        {"Left channel unremovable pop located on sample #", 3},
        {"Right channel unremovable pop located on sample #", 4},
        {"Unremovable pop located on sample #", 5},
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const auto& [text, kind] : kinds) {
            std::string prefix = text;
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            int32_t p = static_cast<int32_t>(std::stol(line.substr(prefix.size())));
            Finding& f = out.try_emplace(p, Finding{p, false, false, false, false, false}).first->second;
            switch (kind) {
                case 0: f.left = f.right = f.sure = f.leftRepairable = f.rightRepairable = true; break;
                case 1: f.left = f.leftRepairable = true; break;
                case 2: f.right = f.rightRepairable = true; break;
                case 3: f.left = true; break;
                case 4: f.right = true; break;
                case 5: f.left = f.right = true; break;
            }
        }
    }
    return out;
}

struct Outcome {
    testrun::Result result;
    Bytes after;
    std::map<int32_t, Finding> findings;
};

Outcome RunOn(const Case& c, const Bytes& file, const char* mode) {
    testrun::TempDir dir;
    dir.Write("gen.wav", file);
    std::vector<std::string> args = c.options;
    args.push_back("gen.wav");
    args.push_back("/L");
    args.push_back(mode);
    Outcome o;
    o.result = testrun::Run(dir, args);
    o.after = dir.Read("gen.wav");
    o.findings = ParseLog(dir.ReadText("GEN.LOG"));
    return o;
}

// The sample offsets (into the file) that a run in this mode may rewrite, with the
// value each must then hold: the mean of its neighbours in the file as it was.
std::map<size_t, int16_t> AllowedRepairs(const Case& c, const Bytes& before, const std::map<int32_t, Finding>& findings,
                                         bool sureOnly) {
    std::map<size_t, int16_t> out;
    for (const auto& [p, f] : findings) {
        if (sureOnly && !f.sure) continue;
        for (int ch = 0; ch < 2; ++ch) {
            bool repair = ch == 0 ? f.leftRepairable : f.rightRepairable;
            if (!repair) continue;
            size_t at = c.dataStart + static_cast<size_t>(p) * 4 + static_cast<size_t>(ch) * 2;
            int32_t mean = (SampleAt(before, at - 4) + SampleAt(before, at + 4)) / 2;
            out[at] = static_cast<int16_t>(mean);
        }
    }
    return out;
}

void ExpectOnlyRepairsChanged(const Case& c, const Bytes& before, const Outcome& o, bool sureOnly) {
    ASSERT_EQ(o.after.size(), before.size());
    std::map<size_t, int16_t> allowed = AllowedRepairs(c, before, o.findings, sureOnly);
    for (const auto& [at, value] : allowed) {
        EXPECT_EQ(SampleAt(o.after, at), value) << "repaired sample at byte " << at;
    }
    for (size_t k = 0; k < before.size(); ++k) {
        if (before[k] == o.after[k]) continue;
        bool inData = k >= c.dataStart;
        size_t sampleStart = inData ? k - (k - c.dataStart) % 2 : k;
        EXPECT_TRUE(inData && allowed.count(sampleStart) != 0)
            << "byte " << k << " changed outside the repaired samples";
    }
}

}  // namespace

TEST(Properties, RunsChangeOnlyTheSamplesTheyRepair) {
    constexpr int kCases = 300;
    int withFindings = 0;
    for (int index = 0; index < kCases; ++index) {
        Case c = MakeCase(index);
        SCOPED_TRACE(c.description);

        Outcome none = RunOn(c, c.file, "/E:0");
        ASSERT_EQ(none.result.exitCode, 0) << none.result.output;
        EXPECT_EQ(none.after, c.file) << "/E:0 changed the file";

        Outcome sure = RunOn(c, c.file, "/E:1");
        ASSERT_EQ(sure.result.exitCode, 0) << sure.result.output;
        ExpectOnlyRepairsChanged(c, c.file, sure, true);

        Outcome all = RunOn(c, c.file, "/E:2");
        ASSERT_EQ(all.result.exitCode, 0) << all.result.output;
        ExpectOnlyRepairsChanged(c, c.file, all, false);

        // Detection comes before any repair, so the mode never changes the findings.
        ASSERT_EQ(sure.findings.size(), none.findings.size());
        ASSERT_EQ(all.findings.size(), none.findings.size());
        for (const auto& [p, f] : none.findings) {
            ASSERT_EQ(all.findings.count(p), 1u) << "position " << p;
            EXPECT_EQ(all.findings.at(p).left, f.left);
            EXPECT_EQ(all.findings.at(p).right, f.right);
            EXPECT_GE(p, 2);
            EXPECT_LE(static_cast<size_t>(p) + 2, c.frames);
        }
        if (!none.findings.empty()) ++withFindings;

        // A second run over the repaired file does not find a repaired sample again.
        Outcome again = RunOn(c, all.after, "/E:2");
        ASSERT_EQ(again.result.exitCode, 0) << again.result.output;
        for (const auto& [p, f] : all.findings) {
            auto second = again.findings.find(p);
            if (second == again.findings.end()) continue;
            EXPECT_FALSE(f.leftRepairable && second->second.left) << "left sample " << p << " found again";
            EXPECT_FALSE(f.rightRepairable && second->second.right) << "right sample " << p << " found again";
        }
    }
    // The generated files must exercise the repairs, not only clean signals.
    EXPECT_GT(withFindings, kCases / 2);
}

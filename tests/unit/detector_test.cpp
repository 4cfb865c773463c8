// The pop detector on hand-built windows: the edge of every stage, the neighbour
// level, and the whole-window detector and the scan against the one-sample test.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "detector.h"
#include "extended_float.h"
#include "program.h"
#include "random.h"
#include "run_tool.h"
#include "sample_window.h"
#include "scan.h"

namespace {

struct Knobs {
    int32_t d = 75;
    uint16_t t = 15;
    uint16_t r = 20;
    int16_t s = 10;
};
Settings MakeSettings(const Knobs& k) {
    Settings s;
    s.minFront = k.d;
    s.tolerance = k.t;
    s.frontRatio = k.r;
    s.sideSamples = k.s;
    return s;
}


// The differences as the window computes them: entry k = |x[k] - x[k+1]|.
void ComputeDiffs(SampleWindow& w) {
    for (int k = 1; k <= 255; ++k) {
        w.diffs[k].left = static_cast<uint16_t>(std::abs(int32_t{w.frames[k].left} - w.frames[k + 1].left));
        w.diffs[k].right = static_cast<uint16_t>(std::abs(int32_t{w.frames[k].right} - w.frames[k + 1].right));
    }
}

SampleWindow BuildWindow(const std::function<int(int)>& left, const std::function<int(int)>& right) {
    SampleWindow w{};
    for (int slot = 1; slot <= 256; ++slot) {
        w.frames[slot].left = static_cast<int16_t>(left(slot));
        w.frames[slot].right = static_cast<int16_t>(right(slot));
    }
    ComputeDiffs(w);
    return w;
}

// A shape around the tested slot c: `before` on every slot left of the samples,
// the samples with samples[centre] on slot c, and `after` on every slot right of them.
struct Shape {
    int before;
    std::vector<int> samples;
    int centre;
    int after;
    int At(int slot, int c) const {
        const int j = slot - c + centre;
        if (j < 0) return before;
        if (j >= static_cast<int>(samples.size())) return after;
        return samples[static_cast<size_t>(j)];
    }
};

struct StageCase {
    const char* what;
    Knobs knobs;
    Shape shape;
    bool pop;
};

const StageCase kStageCases[] = {
    // Stage 1: a strict peak or valley only.
    {"Flat", {}, {1000, {1000}, 0, 1000}, false},
    {"IsolatedSpike", {}, {0, {0, 1000, 0}, 1, 0}, true},
    {"IsolatedValley", {}, {0, {0, -1000, 0}, 1, 0}, true},
    {"StepFirstHigh", {}, {0, {0, 0, 1000, 1000}, 2, 1000}, false},
    {"StepSecondHigh", {}, {0, {0, 0, 1000, 1000}, 3, 1000}, false},
    {"PlateauOfTwo", {}, {0, {0, 1000, 1000, 0}, 1, 0}, false},
    {"BetweenItsNeighbours", {}, {0, {0, 500, 1000}, 1, 1000}, false},
    // Stage 5 on a near-step: u = 1000, v = 100, r = 10 exactly.
    {"NearStepR20", {75, 15, 20, 10}, {0, {0, 1000, 900}, 1, 900}, false},
    {"NearStepR10", {75, 15, 10, 10}, {0, {0, 1000, 900}, 1, 900}, false},
    {"NearStepR5", {75, 15, 5, 10}, {0, {0, 1000, 900}, 1, 900}, true},
    {"NearStepMirroredR10", {75, 15, 10, 10}, {900, {900, 1000, 0}, 1, 0}, false},
    {"NearStepMirroredR5", {75, 15, 5, 10}, {900, {900, 1000, 0}, 1, 0}, true},
    // Stage 2: F div 2 against D, equality passes.
    {"Front149D75", {75, 15, 20, 10}, {0, {0, 75, 1}, 1, 1}, false},
    {"Front150D75", {75, 15, 20, 10}, {0, {0, 75, 0}, 1, 0}, true},
    {"Front149D74", {74, 15, 20, 10}, {0, {0, 75, 1}, 1, 1}, true},
    {"SmallestSpikeD0", {0, 15, 20, 10}, {0, {0, 1, 0}, 1, 0}, true},
    {"SmallestSpikeD1", {1, 15, 20, 10}, {0, {0, 1, 0}, 1, 0}, true},
    {"SmallestSpikeD2", {2, 15, 20, 10}, {0, {0, 1, 0}, 1, 0}, false},
    {"D0StillNeedsAnExtremum", {0, 100, 0, 10}, {0, {0, 1, 2}, 1, 2}, false},
    {"D65535FullSwing", {65535, 15, 20, 10}, {-32768, {-32768, 32767, -32768}, 1, -32768}, true},
    {"D65535FullSwingValley", {65535, 15, 20, 10}, {32767, {32767, -32768, 32767}, 1, 32767}, true},
    {"D65535OneShort", {65535, 15, 20, 10}, {-32768, {-32768, 32766, -32768}, 1, -32768}, false},
    {"D65535OneFrontShort", {65535, 15, 20, 10}, {-32768, {-32768, 32767, -32767}, 1, -32767}, false},
    {"D65534OneFrontShort", {65534, 15, 20, 10}, {-32768, {-32768, 32767, -32767}, 1, -32767}, true},
    // Stage 4: T = 0 lets nothing through.
    {"T0Spike", {75, 0, 20, 10}, {0, {0, 1000, 0}, 1, 0}, false},
    {"T0FullSwing", {0, 0, 0, 10}, {-32768, {-32768, 32767, -32768}, 1, -32768}, false},
    // Stage 4 ties: A = 3 from two bumps of 6; A = 15 from two bumps of 30.
    {"T15F20A3", {0, 15, 20, 10}, {0, {6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 6}, 5, 0}, false},
    {"T16F20A3", {0, 16, 20, 10}, {0, {6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 6}, 5, 0}, true},
    {"T15F100A15", {0, 15, 20, 10}, {0, {30, 0, 0, 0, 0, 50, 0, 0, 0, 0, 30}, 5, 0}, true},
    {"T14F100A15", {0, 14, 20, 10}, {0, {30, 0, 0, 0, 0, 50, 0, 0, 0, 0, 30}, 5, 0}, false},
    // Stage 5: R = 0 always passes; its ties.
    {"R0TinyRatio", {75, 15, 0, 10}, {0, {0, 1000, 1}, 1, 1}, true},
    {"R0SmallestRatio", {75, 15, 0, 10}, {-32768, {-32768, 32767, 32766}, 1, 32766}, true},
    {"R1SmallestRatio", {75, 15, 1, 10}, {-32768, {-32768, 32767, 32766}, 1, 32766}, false},
    {"R100Fronts21", {0, 15, 100, 10}, {0, {0, 21, 0}, 1, 0}, true},
    {"R100Fronts20", {0, 15, 100, 10}, {0, {0, 20, 0}, 1, 0}, false},
    {"R100Fronts97", {0, 15, 100, 10}, {0, {0, 97, 0}, 1, 0}, false},
    {"R20Fronts375And75", {75, 15, 20, 10}, {0, {0, 375, 300}, 1, 300}, true},
    {"R20Fronts75And375", {75, 15, 20, 10}, {300, {300, 375, 0}, 1, 0}, true},
    {"R20Fronts185And37", {75, 15, 20, 10}, {0, {0, 185, 148}, 1, 148}, false},
    {"R20Fronts5And1", {0, 15, 20, 10}, {0, {0, 5, 4}, 1, 4}, false},
    {"R19Fronts5And1", {0, 15, 19, 10}, {0, {0, 5, 4}, 1, 4}, true},
    // Stage 3 with S = 3: only d[c-3], d[c-2], d[c+1], d[c+2] count.
    {"S3SpikesThreeApart", {75, 15, 20, 3}, {0, {1000, 0, 0, 1000, 0, 0, 1000}, 3, 0}, false},
    {"S3SpikesFourApart", {75, 15, 20, 3}, {0, {1000, 0, 0, 0, 1000, 0, 0, 0, 1000}, 4, 0}, true},
    {"S4SpikesFourApart", {75, 15, 20, 4}, {0, {1000, 0, 0, 0, 1000, 0, 0, 0, 1000}, 4, 0}, false},
    // Two fronts of 40000: F = 80000 must reach stages 2 and 4 in full. S = 3 and
    // the shoulders give A = 5000; w = 12000 passes, a 16-bit F (14464) would not.
    {"Fronts40000D40000",
     {40000, 15, 20, 3},
     {-20000, {-20000, -17500, -20000, 20000, -20000, -17500, -20000}, 3, -20000},
     true},
    {"Fronts40000D40001",
     {40001, 15, 20, 3},
     {-20000, {-20000, -17500, -20000, 20000, -20000, -17500, -20000}, 3, -20000},
     false},
    {"Fronts40000T7",
     {0, 7, 20, 3},
     {-20000, {-20000, -17500, -20000, 20000, -20000, -17500, -20000}, 3, -20000},
     true},
    {"Fronts40000T6",
     {0, 6, 20, 3},
     {-20000, {-20000, -17500, -20000, 20000, -20000, -17500, -20000}, 3, -20000},
     false},
};

void PrintTo(const StageCase& k, std::ostream* os) { *os << k.what; }

class StageEdges : public ::testing::TestWithParam<StageCase> {};

// Each case at the first, a middle and the last tested frame, in either channel
// with the other one silent, and negated (a peak becomes a valley).
TEST_P(StageEdges, DetectPopAnswers) {
    const StageCase& k = GetParam();
    const Settings s = MakeSettings(k.knobs);
    bool negatable = true;
    for (int v : k.shape.samples) negatable = negatable && v != -32768;
    negatable = negatable && k.shape.before != -32768 && k.shape.after != -32768;
    for (int i : {1, 64, 128}) {
        const int c = s.sideSamples + i;
        for (Channel ch : {kLeft, kRight}) {
            for (int sign : {1, -1}) {
                if (sign < 0 && !negatable) continue;
                auto shape = [&](int slot) { return sign * k.shape.At(slot, c); };
                auto silent = [](int) { return 0; };
                const SampleWindow w = ch == kLeft ? BuildWindow(shape, silent) : BuildWindow(silent, shape);
                const Channel other = ch == kLeft ? kRight : kLeft;
                EXPECT_EQ(DetectPop(w, s, ch, i), k.pop) << "i " << i << " channel " << ch << " sign " << sign;
                EXPECT_FALSE(DetectPop(w, s, other, i)) << "i " << i << " channel " << other;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Detector, StageEdges, ::testing::ValuesIn(kStageCases),
                         [](const testing::TestParamInfo<StageCase>& info) { return std::string(info.param.what); });

// The tie windows above are what they claim: the neighbour levels are 3 and 15.
TEST(NeighbourLevel, TieWindowsHaveTheStatedLevels) {
    const Settings s = MakeSettings({0, 15, 20, 10});
    const int c = 10 + 50;
    const Shape a3{0, {6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 6}, 5, 0};
    const Shape a15{0, {30, 0, 0, 0, 0, 50, 0, 0, 0, 0, 30}, 5, 0};
    EXPECT_EQ(NeighbourLevel(BuildWindow([&](int k) { return a3.At(k, c); }, [](int) { return 0; }), s, kLeft, c), 3u);
    EXPECT_EQ(NeighbourLevel(BuildWindow([](int) { return 0; }, [&](int k) { return a15.At(k, c); }), s, kRight, c),
              15u);
}

// The level from differences set directly: the pair fronts of c-S+1 .. c-2 and
// c+2 .. c+S-1, divided by 2 (S - 2) and rounded down.
uint32_t ReferenceLevel(const SampleWindow& w, Channel ch, int S, int c) {
    uint64_t sum = 0;
    for (int k = c - S + 1; k <= c + S - 1; ++k) {
        if (k >= c - 1 && k <= c + 1) continue;
        sum += static_cast<uint64_t>(WindowDiff(w, ch, k - 1)) + static_cast<uint64_t>(WindowDiff(w, ch, k));
    }
    return static_cast<uint32_t>(sum / static_cast<uint64_t>(2 * (S - 2)));
}

TEST(NeighbourLevel, MatchesTheSumOfPairFrontsForEverySideSize) {
    testrand::Rng random(11);
    for (int round = 0; round < 20; ++round) {
        SampleWindow w{};
        const int kind = round % 4;
        for (int k = 1; k <= 255; ++k) {
            const uint32_t v = kind == 0   ? random() % 65536
                               : kind == 1 ? 65535 - random() % 4
                               : kind == 2 ? random() % 8
                                           : 0;
            w.diffs[k].left = static_cast<uint16_t>(v);
            w.diffs[k].right = static_cast<uint16_t>(random() % 65536);
        }
        if (kind == 3) w.diffs[1 + random() % 255].left = 65535;
        for (int S = 3; S <= 64; ++S) {
            Settings s = MakeSettings({75, 15, 20, static_cast<int16_t>(S)});
            for (int c = S + 1; c <= S + 128; ++c)
                for (Channel ch : {kLeft, kRight})
                    ASSERT_EQ(NeighbourLevel(w, s, ch, c), ReferenceLevel(w, ch, S, c))
                        << "S " << S << " c " << c << " channel " << ch << " round " << round;
        }
    }
}

TEST(NeighbourLevel, Extremes) {
    SampleWindow w{};
    for (int k = 1; k <= 255; ++k) w.diffs[k] = {65535, 0};
    for (int S : {3, 10, 64}) {
        const Settings s = MakeSettings({75, 15, 20, static_cast<int16_t>(S)});
        EXPECT_EQ(NeighbourLevel(w, s, kLeft, S + 128), 131070u) << S;  // 124 * 131070 for S = 64, no overflow
        EXPECT_EQ(NeighbourLevel(w, s, kLeft, S + 1), 131070u) << S;
        EXPECT_EQ(NeighbourLevel(w, s, kRight, S + 1), 0u) << S;
    }
    // S = 3: (d[c-3] + d[c-2] + d[c+1] + d[c+2]) div 2, the rest left out.
    SampleWindow v{};
    const int c = 50;
    const uint16_t d[] = {50000, 1, 2, 60000, 60000, 4, 8, 50000};  // entries c-4 .. c+3
    for (int j = 0; j < 8; ++j) v.diffs[c - 4 + j].left = d[j];
    EXPECT_EQ(NeighbourLevel(v, MakeSettings({75, 15, 20, 3}), kLeft, c), 7u);
}

// A big spike S slots away from the candidate still raises the level (it enters
// through d[c-S] or d[c+S-1]); one slot further out it does not. The candidate of
// 200 has w = 60; the spike alone lifts A to 32767 / (2 (S - 2)) >= 264.
TEST(NeighbourLevel, ReachOfTheSides) {
    for (int S : {3, 4, 10, 63, 64}) {
        const Settings s = MakeSettings({75, 15, 20, static_cast<int16_t>(S)});
        const int i = 64, c = S + i;
        for (int distance : {S, S + 1}) {
            for (int side : {-1, 1}) {
                const int at = c + side * distance;
                if (at < 1 || at > 256) continue;
                const SampleWindow w = BuildWindow([&](int k) { return k == c    ? 200
                                                                       : k == at ? 32767
                                                                                 : 0; },
                                                   [](int) { return 0; });
                EXPECT_EQ(DetectPop(w, s, kLeft, i), distance > S) << "S " << S << " at " << side * distance;
            }
        }
    }
}

// S = 64 and i = 128 reach the last difference entry, 255 (slot 256); i = 1 reaches
// entry 1 (slot 1). A spike of 200 gives w = 60; the level is V / 124.
TEST(NeighbourLevel, LargestSideReachesBothEndsOfTheWindow) {
    const Settings s = MakeSettings({75, 15, 20, 64});
    struct Case {
        int i, spikeSlot, farSlot, far;
        bool pop;
    } cases[] = {
        {128, 192, 256, 124 * 61, false}, {128, 192, 256, 124 * 59, true}, {128, 192, 256, 0, true},
        {1, 65, 1, 124 * 61, false},      {1, 65, 1, 124 * 59, true},
    };
    for (const Case& k : cases) {
        const SampleWindow w = BuildWindow(
            [&](int slot) { return slot == k.spikeSlot ? 200
                                   : slot == k.farSlot ? k.far
                                                       : 0; }, [](int) { return 0; });
        EXPECT_EQ(NeighbourLevel(w, s, kLeft, k.spikeSlot), static_cast<uint32_t>(k.far / 124)) << k.i << " " << k.far;
        EXPECT_EQ(DetectPop(w, s, kLeft, k.i), k.pop) << k.i << " " << k.far;
    }
}

// Flat signals, ramps and staircases have no strict extremum anywhere: no pop even
// with the loosest settings.
TEST(DetectPop, FlatRampsAndStepsNeverPop) {
    const std::vector<std::function<int(int)>> signals = {
        [](int) { return 0; },
        [](int) { return -32768; },
        [](int k) { return 100 * k - 12800; },
        [](int k) { return 32767 - 250 * k; },
        [](int k) { return (k / 2) % 2 == 0 ? 0 : 1000; },
        [](int k) { return (k / 3) * 200 - 10000; },
    };
    for (size_t n = 0; n < signals.size(); ++n) {
        const SampleWindow w = BuildWindow(signals[n], signals[(n + 1) % signals.size()]);
        for (int S : {3, 10, 64}) {
            const Settings s = MakeSettings({0, 100, 0, static_cast<int16_t>(S)});
            for (int i = 1; i <= 128; ++i) {
                EXPECT_FALSE(DetectPop(w, s, kLeft, i)) << "signal " << n << " S " << S << " i " << i;
                EXPECT_FALSE(DetectPop(w, s, kRight, i)) << "signal " << n << " S " << S << " i " << i;
            }
        }
    }
}

// ---- Random windows: the whole-window detector, and an independent model ----

// Deterministic signals of several kinds for `frames` frames (both channels).
std::vector<Frame> RandomSignal(testrand::Rng& random, size_t frames, int kind) {
    std::vector<Frame> f(frames);
    auto uniform = [&](int lo, int hi) { return lo + static_cast<int>(random() % static_cast<uint64_t>(hi - lo + 1)); };
    auto addSpikes = [&](int count, int lo, int hi) {
        for (int n = 0; n < count; ++n) {
            const size_t at = random() % frames;
            const int amplitude = uniform(lo, hi) * (random() % 2 ? 1 : -1);
            const int which = uniform(0, 2);               // left, right or both
            const int length = random() % 6 == 0 ? 2 : 1;  // sometimes two frames long
            for (int j = 0; j < length && at + j < frames; ++j) {
                if (which != 1) f[at + j].left = testrand::Clamp16(f[at + j].left + amplitude);
                if (which != 0) f[at + j].right = testrand::Clamp16(f[at + j].right + amplitude);
            }
        }
    };
    switch (kind) {
        case 0:  // full-range noise
            for (Frame& x : f) x = {static_cast<int16_t>(random()), static_cast<int16_t>(random())};
            break;
        case 1: {  // spikes on quiet noise
            const int level = uniform(0, 40);
            for (Frame& x : f)
                x = {static_cast<int16_t>(uniform(-level, level)), static_cast<int16_t>(uniform(-level, level))};
            addSpikes(uniform(0, static_cast<int>(frames / 16) + 1), 30, 32767);
            break;
        }
        case 2: {  // loud tones with spikes
            const double periodL = uniform(2, 80), periodR = uniform(2, 80);
            const double amplitude = uniform(15000, 40000);
            const double phase = uniform(0, 1000);
            for (size_t k = 0; k < f.size(); ++k) {
                f[k].left = testrand::Clamp16(
                    std::llround(amplitude * std::sin((k + phase) * 6.283185307179586 / periodL)));
                f[k].right = testrand::Clamp16(
                    std::llround(amplitude * std::cos((k + phase) * 6.283185307179586 / periodR)));
            }
            addSpikes(uniform(0, static_cast<int>(frames / 8) + 1), 1000, 65535);
            break;
        }
        case 3: {  // extremes
            const int16_t values[] = {-32768, 32767, 0, -32767, 32766, -1, 1};
            for (Frame& x : f) x = {values[random() % 7], values[random() % 7]};
            break;
        }
        case 4: {  // silence with spikes whose fronts are tie pairs of the ratio stage
            const int pairs[][2] = {{20, 20}, {21, 21}, {97, 97}, {75, 375}, {37, 185}, {1, 5}, {100, 1000}, {3, 20}};
            for (Frame& x : f) x = {0, 0};
            for (size_t at = 1 + random() % 6; at + 1 < frames; at += 3 + random() % 12) {
                const int* p = pairs[random() % 8];
                const bool swap = random() % 2;
                const int u = swap ? p[1] : p[0], v = swap ? p[0] : p[1];
                const int base = f[at - 1].left;
                Frame& x = f[at];
                x.left = testrand::Clamp16(base + u);
                f[at + 1].left = testrand::Clamp16(x.left - v);
                x.right = testrand::Clamp16(uniform(-3, 3) * 7);
            }
            break;
        }
        case 6: {  // silence with a spike or two next to the block's ends
            const size_t ends[] = {0, 1, 2, 3, 5, 9, frames - 4, frames - 3, frames - 2, frames - 1};
            for (int n = uniform(1, 2); n > 0; --n) {
                const size_t at = ends[random() % 10];
                const int amplitude = uniform(50, 32767) * (random() % 2 ? 1 : -1);
                Frame& x = f[at];
                if (random() % 3 != 1) x.left = testrand::Clamp16(amplitude);
                if (random() % 3 != 0) x.right = testrand::Clamp16(-amplitude);
            }
            break;
        }
        default:  // silence
            break;
    }
    return f;
}

SampleWindow RandomWindow(testrand::Rng& random, int kind) {
    const std::vector<Frame> f = RandomSignal(random, 256, kind);
    SampleWindow w{};
    for (int slot = 1; slot <= 256; ++slot) w.frames[slot] = f[static_cast<size_t>(slot - 1)];
    ComputeDiffs(w);
    return w;
}

Settings RandomSettings(testrand::Rng& random) {
    Settings s;
    testrand::RandomDetectorSettings(random, s);
    return s;
}

// An independent model of the five stages, written from their definitions; the
// floating-point stages in hardware extended precision where long double is that
// format, otherwise through the stage functions shown exact elsewhere.
bool ModelPop(const SampleWindow& w, const Settings& s, Channel ch, int i) {
    const int S = s.sideSamples, c = S + i;
    auto x = [&](int k) { return WindowSample(w, ch, k); };
    auto d = [&](int k) { return static_cast<int64_t>(std::abs(x(k) - x(k + 1))); };
    if (!((x(c) > x(c - 1) && x(c) > x(c + 1)) || (x(c) < x(c - 1) && x(c) < x(c + 1)))) return false;
    const int64_t u = d(c - 1), v = d(c), F = u + v;
    if (F / 2 < s.minFront) return false;
    int64_t sum = 0;
    for (int k = c - S + 1; k <= c - 2; ++k) sum += d(k - 1) + d(k);
    for (int k = c + 2; k <= c + S - 1; ++k) sum += d(k - 1) + d(k);
    const int64_t A = sum / (2 * (S - 2));
    const int64_t m = std::min(u, v), M = std::max(u, v);
#if defined(__x86_64__) && LDBL_MANT_DIG == 64
    volatile long double hundred = 100.0L, t = s.tolerance, front = static_cast<long double>(F);
    const long double q = t / hundred;
    volatile long double qv = q;
    const long double wv = front * qv;
    if (!(wv > static_cast<long double>(A))) return false;
    volatile long double larger = static_cast<long double>(M), smaller = static_cast<long double>(m);
    const long double p = hundred / larger;
    volatile long double pv = p;
    const long double r = smaller * pv;
    return static_cast<long double>(s.frontRatio) < r;
#else
    return ToleranceStagePasses(static_cast<uint32_t>(F), s.tolerance, static_cast<uint32_t>(A)) &&
           RatioStagePasses(static_cast<uint32_t>(m), static_cast<uint32_t>(M), s.frontRatio);
#endif
}

std::string Describe(const Settings& s) {
    return "D " + std::to_string(s.minFront) + " T " + std::to_string(s.tolerance) + " R " +
           std::to_string(s.frontRatio) + " S " + std::to_string(s.sideSamples);
}

TEST(DetectPop, MatchesAnIndependentModelOnRandomWindows) {
    testrand::Rng random(42);
    int pops = 0;
    for (int n = 0; n < 4000; ++n) {
        const int kind = n % 5;
        const SampleWindow w = RandomWindow(random, kind);
        const Settings s = RandomSettings(random);
        for (int i = 1; i <= 128; ++i)
            for (Channel ch : {kLeft, kRight}) {
                const bool model = ModelPop(w, s, ch, i);
                pops += model;
                ASSERT_EQ(DetectPop(w, s, ch, i), model)
                    << "window " << n << " kind " << kind << " " << Describe(s) << " i " << i << " channel " << ch;
            }
    }
    EXPECT_GT(pops, 10000);  // the windows do exercise the later stages
}

// The whole-window detector gives DetectPop's answer in all 128 slots of both
// channels: few and many candidates, every side size, the extremes.
TEST(DetectWindow, EqualsDetectPopOnRandomWindows) {
    testrand::Rng random(4242);
    for (int n = 0; n < 6000; ++n) {
        const int kind = n % 7;
        const SampleWindow w = RandomWindow(random, kind);
        const Settings s = RandomSettings(random);
        WindowFindings found;
        DetectWindow(w, s, found);
        for (int i = 1; i <= 128; ++i) {
            const bool left = (found.left[(i - 1) / 64] >> ((i - 1) % 64)) & 1;
            const bool right = (found.right[(i - 1) / 64] >> ((i - 1) % 64)) & 1;
            ASSERT_EQ(left, DetectPop(w, s, kLeft, i))
                << "window " << n << " kind " << kind << " " << Describe(s) << " i " << i;
            ASSERT_EQ(right, DetectPop(w, s, kRight, i))
                << "window " << n << " kind " << kind << " " << Describe(s) << " i " << i;
        }
    }
}

TEST(DetectWindow, EqualsDetectPopOnTheStageCases) {
    for (const StageCase& k : kStageCases) {
        const Settings s = MakeSettings(k.knobs);
        for (int i : {1, 2, 63, 64, 65, 127, 128}) {
            const int c = s.sideSamples + i;
            const SampleWindow w = BuildWindow([&](int slot) { return k.shape.At(slot, c); },
                                               [&](int slot) { return -k.shape.At(slot, c - 1) / 2; });
            WindowFindings found;
            DetectWindow(w, s, found);
            for (int j = 1; j <= 128; ++j) {
                EXPECT_EQ((found.left[(j - 1) / 64] >> ((j - 1) % 64)) & 1, DetectPop(w, s, kLeft, j) ? 1u : 0u)
                    << k.what << " i " << i << " j " << j;
                EXPECT_EQ((found.right[(j - 1) / 64] >> ((j - 1) % 64)) & 1, DetectPop(w, s, kRight, j) ? 1u : 0u)
                    << k.what << " i " << i << " j " << j;
            }
        }
    }
}

// ---- The scan pass in-process against the one-sample test ----

std::string captured;
void Capture(const char* data, size_t size) { captured.append(data, size); }

struct Finding {
    int32_t position;
    bool left, right;
    bool operator==(const Finding&) const = default;
};

// Positions of the r-th cycle's tested slots: 128 (r - 2) + c - 1; only 2..N-2 count.
std::vector<Finding> ModelScan(const std::string& path, const WaveLayout& layout, const Settings& s) {
    std::vector<Finding> out;
    EXPECT_TRUE(OpenInputFile(gRun.input, path.c_str()));
    gRun.layout = layout;
    SampleWindow w{};
    ResetWindow(w, layout);
    const int32_t n = static_cast<int32_t>(layout.dataSize / 4);
    for (int r = 1; NextWindow(w); ++r) {
        for (int i = 1; i <= 128; ++i) {
            const int32_t position = 128 * (r - 2) + s.sideSamples + i - 1;
            const bool left = DetectPop(w, s, kLeft, i), right = DetectPop(w, s, kRight, i);
            if ((left || right) && position >= 2 && position <= n - 2) out.push_back({position, left, right});
        }
    }
    CloseInputFile(gRun.input);
    return out;
}

// Files of many blocks whose kinds change from block to block (silent blocks,
// blocks with a few candidates, blocks full of them), scanned by ScanFile.
TEST(ScanFile, RecordsWhatDetectPopFinds) {
    testrand::Rng random(99);
    testrun::TempDir dir;
    for (int file = 0; file < 80; ++file) {
        const int blocks = 1 + static_cast<int>(random() % 70);
        std::vector<Frame> frames;
        for (int b = 0; b < blocks; ++b) {
            const int kind = static_cast<int>(random() % 7);  // 5: silent block
            const std::vector<Frame> part = RandomSignal(random, 128, kind);
            frames.insert(frames.end(), part.begin(), part.end());
        }
        const size_t cut = random() % 3 == 0 ? random() % 512 : 0;  // a partial last block
        testwav::Bytes data;
        for (const Frame& f : frames) {
            testwav::PutU16(data, static_cast<uint16_t>(f.left));
            testwav::PutU16(data, static_cast<uint16_t>(f.right));
        }
        data.resize(data.size() - cut);
        dir.Write("scan.wav", data);
        const WaveLayout layout{0, static_cast<uint32_t>(data.size())};
        const Settings s = RandomSettings(random);
        SCOPED_TRACE(testing::Message() << "file " << file << " blocks " << blocks << " cut " << cut << " "
                                        << Describe(s));

        const std::vector<Finding> expected = ModelScan(dir.File("scan.wav"), layout, s);

        ResetProgramState();
        captured.clear();
        SetConsoleWriter(Capture, false);
        gRun.settings = s;
        gRun.inputName = "SCAN.WAV";
        ASSERT_TRUE(OpenInputFile(gRun.input, dir.File("scan.wav").c_str()));
        gRun.layout = layout;
        ScanFile();
        ConsoleFlush();
        SetConsoleWriter(nullptr, false);
        std::vector<Finding> got;
        const PopRecord* prev = nullptr;
        for (const PopRecord* r = gRun.pops.head; r != nullptr; r = r->next) {
            EXPECT_EQ(r->prev, prev);
            EXPECT_FALSE(r->leftUnremovable || r->rightUnremovable);
            got.push_back({r->position, r->left, r->right});
            prev = r;
        }
        EXPECT_EQ(gRun.pops.tail, prev);
        EXPECT_EQ(gRun.pops.count, got.size());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(captured.rfind("Processing file SCAN.WAV\r\n", 0), 0u);
        ResetProgramState();
    }
}

// A part scanned ahead on a thread of its own reads on only while no Ctrl-C has come:
// the scan's thread takes Ctrl-C at its next window and need not wait for the part.
TEST(ScanParts, APartStopsAtCtrlCAndScansAllOfItselfWithout) {
    testrun::TempDir dir;
    testrand::Rng random(7);
    const std::vector<Frame> frames = RandomSignal(random, 128 * 8192, 1);
    testwav::Bytes data;
    for (const Frame& f : frames) {
        testwav::PutU16(data, static_cast<uint16_t>(f.left));
        testwav::PutU16(data, static_cast<uint16_t>(f.right));
    }
    dir.Write("scan.wav", data);
    for (int interrupted : {1, 0}) {
        SCOPED_TRACE(interrupted ? "after Ctrl-C" : "without Ctrl-C");
        ResetProgramState();
        gRun.inputName = "SCAN.WAV";
        ASSERT_TRUE(OpenInputFile(gRun.input, dir.File("scan.wav").c_str()));
        gRun.layout = WaveLayout{0, static_cast<uint32_t>(data.size())};
        gRun.interruptRequested = interrupted;
        StartScanPart(1, 2048, 8192);
        EXPECT_EQ(FinishScanPart(1).scannedTo, interrupted ? 2048u : 8192u);
        gRun.interruptRequested = 0;
        ResetProgramState();
    }
}

}  // namespace

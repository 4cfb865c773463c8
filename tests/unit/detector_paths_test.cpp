// The scan's streaming detector (vector and portable code) against the plain
// five-stage test, window by window, over whole generated signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

#include "code_path.h"
#include "detector.h"
#include "program.h"
#include "random.h"
#include "run_tool.h"
#include "sample_window.h"

namespace {
using testwav::Signal;

// A signal of the given kind: quiet noise with spikes, loud tones with noise and
// spikes, or full-scale extremes; spikes sometimes on adjacent frames.
Signal MakeSignal(testrand::Rng& rng, int kind, size_t frames) {
    // Kind 0 is quiet noise within 3 of zero, kind 1 a loud tone with noise, and kind 2 mostly
    // full-scale extremes. The spikes come afterwards and overwrite samples instead of adding to
    // them, so no value needs clamping to 16 bits.
    Signal s = Signal::Silence(frames);
    std::uniform_int_distribution<int> small(-3, 3), noise(-300, 300), full(-32768, 32767);
    double phase = 0;
    for (size_t f = 0; f < frames; ++f) {
        phase += 0.05;
        for (int ch = 0; ch < 2; ++ch) {
            int v = 0;
            if (kind == 0) v = small(rng);
            // The phase grows by 0.05 a frame, so a period lasts about 126 frames, and the right
            // channel runs one radian ahead. The peak of 12000 + 300 stays inside the 16-bit
            // range.
            if (kind == 1) v = static_cast<int>(12000 * std::sin(phase + ch)) + noise(rng);
            // Two samples in three sit at one end of the range, so neighbours often differ by
            // 65535, the largest value a difference entry can hold.
            if (kind == 2) v = (rng() % 3 == 0) ? full(rng) : (rng() % 2 ? 32767 : -32768);
            s.samples[f * 2 + ch] = static_cast<int16_t>(v);
        }
    }
    // Both bounds are inclusive, and `frames` must be at least 1 or the upper bound wraps around.
    std::uniform_int_distribution<size_t> where(0, frames - 1);
    // One spike for every 40 whole frames: 6 in a window of 256 frames, 7 in a signal of 300.
    for (int k = 0; k < static_cast<int>(frames / 40); ++k) {
        size_t f = where(rng);
        int ch = static_cast<int>(rng() % 3);  // 2: both channels
        int16_t spike = static_cast<int16_t>(rng() % 2 ? 20000 : -20000);
        if (ch != 1) s.Left(f) = spike;
        if (ch != 0) s.Right(f) = spike;
        // The opposite spike goes to the left channel even when the first one hit only the right.
        // Where both are on the left, the step between the two frames is 40000.
        if (rng() % 5 == 0 && f + 1 < frames) s.Left(f + 1) = static_cast<int16_t>(-spike);
    }
    return s;
}

Settings RandomSettings(testrand::Rng& rng) {
    Settings s;
    testrand::RandomDetectorSettings(rng, s);
    return s;
}

// Streams the file's data through the window and compares each window's findings.
void CompareWholeSignal(const std::string& path, uint32_t dataSize, const Settings& s, bool portable) {
    gRun.inputName = "STREAM.WAV";
    ASSERT_TRUE(OpenInputFile(gRun.input, path.c_str()));
    // The header is not parsed here: the samples are taken to start right after the 44 bytes of a
    // canonical header.
    gRun.layout = WaveLayout{44, dataSize};
    UsePortableCode(portable);
    static SampleWindow window;
    static DetectorLanes lanes;
    // Window and lanes are static and keep what the previous call left in them, so both are reset
    // before the first block.
    ResetWindow(window, gRun.layout);
    ResetDetectorLanes(lanes);
    int block = 0;
    while (NextWindow(window)) {
        WindowFindings fast;
        DetectNextWindow(lanes, window, s, fast);
        for (int i = 1; i <= 128; ++i) {
            // Frame i is bit (i - 1) mod 64 of word (i - 1) div 64: frame 64 is bit 63 of word 0,
            // frame 65 is bit 0 of word 1.
            const uint64_t bit = uint64_t{1} << ((i - 1) & 63);
            const int word = (i - 1) >> 6;
            ASSERT_EQ((fast.left[word] & bit) != 0, DetectPop(window, s, kLeft, i))
                << "block " << block << " frame " << i << " left";
            ASSERT_EQ((fast.right[word] & bit) != 0, DetectPop(window, s, kRight, i))
                << "block " << block << " frame " << i << " right";
        }
        ++block;
    }
    UsePortableCode(false);
    CloseInputFile(gRun.input);
}
}  // namespace

TEST(DetectorPaths, StreamingMatchesTheFiveStageTest) {
    testrun::TempDir dir;
    testrand::Rng rng(20261222);
    for (int round = 0; round < 24; ++round) {
        const int kind = round % 3;
        const size_t frames = 300 + rng() % 3000;
        Signal signal = MakeSignal(rng, kind, frames);
        dir.Write("s.wav", testwav::CanonicalWave(signal));
        const Settings s = RandomSettings(rng);
        // Up to two bytes are cut from the stated size while the file keeps them. With 300 frames
        // the data ends at 1200, 1199 or 1198 bytes, the last two leaving the final right sample
        // incomplete or absent.
        const uint32_t dataSize = static_cast<uint32_t>(frames * 4 - rng() % 3);
        SCOPED_TRACE("round " + std::to_string(round) + " D " + std::to_string(s.minFront) + " T " +
                     std::to_string(s.tolerance) + " R " + std::to_string(s.frontRatio) + " S " +
                     std::to_string(s.sideSamples));
        CompareWholeSignal(dir.File("s.wav"), dataSize, s, false);
        CompareWholeSignal(dir.File("s.wav"), dataSize, s, true);
    }
}

TEST(DetectorPaths, WholeWindowMatchesTheFiveStageTest) {
    testrand::Rng rng(7);
    static SampleWindow w;
    for (int round = 0; round < 300; ++round) {
        Signal signal = MakeSignal(rng, round % 3, 256);
        for (int slot = 1; slot <= 256; ++slot) {
            w.frames[slot].left = signal.Left(slot - 1);
            w.frames[slot].right = signal.Right(slot - 1);
        }
        // Entry k needs slot k + 1, so 256 slots give 255 differences.
        for (int k = 1; k <= 255; ++k) {
            w.diffs[k].left = static_cast<uint16_t>(std::abs(w.frames[k].left - w.frames[k + 1].left));
            w.diffs[k].right = static_cast<uint16_t>(std::abs(w.frames[k].right - w.frames[k + 1].right));
        }
        const Settings s = RandomSettings(rng);
        for (bool portable : {false, true}) {
            UsePortableCode(portable);
            WindowFindings found;
            DetectWindow(w, s, found);
            for (int i = 1; i <= 128; ++i) {
                const uint64_t bit = uint64_t{1} << ((i - 1) & 63);
                ASSERT_EQ((found.left[(i - 1) >> 6] & bit) != 0, DetectPop(w, s, kLeft, i)) << round << " " << i;
                ASSERT_EQ((found.right[(i - 1) >> 6] & bit) != 0, DetectPop(w, s, kRight, i)) << round << " " << i;
            }
        }
        // The choice of path outlives the test, so it is set back for whatever runs next.
        UsePortableCode(false);
    }
}

// The sample window on both code paths: the vector and the portable code must
// fill the window with exactly the samples of the file and their differences,
// block after block, whatever the data and wherever it ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "code_path.h"
#include "program.h"
#include "run_tool.h"
#include "sample_window.h"

namespace {

using testwav::Bytes;

// Random data bytes: noise, full-scale extremes (differences up to 65535) and
// stretches of silence.
Bytes RandomData(std::mt19937& rng, size_t size) {
    Bytes data(size);
    for (size_t k = 0; k < size; k += 2) {
        uint16_t v = static_cast<uint16_t>(rng());
        switch (rng() % 4) {
            case 0: v = rng() % 2 ? 0x7FFF : 0x8000; break;
            case 1: v = 0; break;
            default: break;
        }
        data[k] = static_cast<unsigned char>(v & 0xFF);
        if (k + 1 < size) data[k + 1] = static_cast<unsigned char>(v >> 8);
    }
    return data;
}

// The sample of data frame `frame` (-1 and before, or past the data: 0).
int32_t Sample(const Bytes& data, int64_t frame, Channel ch) {
    if (frame < 0) return 0;
    const int64_t at = frame * 4 + (ch == kRight ? 2 : 0);
    auto byte = [&](int64_t k) -> unsigned {
        return k < static_cast<int64_t>(data.size()) ? data[static_cast<size_t>(k)] : 0u;
    };
    return static_cast<int16_t>(byte(at) | byte(at + 1) << 8);
}

void ExpectWindow(const SampleWindow& w, const Bytes& data, int call) {
    for (int slot = 1; slot <= 256; ++slot)
        for (Channel ch : {kLeft, kRight})
            ASSERT_EQ(WindowSample(w, ch, slot), Sample(data, 128 * (call - 2) + slot - 1, ch))
                << "call " << call << " slot " << slot << " channel " << ch;
    uint32_t largestNew = 0;
    for (int k = 1; k <= 255; ++k)
        for (Channel ch : {kLeft, kRight}) {
            const int32_t d = std::abs(WindowSample(w, ch, k) - WindowSample(w, ch, k + 1));
            ASSERT_EQ(WindowDiff(w, ch, k), d) << "call " << call << " entry " << k << " channel " << ch;
            if (k >= 128 && static_cast<uint32_t>(d) > largestNew) largestNew = static_cast<uint32_t>(d);
        }
    ASSERT_EQ(w.newMaxDiff, largestNew) << "call " << call;
}

TEST(CodePaths, WindowHoldsTheFileOnBothPaths) {
    testrun::TempDir dir;
    std::mt19937 rng(4242);
    for (int round = 0; round < 40; ++round) {
        // Whole blocks, a partial last block, a partial last frame.
        const size_t size = 512 * (rng() % 9) + (round % 4 == 0 ? 0 : rng() % 512);
        const Bytes data = RandomData(rng, size);
        const uint32_t header = 17 + rng() % 40;
        Bytes file(header, 0x5A);
        file.insert(file.end(), data.begin(), data.end());
        dir.Write("w.wav", file);
        for (bool portable : {false, true}) {
            SCOPED_TRACE("round " + std::to_string(round) + (portable ? " portable" : " vector"));
            UsePortableCode(portable);
            gRun.inputName = "W.WAV";
            ASSERT_TRUE(OpenInputFile(gRun.input, dir.File("w.wav").c_str()));
            static SampleWindow window;
            ResetWindow(window, WaveLayout{header, static_cast<uint32_t>(size)});
            int call = 0;
            while (NextWindow(window) && !testing::Test::HasFatalFailure()) ExpectWindow(window, data, ++call);
            EXPECT_EQ(call, static_cast<int>((size + 511) / 512));
            CloseInputFile(gRun.input);
        }
        UsePortableCode(false);
    }
}

}  // namespace

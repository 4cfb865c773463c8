// The sample window over real temporary files: block reads, zero filling, the
// copy of the halves, the differences and the read failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "program.h"
#include "run_tool.h"
#include "sample_window.h"

namespace {

using testwav::Bytes;

void WriteToStandardError(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(2, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// A file of `header` filler bytes followed by the data bytes, opened as the
// run's input with the data starting after the filler.
class WindowTest : public ::testing::Test {
protected:
    void Open(const Bytes& data, uint32_t statedSize, uint32_t header = 37) {
        Bytes file(header, 0xA5);
        file.insert(file.end(), data.begin(), data.end());
        dir_.Write("window.wav", file);
        gRun.inputName = "WINDOW.WAV";
        ASSERT_TRUE(OpenInputFile(gRun.input, dir_.File("window.wav").c_str()));
        gRun.layout = WaveLayout{header, statedSize};
        ResetWindow(window_, gRun.layout);
        data_ = data;
        header_ = header;
    }
    void TearDown() override {
        CloseInputFile(gRun.input);
        gRun.layout = WaveLayout{};
    }

    // The sample of a channel at data frame `frame`, as the file holds it: bytes
    // past the stated size or past the file's end count as 0.
    int32_t DataSample(int64_t frame, Channel ch, uint32_t statedSize) const {
        if (frame < 0) return 0;
        const int64_t at = frame * 4 + (ch == kRight ? 2 : 0);
        auto byte = [&](int64_t k) -> unsigned {
            return k < static_cast<int64_t>(statedSize) && k < static_cast<int64_t>(data_.size())
                       ? data_[static_cast<size_t>(k)]
                       : 0u;
        };
        return static_cast<int16_t>(byte(at) | byte(at + 1) << 8);
    }

    // After the r-th successful call (r = 1 for the first) slot s holds data frame
    // 128 * (r - 2) + s - 1; the differences follow from the frames.
    void ExpectWindowAfterCall(int r, uint32_t statedSize) {
        for (int slot = 1; slot <= 256; ++slot)
            for (Channel ch : {kLeft, kRight})
                ASSERT_EQ(WindowSample(window_, ch, slot), DataSample(128 * (r - 2) + slot - 1, ch, statedSize))
                    << "call " << r << " slot " << slot << " channel " << ch;
        for (int k = 1; k <= 255; ++k)
            for (Channel ch : {kLeft, kRight})
                ASSERT_EQ(WindowDiff(window_, ch, k),
                          std::abs(WindowSample(window_, ch, k) - WindowSample(window_, ch, k + 1)))
                    << "call " << r << " entry " << k << " channel " << ch;
    }

    testrun::TempDir dir_;
    SampleWindow window_{};
    Bytes data_;
    uint32_t header_ = 0;
};

// Distinct, sign-varied bytes so that a frame in the wrong slot shows.
Bytes PatternBytes(size_t size, uint32_t seed = 1) {
    Bytes b(size);
    uint32_t x = seed;
    for (size_t k = 0; k < size; ++k) {
        x = x * 1103515245u + 12345u;
        b[k] = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

bool SameBytes(const SampleWindow& a, const SampleWindow& b) {
    return std::memcmp(a.frames, b.frames, sizeof a.frames) == 0 &&
           std::memcmp(a.diffs, b.diffs, sizeof a.diffs) == 0 && a.remaining == b.remaining &&
           a.firstRead == b.firstRead;
}

TEST_F(WindowTest, EmptyDataReadsNothingAndChangesNothing) {
    Open(PatternBytes(64), 0);
    std::memset(window_.frames, 0x5A, sizeof window_.frames);
    std::memset(window_.diffs, 0x3C, sizeof window_.diffs);
    const SampleWindow before = window_;
    EXPECT_FALSE(NextWindow(window_));
    EXPECT_TRUE(SameBytes(before, window_));
    EXPECT_EQ(TellInput(gRun.input), 0u);  // not even the seek to the data
}

TEST_F(WindowTest, OneFullBlockThenExhausted) {
    Open(PatternBytes(600), 512);
    ASSERT_TRUE(NextWindow(window_));
    EXPECT_FALSE(window_.firstRead);
    EXPECT_EQ(window_.remaining, 0u);
    ExpectWindowAfterCall(1, 512);
    EXPECT_EQ(TellInput(gRun.input), header_ + 512u);
    const SampleWindow before = window_;
    EXPECT_FALSE(NextWindow(window_));
    EXPECT_TRUE(SameBytes(before, window_));
    EXPECT_EQ(TellInput(gRun.input), header_ + 512u);  // the bytes after the data are not read
}

TEST_F(WindowTest, FirstCallLeavesThePreviousHalfZero) {
    // A window full of leftovers, as after an earlier scan: the first call clears it.
    Open(PatternBytes(1024), 1024);
    std::memset(window_.frames, 0x7F, sizeof window_.frames);
    std::memset(window_.diffs, 0x11, sizeof window_.diffs);
    ASSERT_TRUE(NextWindow(window_));
    for (int slot = 1; slot <= 128; ++slot) {
        EXPECT_EQ(WindowSample(window_, kLeft, slot), 0) << slot;
        EXPECT_EQ(WindowSample(window_, kRight, slot), 0) << slot;
    }
    ExpectWindowAfterCall(1, 1024);
}

TEST_F(WindowTest, OneByteBeyondABlockGoesIntoTheLowByteOfSlot129) {
    Bytes data = PatternBytes(513);
    data[512] = 0xFF;  // read as 255, not -1 and not -256
    Open(data, 513);
    ASSERT_TRUE(NextWindow(window_));
    ExpectWindowAfterCall(1, 513);
    EXPECT_EQ(window_.remaining, 1u);
    ASSERT_TRUE(NextWindow(window_));
    EXPECT_EQ(window_.remaining, 0u);
    EXPECT_EQ(WindowSample(window_, kLeft, 129), 255);
    EXPECT_EQ(WindowSample(window_, kRight, 129), 0);
    for (int slot = 130; slot <= 256; ++slot) {
        EXPECT_EQ(WindowSample(window_, kLeft, slot), 0) << slot;
        EXPECT_EQ(WindowSample(window_, kRight, slot), 0) << slot;
    }
    ExpectWindowAfterCall(2, 513);
    EXPECT_EQ(TellInput(gRun.input), header_ + 513u);
    const SampleWindow before = window_;
    EXPECT_FALSE(NextWindow(window_));
    EXPECT_TRUE(SameBytes(before, window_));
}

// Several blocks, the last one partial, and stale samples from the block before
// it that must not survive the zero filling.
TEST_F(WindowTest, HalvesMoveOnBlockByBlock) {
    struct Case {
        uint32_t size;
        int calls;
    } cases[] = {{1024, 2}, {1536 + 400, 4}, {2048, 4}, {2048 + 4, 5}, {512 * 300 + 8, 301}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TearDown();
        Open(PatternBytes(c.size, c.size), c.size);
        for (int r = 1; r <= c.calls; ++r) {
            ASSERT_TRUE(NextWindow(window_)) << "call " << r;
            ExpectWindowAfterCall(r, c.size);
            EXPECT_EQ(TellInput(gRun.input), header_ + std::min<uint64_t>(512ull * r, c.size));
        }
        EXPECT_FALSE(NextWindow(window_));
    }
}

// A data size that is not a multiple of 4: the last frame is read as far as it
// goes. 515 bytes: slot 129 gets a whole left sample and the low byte of the
// right one; a negative left sample shows that the missing high byte is not taken
// from the sign.
TEST_F(WindowTest, TrailingPartialFrameIsZeroFilled) {
    struct Case {
        uint32_t size;
        int32_t left129, right129, left130;
    } cases[] = {
        {513, 0x34, 0, 0},
        {514, -28108, 0, 0},  // 0x9234
        {515, -28108, 0xFF, 0},
        {517, -28108, -1, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TearDown();
        Bytes data = PatternBytes(520);
        const unsigned char tail[] = {0x34, 0x92, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80};
        std::memcpy(&data[512], tail, sizeof tail);
        Open(data, c.size);
        ASSERT_TRUE(NextWindow(window_));
        ASSERT_TRUE(NextWindow(window_));
        EXPECT_EQ(WindowSample(window_, kLeft, 129), c.left129);
        EXPECT_EQ(WindowSample(window_, kRight, 129), c.right129);
        EXPECT_EQ(WindowSample(window_, kLeft, 130), c.left130);
        EXPECT_EQ(WindowSample(window_, kRight, 130), 0);
        ExpectWindowAfterCall(2, c.size);
        EXPECT_FALSE(NextWindow(window_));
    }
}

// The largest difference, 65535, wherever it falls: inside a half, across the
// seam of the halves, in the last entry, in either channel and in either order.
TEST_F(WindowTest, ExtremeSamplesGiveDifference65535) {
    Bytes data(1024, 0);
    auto put = [&](int frame, Channel ch, int16_t v) {
        const size_t at = static_cast<size_t>(frame) * 4 + (ch == kRight ? 2 : 0);
        data[at] = static_cast<unsigned char>(static_cast<uint16_t>(v) & 0xFF);
        data[at + 1] = static_cast<unsigned char>(static_cast<uint16_t>(v) >> 8);
    };
    put(10, kLeft, 32767);
    put(11, kLeft, -32768);
    put(20, kRight, -32768);
    put(21, kRight, 32767);
    put(127, kLeft, -32768);  // slot 128 after the second call
    put(128, kLeft, 32767);   // slot 129
    put(255, kRight, 32767);  // slot 256: entry 255 with slot 255's -32768
    put(254, kRight, -32768);
    Open(data, 1024);
    ASSERT_TRUE(NextWindow(window_));
    EXPECT_EQ(WindowDiff(window_, kLeft, 128 + 11), 65535);
    EXPECT_EQ(WindowDiff(window_, kLeft, 128 + 10), 32767);  // 0 next to 32767
    EXPECT_EQ(WindowDiff(window_, kLeft, 128 + 12), 32768);  // -32768 next to 0
    EXPECT_EQ(WindowDiff(window_, kRight, 128 + 21), 65535);
    EXPECT_EQ(WindowDiff(window_, kLeft, 128), 0);  // the zero previous half next to frame 0
    ExpectWindowAfterCall(1, 1024);
    ASSERT_TRUE(NextWindow(window_));
    EXPECT_EQ(WindowDiff(window_, kLeft, 11), 65535);  // moved into the previous half
    EXPECT_EQ(WindowDiff(window_, kRight, 21), 65535);
    EXPECT_EQ(WindowDiff(window_, kLeft, 128), 65535);
    EXPECT_EQ(WindowDiff(window_, kRight, 255), 65535);
    ExpectWindowAfterCall(2, 1024);
}

// The data chunk states more bytes than the file holds. The window reads fine up
// to the block that needs the missing bytes, and that call ends the run.
TEST_F(WindowTest, ShortFileFailsAtTheBlockThatNeedsMissingBytes) {
    struct Case {
        uint32_t stated;
        size_t present;
        int goodCalls;
    } cases[] = {
        {1024, 700, 1},  // second block only partly there
        {1024, 512, 1},  // second block missing entirely
        {513, 512, 1},   // one missing byte in a partial block
        {2048, 3 * 512 + 100, 3},
        {600 * 512, 400 * 512 + 1, 400},  // beyond any read-ahead piece
        {600 * 512, 256 * 512, 256},      // the shortage at a 128 KiB boundary
        // Far beyond the first read-ahead pieces.
        {20000 * 512, 9000 * 512 + 3, 9000},
        {20000 * 512, 8192 * 512 - 37, 8191},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stated << " stated, " << c.present << " present");
        TearDown();
        Open(PatternBytes(c.present, 3), c.stated);
        for (int r = 1; r <= c.goodCalls; ++r) {
            ASSERT_TRUE(NextWindow(window_)) << "call " << r;
            ExpectWindowAfterCall(r, c.stated);
        }
        EXPECT_EXIT(
            {
                SetConsoleWriter(WriteToStandardError, false);
                NextWindow(window_);
            },
            ::testing::ExitedWithCode(4), "^Input file WINDOW\\.WAV reading error\r\n$");
    }
}

// Another program cuts the file shorter while the scan reads it: the bytes lost
// are a reading error (exit 4).
TEST_F(WindowTest, FileCutShorterDuringTheScanIsAReadingError) {
    const uint32_t size = 8000 * 512;
    Open(PatternBytes(size, 5), size);
    for (int r = 1; r <= 100; ++r) ASSERT_TRUE(NextWindow(window_));
    ASSERT_EQ(truncate(dir_.File("window.wav").c_str(), header_ + 300 * 512), 0);
    EXPECT_EXIT(
        {
            InitProcess();
            SetConsoleWriter(WriteToStandardError, false);
            while (NextWindow(window_)) {
            }
        },
        ::testing::ExitedWithCode(4), "^Input file WINDOW\\.WAV reading error\r\n$");
}

// Data that starts beyond the file's end: the first read comes short.
TEST_F(WindowTest, DataBeyondTheEndOfTheFileIsAReadingError) {
    Open(Bytes{}, 512, 10);
    gRun.layout.dataStart = 5000;
    EXPECT_EXIT(
        {
            SetConsoleWriter(WriteToStandardError, false);
            NextWindow(window_);
        },
        ::testing::ExitedWithCode(4), "^Input file WINDOW\\.WAV reading error\r\n$");
}

// The first call seeks to the data; a seek that fails (here: on a file that is no
// longer open) ends the run with exit code 5.
TEST_F(WindowTest, SeekFailureAtTheFirstCall) {
    Open(PatternBytes(1024), 1024);
    CloseInputFile(gRun.input);
    EXPECT_EXIT(
        {
            SetConsoleWriter(WriteToStandardError, false);
            NextWindow(window_);
        },
        ::testing::ExitedWithCode(5), "^Input file WINDOW\\.WAV seeking error\r\n$");
}

// The window reads strictly sequentially from dataStart: other bytes of the file
// before and after the data never reach it.
TEST_F(WindowTest, ReadsOnlyTheDataChunk) {
    Bytes data = PatternBytes(1000, 9);
    Open(data, 900, 1);
    for (int r = 1; r <= 2; ++r) {
        ASSERT_TRUE(NextWindow(window_));
        ExpectWindowAfterCall(r, 900);
    }
    EXPECT_FALSE(NextWindow(window_));
}

}  // namespace

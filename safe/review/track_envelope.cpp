// The overview's columns of a track, read or watched.
#include "track_envelope.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#include "base/api.h"

namespace {
constexpr EnvelopeColumn kEmpty{{32767, 32767}, {-32768, -32768}};

int64_t ColumnCount(int64_t frames) { return std::min<int64_t>(kEnvelopeColumns, frames); }

// The first frame of column c of count columns over frames frames, and the column
// a frame falls in.
int64_t ColumnStart(int64_t frames, int64_t count, int64_t c) { return frames * c / count; }
int64_t ColumnAt(int64_t frames, int64_t count, int64_t frame) { return ((frame + 1) * count - 1) / frames; }

// Widens column to hold frames frames of interleaved little-endian stereo. Sixteen
// lanes at a time (eight frames, the channels in alternate lanes), which compilers
// turn into a few vector instructions: the check after a run does this to every
// byte it reads.
void Widen(EnvelopeColumn& column, const unsigned char* bytes, size_t frames) {
    constexpr size_t kLanes = 16;
    int16_t low[kLanes], high[kLanes];
    std::fill_n(low, kLanes, int16_t{32767});
    std::fill_n(high, kLanes, int16_t{-32768});
    const size_t values = 2 * frames;
    size_t k = 0;
    for (; k + kLanes <= values; k += kLanes) {
        int16_t v[kLanes];
        std::memcpy(v, bytes + 2 * k, sizeof v);
        if constexpr (std::endian::native == std::endian::big)
            for (int16_t& s : v)
                s = static_cast<int16_t>(static_cast<uint16_t>(s) >> 8 | static_cast<uint16_t>(s) << 8);
        for (size_t i = 0; i < kLanes; ++i) {  // not std::min: GCC makes no vector code of that
            low[i] = v[i] < low[i] ? v[i] : low[i];
            high[i] = v[i] > high[i] ? v[i] : high[i];
        }
    }
    for (; k < values; ++k) {
        const int16_t s = static_cast<int16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8);
        low[k % kLanes] = std::min(low[k % kLanes], s);
        high[k % kLanes] = std::max(high[k % kLanes], s);
    }
    for (size_t i = 0; i < kLanes; ++i) {
        column.low[i % 2] = std::min(column.low[i % 2], low[i]);
        column.high[i % 2] = std::max(column.high[i % 2], high[i]);
    }
}

void Merge(EnvelopeColumn& into, const EnvelopeColumn& part) {
    for (int ch = 0; ch < 2; ++ch) {
        into.low[ch] = std::min(into.low[ch], part.low[ch]);
        into.high[ch] = std::max(into.high[ch], part.high[ch]);
    }
}
}  // namespace

std::vector<EnvelopeColumn> ReadEnvelope(int fd, uint64_t start, int64_t frames, unsigned threads) {
    if (frames <= 0) return {};
    const int64_t count = ColumnCount(frames);
    std::vector<EnvelopeColumn> columns(static_cast<size_t>(count), kEmpty);
    threads = std::max(1u, threads);
    // Each thread a share of the columns, read in pieces into a buffer of its own.
    auto share = [&](unsigned part) {
        std::vector<unsigned char> bytes(1 << 18);
        const int64_t piece = static_cast<int64_t>(bytes.size() / 4);
        for (int64_t c = count * part / threads; c < count * (part + 1) / threads; ++c) {
            const int64_t to = ColumnStart(frames, count, c + 1);
            for (int64_t at = ColumnStart(frames, count, c); at < to; at += piece) {
                const size_t n = static_cast<size_t>(std::min<int64_t>(piece, to - at));
                if (!ReadAllAt(fd, bytes.data(), n * 4, start + 4 * static_cast<uint64_t>(at)))
                    std::fill_n(bytes.begin(), n * 4, 0);
                Widen(columns[static_cast<size_t>(c)], bytes.data(), n);
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned part = 1; part < threads; ++part) workers.emplace_back(share, part);
    share(0);
    for (std::thread& t : workers) t.join();
    return columns;
}

EnvelopeWatch::EnvelopeWatch(int64_t frames, uint64_t start)
    : frames_(std::max<int64_t>(frames, 0)),
      start_(start),
      columns_(static_cast<size_t>(ColumnCount(frames_)), kEmpty) {}

void EnvelopeWatch::Seen(uint64_t offset, const unsigned char* bytes, size_t size) {
    // Only the piece's part from the first sample on.
    if (offset + size <= start_) return;
    if (offset < start_) {
        bytes += start_ - offset;
        size -= static_cast<size_t>(start_ - offset);
        offset = start_;
    }
    offset -= start_;
    if (offset % 4 != 0) {
        std::lock_guard<std::mutex> hold(lock_);
        broken_ = true;
        return;
    }
    // The frames of the piece (a partial frame at the samples' end is not one), column by column.
    const int64_t first = static_cast<int64_t>(std::min<uint64_t>(offset / 4, static_cast<uint64_t>(frames_)));
    const int64_t end = std::min<int64_t>(frames_, first + static_cast<int64_t>(size / 4));
    const int64_t count = static_cast<int64_t>(columns_.size());
    for (int64_t f = first; f < end;) {
        const int64_t c = ColumnAt(frames_, count, f), to = std::min(end, ColumnStart(frames_, count, c + 1));
        EnvelopeColumn part = kEmpty;
        Widen(part, bytes + 4 * (f - first), static_cast<size_t>(to - f));
        std::lock_guard<std::mutex> hold(lock_);
        Merge(columns_[static_cast<size_t>(c)], part);
        seen_ += to - f;
        f = to;
    }
}

TrackEnvelope EnvelopeWatch::Result() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (broken_ || seen_ != frames_) return {};
    return {frames_, columns_};
}

// The review page's overview of a whole track: for each of its columns, the lowest
// and highest sample of each channel. Made by reading the track, or from the bytes
// the check after a run reads anyway, so that a run's page costs no read of its own.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/api.h"
#include "report.h"

// The overview's columns: this many, or one per frame in a shorter track.
constexpr int kEnvelopeColumns = 1200;

// The columns of a track of frames frames; frames -1 when they are not known.
struct TrackEnvelope {
    int64_t frames = -1;
    std::vector<EnvelopeColumn> columns;
};

// The columns of frames frames of interleaved 16-bit stereo from file offset start
// of fd, read on threads threads at once; a piece that cannot be read counts as
// silence.
std::vector<EnvelopeColumn> ReadEnvelope(int fd, uint64_t start, int64_t frames, unsigned threads);

// The same columns from a pass over the track that reads its samples anyway: the
// pass hands it every piece of bytes it reads, in any order and from several threads
// at once, offsets counted from the pass's start, where the samples begin at byte
// start. Result holds the columns only when the
// pieces began on frames and held as many frames as the track has (a pass reads each
// byte once): otherwise frames -1, and the page reads the track itself.
class EnvelopeWatch final : public ByteWatch {
public:
    explicit EnvelopeWatch(int64_t frames, uint64_t start = 0);
    void Seen(uint64_t offset, const unsigned char* bytes, size_t size) override;
    TrackEnvelope Result() const;

private:
    const int64_t frames_;
    const uint64_t start_;
    mutable std::mutex lock_;
    std::vector<EnvelopeColumn> columns_;
    int64_t seen_ = 0;     // frames seen
    bool broken_ = false;  // a piece did not start on a frame
};

// A 16-bit mono or stereo WAVE track: its copy converted from the samples in place,
// the repaired samples written back into the track's own file.
#include "codec_rows.h"

namespace {
WriteBackResult PutBack(const CopyTarget& target, const std::vector<FrameValue>& values,
                        const std::map<int64_t, FrameValue>& held, const std::string&) {
    return WaveBack(target, values, held);
}
}  // namespace

const Codec kWaveCodec{
    .name = "wav",
    .Takes = [](const TrackFormat& f) { return !f.flac; },
    .inPlace = true,
    .decodes = false,
    .FillCopy = WaveToCopy,
    .PutBack = PutBack,
    // The journal's old samples are all an undo needs: nothing more is kept.
    .KeepFrames = [](int, int, const TrackCopy&, const std::vector<FrameValue>&, JournalSection&) { return true; },
    .UndoFrames = [](const Journal&, const TrackCopy&, bool, FlacByFrame&) { return false; },
    .KnowsCopy = [](const TrackCopy& copy) { return copy.pieces.read; },
    .RemoveLeftovers = [](const std::string&) { return std::vector<std::string>{}; },
    .changedDuringRun = "another program wrote into the track during the run; nothing was written",
};

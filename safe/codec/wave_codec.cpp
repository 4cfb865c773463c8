// A 16-bit mono or stereo WAVE track: its copy converted from the samples in place,
// the repaired samples written back into the track's own file.
#include <cerrno>
#include <cstring>

#include "base/api.h"
#include "codec_rows.h"

using namespace track_steps;

namespace {
// A WAVE track, in place through the locked descriptor: as the WAVE route puts back
// and undoes (CompareAndWrite), so that a frame another program wrote since the
// samples were read stays as it wrote it; then what this wrote is taken back.
WriteBackResult PutBack(const CopyTarget& t, const std::vector<FrameValue>& values,
                        const std::map<int64_t, FrameValue>& held, const std::string&) {
    const WaveLayout layout = WaveLayoutOf(t.format);
    WriteBackResult result;
    std::vector<FrameValue> written;
    int syncError = 0;
    const WriteLease lease(t.fd);
    const bool ok = CompareAndWrite(t.fd, layout, values, held, result.foreign, &written, t.format.channels,
                                    &syncError);
    if (ok && result.foreign == 0) return result;
    // Every frame was written, and the disk may hold any of them: they stay, and the
    // journal, which holds their old samples, puts them back.
    if (syncError != 0 && result.foreign == 0) {
        result.code = kSafeTrackNotSynced;
        result.takenBack = false;
        result.why = std::strerror(syncError);
        return result;
    }
    const int error = errno;
    std::map<int64_t, FrameValue> put;
    for (const FrameValue& v : values) put[v.frame] = v;
    size_t again = 0;
    result.takenBack = CompareAndWrite(t.fd, layout, written, put, again, nullptr, t.format.channels);
    result.code = ok ? static_cast<int>(kSafeChanged) : static_cast<int>(kExitWriteError);
    if (!ok) result.why = std::string("cannot write the track: ") + std::strerror(error);
    return result;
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

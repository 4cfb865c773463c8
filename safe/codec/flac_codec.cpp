// A FLAC track: its copy decoded by libFLAC, the track written back as a new file
// (frame by frame where its frames are known), renamed over it.
#include "codec_rows.h"
#include "flac_track.h"

namespace {
// Decoded through the locked descriptor, never by its name, which another program
// could have given to another file since it was opened.
bool FillCopy(int trackFd, const TrackFormat&, const CopyRequest& request, TrackCopy& copy, std::string& why) {
    const std::string opened = "/proc/self/fd/" + std::to_string(trackFd);
    const FlacCopyExtras extras{&copy.pieces, request.laterMd5 ? &copy.sourceMd5 : nullptr, request.threads};
    return DecodeFlacToCopy(opened, copy.fd, copy.frames, why, &copy.flacFrames, request.progress, extras);
}

WriteBackResult PutBack(const CopyTarget& target, const std::vector<FrameValue>& values,
                        const std::map<int64_t, FrameValue>&, const std::string& md5) {
    WriteBackResult result;
    result.code = FlacBack(target, values, md5, result.why);
    return result;
}

// Unless --flac-level asks for the whole track encoded anew, or its frames are not known.
bool KeepFrames(int flacLevel, int trackFd, const TrackCopy& copy, const std::vector<FrameValue>& values,
                JournalSection& section) {
    return flacLevel >= 0 || copy.flacFrames.empty() || SaveFlacFrames(trackFd, copy.flacFrames, values, section);
}
}  // namespace

const Codec kFlacCodec{
    .name = "flac",
    .Takes = [](const TrackFormat& f) { return f.flac; },
    .inPlace = false,
    .decodes = true,
    .FillCopy = FillCopy,
    .PutBack = PutBack,
    .KeepFrames = KeepFrames,
    .UndoFrames = [](const Journal& journal, const TrackCopy& copy, bool whole,
                     FlacByFrame& by) { return FlacUndoFrames(journal, copy.flacFrames, whole, by); },
    .KnowsCopy = [](const TrackCopy& copy) { return !copy.flacFrames.empty(); },
    .RemoveLeftovers = RemoveEncodingLeftovers,
    .changedDuringRun = kFlacChangedDuringRun,
};

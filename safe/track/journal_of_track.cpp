// A journal whose checksums are of the track's own bytes: one the companion wrote
// while a stereo 44,100 Hz WAVE track was repaired in place, before every track went
// through a private copy. Runs and undos still take it: a run's section keeps its
// kind, so the whole journal goes on describing the track in one way.
#include "copy_route.h"
#include "journal/api.h"

bool OfTrackBytes(const Journal& journal) { return !journal.sections.empty() && !journal.sections.front().copy; }

TrackChecksum TrackBytesChecksum(const Journal& journal, const OpenTrack& track, const std::vector<FrameValue>& values,
                                 unsigned threads, WaveLayout& layout) {
    if (!track_steps::Layout(track.fd, track.size, layout)) return {};
    return JournalChecksumWith(journal, track.fd, layout, track.size, values, threads);
}

bool UnsealedBeforeHolds(const Journal& journal, const std::string& copyChecksum, const OpenTrack& track,
                         unsigned threads) {
    if (journal.unsealedBefore.empty()) return false;
    if (journal.unsealedBefore == copyChecksum) return true;
    WaveLayout layout;
    const TrackChecksum own = TrackBytesChecksum(journal, track, {}, threads, layout);
    return own.read && own.actual == journal.unsealedBefore;
}

// bench_sidecars: what the companion spends on a repaired track's files besides
// wavmend, timed in one process on the track and its journal as a run left them.
//
//   bench_sidecars TRACK ROUNDS [page]
//
// Prints five lines of medians over ROUNDS rounds, in milliseconds:
//   "view MS": the sidecars written again from the whole journal: the journal read,
//     its view made, FILE.log and the labels written as a run writes them, through
//     temporary files and renames (into a scratch folder beside the track);
//   "page MS": the review page (--report) of the view written the same way, as a run
//     writes it: with the overview's columns made by the check after the run from
//     its read of the track, whose extra cost (a watched check's time less a plain
//     one's) is counted in;
//   "full MS": the same page made with a read of its own for the overview, as an
//     undo or a preview writes it;
//   "skip MS": what a run that skips the track as repaired already must do: the
//     journal read and the checksum of its samples (as the private copy would hold
//     them, for a journal of the copy).
// With "page" only the review page is written (with its own read), round after
// round, and only its line printed: a run to profile the page alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "input_file.h"
#include "journal.h"
#include "journal_scope.h"
#include "journal_view.h"
#include "private_copy.h"
#include "sidecars.h"
#include "track.h"
#include "track_envelope.h"
#include "track_hash.h"
#include "wave_walk.h"

namespace {
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Milliseconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}
}  // namespace

int main(int argc, char** argv) {
    const bool pageOnly = argc == 4 && std::string(argv[3]) == "page";
    if (argc != 3 && !pageOnly) {
        std::fprintf(stderr, "usage: bench_sidecars TRACK ROUNDS [page]\n");
        return 2;
    }
    const std::string track = argv[1], scratch = track + ".bench";
    const int rounds = std::max(1, std::atoi(argv[2]));
    mkdir(scratch.c_str(), 0777);
    const std::string base = scratch + "/" + BaseName(track);
    int fd = open(track.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return 1;
    InputFile file;
    file.fd = fd;
    file.length = static_cast<uint64_t>(info.st_size);
    WaveLayout layout;
    if (WalkWaveHeader(file, layout, nullptr, nullptr) != kWalkOk) return 1;
    const ChecksumScope scope{layout.dataStart, std::min<uint64_t>(layout.dataSize, file.length - layout.dataStart)};
    const TrackBytes bytes{fd, scope.size, scope.start};
    const TrackPieces pieces = PrintPieces(bytes, kPiecesOfVersion2, HashThreads(1));
    std::vector<double> view, page, full, skip, plain, watched;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        std::string text, why;
        Journal journal;
        if (!ReadWholeFile(JournalPath(track), text) || !ReadJournal(text, journal, why)) return 1;
        const JournalView v = ViewOfJournal(journal);
        SidecarRequest request;
        request.target = track;
        request.base = base;
        request.page = true;
        request.threads = HashThreads(1);  // as a run of one track
        // Written as a run writes them: through temporary files made for them, renamed.
        PendingSidecars pending(base);
        if (!pending.Commit(v.log, ViewLabels(v, 44100))) return 1;
        view.push_back(Milliseconds(start));
        start = std::chrono::steady_clock::now();
        if (!WriteExtraSidecars(ViewRequest(request, v, fd), why)) return 1;
        full.push_back(Milliseconds(start));
        if (pageOnly) continue;
        // The check after a run, plain and watched (in turn first, so that neither
        // always finds the other's read just done), and the page from the watch.
        EnvelopeWatch watch(static_cast<int64_t>(scope.size / 4));
        for (int turn = 0; turn < 2; ++turn) {
            const bool watching = (turn + r) % 2 == 0;
            start = std::chrono::steady_clock::now();
            if (!RecheckAgainst(bytes, pieces, {}, HashThreads(1), watching ? &watch : nullptr).same) return 1;
            (watching ? watched : plain).push_back(Milliseconds(start));
        }
        const TrackEnvelope envelope = watch.Result();
        if (envelope.frames < 0) return 1;
        SidecarRequest fromCheck = ViewRequest(request, v, fd);
        fromCheck.envelope = &envelope;
        start = std::chrono::steady_clock::now();
        if (!WriteExtraSidecars(fromCheck, why)) return 1;
        page.push_back(Milliseconds(start));
        start = std::chrono::steady_clock::now();
        if (!ReadWholeFile(JournalPath(track), text) || !ReadJournal(text, journal, why)) return 1;
        // A journal of the private copy's samples: they are hashed as the copy would
        // hold them, as the skip does.
        const std::string now = journal.sections.back().copy
                                    ? ChecksumOfCopy(fd, SurveyTrackFormat(track), ChecksumPieces(journal),
                                                     HashThreads(1))
                                    : JournalChecksum(journal, fd, layout, file.length, HashThreads(1)).actual;
        if (now.empty() || now != journal.sections.back().after) return 1;
        skip.push_back(Milliseconds(start));
    }
    RemoveTree(scratch);
    if (pageOnly) {
        std::printf("page %.1f\n", Median(full));
        return 0;
    }
    const double watching = std::max(0.0, Median(watched) - Median(plain));
    std::printf("view %.1f\npage %.1f\nskip %.1f\nfull %.1f\nwatch %.1f\n", Median(view), Median(page) + watching,
                Median(skip), Median(full), watching);
    return 0;
}

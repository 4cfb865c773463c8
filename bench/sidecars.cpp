// bench_sidecars: what the companion spends on a repaired track's files besides
// wavmend, timed in one process on the track and its journal as a run left them.
//
//   bench_sidecars TRACK ROUNDS [page]
//
// Prints three lines of medians over ROUNDS rounds, in milliseconds:
//   "view MS": the sidecars written again from the whole journal: the journal read,
//     its view made, FILE.log and the labels written through temporary files and
//     renames (into a scratch folder beside the track);
//   "page MS": the review page (--report) of the view written the same way;
//   "skip MS": what a run that skips the track as repaired already must do: the
//     journal read and the checksum of its samples.
// With "page" only the review page is written, round after round, and only its
// line printed: a run to profile the page alone.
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
#include "track.h"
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
    std::vector<double> view, page, skip;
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
        if (!ReplaceFile(LogPath(base), v.log) || !ReplaceFile(LabelsPath(base), ViewLabels(v, 44100))) return 1;
        view.push_back(Milliseconds(start));
        start = std::chrono::steady_clock::now();
        if (!WriteExtraSidecars(ViewRequest(request, v, fd), why)) return 1;
        page.push_back(Milliseconds(start));
        if (pageOnly) continue;
        start = std::chrono::steady_clock::now();
        if (!ReadWholeFile(JournalPath(track), text) || !ReadJournal(text, journal, why)) return 1;
        const TrackChecksum now = JournalChecksum(journal, fd, layout, file.length, HashThreads(1));
        if (!now.read || now.actual != journal.sections.back().after) return 1;
        skip.push_back(Milliseconds(start));
    }
    RemoveTree(scratch);
    if (pageOnly) {
        std::printf("page %.1f\n", Median(page));
        return 0;
    }
    std::printf("view %.1f\npage %.1f\nskip %.1f\n", Median(view), Median(page), Median(skip));
    return 0;
}

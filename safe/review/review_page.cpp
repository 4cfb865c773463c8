// The review page of a track, made from its samples and the request, then put in
// place by rename.
#include "review_page.h"

#include <algorithm>
#include <thread>

#include "album_page.h"
#include "base/api.h"
#include "report.h"
#include "report_html.h"
#include "track_envelope.h"

namespace {
// The review page's reader of the stretches to listen to.
struct Stretches {
    const Samples& before;
    const Samples& after;
};

// The same frames of both as interleaved stereo: one read when before is the file of
// after with substitutes.
void ReadBoth(const Samples& before, const Samples& after, int64_t first, int count, int16_t* b, int16_t* a) {
    after.ReadStereo(first, count, a);
    if (before.fd == after.fd && after.substitute == nullptr) {
        std::copy_n(a, 2 * static_cast<size_t>(count), b);
        before.Substitute(first, count, b);
    } else {
        before.ReadStereo(first, count, b);
    }
}

void ReadStretch(void* context, int64_t first, int count, int16_t* before, int16_t* after) {
    const Stretches& s = *static_cast<const Stretches*>(context);
    ReadBoth(s.before, s.after, first, count, before, after);
}

// A finding as the page shows it, with its samples before and after.
ReportFinding OnPage(const LogFinding& f, FindingAction action, int run, const Samples& before, const Samples& after) {
    ReportFinding r;
    r.frame = f.frame;
    r.kind = f.kind == PopClass::kSure     ? FindingKind::kSure
             : f.kind == PopClass::kUnsure ? FindingKind::kUnsure
                                           : FindingKind::kUnremovable;
    r.channel = f.channel;
    r.repaired = action == FindingAction::kRepaired || action == FindingAction::kWouldRepair;
    r.undone = action == FindingAction::kUndone;
    r.run = run;
    int16_t b[2 * kReportSpan], a[2 * kReportSpan];
    ReadBoth(before, after, f.frame - kReportSide, kReportSpan, b, a);
    for (int k = 0; k < kReportSpan; ++k)
        for (int ch = 0; ch < 2; ++ch) {
            r.before[ch][k] = b[2 * k + ch];
            r.after[ch][k] = a[2 * k + ch];
        }
    return r;
}

// The page's facts and undo commands, from the request.
ReportInput PageFacts(const SidecarRequest& request, int64_t frames) {
    ReportInput input;
    input.trackName = request.target;
    input.frames = frames;
    input.rate = request.rate;
    input.options = request.options;
    input.preview = request.preview;
    for (const LogFinding& f : request.findings) {
        if (f.kind == PopClass::kSure) ++input.sure;
        if (f.kind == PopClass::kUnsure) ++input.unsure;
        if (f.kind == PopClass::kUnremovable) ++input.unremovable;
    }
    // Undo commands that work from any folder: the track by its whole path; with
    // --sidecars, whose place follows the track's path as it was given, from the
    // run's own folder with the words as given.
    if (request.sidecarsDir.empty()) {
        input.undoTarget = ShellQuoted(WholePath(request.target));
    } else {
        input.undoPrefix = "cd " + ShellQuoted(AbsolutePath(".")) + " && ";
        input.undoTarget = "--sidecars " + ShellQuoted(request.sidecarsDir) + " " + ShellQuoted(request.target);
    }
    input.undoCommand = UndoCommand(input.undoPrefix, "N", input.undoTarget);
    input.scanStoppedAt = request.scanStoppedAt;
    // The players' files: the track from the page's folder (below --sidecars, another
    // folder), the listen file beside the page.
    input.trackUrl = UrlOfPath(
        RelativePath(WholePath(request.target), DirectoryOf(WholePath(ReportPath(request.base)))));
    input.listenUrl = UrlOfPath(BaseName(ListenPath(request.base)));
    return input;
}

}  // namespace

namespace {
// The findings with their samples, suspects marked and stretches to listen to read,
// on threads threads.
void ReadFindings(ReportInput& input, const SidecarRequest& request, const Samples& before, const Samples& after,
                  unsigned threads) {
    input.findings.resize(request.findings.size());
    ForEachOnThreads(input.findings.size(), threads, [&](size_t k) {
        input.findings[k] = OnPage(request.findings[k], request.actions[k],
                                   k < request.runs.size() ? request.runs[k] : 0, before, after);
    });
    PrepareFindings(input.findings, after.frames, request.rate);
}
}  // namespace

ReportInput AlbumInputOf(const SidecarRequest& request, const Samples& before, const Samples& after) {
    ReportInput input = PageFacts(request, after.frames);
    ReadFindings(input, request, before, after, std::max(1u, request.threads));
    return input;
}

MadePage MakePage(const SidecarRequest& request, const Samples& before, const Samples& after) {
    MadePage page;
    ReportInput& input = page.input;
    input = PageFacts(request, after.frames);
    // The overview's envelope: the one the check after the run made from its read of
    // the track, or the whole track read by the other threads, while this one reads
    // the findings' samples and their stretches to listen to, and draws the findings'
    // part of the page.
    const unsigned threads = std::max(1u, request.threads);
    const bool watched = request.envelope != nullptr && request.envelope->frames == after.frames;
    std::vector<EnvelopeColumn> envelope;
    if (watched) envelope = request.envelope->columns;
    std::thread reader;
    auto read = [&](unsigned n) { envelope = ReadEnvelope(after.fd, after.layout.dataStart, after.frames, n); };
    if (!watched && threads > 1) reader = std::thread(read, threads - 1);
    // The findings' samples: on every thread when the check made the envelope.
    ReadFindings(input, request, before, after, watched ? threads : 1);
    page.findings = ReportFindings(input);
    // The listen file holds the side the track does not: after a run the samples
    // before it, in a preview those wavmend would write.
    Stretches stretches{before, after};
    page.listen = ListenWave(input.findings, request.rate, request.channels, !request.preview, ReadStretch, &stretches);
    if (reader.joinable()) reader.join();
    else if (!watched) read(1);
    input.envelope = std::move(envelope);
    page.head = ReportPageHead(input);
    AppendPageTail(page.tail);
    page.made = true;
    return page;
}

bool PlacePage(const SidecarRequest& request, const MadePage& page, std::string& why) {
    // The listen file first, so that the page never plays one that is not there; the
    // page in its pieces, so that the findings' part is not copied once more.
    if (!WritePageFile(page.listen, ListenPath(request.base), why) ||
        !WritePageFile({page.head, page.findings, page.tail}, ReportPath(request.base), why))
        return false;
    CollectForAlbum(page.input);
    return true;
}

// The per-track lines and the table of results.
#include "table.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "doubtful_repairs.h"
#include "terminal_text.h"
#include "text_width.h"

namespace {
// Columns of a row besides the path, as the widest row has them.
size_t FixedWidth(bool undo, size_t resultWidth) {
    // The 2s are the gaps and the other numbers the field widths in TableText's formats: 13
    // columns for an undo and 42 otherwise, plus the result. A change to those formats must be
    // made here too.
    return undo ? 2 + 9 + 2 + resultWidth : 2 + 6 + 2 + 6 + 2 + 11 + 2 + 9 + 2 + resultWidth;
}

// The smallest path column a narrow terminal gets: below it the rows wrap instead.
constexpr size_t kNarrowestPath = 12;

// The attribute lets the compiler check the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Longer text is cut at 255 bytes, the newline with it, so paths of any length are joined on
    // outside this function.
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}
}  // namespace

// The order decides: a track that never started may still have code 0 and must not be called ok,
// and a reason for skipping goes before the code.
std::string ResultWord(const AlbumTrack& t, bool preview, bool undo) {
    if (!t.started) return "not started";
    if (!t.outcome.skipped.empty()) return "skipped";
    if (t.outcome.code == 0) return undo ? "restored" : preview ? "preview" : "ok";
    if (t.outcome.code == kSafeInterrupted) return "interrupted";
    return "failed (" + std::to_string(t.outcome.code) + ")";
}

std::string TrackLine(const AlbumTrack& t, bool preview, bool undo) {
    std::string line = t.job.target + ": ";
    if (!t.outcome.skipped.empty()) return line + t.outcome.skipped;
    if (!t.outcome.what.empty()) line += t.outcome.what + "; ";
    if (undo) {
        if (t.outcome.code == 0)
            line += std::to_string(t.outcome.repaired) + (t.outcome.repaired == 1 ? " frame" : " frames") + " put back; ";
    } else if (t.outcome.ran) {
        line += std::to_string(t.outcome.sure) + " sure, " + std::to_string(t.outcome.unsure) + " unsure, " +
                std::to_string(t.outcome.unremovable) + " unremovable; " + std::to_string(t.outcome.repaired) +
                (preview ? " to repair; " : " repaired; ");
        // Over the track's frames at its own rate, as its header survey found them
        // (a mono, 48 kHz or FLAC track alike).
        const std::string rate = RateNote(int64_t{t.outcome.sure} + t.outcome.unsure + t.outcome.unremovable,
                                          static_cast<int64_t>(t.format.frames), t.format.rate);
        if (!rate.empty()) line += rate + "; ";
        if (t.outcome.scanStoppedAt >= 0)
            line += "scan stopped at frame " + std::to_string(t.outcome.scanStoppedAt) + " (findings budget); ";
    }
    return line + ResultWord(t, preview, undo);
}

std::string UnsureLeftNote(const std::vector<AlbumTrack>& album, int mode, bool preview, bool undo) {
    if (mode != 1 || undo) return "";
    unsigned left = 0;
    // Only tracks that ran to their end: a failed one has its own line of what to do.
    for (const AlbumTrack& t : album)
        if (t.outcome.ran && t.outcome.code == 0) left += t.outcome.unsure;
    if (left == 0) return "";
    const bool one = left == 1;
    return std::to_string(left) + (one ? " unsure pop (a click in one channel)" : " unsure pops (clicks in one channel)") +
           (preview ? " would be left" : " left") + (one ? " as it is" : " as they are") +
           ": /E:1 repairs only pops in both channels; /E:2 repairs " + (one ? "it" : "them") +
           " too (look first with --preview --report /E:2)";
}

std::string TableText(const std::vector<AlbumTrack>& album, bool preview, bool undo, bool terminal, size_t columns) {
    auto name = [terminal](const AlbumTrack& t) { return terminal ? EscapeControls(t.job.target) : t.job.target; };
    std::string total = std::to_string(album.size()) + (album.size() == 1 ? " track" : " tracks");
    size_t width = DisplayWidth(total), resultWidth = 0;  // the first column holds the total's label too
    unsigned sure = 0, unsure = 0, unremovable = 0, repaired = 0, failed = 0, skipped = 0;
    for (const AlbumTrack& t : album) {
        width = std::max(width, DisplayWidth(name(t)));
        resultWidth = std::max(resultWidth, ResultWord(t, preview, undo).size());
        sure += t.outcome.sure;
        unsure += t.outcome.unsure;
        unremovable += t.outcome.unremovable;
        repaired += t.outcome.repaired;
        if (t.outcome.code != 0 || !t.started) ++failed;
        if (!t.outcome.skipped.empty()) ++skipped;
    }
    // With tracks left alone for their format: "9 ok, 1 failed, 2 skipped" (a skipped
    // track is no failure).
    std::string verdict = failed == 0 ? "all ok" : std::to_string(failed) + " not ok";
    if (skipped != 0) {
        verdict = std::to_string(album.size() - failed - skipped) + " ok";
        if (failed != 0) verdict += ", " + std::to_string(failed) + " failed";
        verdict += ", " + std::to_string(skipped) + " skipped";
    }
    resultWidth = std::max(resultWidth, verdict.size());
    // One column short of the terminal's width (a row that fills it wraps on some),
    // unless even the narrowest path column would not make the rows fit.
    size_t fixed = FixedWidth(undo, resultWidth);
    if (columns > 0 && width + fixed >= columns && columns >= fixed + 1 + std::max(kNarrowestPath, DisplayWidth(total)))
        width = columns - fixed - 1;
    auto path = [&](const std::string& text) { return PadToWidth(ShortenMiddle(text, width), width); };
    std::string text = "\n";
    if (undo) {
        text += path("track") + Format("  %9s  %s\n", "put back", "result");
        for (const AlbumTrack& t : album)
            text += path(name(t)) + Format("  %9u  %s\n", t.outcome.repaired, ResultWord(t, preview, undo).c_str());
        return text + path(total) + Format("  %9u  %s\n", repaired, verdict.c_str());
    }
    text += path("track") + Format("  %6s  %6s  %11s  %9s  %s\n", "sure", "unsure", "unremovable",
                                   preview ? "to repair" : "repaired", "result");
    for (const AlbumTrack& t : album) {
        const TrackOutcome& o = t.outcome;
        text += path(name(t)) + Format("  %6u  %6u  %11u  %9u  %s\n", o.sure, o.unsure, o.unremovable,
                                       o.repaired, ResultWord(t, preview, undo).c_str());
    }
    return text + path(total) + Format("  %6u  %6u  %11u  %9u  %s\n", sure, unsure, unremovable, repaired,
                                       verdict.c_str());
}

// The per-track lines and the table of results.
#include "table.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "base/api.h"
#include "review/api.h"

namespace {
// Columns of a row besides the path, as the widest row has them.
size_t FixedWidth(bool undo, size_t resultWidth) {
    return undo ? 2 + 9 + 2 + resultWidth : 2 + 6 + 2 + 6 + 2 + 11 + 2 + 9 + 2 + resultWidth;
}

// The smallest path column a narrow terminal gets: below it the rows wrap instead.
constexpr size_t kNarrowestPath = 12;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}
}  // namespace

std::string ResultWord(const AlbumTrack& t, bool preview, bool undo) {
    if (!t.started) return "not started";
    if (!t.outcome.skipped.empty()) return "skipped";
    if (t.outcome.code == 0) return undo ? "restored" : preview ? "preview" : "ok";
    if (t.outcome.code == kSafeInterrupted) return "interrupted";
    return "failed (" + std::to_string(t.outcome.code) + ")";
}

namespace {
// What a track left alone for its format is, in a word or two: "MP3", "24-bit",
// "32-bit float", "6 channels", "over 2 GiB".
std::string LeftAloneWord(const TrackFormat& f) {
    if (f.lossy || f.bits == 0) return f.what;
    const bool isFloat = f.what.find(" float ") != std::string::npos;
    if (isFloat || f.bits != 16) return std::to_string(f.bits) + "-bit" + (isFloat ? " float" : "");
    if (f.channels < 1 || f.channels > 2) return std::to_string(f.channels) + " channels";
    return "over 2 GiB";
}

bool Failed(const AlbumTrack& t) {
    return t.started && t.outcome.code != 0 && t.outcome.code != kSafeInterrupted && !t.outcome.problem.empty();
}

// The counts of a track's row: of this run, or for a track repaired already those its
// journal holds.
FindingCounts Shown(const TrackOutcome& o) {
    return o.repairedAlready.empty() ? FindingCounts{o.sure, o.unsure, o.unremovable, o.repaired} : o.journaled;
}
}  // namespace

std::string ResultInWords(const AlbumTrack& t, bool preview, bool undo) {
    const TrackOutcome& o = t.outcome;
    if (!t.started) return ResultWord(t, preview, undo);
    if (!o.skipped.empty())
        return o.repairedAlready.empty() ? "left alone: " + LeftAloneWord(t.format) : "repaired already";
    // A failure says why, as its message on standard error does, with the way on.
    if (Failed(t)) return "failed: " + o.problem + (o.note.empty() ? "" : "; " + o.note);
    if (o.code == 0 && !undo && !preview) return o.repaired > 0 ? "repaired" : "nothing repaired";
    return ResultWord(t, preview, undo);
}

std::string TrackLine(const AlbumTrack& t, bool preview, bool undo) {
    std::string line = t.job.target + ": ";
    if (!t.outcome.skipped.empty()) return line + t.outcome.skipped;
    if (!t.outcome.what.empty()) line += t.outcome.what + "; ";
    if (undo) {
        if (t.outcome.code == 0)
            line += std::to_string(t.outcome.repaired) + (t.outcome.repaired == 1 ? " frame" : " frames") +
                    " put back; ";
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
    return std::to_string(left) +
           (one ? " unsure pop (a click in one channel)" : " unsure pops (clicks in one channel)") +
           (preview ? " would be left" : " left") + (one ? " as it is" : " as they are") +
           ": /E:1 repairs only pops in both channels; /E:2 repairs " + (one ? "it" : "them") +
           " too (look first with --preview --report /E:2)";
}

namespace {
// A row of the table as it is shown.
struct Row {
    std::string name, result;
    FindingCounts counts;
};

// The widest a failure's words count for the width of the table's rows: a row wider
// on a terminal is cut at its end (its whole reason is on standard error).
constexpr size_t kFailureRoom = 24;

// "all ok", "2 not ok", or with tracks left alone for their format "9 ok, 1 failed,
// 2 left alone" (a track left alone is no failure).
std::string Verdict(size_t tracks, unsigned failed, unsigned leftAlone) {
    if (leftAlone == 0) return failed == 0 ? "all ok" : std::to_string(failed) + " not ok";
    std::string verdict = std::to_string(tracks - failed - leftAlone) + " ok";
    if (failed != 0) verdict += ", " + std::to_string(failed) + " failed";
    return verdict + ", " + std::to_string(leftAlone) + " left alone";
}
}  // namespace

namespace {
// A track's counts in words, those that are not 0, the repairs first (a line cut at
// its end keeps them): "3 repaired; 3 sure, 2 unremovable".
std::string CountWords(const FindingCounts& c, bool preview, bool undo) {
    std::string words = c.repaired == 0 ? ""
                                        : std::to_string(c.repaired) + (undo      ? " put back"
                                                                        : preview ? " to repair"
                                                                                  : " repaired");
    if (undo) return words;
    std::string found;
    auto add = [&found](unsigned n, const char* what) {
        if (n != 0) found += (found.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(c.sure, "sure");
    add(c.unsure, "unsure");
    add(c.unremovable, "unremovable");
    return words.empty() || found.empty() ? words + found : words + "; " + found;
}

// Below the table's narrowest width: a line for each track and one for the album,
// "NAME: RESULT (COUNTS)", each cut to the terminal's width. A name gets the room
// the rest leaves, and at least two fifths of the line.
std::string NarrowLines(const std::vector<Row>& rows, size_t start, bool preview, bool undo, size_t columns) {
    std::string text = "\n";
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::string counts = CountWords(rows[k].counts, preview, undo);
        const std::string said = ": " + rows[k].result + (counts.empty() ? "" : " (" + counts + ")");
        const size_t room = columns - 1 > DisplayWidth(said) ? columns - 1 - DisplayWidth(said) : 0;
        const size_t width = std::max(
            {kNarrowestPath, room, std::min(DisplayWidth(rows[k].name), (columns - 1) * 2 / 5)});
        // The last row is the album's: its label is never shortened.
        const std::string name = k + 1 == rows.size() ? rows[k].name : ShortenName(rows[k].name, start, width);
        text += ShortenEnd(name + said, columns - 1) + "\n";
    }
    return text;
}
}  // namespace

std::string TableText(const std::vector<AlbumTrack>& album, bool preview, bool undo, bool terminal, size_t columns) {
    auto shown = [terminal](const std::string& text) { return terminal ? EscapeControls(text) : text; };
    const std::string total = std::to_string(album.size()) + (album.size() == 1 ? " track" : " tracks");
    size_t width = DisplayWidth(total), resultWidth = 0;  // the first column holds the total's label too
    FindingCounts sum;
    unsigned failed = 0, leftAlone = 0;
    std::vector<Row> rows;
    std::vector<std::string> names;
    for (const AlbumTrack& t : album) {
        rows.push_back({shown(t.job.target), shown(ResultInWords(t, preview, undo)), Shown(t.outcome)});
        const Row& row = rows.back();
        names.push_back(row.name);
        width = std::max(width, DisplayWidth(row.name));
        resultWidth = std::max(resultWidth, std::min(DisplayWidth(row.result), Failed(t) ? kFailureRoom : SIZE_MAX));
        sum.sure += row.counts.sure, sum.unsure += row.counts.unsure, sum.unremovable += row.counts.unremovable;
        sum.repaired += row.counts.repaired;
        if (t.outcome.code != 0 || !t.started) ++failed;
        if (!t.outcome.skipped.empty() && t.outcome.repairedAlready.empty()) ++leftAlone;
    }
    rows.push_back({total, Verdict(album.size(), failed, leftAlone), sum});
    resultWidth = std::max(resultWidth, rows.back().result.size());
    // One column short of the terminal's width (a row that fills it wraps on some);
    // where even the narrowest path column would not make the rows fit, a line each.
    const size_t fixed = FixedWidth(undo, resultWidth), start = CommonStart(names);
    if (columns > 0 && columns < fixed + 1 + std::max(kNarrowestPath, DisplayWidth(total)))
        return NarrowLines(rows, start, preview, undo, columns);
    if (columns > 0 && width + fixed >= columns) width = columns - fixed - 1;
    auto path = [&](const Row& row) { return PadToWidth(ShortenName(row.name, start, width), width); };
    auto line = [&](const std::string& text) { return (columns > 0 ? ShortenEnd(text, columns - 1) : text) + "\n"; };
    const Row header{"track", "result", {}};
    std::string text = "\n";
    if (undo) {
        text += line(path(header) + Format("  %9s  %s", "put back", "result"));
        for (const Row& row : rows) text += line(path(row) + Format("  %9u  ", row.counts.repaired) + row.result);
        return text;
    }
    text += line(path(header) + Format("  %6s  %6s  %11s  %9s  %s", "sure", "unsure", "unremovable",
                                       preview ? "to repair" : "repaired", "result"));
    for (const Row& row : rows)
        text += line(path(row) +
                     Format("  %6u  %6u  %11u  %9u  ", row.counts.sure, row.counts.unsure, row.counts.unremovable,
                            row.counts.repaired) +
                     row.result);
    return text;
}

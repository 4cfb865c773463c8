// The review page's overview of the whole track: its waveform with a mark per
// finding (a lane per class, and one of the suspects).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "report.h"
#include "report_html.h"

namespace {

constexpr int kClasses = 3;

// The overview's column of a finding.
int64_t ColumnOf(const ReportFinding& f, int columns, int64_t frames) {
    return std::clamp<int64_t>(f.frame * columns / std::max<int64_t>(frames, 1), 0, columns - 1);
}

// The marks of each class, column by column; a mark's height grows with the
// number of findings it stands for (square root, relative to the busiest column).
void AppendClassMarks(std::string& out, const ReportInput& in, int columns) {
    const int laneTop[kClasses] = {1, 11, 21};
    auto columnOf = [&](const ReportFinding& f) { return ColumnOf(f, columns, in.frames); };
    struct Mark {
        size_t first;  // index of its first finding
        int64_t column, last, count;
    };
    for (int cls = 0; cls < kClasses; ++cls) {
        std::vector<Mark> marks;
        for (size_t k = 0; k < in.findings.size(); ++k) {
            const ReportFinding& f = in.findings[k];
            if (static_cast<int>(f.kind) != cls) continue;
            if (marks.empty() || marks.back().column != columnOf(f)) marks.push_back({k, columnOf(f), f.frame, 0});
            marks.back().last = f.frame;
            ++marks.back().count;
        }
        int64_t busiest = 1;
        for (const Mark& m : marks) busiest = std::max(busiest, m.count);
        for (const Mark& m : marks) {
            const ReportFinding& first = in.findings[m.first];
            int height = 3 + static_cast<int>(std::lround(
                                 5 * std::sqrt(static_cast<double>(m.count) / static_cast<double>(busiest))));
            int64_t x = std::clamp<int64_t>(m.column - 1, 0, std::max(columns - 3, 0));
            out += "<a href=\"#" + Anchor(first) + "\"><rect class=\"" + ClassCss(static_cast<FindingKind>(cls)) +
                   "\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(laneTop[cls] + 8 - height) +
                   "\" width=\"3\" height=\"" + std::to_string(height) + "\" data-count=\"" + std::to_string(m.count) +
                   "\" data-first=\"" + std::to_string(first.frame) + "\" data-last=\"" + std::to_string(m.last) +
                   "\"><title>" + ClassWord(static_cast<FindingKind>(cls)) + " ";
            if (m.count == 1)
                out += std::string(ChannelWord(first.channel)) + " " + ReportClock(first.frame, in.rate) + ", frame " +
                       std::to_string(first.frame);
            else
                out += "\xC3\x97" + std::to_string(m.count) + " " + ReportClock(first.frame, in.rate) + " to " +
                       ReportClock(m.last, in.rate);
            out += "</title></rect></a>\n";
        }
    }
}

// Suspects apart, in a lane of their own: one mark per column, to the largest
// suspect in it.
void AppendSuspectMarks(std::string& out, const ReportInput& in, int columns) {
    std::vector<size_t> bandOf(static_cast<size_t>(columns), SIZE_MAX);
    for (size_t k : SuspectsLargestFirst(in.findings)) {
        size_t c = static_cast<size_t>(ColumnOf(in.findings[k], columns, in.frames));
        if (bandOf[c] == SIZE_MAX) bandOf[c] = k;
    }
    for (size_t c = 0; c < bandOf.size(); ++c) {
        if (bandOf[c] == SIZE_MAX) continue;
        const ReportFinding& f = in.findings[bandOf[c]];
        int64_t x = std::clamp<int64_t>(static_cast<int64_t>(c) - 1, 0, std::max(columns - 3, 0));
        out += "<a class=\"q\" href=\"#" + Anchor(f) + "\"><rect class=\"q\" x=\"" + std::to_string(x) +
               "\" y=\"31\" width=\"3\" height=\"8\" data-frame=\"" + std::to_string(f.frame) + "\"><title>suspect " +
               ReportClock(f.frame, in.rate) + ", frame " + std::to_string(f.frame) + "</title></rect></a>\n";
    }
}

}  // namespace

// The whole track: left channel above the right, each as the band between its
// lowest and highest sample per column, scaled to the track's peak; above them
// three lanes of marks, one per class, and one of the suspects. A mark stands for the findings of its class
// in one column and links to the first of them.
void AppendOverview(std::string& out, const ReportInput& in) {
    const int columns = in.envelope.empty() ? 1200 : static_cast<int>(in.envelope.size());
    const int channelMid[2] = {86, 174};  // below the class lanes and the suspects' lane at 31
    const int halfHeight = 38;

    int peak = 1;
    for (const EnvelopeColumn& c : in.envelope)
        for (int ch = 0; ch < 2; ++ch) peak = std::max({peak, std::abs(int{c.low[ch]}), std::abs(int{c.high[ch]})});

    out +=
        "<h2>Overview</h2>\n<div class=\"legend\"><span><span class=\"sw s\"></span>sure (both channels)</span>"
        "<span><span class=\"sw u\"></span>unsure (one channel)</span>"
        "<span><span class=\"sw x\"></span>unremovable (a spike two frames long)</span>"
        "<span><span class=\"sw q\"></span>suspect: a repair that looks like music</span>"
        "<span>Each mark leads to its finding; a mark that stands for several (taller when more) leads to the "
        "first.</span>"
        "<span>Waveform scaled to the track\xE2\x80\x99s peak, \xC2\xB1" +
        Grouped(peak) + ".</span></div>\n";
    out +=
        "<div class=\"ov\"><div class=\"lab\"><span>marks</span><span "
        "class=\"ql\">suspect</span><span></span><span>L</span>"
        "<span></span><span>R</span></div>\n";
    out += "<svg id=\"overview\" viewBox=\"0 0 " + std::to_string(columns) +
           " 214\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"Overview of the whole track\">\n";
    for (int ch = 0; ch < 2; ++ch) {
        int mid = channelMid[ch];
        out += "<line class=\"mid\" x1=\"0\" x2=\"" + std::to_string(columns) + "\" y1=\"" + std::to_string(mid) +
               "\" y2=\"" + std::to_string(mid) + "\"/>\n";
        if (in.envelope.empty()) continue;
        auto y = [&](int v) { return std::to_string(mid - static_cast<int64_t>(v) * halfHeight / peak); };
        // The upper outline left to right, then the lower one back, each column a step.
        out += "<path class=\"env\" d=\"M0," + y(in.envelope[0].high[ch]);
        for (int c = 0; c < columns; ++c)
            Put(out, "V", y(in.envelope[static_cast<size_t>(c)].high[ch]), "H", std::to_string(c + 1));
        for (int c = columns - 1; c >= 0; --c)
            Put(out, "V", y(in.envelope[static_cast<size_t>(c)].low[ch]), "H", std::to_string(c));
        out += "Z\"/>\n";
    }

    AppendClassMarks(out, in, columns);
    AppendSuspectMarks(out, in, columns);
    out += "</svg></div>\n<div class=\"axis\">";
    for (int k = 0; k <= 4; ++k) out += "<span>" + TrackLength(in.frames * k / 4, in.rate) + "</span>";
    out += "</div>\n";
}

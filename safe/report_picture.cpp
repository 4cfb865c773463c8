// The picture of one finding, shared by the track's page and the album's.
#include <algorithm>
#include <string>

#include "report_html.h"
#include "doubtful_repairs.h"

namespace {
// Two players, before and after, each holding its stretch as a WAVE data URI: the
// only media the page's content policy lets in.
void AppendListening(std::string& out, const ReportFinding& f) {
    if (f.listenBefore.empty()) return;
    const size_t hundredths = f.listenBefore.size() * 100 / 44100;
    out += "<div class=\"listen\" data-frames=\"" + std::to_string(f.listenBefore.size()) + "\"><span>Listen (" +
           std::to_string(hundredths / 100) + "." + std::to_string(hundredths % 100 / 10) +
           std::to_string(hundredths % 10) + " s, " + (f.channel == -1 ? "both channels mixed" : std::string(ChannelWord(f.channel)) + " channel") +
           "):</span>";
    for (int pass = 0; pass < 2; ++pass) {
        out += pass == 0 ? "<span>before</span>" : "<span>after</span>";
        out += "<audio controls preload=\"none\" class=\"" + std::string(pass == 0 ? "before" : "after") + "\" src=\"" +
               WaveDataUri(pass == 0 ? f.listenBefore : f.listenAfter) + "\"></audio>";
    }
    out += "</div>\n";
}
}  // namespace

// One finding: its facts and both channels, 32 frames either side, on one scale:
// the samples before as a wide pale line, after as a thin dark one, the before line
// red where samples changed; the finding's frame dashed, its own sample with a red
// dot before and a green one after when it changed. Below: the stretch around it to
// listen to, before and after; for a repair, the command that undoes it.
void AppendPicture(std::string& out, const ReportFinding& f, const PictureContext& in) {
    // Frames outside the data are not drawn.
    int from = static_cast<int>(std::clamp<int64_t>(-(f.frame - kReportSide), 0, kReportSpan));
    int to = static_cast<int>(std::clamp<int64_t>(in.frames - (f.frame - kReportSide), 0, kReportSpan));
    int lo = 0, hi = 0;
    bool any = false;
    for (int ch = 0; ch < 2; ++ch)
        for (int k = from; k < to; ++k)
            for (int v : {int{f.before[ch][k]}, int{f.after[ch][k]}}) {
                lo = any ? std::min(lo, v) : v;
                hi = any ? std::max(hi, v) : v;
                any = true;
            }
    if (hi == lo) {
        --lo;
        ++hi;
    }
    const int stripTop[2] = {4, 74}, stripHeight = 60, step = 4, left = 14;
    auto height = [&](int ch, int v) { return stripTop[ch] + static_cast<int64_t>(hi - v) * stripHeight / (hi - lo); };
    auto y = [&](int ch, int v) { return std::to_string(height(ch, v)); };
    auto x = [&](int k) { return std::to_string(left + step * k); };

    // On the album page the caption names the track and its time leads to the
    // finding on the track's page.
    const std::string id = Anchor(f);
    const std::string link = in.pageUrl.empty() ? "#" + id : in.pageUrl + "#" + id;
    out += "<figure id=\"" + in.idPrefix + id + "\" class=\"p " + ClassCss(f.kind) +
           (f.suspect != 0 ? " sus" : "") + "\" data-frame=\"" + std::to_string(f.frame) + "\" data-class=\"" +
           ClassWord(f.kind) + "\" data-channel=\"" + ChannelWord(f.channel) + "\" data-action=\"" +
           ActionWord(f, in.preview) + "\" data-first=\"" + std::to_string(f.frame - kReportSide + from) +
           "\" data-suspect=\"" + std::to_string(f.suspect) + "\">\n<figcaption>";
    if (!in.trackLabel.empty()) {
        out += "<span class=\"tn\">";
        AppendEscaped(out, in.trackLabel);
        out += "</span><br>";
    }
    out += "<a class=\"t\" href=\"";
    AppendEscaped(out, link);
    out += "\">" + ReportClock(f.frame) + "</a> <span class=\"k " + ClassCss(f.kind) + "\">" + ClassWord(f.kind) +
           "</span> " + ChannelWord(f.channel) + "<br>" + ActionWord(f, in.preview) + " \xC2\xB7 frame <span class=\"t\">" +
           std::to_string(f.frame) + "</span> \xC2\xB7 " + (f.repaired ? "change " : "spike ") + Grouped(ReportMagnitude(f)) +
           "</figcaption>\n";
    if (f.suspect != 0) {
        out += "<p class=\"why\">Suspect: ";
        AppendEscaped(out, SuspectWords(f));
        out += "</p>\n";
    }
    out += "<svg viewBox=\"0 0 330 138\" role=\"img\" aria-label=\"both channels before and after\">\n";
    for (int top : stripTop)
        out += "<rect class=\"bg\" x=\"" + x(0) + "\" y=\"" + std::to_string(top - 2) + "\" width=\"" +
               std::to_string(step * (kReportSpan - 1)) + "\" height=\"" + std::to_string(stripHeight + 4) + "\"/>";
    out += "<line class=\"c\" x1=\"" + x(kReportSide) + "\" x2=\"" + x(kReportSide) + "\" y1=\"0\" y2=\"138\"/>\n";
    for (int ch = 0; ch < 2; ++ch) {
        bool named = f.channel == -1 || f.channel == ch;
        if (lo < 0 && hi > 0)
            out += "<line class=\"zero\" x1=\"" + x(0) + "\" x2=\"" + x(kReportSpan - 1) + "\" y1=\"" + y(ch, 0) +
                   "\" y2=\"" + y(ch, 0) + "\"/>\n";
        // The channel's letter at the left, bold when the finding is in it; the scale at the right.
        out += std::string("<text x=\"0\" y=\"") + std::to_string(stripTop[ch] + stripHeight / 2 + 3) + "\"" +
               (named ? " class=\"on\"" : "") + ">" + (ch == 0 ? "L" : "R") + "</text><text x=\"" +
               x(kReportSpan - 1) + "\" dx=\"6\" y=\"" + std::to_string(stripTop[ch] + 6) + "\">" + Grouped(hi) +
               "</text><text x=\"" + x(kReportSpan - 1) + "\" dx=\"6\" y=\"" +
               std::to_string(stripTop[ch] + stripHeight) + "\">" + Grouped(lo) + "</text>\n";
        for (int pass = 0; pass < 2 && from < to; ++pass) {
            const int16_t* v = pass == 0 ? f.before[ch] : f.after[ch];
            out += std::string("<path class=\"") + (pass == 0 ? "b" : "a") + "\" data-ch=\"" +
                   (ch == 0 ? "left" : "right") + "\" data-v=\"";
            for (int k = from; k < to; ++k) out += std::to_string(v[k]) + (k + 1 < to ? "," : "");
            // One step right per frame, each as a relative line.
            out += "\" d=\"M" + x(from) + "," + y(ch, v[from]) + "l";
            for (int k = from + 1; k < to; ++k)
                out += std::to_string(step) + "," + std::to_string(height(ch, v[k]) - height(ch, v[k - 1])) +
                       (k + 1 < to ? " " : "");
            out += "\"/>\n";
        }
        // What was taken out: the before line red around every changed sample.
        for (int k = from; k < to;) {
            if (f.before[ch][k] == f.after[ch][k]) {
                ++k;
                continue;
            }
            int end = k;
            while (end + 1 < to && f.before[ch][end + 1] != f.after[ch][end + 1]) ++end;
            int a = std::max(k - 1, from), b = std::min(end + 1, to - 1);
            out += "<path class=\"o\" d=\"M" + x(a) + "," + y(ch, f.before[ch][a]);
            for (int j = a + 1; j <= b; ++j) Put(out, "L", x(j), ",", y(ch, f.before[ch][j]));
            out += "\"/>\n";
            k = end + 1;
        }
        // The finding's own sample, before and after, when it changed.
        if (f.before[ch][kReportSide] != f.after[ch][kReportSide])
            out += "<circle class=\"d\" cx=\"" + x(kReportSide) + "\" cy=\"" + y(ch, f.before[ch][kReportSide]) +
                   "\" r=\"2.2\"/><circle class=\"r\" cx=\"" + x(kReportSide) + "\" cy=\"" +
                   y(ch, f.after[ch][kReportSide]) + "\" r=\"2.2\"/>\n";
    }
    out += "</svg>\n";
    AppendListening(out, f);
    if (f.repaired && !in.preview && !in.undoTarget.empty()) {
        out += "<div class=\"undo\">Undo: <code>";
        AppendEscaped(out, UndoCommand(in.undoPrefix, std::to_string(f.frame), in.undoTarget));
        out += "</code></div>\n";
    }
    out += "</figure>\n";
}

// The picture of one finding, shared by the track's page and the album's.
#include <algorithm>
#include <string>

#include "doubtful_repairs.h"
#include "report_html.h"

namespace {
// Seconds as a media fragment takes them: frame / rate to the microsecond, without
// trailing zeros.
std::string Seconds(int64_t frame, unsigned rate) {
    const int64_t r = rate, micro = (frame * 2000000 + r) / (2 * r);
    std::string text = std::to_string(micro / 1000000), part = std::to_string(1000000 + micro % 1000000).substr(1);
    while (!part.empty() && part.back() == '0') part.pop_back();
    return part.empty() ? text : text + "." + part;
}

// Two players, before and after, each a media fragment of its stretch: the side the
// track holds from the track file itself, the other from the listen file, where the
// stretches lie back to back. On the album page the players are on the track's page.
void AppendListening(std::string& out, const ReportFinding& f, const PictureContext& in) {
    if (!in.pageUrl.empty()) {
        out += "<div class=\"listen\"><span><a class=\"l\" href=\"";
        AppendEscaped(out, in.pageUrl + "#" + Anchor(f));
        out += "\">Listen before and after</a> on the track\xE2\x80\x99s page</span></div>\n";
        return;
    }
    if (f.listenFrames == 0 || in.trackUrl.empty()) return;
    out += "<div class=\"listen\" data-first=\"" + std::to_string(f.listenFirst) + "\" data-frames=\"" +
           std::to_string(f.listenFrames) + "\" data-at=\"" + std::to_string(f.listenAt) + "\" data-rate=\"" +
           std::to_string(in.rate) + "\"><span>Listen: " + Seconds(f.listenFrames, in.rate) + " s from " +
           Seconds(f.frame - f.listenFirst, in.rate) + " s before it</span>";
    for (int pass = 0; pass < 2; ++pass) {
        const bool fromTrack = (pass == 1) != in.preview;  // the track holds "after", in a preview "before"
        const int64_t first = fromTrack ? f.listenFirst : f.listenAt;
        out += pass == 0 ? "<span>before</span>" : "<span>after</span>";
        out += "<audio controls preload=\"none\" class=\"" + std::string(pass == 0 ? "before" : "after") + "\" src=\"";
        AppendEscaped(out, (fromTrack ? in.trackUrl : in.listenUrl) + "#t=" + Seconds(first, in.rate) + "," +
                               Seconds(first + f.listenFrames, in.rate));
        out += "\"></audio>";
    }
    out += "</div>\n";
}

// How a picture is drawn: the frames drawn (outside the data are not), the scale of
// both channels, and where each strip lies.
struct Scale {
    int from = 0, to = 0, lo = 0, hi = 0;
    static constexpr int kStripTop[2] = {4, 74};
    static constexpr int kStripHeight = 60, kStep = 4, kLeft = 14;
    int64_t Height(int ch, int v) const {
        return kStripTop[ch] + static_cast<int64_t>(hi - v) * kStripHeight / (hi - lo);
    }
    std::string Y(int ch, int v) const { return std::to_string(Height(ch, v)); }
    static std::string X(int k) { return std::to_string(kLeft + kStep * k); }
};

Scale ScaleOf(const ReportFinding& f, int64_t frames) {
    Scale s;
    s.from = static_cast<int>(std::clamp<int64_t>(-(f.frame - kReportSide), 0, kReportSpan));
    s.to = static_cast<int>(std::clamp<int64_t>(frames - (f.frame - kReportSide), 0, kReportSpan));
    bool any = false;
    for (int ch = 0; ch < 2; ++ch)
        for (int k = s.from; k < s.to; ++k)
            for (int v : {int{f.before[ch][k]}, int{f.after[ch][k]}}) {
                s.lo = any ? std::min(s.lo, v) : v;
                s.hi = any ? std::max(s.hi, v) : v;
                any = true;
            }
    if (s.hi == s.lo) {
        --s.lo;
        ++s.hi;
    }
    return s;
}

// The figure's opening and its caption. On the album page the caption names the
// track and its time leads to the finding on the track's page.
void AppendCaption(std::string& out, const ReportFinding& f, const PictureContext& in, const Scale& s) {
    const std::string id = Anchor(f);
    const std::string link = in.pageUrl.empty() ? "#" + id : in.pageUrl + "#" + id;
    out += "<figure id=\"" + in.idPrefix + id + "\" class=\"p " + ClassCss(f.kind) + (f.suspect != 0 ? " sus" : "") +
           "\" data-frame=\"" + std::to_string(f.frame) + "\" data-class=\"" + ClassWord(f.kind) +
           "\" data-channel=\"" + ChannelWord(f.channel) + "\" data-action=\"" + ActionWord(f, in.preview) +
           "\" data-first=\"" + std::to_string(f.frame - kReportSide + s.from) + "\" data-suspect=\"" +
           std::to_string(f.suspect) + "\">\n<figcaption>";
    if (!in.trackLabel.empty()) {
        out += "<span class=\"tn\">";
        AppendEscaped(out, in.trackLabel);
        out += "</span><br>";
    }
    out += "<a class=\"t\" href=\"";
    AppendEscaped(out, link);
    out += "\">" + ReportClock(f.frame) + "</a> <span class=\"k " + ClassCss(f.kind) + "\">" + ClassWord(f.kind) +
           "</span> " + ChannelWord(f.channel) + "<br>" + ActionText(f, in.preview) +
           " \xC2\xB7 frame <span class=\"t\">" + std::to_string(f.frame) + "</span> \xC2\xB7 " +
           (f.repaired ? "change " : "spike ") + Grouped(ReportMagnitude(f)) + "</figcaption>\n";
    if (f.suspect != 0) {
        out += "<p class=\"why\">Suspect: ";
        AppendEscaped(out, SuspectWords(f));
        out += "</p>\n";
    }
}

// One channel's strip: its letter and scale, the lines before and after, what was
// taken out, and the finding's own sample.
void AppendChannel(std::string& out, const ReportFinding& f, int ch, const Scale& s) {
    const int from = s.from, to = s.to, top = Scale::kStripTop[ch];
    const bool named = f.channel == -1 || f.channel == ch;
    if (s.lo < 0 && s.hi > 0)
        out += "<line class=\"zero\" x1=\"" + Scale::X(0) + "\" x2=\"" + Scale::X(kReportSpan - 1) + "\" y1=\"" +
               s.Y(ch, 0) + "\" y2=\"" + s.Y(ch, 0) + "\"/>\n";
    // The channel's letter at the left, bold when the finding is in it; the scale at the right.
    out += std::string("<text x=\"0\" y=\"") + std::to_string(top + Scale::kStripHeight / 2 + 3) + "\"" +
           (named ? " class=\"on\"" : "") + ">" + (ch == 0 ? "L" : "R") + "</text><text x=\"" +
           Scale::X(kReportSpan - 1) + "\" dx=\"6\" y=\"" + std::to_string(top + 6) + "\">" + Grouped(s.hi) +
           "</text><text x=\"" + Scale::X(kReportSpan - 1) + "\" dx=\"6\" y=\"" +
           std::to_string(top + Scale::kStripHeight) + "\">" + Grouped(s.lo) + "</text>\n";
    for (int pass = 0; pass < 2 && from < to; ++pass) {
        const int16_t* v = pass == 0 ? f.before[ch] : f.after[ch];
        out += std::string("<path class=\"") + (pass == 0 ? "b" : "a") + "\" data-ch=\"" +
               (ch == 0 ? "left" : "right") + "\" data-v=\"";
        for (int k = from; k < to; ++k) out += std::to_string(v[k]) + (k + 1 < to ? "," : "");
        // One step right per frame, each as a relative line.
        out += "\" d=\"M" + Scale::X(from) + "," + s.Y(ch, v[from]) + "l";
        for (int k = from + 1; k < to; ++k)
            out += std::to_string(Scale::kStep) + "," + std::to_string(s.Height(ch, v[k]) - s.Height(ch, v[k - 1])) +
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
        out += "<path class=\"o\" d=\"M" + Scale::X(a) + "," + s.Y(ch, f.before[ch][a]);
        for (int j = a + 1; j <= b; ++j) Put(out, "L", Scale::X(j), ",", s.Y(ch, f.before[ch][j]));
        out += "\"/>\n";
        k = end + 1;
    }
    // The finding's own sample, before and after, when it changed.
    if (f.before[ch][kReportSide] != f.after[ch][kReportSide])
        out += "<circle class=\"d\" cx=\"" + Scale::X(kReportSide) + "\" cy=\"" + s.Y(ch, f.before[ch][kReportSide]) +
               "\" r=\"2.2\"/><circle class=\"r\" cx=\"" + Scale::X(kReportSide) + "\" cy=\"" +
               s.Y(ch, f.after[ch][kReportSide]) + "\" r=\"2.2\"/>\n";
}
}  // namespace

// One finding: its facts and both channels, 32 frames either side, on one scale:
// the samples before as a wide pale line, after as a thin dark one, the before line
// red where samples changed; the finding's frame dashed, its own sample with a red
// dot before and a green one after when it changed. Below: the stretch around it to
// listen to, before and after; for a repair, the command that undoes it.
void AppendPicture(std::string& out, const ReportFinding& f, const PictureContext& in) {
    const Scale s = ScaleOf(f, in.frames);
    AppendCaption(out, f, in, s);
    out += "<svg viewBox=\"0 0 330 138\" role=\"img\" aria-label=\"both channels before and after\">\n";
    for (int top : Scale::kStripTop)
        out += "<rect class=\"bg\" x=\"" + Scale::X(0) + "\" y=\"" + std::to_string(top - 2) + "\" width=\"" +
               std::to_string(Scale::kStep * (kReportSpan - 1)) + "\" height=\"" +
               std::to_string(Scale::kStripHeight + 4) + "\"/>";
    out += "<line class=\"c\" x1=\"" + Scale::X(kReportSide) + "\" x2=\"" + Scale::X(kReportSide) +
           "\" y1=\"0\" y2=\"138\"/>\n";
    for (int ch = 0; ch < 2; ++ch) AppendChannel(out, f, ch, s);
    out += "</svg>\n";
    AppendListening(out, f, in);
    if (f.repaired && !in.preview && !in.undoTarget.empty()) {
        out += "<div class=\"undo\">Undo: <code>";
        AppendEscaped(out, UndoCommand(in.undoPrefix, std::to_string(f.frame), in.undoTarget));
        out += "</code></div>\n";
    }
    out += "</figure>\n";
}

// The review page: one HTML file with inline CSS and SVG, nothing loaded from
// elsewhere and no script. Its parts, top to bottom: the facts of the run, an
// overview of the whole track with a mark per finding, a picture of each chosen
// finding (both channels, before and after), and a compact table of the others.
//
// Every picture and mark carries its numbers in data attributes (frames and exact
// sample values), so that tests and other tools can read them back.
#include "report.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <unistd.h>

namespace {

// The page takes the track to be at this rate when it turns frames into times. The facts also
// spell the rate out as text, so a change here needs one there.
constexpr int kRate = 44100;
constexpr int kClasses = 3;
// This table, the two after it and the overview's lanes are indexed by ClassOf, so their entries
// must keep one common order.
constexpr const char* kClassWord[kClasses] = {"sure", "unsure", "unremovable"};
constexpr const char* kClassTitle[kClasses] = {"Sure pops", "Unsure pops", "Unremovable pops"};
// CSS class of each finding class: colour of marks, badges and table rows.
constexpr const char* kClassCss[kClasses] = {"s", "u", "x"};

// The enumerator's value serves as an index without a check, so it must be 0, 1 or 2, in the order
// of the tables above.
int ClassOf(const ReportFinding& f) { return static_cast<int>(f.kind); }

// Appends the pieces in order (texts or strings).
template <typename... Pieces>
void Put(std::string& out, const Pieces&... pieces) {
    (out.append(pieces), ...);
}

// ---- text ------------------------------------------------------------------------------

// Length of the UTF-8 sequence at text[at], or 0 when it is not a valid one
// (overlong, surrogate, beyond U+10FFFF, cut short).
size_t Utf8Length(std::string_view text, size_t at) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(at);
    // The lead byte alone sets the expected length. Leads that cannot start a sequence (ASCII,
    // continuation bytes, 0xC0, 0xC1 and those above 0xF4) are refused on the next line, which
    // also keeps the reads below inside the text: E2 82 at the very end expects three bytes, finds
    // two and gives 0.
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
    // Four leads allow a narrower range for their second byte than the general 0x80 to 0xBF. F4
    // 90, for example, would start U+110000.
    unsigned char second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
    return length;
}

// Appends text for an HTML element or a quoted attribute: markup characters as
// references, control characters and bytes that are not UTF-8 as U+FFFD.
void AppendEscaped(std::string& out, std::string_view text) {
    // The loop header does not advance at: each branch steps over what it has used, one byte or a
    // whole sequence.
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            size_t length = Utf8Length(text, at);
            // A bad byte costs one U+FFFD and one step, so that a good character right after it
            // survives: C3 41 becomes U+FFFD and "A".
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++at;
            } else {
                out.append(text, at, length);
                at += length;
            }
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // A tab passes unchanged, while a line break in a name or an option becomes
                // U+FFFD. Bytes from 0x80 on were dealt with above and do not get here.
                if ((c < 0x20 && c != '\t') || c == 0x7F)
                    out += "\xEF\xBF\xBD";
                else
                    out += static_cast<char>(c);
        }
        ++at;
    }
}

// 1234567 as "1,234,567", for the reader; data attributes keep plain digits.
std::string Grouped(int64_t n) {
    // The sign is put on at the end, so that the digits alone decide where commas go.
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in front of a digit when the digits still to come, this one included, are a
        // multiple of three: in 1234567 that is at k = 1 (six left) and k = 4 (three left).
        if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return n < 0 ? "-" + out : out;
}

// The length of the track, h:mm:ss, to the nearest second.
std::string TrackLength(int64_t frames) {
    // Half a second's frames are added before the whole division to round to the nearest: 22,049
    // frames give 0 seconds, 22,050 give 1.
    int64_t seconds = (frames + kRate / 2) / kRate;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// A finding in both channels has channel -1, which AppendPicture and ReportMagnitude test for by
// value. Here any value other than 0 and 1 reads as both.
const char* ChannelWord(int channel) {
    return channel == 0 ? "left" : channel == 1 ? "right" : "both";
}

const char* ActionWord(const ReportFinding& f, bool preview) {
    if (!f.repaired) return "kept";
    return preview ? "would be repaired" : "repaired";
}

// The anchor of a finding: f<frame>, with l or r for a finding in one channel
// (a frame can hold a left and a right finding of different classes).
std::string Anchor(const ReportFinding& f) {
    // The overview's marks link to this id, and the finding's picture or table row carries it, so
    // all of them must build it here. A left finding at frame 500 is f500l, one in both channels
    // f500. It holds letters and digits only, which lets the table write it without quotes.
    std::string id = "f";
    id += std::to_string(f.frame);
    if (f.channel == 0) id += 'l';
    if (f.channel == 1) id += 'r';
    return id;
}

// ---- the page's parts ------------------------------------------------------------------

const char* const kStyle = R"(<style>
:root{--s:#0b6bcb;--u:#d98a00;--x:#c23b22;--ink:#1d232b;--dim:#5f6b7a;--line:#d8dee6;--bg:#f6f8fa}
*{box-sizing:border-box}
html{scroll-padding-top:32px}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);background:#fff}
main{max-width:1280px;margin:0 auto;padding:20px 24px 48px}
h1{font-size:22px;margin:0 0 12px;overflow-wrap:anywhere}
h2{font-size:18px;margin:32px 0 8px;padding-bottom:4px;border-bottom:1px solid var(--line)}
h3{font-size:16px;margin:22px 0 8px}
code,.t{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:13px}
code{background:var(--bg);border:1px solid var(--line);border-radius:4px;padding:1px 5px;overflow-wrap:anywhere}
var{font-style:normal;font-weight:700;color:var(--x)}
.facts{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px;margin:0 0 12px}
.facts dt{color:var(--dim)}.facts dd{margin:0;overflow-wrap:anywhere}
.note{background:var(--bg);border-left:4px solid var(--s);padding:8px 12px;margin:12px 0}
.k{display:inline-block;padding:0 7px;border-radius:9px;color:#fff;font-size:12px;font-weight:600;line-height:18px}
.k.s{background:var(--s)}.k.u{background:var(--u)}.k.x{background:var(--x)}
.legend{display:flex;flex-wrap:wrap;gap:6px 18px;margin:6px 0;color:var(--dim);font-size:13px;align-items:center}
.sw{display:inline-block;width:12px;height:12px;border-radius:2px;vertical-align:-1px;margin-right:5px}
.sw.s{background:var(--s)}.sw.u{background:var(--u)}.sw.x{background:var(--x)}
.sw.b{background:#c3cad4;height:4px;vertical-align:3px;width:18px}.sw.a{background:var(--ink);height:2px;vertical-align:4px;width:18px}
.sw.o{background:#e0312b;height:2px;vertical-align:4px;width:18px}.sw.d{background:#e0312b;border-radius:6px}.sw.r{background:#1a9e55;border-radius:6px}
.ov{display:grid;grid-template-columns:44px 1fr;gap:0 6px;align-items:stretch}
.ov .lab{display:grid;grid-template-rows:30px 6px 80px 8px 80px;font-size:12px;color:var(--dim);text-align:right}
.ov .lab span{align-self:center}
.ov svg{width:100%;height:204px;display:block;background:#fbfcfd;border:1px solid var(--line)}
.axis{display:flex;justify-content:space-between;margin-left:50px;font-size:12px;color:var(--dim)}
svg .s{fill:var(--s)}svg .u{fill:var(--u)}svg .x{fill:var(--x)}
svg .env{fill:#8796a8}svg .mid{stroke:#c9d1db;stroke-width:1;vector-effect:non-scaling-stroke}
svg a:hover rect{fill:var(--ink)}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(290px,1fr));gap:12px}
figure{margin:0;border:1px solid var(--line);border-radius:6px;padding:8px 10px 6px;background:#fff;content-visibility:auto;contain-intrinsic-size:auto 190px}
figure:target{outline:3px solid var(--s);outline-offset:1px;background:#eef5fd}
figcaption{font-size:13px;color:var(--dim);margin-bottom:4px}
figcaption a{color:var(--ink);font-weight:600;text-decoration:none}
figure svg{width:100%;height:auto;display:block}
figure .b{fill:none;stroke:#c3cad4;stroke-width:3;stroke-linejoin:round}
figure .o{fill:none;stroke:#e0312b;stroke-width:1.6;stroke-linejoin:round}
figure .a{fill:none;stroke:var(--ink);stroke-width:1.2;stroke-linejoin:round}
figure .c{stroke:#9aa5b4;stroke-dasharray:2 2}
figure .zero{stroke:#e3e8ee}figure .bg{fill:#f8fafc}
figure .d{fill:#e0312b}figure .r{fill:#1a9e55}
figure text{font-size:10px;fill:#8a95a3;font-family:ui-monospace,"DejaVu Sans Mono",monospace}
figure text.on{fill:var(--ink);font-weight:700}
#table pre{margin:0;font:13px/20px ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;tab-size:12}
#table .th{position:sticky;top:0;z-index:1;background:#fff;color:var(--dim);font-weight:600;border-bottom:1px solid var(--line)}
.th span,.blk b{padding-left:6px;border-left:4px solid transparent}
.blk{content-visibility:auto;contain-intrinsic-size:auto 20000px}
.blk b{font-weight:400;border-color:var(--s)}.blk .u{border-color:var(--u)}.blk .x{border-color:var(--x)}
.blk b:target{background:#dbe9fb;outline:2px solid var(--s)}
a{color:var(--s)}
</style>
)";

// The undo command with its frame placeholder shown as a variable.
void AppendUndoCommand(std::string& out, const std::string& command) {
    const std::string marker = "--frames N";
    size_t at = command.find(marker);
    out += "<code>";
    if (at == std::string::npos) {
        AppendEscaped(out, command);
    } else {
        // The marker's last character is the N itself, so n is its index: in "x --frames N y" the
        // marker starts at 2 and n is 11. The command is escaped in two parts around it, because
        // escaping the whole would turn the var tags into text.
        size_t n = at + marker.size() - 1;
        AppendEscaped(out, std::string_view(command).substr(0, n));
        out += "<var>N</var>";
        AppendEscaped(out, std::string_view(command).substr(n + 1));
    }
    out += "</code>";
}

void AppendFacts(std::string& out, const ReportInput& in) {
    // The repaired and kept counts are worked out from the list of findings, while the counts per
    // class further down are shown as the input gives them.
    unsigned repaired = 0;
    for (const ReportFinding& f : in.findings) repaired += f.repaired ? 1 : 0;
    unsigned kept = static_cast<unsigned>(in.findings.size()) - repaired;

    // The heading names the file; the facts give the whole path.
    size_t slash = in.trackName.find_last_of('/');
    // A name without a slash, or one that ends in a slash, is shown whole, so that the heading is
    // not left empty: "a/b.wav" gives "b.wav", and "a/" stays "a/".
    out += "<h1>Review of ";
    AppendEscaped(out, slash == std::string::npos || slash + 1 == in.trackName.size()
                           ? in.trackName
                           : in.trackName.substr(slash + 1));
    out += "</h1>\n<dl class=\"facts\">\n<dt>Track</dt><dd id=\"track\">";
    AppendEscaped(out, in.trackName);
    out += "</dd>\n<dt>Length</dt><dd id=\"length\">" + TrackLength(in.frames) + " (" +
           Grouped(in.frames) + " frames at 44,100 Hz)</dd>\n<dt>Options</dt><dd id=\"options\"><code>";
    AppendEscaped(out, in.options);
    out += "</code></dd>\n<dt>Run</dt><dd>";
    // The literal is broken before "after" because a hex escape takes in every hex digit that
    // follows it: the "a" would otherwise become part of \x9C.
    out += in.preview ? "preview: the track was not changed; \xE2\x80\x9C" "after\xE2\x80\x9D shows what wavmend would write"
                      : "repair: \xE2\x80\x9C" "after\xE2\x80\x9D shows what wavmend wrote";
    out += "</dd>\n<dt>Found</dt><dd id=\"counts\" data-sure=\"" + std::to_string(in.sure) +
           "\" data-unsure=\"" + std::to_string(in.unsure) + "\" data-unremovable=\"" +
           std::to_string(in.unremovable) + "\"><span class=\"k s\">" + Grouped(in.sure) +
           " sure</span> <span class=\"k u\">" + Grouped(in.unsure) +
           " unsure</span> <span class=\"k x\">" + Grouped(in.unremovable) + " unremovable</span></dd>\n";
    out += std::string("<dt>") + (in.preview ? "Would repair" : "Repaired") + "</dt><dd id=\"actions\" data-repaired=\"" +
           std::to_string(repaired) + "\" data-kept=\"" + std::to_string(kept) + "\">" +
           Grouped(repaired) + " of " + Grouped(static_cast<int64_t>(in.findings.size())) +
           " findings; " + Grouped(kept) + " kept as they are</dd>\n</dl>\n";

    // A negative value means that the scan was not cut short; 0 counts as a frame and shows the
    // note.
    if (in.scanStoppedAt >= 0)
        out += "<p class=\"note\" id=\"scan-stopped\" data-frame=\"" + std::to_string(in.scanStoppedAt) +
               "\">wavmend\xE2\x80\x99s scan stopped at its 64,000th finding, at " + ReportClock(in.scanStoppedAt) +
               " (frame " + Grouped(in.scanStoppedAt) + "): the rest of the track was not scanned for pops.</p>\n";
    // A preview has nothing to undo, so it gets the hint on running again in place of the undo
    // command. A run that repaired nothing gets neither note.
    if (in.preview) {
        out += "<p class=\"note\">This was a preview: nothing was written. Run again without "
               "<code>--preview</code> to make these repairs.</p>\n";
    } else if (repaired > 0) {
        out += "<p class=\"note\" id=\"undo\">To reject a repair, put its original samples back with ";
        AppendUndoCommand(out, in.undoCommand);
        out += ", <var>N</var> being the finding\xE2\x80\x99s frame (several frames separated by commas; "
               "without <code>--frames</code> every repair is undone).</p>\n";
    }
}

// The whole track: left channel above the right, each as the band between its
// lowest and highest sample per column, scaled to the track's peak; above them
// three lanes of marks, one per class. A mark stands for the findings of its class
// in one column and links to the first of them.
void AppendOverview(std::string& out, const ReportInput& in) {
    // One unit of the drawing's width is one envelope column. Without an envelope the width is
    // 1200, so that marks can still be placed.
    const int columns = in.envelope.empty() ? 1200 : static_cast<int>(in.envelope.size());
    // These positions fit a drawing 204 high: lanes of 8 from 1, 11 and 21, then the channels as
    // 38 to either side of 76 and 164. The grid rows of ".ov .lab" in kStyle (30, 6, 80, 8, 80)
    // put the labels beside them, so the two must be changed together.
    const int laneTop[kClasses] = {1, 11, 21};
    const int channelMid[2] = {76, 164};
    const int halfHeight = 38;

    // Starting at 1 keeps the scaling below from dividing by zero for a silent track or an empty
    // envelope. The values are widened to int so that -32768 has a positive counterpart.
    int peak = 1;
    for (const EnvelopeColumn& c : in.envelope)
        for (int ch = 0; ch < 2; ++ch) peak = std::max({peak, std::abs(int{c.low[ch]}), std::abs(int{c.high[ch]})});

    out += "<h2>Overview</h2>\n<div class=\"legend\"><span><span class=\"sw s\"></span>sure (both channels)</span>"
           "<span><span class=\"sw u\"></span>unsure (one channel)</span>"
           "<span><span class=\"sw x\"></span>unremovable (a spike two frames long)</span>"
           "<span>Each mark leads to its finding; a mark that stands for several (taller when more) leads to the first.</span>"
           "<span>Waveform scaled to the track\xE2\x80\x99s peak, \xC2\xB1" + Grouped(peak) + ".</span></div>\n";
    out += "<div class=\"ov\"><div class=\"lab\"><span>marks</span><span></span><span>L</span><span></span><span>R</span></div>\n";
    out += "<svg id=\"overview\" viewBox=\"0 0 " + std::to_string(columns) +
           " 204\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"Overview of the whole track\">\n";
    for (int ch = 0; ch < 2; ++ch) {
        int mid = channelMid[ch];
        out += "<line class=\"mid\" x1=\"0\" x2=\"" + std::to_string(columns) + "\" y1=\"" + std::to_string(mid) +
               "\" y2=\"" + std::to_string(mid) + "\"/>\n";
        // The middle line is drawn even without an envelope; the outline reads the first column
        // and needs one.
        if (in.envelope.empty()) continue;
        // SVG counts y downwards, so positive samples are subtracted from the middle. The product
        // is taken before the division to keep precision: with a peak of 10000, a value of 5000 in
        // the left channel lies 19 above 76, at 57.
        auto y = [&](int v) { return std::to_string(mid - static_cast<int64_t>(v) * halfHeight / peak); };
        // The upper outline left to right, then the lower one back, each column a step.
        out += "<path class=\"env\" d=\"M0," + y(in.envelope[0].high[ch]);
        // Column c covers x from c to c + 1: the path moves to the column's height, then across
        // it. The way back does the same with the low values from the right, so that the closed
        // shape is filled between the two.
        for (int c = 0; c < columns; ++c)
            Put(out, "V", y(in.envelope[static_cast<size_t>(c)].high[ch]), "H", std::to_string(c + 1));
        for (int c = columns - 1; c >= 0; --c)
            Put(out, "V", y(in.envelope[static_cast<size_t>(c)].low[ch]), "H", std::to_string(c));
        out += "Z\"/>\n";
    }

    // The marks of each class, column by column; a mark's height grows with the
    // number of findings it stands for (square root, relative to the busiest column).
    struct Mark {
        size_t first;  // index of its first finding
        // column is a place in the drawing, while last is the frame of the latest finding counted.
        int64_t column, last, count;
    };
    // At least 1, because columnOf divides by it.
    const int64_t frames = std::max<int64_t>(in.frames, 1);
    // With 1200 columns and 2,400,000 frames, frame 1,000,000 falls in column 500. The clamp keeps
    // a finding at or past the track's end in the last column.
    auto columnOf = [&](const ReportFinding& f) { return std::clamp<int64_t>(f.frame * columns / frames, 0, columns - 1); };
    for (int cls = 0; cls < kClasses; ++cls) {
        std::vector<Mark> marks;
        for (size_t k = 0; k < in.findings.size(); ++k) {
            const ReportFinding& f = in.findings[k];
            if (ClassOf(f) != cls) continue;
            // Only the latest mark is compared, which relies on findings coming in frame order:
            // those of one class and column then follow each other. A new mark starts with a count
            // of 0, and the lines below count its first finding like the others.
            if (marks.empty() || marks.back().column != columnOf(f))
                marks.push_back({k, columnOf(f), f.frame, 0});
            marks.back().last = f.frame;
            ++marks.back().count;
        }
        // The busiest column is taken for each class by itself, so heights compare within a lane
        // and not between lanes.
        int64_t busiest = 1;
        for (const Mark& m : marks) busiest = std::max(busiest, m.count);
        for (const Mark& m : marks) {
            const ReportFinding& first = in.findings[m.first];
            // The height runs from 3 to 8, and 8 is the lane's full height. Where the busiest
            // column holds 25 findings, it gets 8 and a column with one gets 3 + 5 * 0.2 = 4.
            int height = 3 + static_cast<int>(std::lround(5 * std::sqrt(static_cast<double>(m.count) / static_cast<double>(busiest))));
            // A mark is three units wide and centred on its column, but held inside the drawing:
            // of 1200 columns, column 0 starts at 0 and column 1199 at 1197. The inner max keeps
            // the upper bound from falling below the lower one, which clamp requires.
            int64_t x = std::clamp<int64_t>(m.column - 1, 0, std::max(columns - 3, 0));
            // The y is counted back from the lane's lower edge, so that marks of all heights stand
            // on one line.
            out += "<a href=\"#" + Anchor(first) + "\"><rect class=\"" + kClassCss[cls] + "\" x=\"" + std::to_string(x) +
                   "\" y=\"" + std::to_string(laneTop[cls] + 8 - height) + "\" width=\"3\" height=\"" +
                   std::to_string(height) + "\" data-count=\"" + std::to_string(m.count) + "\" data-first=\"" +
                   std::to_string(first.frame) + "\" data-last=\"" + std::to_string(m.last) + "\"><title>" + kClassWord[cls] + " ";
            // The channel is named for a single finding only, since those gathered in one mark may
            // lie in different channels.
            if (m.count == 1)
                out += std::string(ChannelWord(first.channel)) + " " + ReportClock(first.frame) + ", frame " +
                       std::to_string(first.frame);
            else
                out += "\xC3\x97" + std::to_string(m.count) + " " + ReportClock(first.frame) + " to " + ReportClock(m.last);
            out += "</title></rect></a>\n";
        }
    }
    out += "</svg></div>\n<div class=\"axis\">";
    // Five times, at the start, the quarters and the end. The axis is spread evenly over the same
    // width as the drawing.
    for (int k = 0; k <= 4; ++k) out += "<span>" + TrackLength(in.frames * k / 4) + "</span>";
    out += "</div>\n";
}

// One finding: its facts and both channels, 32 frames either side, on one scale:
// the samples before as a wide pale line, after as a thin dark one, the before line
// red where samples changed; the finding's frame dashed, its own sample with a red
// dot before and a green one after when it changed.
void AppendPicture(std::string& out, const ReportFinding& f, const ReportInput& in) {
    const int cls = ClassOf(f);
    // Frames outside the data are not drawn.
    int from = static_cast<int>(std::clamp<int64_t>(-(f.frame - kReportSide), 0, kReportSpan));
    // Index k of the window is frame f.frame - kReportSide + k, and from up to but not including
    // to are the indices inside the track. A finding at frame 10 of a 40-frame track has from = 22
    // (frame 0) and to = 62 (frame 40, the first one past the end).
    int to = static_cast<int>(std::clamp<int64_t>(in.frames - (f.frame - kReportSide), 0, kReportSpan));
    int lo = 0, hi = 0;
    // The first value sets both ends of the scale. Starting from 0 instead would flatten a picture
    // whose samples all lie far from zero.
    bool any = false;
    for (int ch = 0; ch < 2; ++ch)
        for (int k = from; k < to; ++k)
            for (int v : {int{f.before[ch][k]}, int{f.after[ch][k]}}) {
                lo = any ? std::min(lo, v) : v;
                hi = any ? std::max(hi, v) : v;
                any = true;
            }
    // A window of equal samples would make height divide by zero. One step of room on either side
    // puts its line in the middle of the strip.
    if (hi == lo) {
        --lo;
        ++hi;
    }
    // The strips take y from 4 to 64 and from 74 to 134 in a drawing 138 high, and each frame is
    // four units wide from x = 14 on. The letters L and R stand in the space to the left.
    const int stripTop[2] = {4, 74}, stripHeight = 60, step = 4, left = 14;
    // The highest value is at the strip's top and the lowest at its bottom, rounded to whole
    // units: with a scale of -1000 to 1000, 0 in the left channel is at 4 + 30 = 34.
    auto height = [&](int ch, int v) { return stripTop[ch] + static_cast<int64_t>(hi - v) * stripHeight / (hi - lo); };
    auto y = [&](int ch, int v) { return std::to_string(height(ch, v)); };
    auto x = [&](int k) { return std::to_string(left + step * k); };

    const std::string id = Anchor(f);
    // data-first is the frame of the first value in the data-v lists below, which is later than
    // the window's start when the track begins inside the window.
    out += "<figure id=\"" + id + "\" class=\"p " + kClassCss[cls] + "\" data-frame=\"" + std::to_string(f.frame) +
           "\" data-class=\"" + kClassWord[cls] + "\" data-channel=\"" + ChannelWord(f.channel) +
           "\" data-action=\"" + ActionWord(f, in.preview) + "\" data-first=\"" +
           std::to_string(f.frame - kReportSide + from) + "\">\n<figcaption><a class=\"t\" href=\"#" + id + "\">" +
           ReportClock(f.frame) + "</a> <span class=\"k " + kClassCss[cls] + "\">" + kClassWord[cls] +
           "</span> " + ChannelWord(f.channel) + "<br>" + ActionWord(f, in.preview) + " \xC2\xB7 frame <span class=\"t\">" +
           std::to_string(f.frame) + "</span> \xC2\xB7 " + (f.repaired ? "change " : "spike ") + Grouped(ReportMagnitude(f)) +
           "</figcaption>\n<svg viewBox=\"0 0 330 138\" role=\"img\" aria-label=\"both channels before and after\">\n";
    // The backgrounds come first because SVG paints later shapes over earlier ones.
    for (int top : stripTop)
        out += "<rect class=\"bg\" x=\"" + x(0) + "\" y=\"" + std::to_string(top - 2) + "\" width=\"" +
               std::to_string(step * (kReportSpan - 1)) + "\" height=\"" + std::to_string(stripHeight + 4) + "\"/>";
    out += "<line class=\"c\" x1=\"" + x(kReportSide) + "\" x2=\"" + x(kReportSide) + "\" y1=\"0\" y2=\"138\"/>\n";
    for (int ch = 0; ch < 2; ++ch) {
        bool named = f.channel == -1 || f.channel == ch;
        // The zero line is drawn when zero lies strictly inside the scale; outside it, the line
        // would fall beyond the strip.
        if (lo < 0 && hi > 0)
            out += "<line class=\"zero\" x1=\"" + x(0) + "\" x2=\"" + x(kReportSpan - 1) + "\" y1=\"" + y(ch, 0) +
                   "\" y2=\"" + y(ch, 0) + "\"/>\n";
        // The channel's letter at the left, bold when the finding is in it; the scale at the right.
        out += std::string("<text x=\"0\" y=\"") + std::to_string(stripTop[ch] + stripHeight / 2 + 3) + "\"" +
               (named ? " class=\"on\"" : "") + ">" + (ch == 0 ? "L" : "R") + "</text><text x=\"" +
               x(kReportSpan - 1) + "\" dx=\"6\" y=\"" + std::to_string(stripTop[ch] + 6) + "\">" + Grouped(hi) +
               "</text><text x=\"" + x(kReportSpan - 1) + "\" dx=\"6\" y=\"" +
               std::to_string(stripTop[ch] + stripHeight) + "\">" + Grouped(lo) + "</text>\n";
        // The before line goes first, so that the thinner after line lies on top and the pale one
        // shows around it. An empty window is skipped because the path starts by reading v[from].
        for (int pass = 0; pass < 2 && from < to; ++pass) {
            const int16_t* v = pass == 0 ? f.before[ch] : f.after[ch];
            out += std::string("<path class=\"") + (pass == 0 ? "b" : "a") + "\" data-ch=\"" +
                   (ch == 0 ? "left" : "right") + "\" data-v=\"";
            // The exact samples are written out because the drawn heights are rounded and cannot
            // give them back.
            for (int k = from; k < to; ++k) out += std::to_string(v[k]) + (k + 1 < to ? "," : "");
            // One step right per frame, each as a relative line.
            out += "\" d=\"M" + x(from) + "," + y(ch, v[from]) + "l";
            // Each step is the difference of two rounded heights, not a rounded difference, so the
            // rounding does not add up along the line and each point lands where y would put it.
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
            // The red line takes in one unchanged neighbour on each side, within the window, so
            // that it joins the pale line and a single changed sample still shows as a stroke.
            // Changes at 31 to 33 are drawn from 30 to 34.
            int a = std::max(k - 1, from), b = std::min(end + 1, to - 1);
            out += "<path class=\"o\" d=\"M" + x(a) + "," + y(ch, f.before[ch][a]);
            for (int j = a + 1; j <= b; ++j) Put(out, "L", x(j), ",", y(ch, f.before[ch][j]));
            out += "\"/>\n";
            // The walk goes on after the changed stretch, so each stretch is drawn once.
            k = end + 1;
        }
        // The finding's own sample, before and after, when it changed.
        if (f.before[ch][kReportSide] != f.after[ch][kReportSide])
            out += "<circle class=\"d\" cx=\"" + x(kReportSide) + "\" cy=\"" + y(ch, f.before[ch][kReportSide]) +
                   "\" r=\"2.2\"/><circle class=\"r\" cx=\"" + x(kReportSide) + "\" cy=\"" +
                   y(ch, f.after[ch][kReportSide]) + "\" r=\"2.2\"/>\n";
    }
    out += "</svg></figure>\n";
}

void AppendFindings(std::string& out, const ReportInput& in) {
    // This runs parallel to in.findings: the same k is used in both from here to the end of the
    // table.
    const std::vector<bool> pictured = ReportPictured(in.findings);
    std::array<int64_t, kClasses> total{}, drawn{};
    for (size_t k = 0; k < in.findings.size(); ++k) {
        ++total[static_cast<size_t>(ClassOf(in.findings[k]))];
        drawn[static_cast<size_t>(ClassOf(in.findings[k]))] += pictured[k] ? 1 : 0;
    }
    const int64_t all = static_cast<int64_t>(in.findings.size());
    // Findings without a picture go to the table, so the counts, the link to "rest" and the table
    // itself all follow from whether shown equals all.
    const int64_t shown = drawn[0] + drawn[1] + drawn[2];

    out += "<h2>Findings</h2>\n<p id=\"shown\" data-pictures=\"" + std::to_string(shown) + "\" data-findings=\"" +
           std::to_string(all) + "\" data-table=\"" + std::to_string(all - shown) + "\">";
    if (all == 0)
        out += "wavmend found nothing in this track.";
    else if (shown == all)
        out += "Pictures of all " + Grouped(all) + " findings, by class and in the order of the track.";
    else
        out += "Pictures of " + Grouped(shown) + " of " + Grouped(all) + " findings: the largest " +
               std::to_string(kReportPicturesPerClass) +
               " of each class, by the change at the frame (for a kept finding, the height of its spike); "
               "the other " + Grouped(all - shown) + " are in <a href=\"#rest\">the table</a> below.";
    out += "</p>\n";
    if (all == 0) return;
    out += "<div class=\"legend\"><span><span class=\"sw b\"></span>before</span><span><span class=\"sw a\"></span>after</span>"
           "<span><span class=\"sw o\"></span>samples that changed, as they were</span>"
           "<span><span class=\"sw d\"></span><span class=\"sw r\"></span>the finding\xE2\x80\x99s own sample before and after</span>"
           "<span>Dashed: the finding\xE2\x80\x99s frame, with 32 frames either side. Both channels on one scale; "
           "the finding\xE2\x80\x99s channel in bold.</span></div>\n";

    for (int cls = 0; cls < kClasses; ++cls) {
        if (drawn[static_cast<size_t>(cls)] == 0) continue;
        out += std::string("<h3>") + kClassTitle[cls] + ": ";
        if (drawn[static_cast<size_t>(cls)] == total[static_cast<size_t>(cls)])
            out += Grouped(total[static_cast<size_t>(cls)]);
        else
            out += "the largest " + Grouped(drawn[static_cast<size_t>(cls)]) + " of " + Grouped(total[static_cast<size_t>(cls)]);
        out += "</h3>\n<div class=\"grid\">\n";
        // The walk is over the findings and not by size, so a class's pictures come in the order
        // of the list.
        for (size_t k = 0; k < in.findings.size(); ++k)
            if (pictured[k] && ClassOf(in.findings[k]) == cls) AppendPicture(out, in.findings[k], in);
        out += "</div>\n";
    }

    if (shown == all) return;
    // The table, in the order of the track: one line per finding, in blocks that the
    // browser lays out only when they come into view (a table element per row would
    // cost it seconds at tens of thousands). Numbers are padded to the right, words
    // follow tabs; a line without a class is a sure pop's.
    constexpr int kBlock = 1000;
    // The column is at least as wide as its heading, "frame". Pictured findings count towards the
    // width too.
    size_t frameWidth = 5;
    for (const ReportFinding& f : in.findings) frameWidth = std::max(frameWidth, std::to_string(f.frame).size());
    // Text that is already wide enough is returned whole; the comparison keeps the unsigned
    // subtraction from wrapping.
    auto right = [](const std::string& text, size_t width) {
        return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
    };
    // The blanks in this heading match the columns of the rows below: the clock, a blank, the
    // padded frame, a blank and a size six wide. A change to a row's layout needs the same change
    // here.
    out += "<h2 id=\"rest\">The other " + Grouped(all - shown) +
           " findings</h2>\n<p>size: the change at the frame; for a kept finding, the height of its spike.</p>\n"
           "<div id=\"table\">\n<pre class=\"th\"><span>time           " + right("frame", frameWidth) +
           "   size\tclass\tchannel\taction</span></pre>";
    int64_t rows = 0;
    for (size_t k = 0; k < in.findings.size(); ++k) {
        // A pictured finding already has its anchor on its figure. Leaving it out here keeps each
        // id on the page once and gives the marks a single target.
        if (pictured[k]) continue;
        // Row 0 opens the first block, and row 1000 closes it and opens the second. The last block
        // is closed after the loop; there is one to close because at least one finding had no
        // picture.
        if (rows % kBlock == 0) out += std::string(rows > 0 ? "</pre>" : "") + "\n<pre class=\"blk\">";
        ++rows;
        const ReportFinding& f = in.findings[k];
        const int cls = ClassOf(f);
        out += "<b id=" + Anchor(f) + (cls == 0 ? "" : std::string(" class=") + kClassCss[cls]) + ">" +
               ReportClock(f.frame) + " " + right(std::to_string(f.frame), frameWidth) + " " +
               right(std::to_string(ReportMagnitude(f)), 6) + "\t" + kClassWord[cls] + "\t" +
               ChannelWord(f.channel) + "\t" + ActionWord(f, in.preview) + "</b>\n";
    }
    out += "</pre>\n</div>\n";
}

}  // namespace

std::string ReportClock(int64_t frame) {
    // Both sides of the division are doubled so that the half added for rounding is a whole
    // number: frame 1 gives 2,044,100 / 88,200 = 23 microseconds. Rounding comes before the split
    // into fields, so a carry reaches the seconds and minutes and no field shows 60.
    int64_t micro = (frame * 2000000 + kRate) / (2 * kRate);  // to the nearest microsecond
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(micro / 3600000000),
                  static_cast<long long>(micro / 60000000 % 60), static_cast<long long>(micro / 1000000 % 60),
                  static_cast<long long>(micro % 1000000));
    return text;
}

// A finding in both channels counts with the larger of its two sizes. The result is shown on the
// page and also decides which findings ReportPictured chooses.
int ReportMagnitude(const ReportFinding& f) {
    int largest = 0;
    for (int ch = 0; ch < 2; ++ch) {
        if (f.channel != -1 && f.channel != ch) continue;
        const int16_t* b = f.before[ch];
        // A repaired finding measures how far its own sample moved. A kept one measures how far
        // the sample stands from the midpoint of its neighbours: 1000 between 100 and 200 gives
        // (2000 - 300) / 2 = 850.
        int size = f.repaired ? std::abs(b[kReportSide] - f.after[ch][kReportSide])
                              : std::abs(2 * b[kReportSide] - b[kReportSide - 1] - b[kReportSide + 1]) / 2;
        largest = std::max(largest, size);
    }
    return largest;
}

std::vector<bool> ReportPictured(const std::vector<ReportFinding>& findings) {
    std::vector<bool> pictured(findings.size(), false);
    std::vector<int> size(findings.size());
    // The sizes are worked out once, because the sort below compares them many times.
    for (size_t k = 0; k < findings.size(); ++k) size[k] = ReportMagnitude(findings[k]);
    for (int cls = 0; cls < kClasses; ++cls) {
        std::vector<size_t> members;
        for (size_t k = 0; k < findings.size(); ++k)
            if (ClassOf(findings[k]) == cls) members.push_back(k);
        // The index breaks ties, since partial_sort keeps no order among equals. Without it, the
        // choice between findings of equal size could vary with the library.
        auto larger = [&](size_t a, size_t b) {
            if (size[a] != size[b]) return size[a] > size[b];
            return a < b;  // findings come in frame order: the earlier one first
        };
        // Held to the number of members, so that the sort's middle stays inside the list; a class
        // with fewer findings than the limit has all of them pictured.
        size_t keep = std::min<size_t>(members.size(), kReportPicturesPerClass);
        std::partial_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(keep), members.end(), larger);
        // Members beyond keep are in no set order after the partial sort and stay unmarked.
        for (size_t k = 0; k < keep; ++k) pictured[members[k]] = true;
    }
    return pictured;
}

std::string ReportPage(const ReportInput& input) {
    std::string out;
    // A first guess at the size to save reallocations; the string grows past it where pictures
    // need more.
    out.reserve(4096 + input.findings.size() * 100);
    // The policy lets the browser apply inline styles and load or run nothing else. A script, font
    // or image added to the page would stay blocked until this line allows it.
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
           "<title>Review of ";
    AppendEscaped(out, input.trackName);
    out += "</title>\n";
    out += kStyle;
    out += "</head>\n<body>\n<main>\n";
    AppendFacts(out, input);
    AppendOverview(out, input);
    AppendFindings(out, input);
    out += "</main>\n</body>\n</html>\n";
    return out;
}

bool WriteReport(const ReportInput& input, const std::string& path, std::string& error) {
    const std::string page = ReportPage(input);
    // The temporary lies in the same folder as the page, so the rename below stays within one file
    // system and replaces the page in one step. Until then, a reader at path finds the earlier
    // page whole.
    const std::string temporary = path + ".tmp";
    // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail when that
    // name is a symbolic link, so that the page is not written to the link's target.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < page.size();) {
        ssize_t n = write(fd, page.data() + done, page.size() - done);
        // A write cut off by a signal is tried again from the same place. A short write moves done
        // on by what was taken, and one that takes nothing ends the loop as a failure instead of
        // repeating without end.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // Kept at once, because the close and unlink below may change errno.
    int cause = ok ? 0 : errno;
    // The file is closed whether or not the writes worked. A failed close counts as a failed
    // write, since some file systems report errors only then, but it does not replace an earlier
    // cause.
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        cause = errno;
    }
    if (!ok) {
        // The temporary is removed only when it was opened here; after a failed open, whatever has
        // that name is left alone. error is set on failure and otherwise stays as the caller
        // passed it.
        if (fd >= 0) unlink(temporary.c_str());
        error = "cannot write " + path + (cause != 0 ? std::string(": ") + std::strerror(cause) : "");
    }
    return ok;
}

// The review page: one HTML file with inline CSS and SVG, no script, and nothing
// loaded but the sound its players play (the track and its listen file beside it). Its parts, top to bottom: the facts of the run, an
// overview of the whole track with a mark per finding, a picture of each chosen
// finding (both channels, before and after), and a compact table of the others.
//
// Every picture and mark carries its numbers in data attributes (frames and exact
// sample values), so that tests and other tools can read them back.
#include "report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "doubtful_repairs.h"
#include "report_html.h"

namespace {

// One class per FindingKind value. It sizes the titles and the per-class counts, which are indexed
// through ClassOf, so a new kind needs a higher count and a title in the enum's order. Shown also
// adds up the three classes by hand.
constexpr int kClasses = 3;
constexpr const char* kClassTitle[kClasses] = {"Sure pops", "Unsure pops", "Unremovable pops"};

int ClassOf(const ReportFinding& f) { return static_cast<int>(f.kind); }

// ---- the page's parts ------------------------------------------------------------------

// The undo command with its frame placeholder shown as a variable.
void AppendUndoCommand(std::string& out, const std::string& command) {
    // The marker includes the placeholder itself, so the index of N is the marker's start plus its
    // length less one: found at 20, the 10 characters put N at 29. The text before and after it is
    // escaped in separate pieces, because escaping the whole would also escape the var tags.
    const std::string marker = "--frames N";
    size_t at = command.find(marker);
    out += "<code>";
    if (at == std::string::npos) {
        AppendEscaped(out, command);
    } else {
        size_t n = at + marker.size() - 1;
        AppendEscaped(out, std::string_view(command).substr(0, n));
        out += "<var>N</var>";
        AppendEscaped(out, std::string_view(command).substr(n + 1));
    }
    out += "</code>";
}

void AppendFacts(std::string& out, const ReportInput& in) {
    // Kept is what remains after the other two counts, in unsigned arithmetic. A finding must
    // therefore not be flagged both repaired and undone, or it would be subtracted twice.
    unsigned repaired = 0, undone = 0;
    for (const ReportFinding& f : in.findings) repaired += f.repaired ? 1 : 0, undone += f.undone ? 1 : 0;
    unsigned kept = static_cast<unsigned>(in.findings.size()) - repaired - undone;

    // The heading names the file; the facts give the whole path.
    size_t slash = in.trackName.find_last_of('/');
    // "/music/a.wav" is headed "a.wav". A name without a slash, or one that ends in a slash and
    // would leave an empty heading, is shown whole.
    out += "<h1>Review of ";
    AppendEscaped(out, slash == std::string::npos || slash + 1 == in.trackName.size() ? in.trackName
                                                                                      : in.trackName.substr(slash + 1));
    out += "</h1>\n<dl class=\"facts\">\n<dt>Track</dt><dd id=\"track\">";
    AppendEscaped(out, in.trackName);
    out += "</dd>\n<dt>Length</dt><dd id=\"length\">" + TrackLength(in.frames, in.rate) + " (" + Grouped(in.frames) +
           " frames at " + Grouped(in.rate) + " Hz)</dd>\n<dt>Options</dt><dd id=\"options\"><code>";
    AppendEscaped(out, in.options);
    out += "</code></dd>\n<dt>Run</dt><dd>";
    out += in.preview ? "preview: the track was not changed; \xE2\x80\x9C"
                        "after\xE2\x80\x9D shows what wavmend would write"
                      : "repair: \xE2\x80\x9C"
                        "after\xE2\x80\x9D shows what wavmend wrote";
    // These three are wavmend's own counts from the input, while the actions below are counted
    // from the findings' flags. The data attributes hold plain digits for tools; the visible text
    // has them grouped.
    out += "</dd>\n<dt>Found</dt><dd id=\"counts\" data-sure=\"" + std::to_string(in.sure) + "\" data-unsure=\"" +
           std::to_string(in.unsure) + "\" data-unremovable=\"" + std::to_string(in.unremovable) +
           "\"><span class=\"k s\">" + Grouped(in.sure) + " sure</span> <span class=\"k u\">" + Grouped(in.unsure) +
           " unsure</span> <span class=\"k x\">" + Grouped(in.unremovable) + " unremovable</span></dd>\n";
    out += std::string("<dt>") + (in.preview ? "Would repair" : "Repaired") +
           "</dt><dd id=\"actions\" data-repaired=\"" + std::to_string(repaired) + "\" data-kept=\"" +
           std::to_string(kept) + "\" data-undone=\"" + std::to_string(undone) + "\">" + Grouped(repaired) + " of " +
           Grouped(static_cast<int64_t>(in.findings.size())) + " findings; " + Grouped(kept) + " kept as they are" +
           (undone > 0 ? "; " + Grouped(undone) + " undone" : "") + "</dd>\n";
    // Counts the same nonzero suspect bits that make AppendPictures write the heading with id
    // "suspect", so the link here has its target whenever it is shown.
    unsigned suspects = 0;
    for (const ReportFinding& f : in.findings) suspects += f.suspect != 0 ? 1 : 0;
    out += "<dt>Suspects</dt><dd id=\"suspects\" data-suspects=\"" + std::to_string(suspects) + "\">" +
           (suspects == 0 ? std::string("none: no repair looks like music")
                          : Grouped(suspects) + (suspects == 1 ? " repair looks" : " repairs look") +
                                " like music: <a href=\"#suspect\">listen to them first</a>") +
           "</dd>\n</dl>\n";
    // RateNote returns an empty text below its threshold, and then the paragraph is left out.
    const std::string rate = RateNote(static_cast<int64_t>(in.findings.size()), in.frames, in.rate);
    if (!rate.empty()) {
        out += "<p class=\"note warn\" id=\"rate\">";
        AppendEscaped(out, rate);
        out += ". Real pops do not come this often; listen to the suspects below, and try a milder setting.</p>\n";
    }

    if (in.scanStoppedAt >= 0)
        out += "<p class=\"note\" id=\"scan-stopped\" data-frame=\"" + std::to_string(in.scanStoppedAt) +
               "\">wavmend\xE2\x80\x99s scan stopped at its 64,000th finding, at " +
               ReportClock(in.scanStoppedAt, in.rate) + " (frame " + Grouped(in.scanStoppedAt) +
               "): the rest of the track was not scanned for pops.</p>\n";
    // The two notes exclude each other, and a real run without a repaired finding gets neither, as
    // there is nothing to undo.
    if (in.preview) {
        out +=
            "<p class=\"note\">This was a preview: nothing was written. Run again without "
            "<code>--preview</code> to make these repairs.</p>\n";
    } else if (repaired > 0) {
        out += "<p class=\"note\" id=\"undo\">To reject a repair, put its original samples back with ";
        AppendUndoCommand(out, in.undoCommand);
        out +=
            ", <var>N</var> being the finding\xE2\x80\x99s frame (several frames separated by commas; "
            "without <code>--frames</code> every repair is undone).</p>\n";
    }
}

// One command that undoes every repair marked clipped: on the settings corpus those
// were almost all changes of music (docs/settings-doubtful.md). Up to
// kClippedUndoFrames of them, so that the command stays one a shell takes.
constexpr size_t kClippedUndoFrames = 2000;

void AppendClippedUndo(std::string& out, const ReportInput& in) {
    // The set sorts the frames and drops duplicates: a left and a right finding at the same frame
    // need that frame just once in the command, which names frames and not channels. The summary
    // therefore counts frames, not repairs.
    std::set<int64_t> frames;
    for (const ReportFinding& f : in.findings)
        if (f.suspect & kSuspectClipped) frames.insert(f.frame);
    // A list over the limit is not shortened: with 2,001 frames no command is shown at all, since
    // a partial one would not put all of them back as the text says.
    if (in.preview || in.undoTarget.empty() || frames.empty() || frames.size() > kClippedUndoFrames) return;
    std::string list;
    for (int64_t frame : frames) {
        if (!list.empty()) list += ',';
        list += std::to_string(frame);
    }
    // Folded away (no script needed): the list of frames can be long.
    out += "<div class=\"note\" id=\"undo-clipped\" data-frames=\"" + std::to_string(frames.size()) +
           "\"><details><summary>" + Grouped(static_cast<int64_t>(frames.size())) +
           (frames.size() == 1 ? " frame holds a repair" : " frames hold repairs") +
           " beside full-scale samples, which on loud masters are nearly always music: the command that puts them "
           "all back</summary><code>";
    AppendEscaped(out, UndoCommand(in.undoPrefix, list, in.undoTarget));
    out += "</code></details></div>\n";
}

// What the findings' part shows: which findings get a picture, and the counts.
struct FindingsShown {
    // One flag per finding, at the same index as in ReportInput::findings.
    std::vector<bool> pictured;
    // Holds indexes into the findings, including those of suspects that get no picture.
    std::vector<size_t> suspects;                    // the largest first
    // Suspects are in neither array, so total adds up to all findings less the suspects.
    std::array<int64_t, kClasses> total{}, drawn{};  // the others, by class
    int64_t suspectsDrawn = 0, all = 0, shown = 0;
};

// Gathers once what the heading, the pictures and the table must agree on. Take 100 findings: 40
// suspects, and of the others 50 sure and 10 unsure. Then suspectsDrawn is 30, drawn is 15 and 10,
// shown is 55, and 45 rows are left for the table: 10 suspects and 35 sure pops.
FindingsShown Shown(const ReportInput& in) {
    FindingsShown s;
    s.pictured = ReportPictured(in.findings);
    s.suspects = SuspectsLargestFirst(in.findings);
    for (size_t k = 0; k < in.findings.size(); ++k) {
        const ReportFinding& f = in.findings[k];
        // A suspect is counted apart whatever its class. Going on to the class counts would count
        // it twice in shown.
        if (f.suspect != 0) {
            s.suspectsDrawn += s.pictured[k] ? 1 : 0;
            continue;
        }
        ++s.total[static_cast<size_t>(ClassOf(f))];
        s.drawn[static_cast<size_t>(ClassOf(f))] += s.pictured[k] ? 1 : 0;
    }
    s.all = static_cast<int64_t>(in.findings.size());
    s.shown = s.suspectsDrawn + s.drawn[0] + s.drawn[1] + s.drawn[2];
    return s;
}

// The part's heading, what it pictures, and the pictures' legend.
void AppendFindingsHead(std::string& out, const FindingsShown& s) {
    out += "<h2>Findings</h2>\n<p id=\"shown\" data-pictures=\"" + std::to_string(s.shown) + "\" data-findings=\"" +
           std::to_string(s.all) + "\" data-table=\"" + std::to_string(s.all - s.shown) + "\">";
    if (s.all == 0) out += "wavmend found nothing in this track.";
    else if (s.shown == s.all)
        out += "Pictures of all " + Grouped(s.all) +
               " findings: the suspects first, the largest first, then by class "
               "in the order of the track.";
    else
        out += "Pictures of " + Grouped(s.shown) + " of " + Grouped(s.all) + " findings: the largest " +
               (s.suspects.empty()
                    ? std::string("")
                    : std::to_string(kReportSuspectPictures) + " suspects, then of the others the largest ") +
               std::to_string(kReportPicturesPerClass) +
               " of each class, by the change at the frame (for a kept finding, the height of its spike); "
               "the other " +
               Grouped(s.all - s.shown) + " are in <a href=\"#rest\">the table</a> below.";
    out += "</p>\n";
    // An empty track needs no legend; the paragraph is already closed at this point.
    if (s.all == 0) return;
    out +=
        "<div class=\"legend\"><span><span class=\"sw b\"></span>before</span><span><span class=\"sw "
        "a\"></span>after</span>"
        "<span><span class=\"sw o\"></span>samples that changed, as they were</span>"
        "<span><span class=\"sw d\"></span><span class=\"sw r\"></span>the finding\xE2\x80\x99s own sample before and "
        "after</span>"
        "<span>Dashed: the finding\xE2\x80\x99s frame, with 32 frames either side. Both channels on one scale; "
        "the finding\xE2\x80\x99s channel in bold. Each picture plays 1.5 s of the track from 0.5 s before its "
        "finding, before and after.</span></div>\n";
}

// The pictures: the suspects first, then those of each class.
void AppendPictures(std::string& out, const ReportInput& in, const FindingsShown& s) {
    // The values are matched to the members by position. Neighbours of the same type, such as
    // trackUrl and listenUrl, would still compile when swapped, and the players would then play
    // the wrong side.
    const PictureContext context{in.preview, in.frames, in.undoPrefix, in.undoTarget, "",
                                 "",         "",        in.rate,       in.trackUrl,   in.listenUrl};
    // The id is the target of the link in the facts, so it has to change together with that link.
    if (!s.suspects.empty()) {
        out += "<h3 id=\"suspect\">Suspects: ";
        out += s.suspectsDrawn == static_cast<int64_t>(s.suspects.size())
                   ? Grouped(s.suspectsDrawn)
                   : "the largest " + Grouped(s.suspectsDrawn) + " of " +
                         Grouped(static_cast<int64_t>(s.suspects.size()));
        out +=
            "</h3>\n<p>Repairs whose samples look like music rather than a pop: the companion\xE2\x80\x99s own "
            "reading of the samples around each one (it does not change what wavmend repairs). Listen before and "
            "after; undo the ones that were music.</p>\n";
        // Called within the suspects' part without losing a case: a finding with the clipped bit
        // has a nonzero suspect value and so is a suspect.
        AppendClippedUndo(out, in);
        out += "<div class=\"grid\">\n";
        // Walks the sorted indexes, so these pictures come by size. The class loop below walks the
        // findings themselves and shows its pictures in the order of the track.
        for (size_t k : s.suspects)
            if (s.pictured[k]) AppendPicture(out, in.findings[k], context);
        out += "</div>\n";
    }
    for (int cls = 0; cls < kClasses; ++cls) {
        const size_t c = static_cast<size_t>(cls);
        // Each class that has members gets at least one picture, so none drawn means that the
        // class is empty apart from suspects.
        if (s.drawn[c] == 0) continue;
        out += std::string("<h3>") + kClassTitle[cls] + (s.suspects.empty() ? ": " : " (not suspect): ");
        if (s.drawn[c] == s.total[c]) out += Grouped(s.total[c]);
        else out += "the largest " + Grouped(s.drawn[c]) + " of " + Grouped(s.total[c]);
        out += "</h3>\n<div class=\"grid\">\n";
        // Pictured suspects also belong to a class. Without the test on suspect they would be
        // drawn a second time here, with the same frame and kind.
        for (size_t k = 0; k < in.findings.size(); ++k)
            if (s.pictured[k] && in.findings[k].suspect == 0 && ClassOf(in.findings[k]) == cls)
                AppendPicture(out, in.findings[k], context);
        out += "</div>\n";
    }
}

// The table, in the order of the track: one line per finding, in blocks that the
// browser lays out only when they come into view (a table element per row would
// cost it seconds at tens of thousands). Numbers are padded to the right, words
// follow tabs; a line without a class is a sure pop's.
void AppendTable(std::string& out, const ReportInput& in, const FindingsShown& s) {
    constexpr int kBlock = 1000;
    // Starts at the width of the column's head, "frame", and grows to the longest frame number, so
    // that the rows line up under it. Pictured findings are measured too, which can at most make
    // the column wider.
    size_t frameWidth = 5;
    for (const ReportFinding& f : in.findings) frameWidth = std::max(frameWidth, std::to_string(f.frame).size());
    // The width is compared before the subtraction because both are unsigned: a text longer than
    // the column would otherwise ask for a huge number of spaces. Such a text is returned
    // unpadded.
    auto right = [](const std::string& text, size_t width) {
        return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
    };
    out += "<h2 id=\"rest\">The other " + Grouped(s.all - s.shown) +
           " findings</h2>\n<p>size: the change at the frame; for a kept finding, the height of its spike.</p>\n"
           "<div id=\"table\">\n<pre class=\"th\"><span>time           " +
           right("frame", frameWidth) + "   size\tclass\tchannel\taction\tsuspect</span></pre>";
    // Counts the rows written, not the findings passed: skipped pictures must not shift the
    // blocks. A new block opens at rows 0, 1,000, 2,000 and so on, closing the one before it. The
    // last is closed after the loop, which relies on at least one row; AppendFindings calls this
    // just when some finding has no picture.
    int64_t rows = 0;
    for (size_t k = 0; k < in.findings.size(); ++k) {
        if (s.pictured[k]) continue;
        if (rows % kBlock == 0) out += std::string(rows > 0 ? "</pre>" : "") + "\n<pre class=\"blk\">";
        ++rows;
        const ReportFinding& f = in.findings[k];
        const int cls = ClassOf(f);
        const FindingKind kind = static_cast<FindingKind>(cls);
        Put(out, "<b id=", Anchor(f), cls == 0 ? "" : " class=", cls == 0 ? "" : ClassCss(kind), ">");
        Put(out, ReportClock(f.frame, in.rate), " ", right(std::to_string(f.frame), frameWidth), " ");
        // Six places always hold the size: the largest possible change, from -32768 to 32767, is
        // 65535, and the spike's height has the same limit. With the space before it this fills
        // the seven characters of "   size" in the head.
        Put(out, right(std::to_string(ReportMagnitude(f)), 6), "\t", ClassWord(kind), "\t", ChannelWord(f.channel),
            "\t", ActionText(f, in.preview));
        // The last column is left off, tab included, for a finding that is not suspect.
        if (f.suspect != 0) Put(out, "\t", SuspectTags(f.suspect));
        out += "</b>\n";
    }
    out += "</pre>\n</div>\n";
}

// Counts first, then heading, pictures and table, all from the same FindingsShown. A track without
// findings ends after the heading's sentence, and the table is left out when each finding has its
// picture.
void AppendFindings(std::string& out, const ReportInput& in) {
    const FindingsShown s = Shown(in);
    AppendFindingsHead(out, s);
    if (s.all == 0) return;
    AppendPictures(out, in, s);
    if (s.shown < s.all) AppendTable(out, in, s);
}

}  // namespace

// Rounds exactly as FrameSeconds does, so that page and labels name the same microsecond for a
// frame. Frame 3,307,500 at 44,100 Hz is 75 s, written "0:01:15.000000". Minutes and seconds wrap
// at 60, hours are not limited. The rate must not be 0.
std::string ReportClock(int64_t frame, unsigned rate) {
    const int64_t r = rate;
    int64_t micro = (frame * 2000000 + r) / (2 * r);  // to the nearest microsecond
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(micro / 3600000000),
                  static_cast<long long>(micro / 60000000 % 60), static_cast<long long>(micro / 1000000 % 60),
                  static_cast<long long>(micro % 1000000));
    return text;
}

// A repaired finding that goes from 12000 to 500 has size 11500. One not flagged repaired, with
// 5200 between neighbours 100 and 300, has |10400 - 100 - 300| / 2 = 5000. Doubling the sample
// first avoids halving the neighbours' sum on its own. Channel -1 takes the larger result of both
// channels.
int ReportMagnitude(const ReportFinding& f) {
    int largest = 0;
    for (int ch = 0; ch < 2; ++ch) {
        if (f.channel != -1 && f.channel != ch) continue;
        const int16_t* b = f.before[ch];
        int size = f.repaired ? std::abs(b[kReportSide] - f.after[ch][kReportSide])
                              : std::abs(2 * b[kReportSide] - b[kReportSide - 1] - b[kReportSide + 1]) / 2;
        largest = std::max(largest, size);
    }
    return largest;
}

namespace {
// The largest `keep` of members by ReportMagnitude, the earlier frame first among equals.
void KeepLargest(const std::vector<ReportFinding>& findings, std::vector<size_t>& members, size_t keep) {
    // Sizes are worked out once per member, ahead of the sort, which compares members many times.
    // The table is indexed by finding, not by place in members; the entries of other findings stay
    // 0 and are not read.
    std::vector<int> size(findings.size());
    for (size_t k : members) size[k] = ReportMagnitude(findings[k]);
    // The index settles ties because partial_sort does not keep the order of equal elements. With
    // it no two members compare equal, and the same findings always give the same choice.
    auto larger = [&](size_t a, size_t b) {
        if (size[a] != size[b]) return size[a] > size[b];
        return a < b;  // findings come in frame order: the earlier one first
    };
    // The sort's middle must lie within members, so a class of 4 asked for 15 keeps its 4.
    keep = std::min(keep, members.size());
    std::partial_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(keep), members.end(), larger);
    members.resize(keep);
}
}  // namespace

std::vector<size_t> SuspectsLargestFirst(const std::vector<ReportFinding>& findings) {
    std::vector<size_t> suspects;
    for (size_t k = 0; k < findings.size(); ++k)
        if (findings[k].suspect != 0) suspects.push_back(k);
    // Keeping as many as there are turns the choice into a full sort; nothing is dropped.
    KeepLargest(findings, suspects, suspects.size());
    return suspects;
}

// Says which findings are pictured, not in what order: AppendPictures decides that. Suspects and
// classes have separate quotas, so many suspects cannot crowd out the pictures of the others.
std::vector<bool> ReportPictured(const std::vector<ReportFinding>& findings) {
    std::vector<bool> pictured(findings.size(), false);
    std::vector<size_t> suspects = SuspectsLargestFirst(findings);
    // The smaller number matters: resizing 5 suspects up to 30 would append zeros, and finding 0
    // would be marked as pictured without being a suspect.
    suspects.resize(std::min<size_t>(suspects.size(), kReportSuspectPictures));
    for (size_t k : suspects) pictured[k] = true;
    for (int cls = 0; cls < kClasses; ++cls) {
        std::vector<size_t> members;
        // Suspects past their own quota are left out of the classes as well, so they go to the
        // table instead of taking a class's place.
        for (size_t k = 0; k < findings.size(); ++k)
            if (findings[k].suspect == 0 && ClassOf(findings[k]) == cls) members.push_back(k);
        KeepLargest(findings, members, kReportPicturesPerClass);
        for (size_t k : members) pictured[k] = true;
    }
    return pictured;
}

std::string ReportFindings(const ReportInput& input) {
    // Room for the whole part at once: the table's lines and the pictures.
    std::string out;
    // An estimate, not a limit; the string still grows beyond it. It allows 14,000 bytes for each
    // of up to 30 + 3 * 15 = 75 pictures and 100 for each finding: 10,000 findings reserve 4,096 +
    // 1,000,000 + 1,050,000 = 2,054,096 bytes.
    out.reserve(4096 + input.findings.size() * 100 +
                size_t{kReportSuspectPictures + 3 * kReportPicturesPerClass} * 14000);
    AppendFindings(out, input);
    return out;
}

// Reads the findings' repaired, undone and suspect values, so the suspects must be marked before
// this is called, and before ReportFindings too, or the facts and the pictures would disagree. The
// result is an open page that ReportPage completes.
std::string ReportPageHead(const ReportInput& input) {
    std::string out;
    out.reserve(65536 + input.findings.size() * 200);
    AppendPageHead(out, "Review of " + input.trackName);
    AppendFacts(out, input);
    AppendOverview(out, input);
    return out;
}

// The findings' text must have been made from the same input: the facts in the head link to its
// suspects and state its counts. The tail comes last because it ends the page that ReportPageHead
// began.
std::string ReportPage(const ReportInput& input, const std::string& findings) {
    std::string out = ReportPageHead(input);
    out.reserve(out.size() + findings.size() + 64);
    out += findings;
    AppendPageTail(out);
    return out;
}

std::string ReportPage(const ReportInput& input) { return ReportPage(input, ReportFindings(input)); }

// The whole page is built in memory before WritePageFile is called, so no file work begins until
// the text is complete.
bool WriteReport(const ReportInput& input, const std::string& path, std::string& error) {
    return WritePageFile(ReportPage(input), path, error);
}

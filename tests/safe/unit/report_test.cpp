// The review page: its content read back from small inputs (findings, times,
// the samples in every picture, the marks), escaping of outside text, which
// findings get a picture at scale, and the size bound at 60,000 findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "doubtful_repairs.h"
#include "report.h"
#include "run_tool.h"

namespace {

// ---- reading the page back ------------------------------------------------------------

std::string Unescaped(const std::string& text) {
    // Each reference is matched at the current position and its result is not read again, so text
    // escaped twice loses one layer only: "&amp;lt;" gives "&" for its first five characters, then
    // the plain "lt;", and ends as "&lt;", not "<".
    static const std::pair<const char*, const char*> kReferences[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    std::string out;
    for (size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto& [reference, character] : kReferences)
            if (text.compare(at, std::string(reference).size(), reference) == 0) {
                out += character;
                at += std::string(reference).size();
                replaced = true;
                break;
            }
        // A character that starts none of the five references is copied as it is, an unknown
        // reference such as "&nbsp;" included. The position advances exactly once per turn, here
        // or by the length of the reference, so the loop ends.
        if (!replaced) out += text[at++];
    }
    return out;
}

// One element: its attributes (unescaped), its raw inner markup up to its closing
// tag and that markup's text without tags (unescaped).
struct Element {
    std::map<std::string, std::string> attr;
    std::string inner, text;
    bool Has(const std::string& name) const { return attr.count(name) > 0; }
    // A missing attribute reads as "(none)", which keeps it apart from an attribute that is
    // present but empty and makes a failed comparison readable. Unlike the map's own operator it
    // inserts nothing, so it works on a const Element.
    std::string operator[](const std::string& name) const {
        auto it = attr.find(name);
        return it == attr.end() ? "(none)" : it->second;
    }
};

// Every <name ...> element of the markup, in order.
std::vector<Element> Elements(const std::string& markup, const std::string& name) {
    std::vector<Element> found;
    const std::string open = "<" + name, close = "</" + name + ">";
    // The search goes on one character after the last start tag, not after its closing tag, so an
    // element nested in another of the same name is found too, after the one around it.
    for (size_t at = markup.find(open); at != std::string::npos; at = markup.find(open, at + 1)) {
        size_t k = at + open.size();
        // The start of a tag is also the start of longer names: "<b" would match "<body" and "<p"
        // would match "<path". Only a space, ">" or "/" after the name makes it the element asked
        // for.
        if (markup[k] != ' ' && markup[k] != '>' && markup[k] != '/') continue;
        Element e;
        while (k < markup.size() && markup[k] != '>') {
            while (markup[k] == ' ' || markup[k] == '/' || markup[k] == '\n') ++k;
            if (markup[k] == '>') break;
            // An attribute name ends at "=", a space or ">". One without "=" is stored with an
            // empty value, so Has() is true for it.
            size_t nameEnd = markup.find_first_of("= >", k);
            std::string attribute = markup.substr(k, nameEnd - k), value;
            k = nameEnd;
            if (markup[k] == '=') {
                ++k;
                // A quoted value runs to the next quote and may hold spaces and ">"; an unquoted
                // one ends at the first space or ">". For id="f3" the position stands on the
                // opening quote, the value is the two characters after it, and reading goes on
                // behind the closing quote.
                size_t valueEnd = markup[k] == '"' ? markup.find('"', k + 1) : markup.find_first_of(" >", k);
                value = markup.substr(markup[k] == '"' ? k + 1 : k, valueEnd - (markup[k] == '"' ? k + 1 : k));
                k = markup[k] == '"' ? valueEnd + 1 : valueEnd;
            }
            e.attr[attribute] = Unescaped(value);
        }
        // The element ends at the first closing tag of its name after the start tag. If it holds a
        // nested element of the same name, its inner markup therefore stops at the nested one's
        // end. With no such closing tag in the rest of the markup, inner and text are empty.
        size_t end = markup.find(close, k);
        e.inner = markup.substr(k + 1, end == std::string::npos ? 0 : end - k - 1);
        // Tags are dropped from the raw markup and only then are the references replaced. The
        // other way round, an escaped "&lt;" would become "<" and swallow the text behind it.
        // Nothing is put where a tag stood, so the words of neighbouring elements can run
        // together, and the expected texts below have to allow for that.
        bool inTag = false;
        std::string text;
        for (char c : e.inner) {
            if (c == '<') inTag = true;
            else if (c == '>') inTag = false;
            else if (!inTag) text += c;
        }
        e.text = Unescaped(text);
        found.push_back(e);
    }
    return found;
}

// Returns the first element of that tag with the id. When there is none it records a failure but
// does not stop the test: the caller gets an empty Element, whose attributes read "(none)" and
// whose text is empty.
Element ById(const std::string& page, const std::string& tag, const std::string& id) {
    for (const Element& e : Elements(page, tag))
        if (e["id"] == id) return e;
    ADD_FAILURE() << "no <" << tag << " id=" << id << ">";
    return {};
}

// The range is half open: from is included, to is not. Equal bounds give an empty string. The form
// is that of the page's data-v attributes, so the two can be compared as text.
std::string Values(const int16_t* v, int from, int to) {
    std::string text;
    for (int k = from; k < to; ++k) text += (k > from ? "," : "") + std::to_string(v[k]);
    return text;
}

// ---- inputs ---------------------------------------------------------------------------

// A finding whose samples are all different (base + 7k + 1000 ch), so that any
// shift or swap of frames or channels shows; the spike of `height` stands at the
// finding's frame in the channels it names; a repair puts back the neighbours' mean.
ReportFinding Finding(int64_t frame, FindingKind kind, int channel, bool repaired, int height = 5000) {
    // Index kReportSide of the sample arrays is the finding's own frame. Without a spike the left
    // channel holds -300 + 7 * 32 = -76 there and the right one 924, as kReportSide is 32 by the
    // first frames expected below (frame 700 starts at 668).
    ReportFinding f;
    f.frame = frame;
    f.kind = kind;
    f.channel = channel;
    f.repaired = repaired;
    for (int ch = 0; ch < 2; ++ch) {
        for (int k = 0; k < kReportSpan; ++k) f.before[ch][k] = static_cast<int16_t>(-300 + 7 * k + 1000 * ch);
        if (channel == -1 || channel == ch)
            f.before[ch][kReportSide] = static_cast<int16_t>(f.before[ch][kReportSide] + height);
        // The repaired side starts as a copy, so an unrepaired finding, or the channel a finding
        // does not name, has no difference between before and after.
        for (int k = 0; k < kReportSpan; ++k) f.after[ch][k] = f.before[ch][k];
        // The samples rise evenly by 7, so the mean of the two neighbours is exactly the value
        // that stood there before the spike was added: in the left channel (-83 + -69) / 2 = -76.
        // The division never has to round.
        if (repaired && (channel == -1 || channel == ch))
            f.after[ch][kReportSide] = static_cast<int16_t>(
                (f.before[ch][kReportSide - 1] + f.before[ch][kReportSide + 1]) / 2);
    }
    return f;
}

// Gives an input without findings; the three class counts stay untouched until Count() runs. The
// rate is not set here either, and the page then reports the default of 44,100 Hz. With zero
// columns the envelope stays empty.
ReportInput Track(int64_t frames, int columns) {
    ReportInput in;
    in.trackName = "album/01 track.wav";
    in.frames = frames;
    in.options = "/E:1 /D:3";
    in.undoCommand = "wavmend-safe --undo --frames N 'album/01 track.wav'";
    for (int c = 0; c < columns; ++c) in.envelope.push_back({{-1000, -800}, {1200, 900}});
    return in;
}

// Adds to the counts without resetting them, so it must run once per input, after all findings are
// in place. ReportPage() gets the counts and the list separately; a test that reads the counts has
// to keep them in step.
void Count(ReportInput& in) {
    for (const ReportFinding& f : in.findings) {
        in.sure += f.kind == FindingKind::kSure;
        in.unsure += f.kind == FindingKind::kUnsure;
        in.unremovable += f.kind == FindingKind::kUnremovable;
    }
}

// Six findings of 2,000 frames in 100 overview columns (20 frames each): one near
// each end of the data, a frame with a left and a right finding, and two
// unremovable findings side by side in one column.
ReportInput SmallTrack() {
    ReportInput in = Track(2000, 100);
    in.findings = {
        Finding(3, FindingKind::kSure, -1, true),           Finding(700, FindingKind::kUnsure, 0, false),
        Finding(1200, FindingKind::kUnremovable, 1, false), Finding(1200, FindingKind::kUnsure, 0, false),
        Finding(1201, FindingKind::kUnremovable, 1, false), Finding(1990, FindingKind::kSure, -1, true),
    };
    Count(in);
    return in;
}

// ---- the content of a small page ---------------------------------------------------------

TEST(ReportPage, FactsOfTheRun) {
    const std::string page = ReportPage(SmallTrack());
    // The heading shows only what follows the last "/" of the track name, while the "track" entry
    // keeps the whole of it. at(0) throws when the page has no heading, which fails the test.
    EXPECT_EQ(Elements(page, "h1").at(0).text, "Review of 01 track.wav");
    EXPECT_EQ(ById(page, "dd", "track").text, "album/01 track.wav");
    EXPECT_EQ(ById(page, "dd", "length").text, "0:00:00 (2,000 frames at 44,100 Hz)");
    EXPECT_EQ(ById(page, "dd", "options").text, "/E:1 /D:3");
    Element counts = ById(page, "dd", "counts");
    EXPECT_EQ(counts["data-sure"] + " " + counts["data-unsure"] + " " + counts["data-unremovable"], "2 2 2");
    EXPECT_EQ(counts.text, "2 sure 2 unsure 2 unremovable");
    Element actions = ById(page, "dd", "actions");
    // The two sure findings are the repaired ones. The other four are left as they were and count
    // as kept, whether unsure or unremovable.
    EXPECT_EQ(actions["data-repaired"] + " " + actions["data-kept"], "2 4");
    EXPECT_EQ(ById(page, "p", "undo").text,
              "To reject a repair, put its original samples back with wavmend-safe --undo --frames N "
              "'album/01 track.wav', N being the finding\u2019s frame (several frames separated by commas; "
              "without --frames every repair is undone).");
    Element shown = ById(page, "p", "shown");
    EXPECT_EQ(shown["data-pictures"] + " " + shown["data-findings"] + " " + shown["data-table"], "6 6 0");
    EXPECT_EQ(shown.text,
              "Pictures of all 6 findings: the suspects first, the largest first, then by class in the "
              "order of the track.");
    EXPECT_EQ(page.find("id=\"rest\""), std::string::npos) << "no table when every finding has a picture";
}

TEST(ReportPage, LengthOfTheTrack) {
    // The length is rounded to the nearest second, with half a second going up: 22,049 frames are
    // just under half a second and show 0, 22,050 are exactly half and show 1. The case of 59.5 s
    // checks that the rounding carries into the minutes, giving 0:01:00 and not 0:00:60.
    const std::pair<int64_t, const char*> kCases[] = {
        {0, "0:00:00 (0 frames"},
        {22049, "0:00:00 (22,049 frames"},
        {22050, "0:00:01 (22,050 frames"},
        {44100 * 59 + 22050, "0:01:00 (2,623,950 frames"},
        {44100LL * 3600 * 10 + 3, "10:00:00 (1,587,600,003 frames"},
    };
    for (const auto& [frames, text] : kCases) {
        ReportInput in = Track(frames, 0);
        // rfind(text, 0) can match only at position 0, so this asks whether the entry starts with
        // the text; the rate that follows is not compared.
        EXPECT_EQ(ById(ReportPage(in), "dd", "length").text.rfind(text, 0), 0u) << frames;
    }
}

// Each picture: its facts, and the exact samples before and after in both channels,
// only for frames inside the data; in class order, by frame within a class.
TEST(ReportPage, PicturesHoldEveryFindingWithItsSamples) {
    const ReportInput in = SmallTrack();
    const std::string page = ReportPage(in);
    // One expected picture. "finding" is an index into the input's findings, which stand in track
    // order, while the list itself is in page order; "first" is the first frame drawn.
    struct Expected {
        size_t finding;
        const char *id, *cls, *channel, *action, *time;
        int64_t first;
    };
    // A finding in one channel has "l" or "r" at the end of its id, which keeps the two findings
    // at frame 1200 apart; one in both channels has no letter. The first frame drawn is 32 before
    // the finding but not below 0, so frame 3 starts at 0 and frame 1990 at 1958. The time of
    // frame 3 is 3 / 44100 s = 68.03 microseconds.
    const Expected kFigures[] = {
        {0, "f3", "sure", "both", "repaired", "0:00:00.000068", 0},
        {5, "f1990", "sure", "both", "repaired", "0:00:00.045125", 1958},
        {1, "f700l", "unsure", "left", "kept", "0:00:00.015873", 668},
        {3, "f1200l", "unsure", "left", "kept", "0:00:00.027211", 1168},
        {2, "f1200r", "unremovable", "right", "kept", "0:00:00.027211", 1168},
        {4, "f1201r", "unremovable", "right", "kept", "0:00:00.027234", 1169},
    };
    std::vector<Element> figures = Elements(page, "figure");
    // Stops the test on a wrong number of pictures, since the loop below uses the same index for
    // the figures and the expected list.
    ASSERT_EQ(figures.size(), std::size(kFigures));
    for (size_t n = 0; n < figures.size(); ++n) {
        const Expected& x = kFigures[n];
        const Element& fig = figures[n];
        const ReportFinding& f = in.findings[x.finding];
        SCOPED_TRACE(x.id);
        EXPECT_EQ(fig["id"], x.id);
        EXPECT_EQ(fig["data-frame"], std::to_string(f.frame));
        EXPECT_EQ(fig["data-class"], x.cls);
        EXPECT_EQ(fig["data-channel"], x.channel);
        EXPECT_EQ(fig["data-action"], x.action);
        EXPECT_EQ(fig["data-first"], std::to_string(x.first));
        std::string caption = Elements(fig.inner, "figcaption").at(0).text;
        // Channel and action are joined without a space because they stand in neighbouring
        // elements and the tags between them are dropped: the first caption begins "0:00:00.000068
        // sure bothrepaired". Only the beginning is compared, so what follows the frame number may
        // vary.
        EXPECT_EQ(caption.rfind(std::string(x.time) + " " + x.cls + " " + x.channel + x.action + " \u00B7 frame " +
                                    std::to_string(f.frame) + " \u00B7 ",
                                0),
                  0u)
            << caption;

        // Turns the drawn frames into indexes of the sample arrays. Frame 3 would start at -29, so
        // its first drawn frame, 0, is index 29; frame 700 starts at index 0. At the other end,
        // frame 1990 starts at 1958 and the track ends at 2000, so at most 42 entries are inside
        // the data.
        int from = static_cast<int>(x.first - (f.frame - kReportSide));
        int to = static_cast<int>(std::min<int64_t>(kReportSpan, in.frames - (f.frame - kReportSide)));
        std::vector<Element> lines;
        for (const Element& p : Elements(fig.inner, "path"))
            if (p.Has("data-v")) lines.push_back(p);
        // The paths that carry samples come in a fixed order: left before, left after, right
        // before, right after. The indexes 2 * ch and 2 * ch + 1 below depend on it, hence the
        // stop when there are not four.
        ASSERT_EQ(lines.size(), 4u);
        for (int ch = 0; ch < 2; ++ch) {
            const Element& before = lines[static_cast<size_t>(2 * ch)];
            const Element& after = lines[static_cast<size_t>(2 * ch + 1)];
            EXPECT_EQ(before["class"] + " " + before["data-ch"], std::string("b ") + (ch == 0 ? "left" : "right"));
            EXPECT_EQ(after["class"] + " " + after["data-ch"], std::string("a ") + (ch == 0 ? "left" : "right"));
            EXPECT_EQ(before["data-v"], Values(f.before[ch], from, to)) << "channel " << ch;
            EXPECT_EQ(after["data-v"], Values(f.after[ch], from, to)) << "channel " << ch;
        }
        // A changed sample gets a pair of dots; an unchanged finding none.
        EXPECT_EQ(Elements(fig.inner, "circle").size(), f.repaired ? 4u : 0u);
    }
}

// One mark per class and column, counting its findings and leading to the first.
TEST(ReportPage, OverviewMarksEveryFinding) {
    const std::string page = ReportPage(SmallTrack());
    std::vector<std::string> marks;
    for (const Element& a : Elements(page, "a")) {
        std::vector<Element> rects = Elements(a.inner, "rect");
        // A link without a rectangle is one of the page's own text links and no mark, so it is
        // left out.
        if (rects.empty()) continue;
        const Element& r = rects[0];
        marks.push_back(a["href"] + " " + r["class"] + " x" + r["x"] + " n" + r["data-count"] + " " + r["data-first"] +
                        "-" + r["data-last"] + " | " + r.text);
    }
    // The marks stand class by class. Here x is one less than the finding's column and is held
    // between 0 and 97: frame 700 lies in column 700 / 20 = 35 and gives 34, frame 3 in column 0
    // stays at 0, frame 1990 in column 99 gives 97. Frames 1200 and 1201 share column 60 and a
    // class, so they make one mark with a count of 2; the unsure finding in that column keeps its
    // own.
    const std::vector<std::string> kMarks = {
        "#f3 s x0 n1 3-3 | sure both 0:00:00.000068, frame 3",
        "#f1990 s x97 n1 1990-1990 | sure both 0:00:00.045125, frame 1990",
        "#f700l u x34 n1 700-700 | unsure left 0:00:00.015873, frame 700",
        "#f1200l u x59 n1 1200-1200 | unsure left 0:00:00.027211, frame 1200",
        "#f1200r x x59 n2 1200-1201 | unremovable \u00D72 0:00:00.027211 to 0:00:00.027234",
    };
    EXPECT_EQ(marks, kMarks);
}

TEST(ReportPage, PreviewSaysWhatWouldBeWritten) {
    ReportInput in = SmallTrack();
    in.preview = true;
    const std::string page = ReportPage(in);
    // The preview changes the wording of repaired findings only. A finding that would not be
    // repaired says "kept" in both modes.
    EXPECT_EQ(ById(page, "figure", "f3")["data-action"], "would be repaired");
    EXPECT_EQ(ById(page, "figure", "f700l")["data-action"], "kept");
    EXPECT_EQ(page.find("id=\"undo\""), std::string::npos) << "nothing to undo after a preview";
    EXPECT_NE(page.find("This was a preview: nothing was written."), std::string::npos);
}

TEST(ReportPage, TrackWithoutFindings) {
    ReportInput in = Track(44100 * 3, 1200);
    const std::string page = ReportPage(in);
    EXPECT_EQ(ById(page, "p", "shown").text, "wavmend found nothing in this track.");
    EXPECT_TRUE(Elements(page, "figure").empty());
    // The marks of the overview are drawn as rectangles, so a page without any "<rect" has no
    // mark, even though this track has an envelope of 1,200 columns.
    EXPECT_EQ(page.find("<rect"), std::string::npos);
    EXPECT_EQ(page.find("id=\"undo\""), std::string::npos) << "no repair to reject";
}

// ---- times --------------------------------------------------------------------------------

TEST(ReportClock, HoursMinutesSecondsAndMicroseconds) {
    // The fraction is rounded, not cut: frame 1 is 22.68 microseconds and shows 23, frame 22 is
    // 498.87 and shows 499. The last frame of a second stays below it (999977), so no carry is
    // needed. Hours have no fixed width and grow to three digits.
    const std::pair<int64_t, const char*> kCases[] = {
        {0, "0:00:00.000000"},
        {1, "0:00:00.000023"},
        {22, "0:00:00.000499"},
        {44099, "0:00:00.999977"},
        {44100, "0:00:01.000000"},
        {44100 * 60 - 1, "0:00:59.999977"},
        {44100 * 60, "0:01:00.000000"},
        {44100LL * 3600, "1:00:00.000000"},
        {44100LL * 3600 * 12 + 441, "12:00:00.010000"},
        {44100LL * 3600 * 100 + 44099, "100:00:00.999977"},
    };
    for (const auto& [frame, text] : kCases) EXPECT_EQ(ReportClock(frame), text) << frame;
}

// The time is frame / 44100 s to the nearest microsecond, so that a reader who
// multiplies it back by 44100 and rounds finds the frame.
TEST(ReportClock, NearestMicrosecondGivesTheFrameBack) {
    // 997 shares no factor with 44,100 and the loop makes over 477,000 steps, so it meets every
    // possible position of a frame within its second, about ten times each, without trying all 476
    // million frames.
    for (int64_t frame = 0; frame < 44100LL * 3600 * 3; frame += 997) {
        unsigned long long h, m, s, us;
        ASSERT_EQ(std::sscanf(ReportClock(frame).c_str(), "%llu:%2llu:%2llu.%6llu", &h, &m, &s, &us), 4);
        int64_t micro = static_cast<int64_t>(((h * 60 + m) * 60 + s) * 1000000 + us);
        // Multiplying both sides out keeps the check in whole numbers. For frame 1 the clock says
        // 23 microseconds: 23 * 44100 - 1000000 = 14300, and twice that is below 44100, so the
        // error is under half a microsecond. Going back, (1014300 + 500000) / 1000000 is 1 again.
        int64_t error = micro * 44100 - frame * 1000000;  // in units of 1/44100 us
        ASSERT_LE(std::abs(error) * 2, 44100) << frame << " " << ReportClock(frame);
        ASSERT_EQ((micro * 44100 + 500000) / 1000000, frame) << ReportClock(frame);
    }
}

// ---- escaping -----------------------------------------------------------------------------

TEST(ReportPage, EscapesTextFromOutside) {
    ReportInput in = SmallTrack();
    // The name mixes markup characters, two valid UTF-8 characters, two bytes that are not valid
    // UTF-8 and a control character. The valid ones must stay as they are; each of the three
    // others must come out as the replacement character U+FFFD, the bytes EF BF BD.
    in.trackName = "a<b>&\"c\"'d' \xC3\xA9\xE2\x80\x93 \xFF\xC3 \x01</title><script>x</script>";
    in.options = "/E:1 <i>";
    in.undoCommand = "wavmend-safe --undo --frames N '" + in.trackName + "'";
    const std::string page = ReportPage(in);
    const std::string escaped =
        "a&lt;b&gt;&amp;&quot;c&quot;&#39;d&#39; \xC3\xA9\xE2\x80\x93 \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD"
        "&lt;/title&gt;&lt;script&gt;x&lt;/script&gt;";
    // These checks read the raw inner markup and not the text, because the text is already
    // unescaped. If the name's own "</title>" came through unescaped, the element would end there
    // and the comparison would fail.
    EXPECT_EQ(Elements(page, "title").at(0).inner, "Review of " + escaped);
    // The last "/" of the name is the one in its "</script>", so only "script>" is left for the
    // heading.
    EXPECT_EQ(Elements(page, "h1").at(0).inner, "Review of script&gt;")
        << "the heading names the file after the last /";
    EXPECT_EQ(ById(page, "dd", "track").inner, escaped);
    EXPECT_EQ(ById(page, "dd", "options").inner, "<code>/E:1 &lt;i&gt;</code>");
    // In the command the placeholder N is wrapped in a <var> element, while the quotes around the
    // name are escaped like any other outside text.
    EXPECT_NE(ById(page, "p", "undo")
                  .inner.find("<code>wavmend-safe --undo --frames <var>N</var> &#39;" + escaped + "&#39;</code>"),
              std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find('\xFF'), std::string::npos);
    EXPECT_EQ(page.find('\x01'), std::string::npos);
}

// ---- many findings --------------------------------------------------------------------------

// 500 sure repairs, 300 kept unsure findings and 3 unremovable ones, with sizes
// that repeat. A repair's size is its change at the frame even where that is not
// the spike's height over its neighbours; a kept finding's size is its spike's
// height in its own channel, whatever the other channel holds.
struct ManyFindings {
    ReportInput in = Track(44100LL * 600, 1200);
    // Runs parallel to in.findings: the same index in both belongs to the same finding. It is the
    // expected value, kept apart from whatever the page works out from the samples.
    std::vector<int> size;  // the size each finding was built with
};

ManyFindings Many() {
    ManyFindings m;
    for (int n = 0; n < 803; ++n) {
        int64_t frame = 1000 + 30000LL * n;
        // The sizes lie between 1 and 167. As 167 is prime, 167 findings in a row get 167
        // different sizes, and then the sequence repeats.
        int size = 1 + (n * 37) % 167;  // sizes repeat: the pictures' cut falls among equals
        if (n < 500) {
            ReportFinding f = Finding(frame, FindingKind::kSure, -1, true, 9000);
            // The spike is 9,000 high, but the repair is overwritten to move the left channel by
            // size and the right one by half of it. A finding built with size 40 changes by 40 and
            // 20 and must be reported as 40, neither as 9,000 nor as 20.
            f.after[0][kReportSide] = static_cast<int16_t>(f.before[0][kReportSide] - size);
            f.after[1][kReportSide] = static_cast<int16_t>(f.before[1][kReportSide] + size / 2);
            m.in.findings.push_back(f);
        } else if (n < 800) {
            ReportFinding f = Finding(frame, FindingKind::kUnsure, n % 2, false, size);
            // Puts a far larger value into the channel the finding does not name. A size taken
            // over both channels would rank these findings wrongly and fail the tests of the
            // pictures and of the table.
            f.before[1 - n % 2][kReportSide] = 30000;  // not in the finding's channel
            m.in.findings.push_back(f);
        } else {
            m.in.findings.push_back(Finding(frame, FindingKind::kUnremovable, 0, false, size));
        }
        m.size.push_back(size);
    }
    Count(m.in);
    return m;
}

TEST(ReportPage, PicturesOfTheLargestOfEachClassAndTheRestInTheTable) {
    const ManyFindings m = Many();
    // Per class: the kReportPicturesPerClass largest, the earlier frame first among equals.
    std::set<std::string> expected;
    for (FindingKind kind : {FindingKind::kSure, FindingKind::kUnsure, FindingKind::kUnremovable}) {
        std::vector<size_t> members;
        for (size_t k = 0; k < m.in.findings.size(); ++k)
            if (m.in.findings[k].kind == kind) members.push_back(k);
        // The members were collected in track order and a stable sort keeps that order among equal
        // sizes, so the earlier frame wins at the cut. With an unstable sort the expected set
        // could differ from run to run of the library.
        std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) { return m.size[a] > m.size[b]; });
        // The minimum matters for the unremovable class: it has only three findings, and resizing
        // to the full number would add index 0 several times.
        members.resize(std::min<size_t>(members.size(), kReportPicturesPerClass));
        // The frame alone can serve as the key here, because each finding of this input has a
        // frame of its own, 30,000 apart.
        for (size_t k : members) expected.insert(std::to_string(m.in.findings[k].frame));
    }
    const std::string page = ReportPage(m.in);
    std::set<std::string> pictured;
    for (const Element& fig : Elements(page, "figure")) pictured.insert(fig["data-frame"]);
    EXPECT_EQ(pictured, expected);

    // The rest: one table line each, in the order of the track, numbers aligned.
    std::vector<std::string> rows, rest;
    // Table lines are the <b> elements with an id; a <b> without one is not a line and is skipped.
    for (const Element& row : Elements(page, "b"))
        if (row.Has("id")) rows.push_back(row["id"] + " " + row.text);
    for (size_t k = 0; k < m.in.findings.size(); ++k) {
        const ReportFinding& f = m.in.findings[k];
        if (expected.count(std::to_string(f.frame))) continue;
        std::string id = "f" + std::to_string(f.frame) +
                         (f.kind == FindingKind::kSure ? ""
                          : f.channel == 0             ? "l"
                                                       : "r");
        // Rebuilds the whole line as text: the id, the time, the frame 8 wide, the size 6 wide,
        // then class, channel and action after tabs. The first finding, with frame 1000 and size
        // 1, gives f1000, 0:00:00.022676, the two padded numbers and then sure, both, repaired.
        char line[160];
        std::snprintf(line, sizeof line, "%s %s %8lld %6d\t%s\t%s\t%s", id.c_str(), ReportClock(f.frame).c_str(),
                      static_cast<long long>(f.frame), m.size[k],
                      f.kind == FindingKind::kSure     ? "sure"
                      : f.kind == FindingKind::kUnsure ? "unsure"
                                                       : "unremovable",
                      f.kind == FindingKind::kSure ? "both"
                      : f.channel == 0             ? "left"
                                                   : "right",
                      f.repaired ? "repaired" : "kept");
        rest.push_back(line);
    }
    EXPECT_EQ(rows, rest);

    Element shown = ById(page, "p", "shown");
    // Two classes show 15 pictures each and the third all of its 3, which makes 33; 803 - 33 = 770
    // findings go to the table.
    EXPECT_EQ(shown["data-pictures"] + " " + shown["data-findings"] + " " + shown["data-table"], "33 803 770");
    EXPECT_EQ(shown.text,
              "Pictures of 33 of 803 findings: the largest 15 of each class, by the change at the frame "
              "(for a kept finding, the height of its spike); the other 770 are in the table below.");
    // A class whose findings all have pictures gives just its number in the heading, while a class
    // that was cut also says how many there were.
    std::vector<std::string> headings;
    for (const Element& h : Elements(page, "h3")) headings.push_back(h.text);
    EXPECT_EQ(headings, (std::vector<std::string>{"Sure pops: the largest 15 of 500",
                                                  "Unsure pops: the largest 15 of 300", "Unremovable pops: 3"}));
}

// Every finding is counted by exactly one mark of its class whose frames hold it;
// every mark and the page's own links lead to an element of the page; no two
// elements share an id.
TEST(ReportPage, MarksAndLinksAtScale) {
    const ManyFindings m = Many();
    const std::string page = ReportPage(m.in);
    // Gathers the ids of the listed tags in one set, so an id used by two different tags is caught
    // as well. A new kind of element that carries an id or is the target of a link has to be added
    // to the list, or the check of the links below fails.
    std::set<std::string> ids;
    for (const char* tag : {"figure", "b", "h2", "p", "dd", "svg", "div"}) {
        for (const Element& e : Elements(page, tag))
            if (e.Has("id") && !ids.insert(e["id"]).second) ADD_FAILURE() << "id twice: " << e["id"];
    }
    // Indexed by the value of FindingKind, so the letters must stay in the order of that
    // enumeration: sure, unsure, unremovable.
    const char* const kCss[] = {"s", "u", "x"};
    std::map<std::string, int64_t> counted;
    std::multimap<std::string, std::pair<int64_t, int64_t>> spans;
    for (const Element& a : Elements(page, "a")) {
        // Dropping the first character takes the "#" off the link. A link to another page, or one
        // without an address, finds no id in the set and fails here.
        EXPECT_EQ(ids.count(a["href"].substr(1)), 1u) << a["href"];
        std::vector<Element> rects = Elements(a.inner, "rect");
        if (rects.empty()) continue;
        counted[rects[0]["class"]] += std::stoll(rects[0]["data-count"]);
        spans.insert({rects[0]["class"], {std::stoll(rects[0]["data-first"]), std::stoll(rects[0]["data-last"])}});
    }
    EXPECT_EQ(counted["s"], 500);
    EXPECT_EQ(counted["u"], 300);
    EXPECT_EQ(counted["x"], 3);
    for (const ReportFinding& f : m.in.findings) {
        int holding = 0;
        auto [from, to] = spans.equal_range(kCss[static_cast<int>(f.kind)]);
        // Both ends of a mark's span belong to it. Two marks of one class that overlapped would
        // count a finding twice, and a gap would count it zero times; either fails the check for
        // exactly one.
        for (auto it = from; it != to; ++it) holding += it->second.first <= f.frame && f.frame <= it->second.second;
        EXPECT_EQ(holding, 1) << f.frame;
    }
}

// 60,000 findings in the most characters: ten-digit frames, samples that swing
// between the extremes and all change, every class, the longest action words,
// every repair suspect, every picture with its two players (of the track and of the
// listen file beside the page, whose sound is not in the page).
TEST(ReportPage, SixtyThousandFindingsStayUnderTenMegabytes) {
    ReportInput in = Track(1'600'000'000, 1200);
    in.preview = true;
    for (int n = 0; n < 60000; ++n) {
        FindingKind kind = n % 3 == 0   ? FindingKind::kSure
                           : n % 3 == 1 ? FindingKind::kUnsure
                                        : FindingKind::kUnremovable;
        ReportFinding f;
        // The frames run from 1,000,000,000 to 1,539,991,000, so they all have ten digits and stay
        // below the track's 1,600,000,000.
        f.frame = 1'000'000'000 + 9000LL * n;
        f.kind = kind;
        f.channel = kind == FindingKind::kSure ? -1 : n % 2;
        f.repaired = n % 2 == 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < kReportSpan; ++k) {
                // Every sample has five digits, and all but 32767 have a sign too, so the sample
                // lists are about as long as 16-bit values can make them.
                f.before[ch][k] = static_cast<int16_t>(k % 2 == 0 ? -32768 : -32767 + (n + k) % 2);
                f.after[ch][k] = static_cast<int16_t>(k % 3 == 0 ? 32767 : -32768);
            }
        in.findings.push_back(f);
    }
    Count(in);
    // No finding is marked by hand in this test: the suspects counted below and the stretches for
    // the players come from this call. It has to run before the page is made.
    PrepareFindings(in.findings, in.frames, in.rate);
    in.trackUrl = std::string(250, 'x') + ".wav";
    in.listenUrl = in.trackUrl + ".preview.listen.wav";
    in.undoTarget = "'/" + std::string(200, 'x') + "/" + in.trackName + "'";
    const std::string page = ReportPage(in);
    std::printf("page of 60,000 findings: %zu bytes\n", page.size());
    EXPECT_LE(page.size(), 10'000'000u);
    // 30 suspects and 15 of each of the three classes make 75 pictures, which leaves 59,925 lines
    // for the table.
    EXPECT_EQ(Elements(page, "figure").size(), size_t{kReportSuspectPictures} + 3u * kReportPicturesPerClass)
        << "every repair suspect (clipped), the kept findings of each class not";
    EXPECT_EQ(Elements(page, "audio").size(), 2 * Elements(page, "figure").size());
    EXPECT_EQ(ById(page, "p", "shown").text,
              "Pictures of 75 of 60,000 findings: the largest 30 suspects, then of the others the largest 15 of each "
              "class, by the change at the frame (for a kept finding, the height of its spike); the other 59,925 are "
              "in the table below.");
}

// ---- suspects, the rate, listening -------------------------------------------------------

// Findings a test marks suspect by hand (the rules have their own tests), with
// their sizes: the page puts them first, the largest first, and apart.
TEST(ReportPage, SuspectsFirstTheLargestFirstAndApartInTheOverview) {
    ReportInput in = Track(44100LL * 10, 100);  // 4,410 frames a column
    const struct {
        int64_t frame;
        int height;
        unsigned suspect;
    } findings[] = {{1000, 3000, kSuspectClipped}, {2000, 9000, 0},   {3000, 7000, kSuspectOtherChannel},
                    {300000, 5000, kSuspectDense}, {300100, 6000, 0}, {400000, 4000, kSuspectClipped | kSuspectDense}};
    for (const auto& f : findings) {
        // The one that moves with the other channel is in the left one only: the right
        // one moves at its frame by 40 % of the left one's spike.
        bool left = f.suspect == kSuspectOtherChannel;
        ReportFinding r = Finding(f.frame, left ? FindingKind::kUnsure : FindingKind::kSure, left ? 0 : -1, true,
                                  f.height);
        // Adds 7000 * 2 / 5 = 2800 to the right channel at the frame; the page must give that as
        // 40 % of the left spike of 7,000.
        if (left) r.before[1][kReportSide] = static_cast<int16_t>(r.before[1][kReportSide] + f.height * 2 / 5);
        // The reasons are bits of one number and can be combined. The page shows the number as
        // data-suspect: 1 for clipped, 2 for the other channel, 4 for dense, so 5 is clipped and
        // dense together.
        r.suspect = f.suspect;
        // Set on every finding, but the page mentions the number only where dense is among the
        // reasons, as the two sentences compared below show.
        r.nearby = 12;
        in.findings.push_back(r);
    }
    Count(in);
    const std::string page = ReportPage(in);
    EXPECT_EQ(ById(page, "dd", "suspects").text, "4 repairs look like music: listen to them first");
    std::vector<std::string> order, headings;
    for (const Element& fig : Elements(page, "figure")) order.push_back(fig["data-frame"] + ":" + fig["data-suspect"]);
    // The suspects are sorted by size across the classes: 7,000, 5,000, 4,000, 3,000. The findings
    // without a suspicion follow even when they are larger, such as the one of 9,000 at frame
    // 2000.
    EXPECT_EQ(order, (std::vector<std::string>{"3000:2", "300000:4", "400000:5", "1000:1", "2000:0", "300100:0"}));
    for (const Element& h : Elements(page, "h3")) headings.push_back(h.text);
    EXPECT_EQ(headings, (std::vector<std::string>{"Suspects: 4", "Sure pops (not suspect): 2"}));
    EXPECT_EQ(ById(page, "figure", "f3000l")["class"], "p u sus");
    EXPECT_EQ(ById(page, "figure", "f2000")["class"], "p s");
    std::vector<std::string> why;
    for (const Element& p : Elements(page, "p"))
        if (p["class"] == "why") why.push_back(p.text);
    // The sentences come in the order of the pictures, so index 0 belongs to frame 3000 and index
    // 2 to frame 400000. Several reasons are joined in one sentence with a semicolon.
    EXPECT_EQ(why[0], "Suspect: the right channel moves with it (40 % of the spike)");
    EXPECT_EQ(why[2], "Suspect: beside full-scale samples (a clipped passage); 12 findings within a second");
    // One suspect mark per column, to its largest suspect.
    std::vector<std::string> marks;
    for (const Element& a : Elements(page, "a"))
        if (a["class"] == "q") marks.push_back(a["href"] + " " + Elements(a.inner, "rect")[0]["x"]);
    // Frames 1000 and 3000 both lie in column 0, and the mark leads to 3000, whose spike is
    // larger. Frame 300000 lies in column 68 and frame 400000 in column 90; as with the other
    // marks, x is one less.
    EXPECT_EQ(marks, (std::vector<std::string>{"#f3000l 0", "#f300000 67", "#f400000 89"}));
}

// One command puts back every repair marked clipped, and only those; none on a
// preview, none when there are too many for one command line.
TEST(ReportPage, OneCommandUndoesTheClippedSuspects) {
    ReportInput in = Track(44100LL * 10, 100);
    in.undoTarget = "'/music/it'\\''s.wav'";
    // Findings 0, 3 and 4 carry the clipped bit, the one at index 3 together with another reason.
    // Their frames are 1000, 61000 and 81000; the dense one at 41000 must not be in the command.
    const unsigned reasons[] = {kSuspectClipped, 0, kSuspectDense, kSuspectClipped | kSuspectOtherChannel,
                                kSuspectClipped};
    for (int n = 0; n < 5; ++n) {
        ReportFinding f = Finding(1000 + 20000 * n, n == 3 ? FindingKind::kUnsure : FindingKind::kSure, n == 3 ? 1 : -1,
                                  true);
        f.suspect = reasons[n];
        in.findings.push_back(f);
    }
    Count(in);
    Element note = ById(ReportPage(in), "div", "undo-clipped");
    EXPECT_EQ(note["data-frames"], "3");
    // The sentence and the command run together ("backwavmend-safe") because the command stands in
    // an element of its own and only the tags are dropped.
    EXPECT_EQ(note.text,
              "3 frames hold repairs beside full-scale samples, which on loud masters are nearly always "
              "music: the command that puts them all backwavmend-safe --undo --frames 1000,61000,81000 "
              "'/music/it'\\''s.wav'");
    in.preview = true;
    EXPECT_EQ(ReportPage(in).find("undo-clipped"), std::string::npos);
    in.preview = false;
    in.findings.clear();
    // The limit is inclusive: 2,001 frames give no command, and taking one finding away to reach
    // 2,000 brings it back.
    for (int n = 0; n < 2001; ++n) {
        in.findings.push_back(Finding(1000 + 200 * n, FindingKind::kSure, -1, true));
        in.findings.back().suspect = kSuspectClipped;
    }
    EXPECT_EQ(ReportPage(in).find("undo-clipped"), std::string::npos) << "2,001 frames: too many";
    in.findings.pop_back();
    EXPECT_NE(ReportPage(in).find("undo-clipped"), std::string::npos) << "2,000 frames";
}

TEST(ReportPage, RateWordAboveTenFindingsASecond) {
    // The track lasts exactly one second, so the number of findings is also the rate. Ten a second
    // already brings the warning, nine does not.
    for (auto [findings, note] : {std::pair{9, false}, std::pair{10, true}}) {
        ReportInput in = Track(44100, 10);
        for (int n = 0; n < findings; ++n)
            in.findings.push_back(Finding(100 + 4000 * n, FindingKind::kUnsure, 0, false));
        Count(in);
        const std::string page = ReportPage(in);
        EXPECT_EQ(page.find("id=\"rate\"") != std::string::npos, note) << findings;
        if (note) {
            EXPECT_EQ(ById(page, "p", "rate").text,
                      "10 findings a second: this setting is probably changing music. Real pops do not come this "
                      "often; listen to the suspects below, and try a milder setting.");
        }
    }
}

// The samples a test's reader gives: all different by frame and channel, "after"
// one more than "before".
int16_t Before(int64_t frame, int channel) {
    // The left channel rises from 0 to 29,999 and the right one falls from 1,000 to -28,999, then
    // both start again. Frame 5 gives 5 and 995. Adding 1 for the repaired side stays within 16
    // bits.
    return static_cast<int16_t>(frame % 30000 * (channel == 0 ? 1 : -1) + 1000 * channel);
}

// Fills both buffers with interleaved stereo, left first, so each must have room for 2 * count
// samples: entry k belongs to frame first + k / 2 and channel k % 2. The reader gives two channels
// for a mono track too.
void ReadSamples(void*, int64_t first, int count, int16_t* before, int16_t* after) {
    for (int k = 0; k < 2 * count; ++k) {
        before[k] = Before(first + k / 2, k % 2);
        after[k] = static_cast<int16_t>(before[k] + 1);
    }
}

// Each picture plays 1.5 s of the track from 0.5 s before its finding (moved to lie
// within the track), before and after: the side the track holds (after a run:
// after; in a preview: before) as a media fragment of the track file, the other as a
// fragment of the listen file, which holds every pictured finding's stretch back to
// back, exactly, as a 16-bit WAVE of the track's rate and channels. The content policy
// lets in media from the page's place and the inline style, nothing else.
TEST(ReportPage, ListeningPlaysOneAndAHalfSecondsFromTheTrackAndTheListenFile) {
    struct Case {
        unsigned rate, channels;
        bool preview;
        int64_t frames;
    } const cases[] = {{44100, 2, false, 44100 * 4},
                       {44100, 2, true, 44100 * 4},
                       {48000, 1, false, 48000 * 4},
                       {22050, 2, true, 22050 * 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
                     (c.preview ? " channels, preview" : " channels"));
        ReportInput in = Track(c.frames, 100);
        in.rate = c.rate;
        in.preview = c.preview;
        in.trackUrl = "01%20track.wav";
        in.listenUrl = c.preview ? "01%20track.wav.preview.listen.wav" : "01%20track.wav.listen.wav";
        // Near the start (moved to frame 0), in the middle, near the end (moved back).
        in.findings = {Finding(2000, FindingKind::kSure, -1, true), Finding(c.frames / 2, FindingKind::kSure, 1, false),
                       Finding(c.frames - 30, FindingKind::kSure, -1, true)};
        Count(in);
        PrepareFindings(in.findings, in.frames, in.rate);
        const int64_t length = int64_t{c.rate} * 3 / 2;
        // At 44,100 Hz the stretch is 66,150 frames. Frame 2000 less half a second would be
        // negative and becomes 0; the middle finding starts at 88200 - 22050 = 66150; the last
        // would run past the end and is moved back to 176400 - 66150 = 110250.
        const int64_t firsts[] = {0, c.frames / 2 - c.rate / 2, c.frames - length};
        const std::string page = ReportPage(in);
        EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
                            "'unsafe-inline'; media-src 'self'\">"),
                  std::string::npos);
        const std::vector<Element> listen = Elements(page, "div");
        std::vector<Element> players;
        for (const Element& e : listen)
            if (e["class"] == "listen") players.push_back(e);
        ASSERT_EQ(players.size(), 3u);
        // Writes a frame as seconds with up to six decimals and no zeros at the end: frame 66150
        // at 44,100 Hz gives "1.5", a whole second no decimal point. Adding 1000000 and cutting
        // off the first digit keeps the leading zeros, so 500 microseconds become "000500" and
        // then "0005".
        auto seconds = [&](int64_t frame) {
            std::ostringstream text;
            text << frame / c.rate;
            int64_t micro = (frame % c.rate * 1000000 + c.rate / 2) / c.rate;
            if (micro != 0) {
                std::string part = std::to_string(1000000 + micro).substr(1);
                text << "." << part.substr(0, part.find_last_not_of('0') + 1);
            }
            return text.str();
        };
        for (size_t k = 0; k < 3; ++k) {
            const Element& p = players[k];
            EXPECT_EQ(p["data-first"], std::to_string(firsts[k]));
            EXPECT_EQ(p["data-frames"], std::to_string(length));
            // The stretches lie one after another in the listen file, in the order of the
            // findings, so number k starts at k times the length.
            EXPECT_EQ(p["data-at"], std::to_string(length * static_cast<int64_t>(k)));
            const std::vector<Element> audio = Elements(p.inner, "audio");
            ASSERT_EQ(audio.size(), 2u);
            const std::string fromTrack = in.trackUrl + "#t=" + seconds(firsts[k]) + "," + seconds(firsts[k] + length);
            const std::string fromListen = in.listenUrl + "#t=" + seconds(length * static_cast<int64_t>(k)) + "," +
                                           seconds(length * static_cast<int64_t>(k + 1));
            EXPECT_EQ(audio[0]["class"], "before");
            // After a run the track file holds the repaired sound, so "before" must come from the
            // listen file; in a preview the track is still unchanged and the roles are swapped.
            EXPECT_EQ(audio[0]["src"], c.preview ? fromTrack : fromListen);
            EXPECT_EQ(audio[1]["class"], "after");
            EXPECT_EQ(audio[1]["src"], c.preview ? fromListen : fromTrack);
        }
        EXPECT_NE(page.find("<span>Listen: 1.5 s from 0.5 s before it</span>"), std::string::npos);

        // The fourth argument chooses the side written: true for the samples before the repair,
        // wanted after a run, and false for the repaired ones, wanted in a preview.
        const std::string wave = ListenWave(in.findings, c.rate, c.channels, !c.preview, ReadSamples, nullptr);
        const uint32_t width = 2 * c.channels, data = static_cast<uint32_t>(3 * length) * width;
        ASSERT_EQ(wave.size(), 44u + data);
        // The length of 22 is given because the text holds zero bytes, at which a plain C string
        // would end. The four dots keep the place of the RIFF size, which is filled in below.
        std::string header("RIFF....WAVEfmt \x10\0\0\0\x01\0", 22), fields;
        // Appends the format fields with the low byte first: channels, rate, bytes per second,
        // bytes per frame, bits per sample. These 14 bytes, the 22 before them, "data" and its
        // 4-byte size make the 44 of the header.
        for (auto [value, bytes] : {std::pair{c.channels, 2}, {c.rate, 4}, {c.rate * width, 4}, {width, 2}, {16u, 2}})
            for (int b = 0; b < bytes; ++b) fields += static_cast<char>(value >> (8 * b));
        header += fields + "data";
        // The RIFF size counts everything after its own field, that is the 36 further header bytes
        // and the samples. For stereo at 44,100 Hz the samples take 3 * 66150 * 4 = 793,800 bytes,
        // so the field holds 793,836.
        for (int b = 0; b < 4; ++b) header[4 + static_cast<size_t>(b)] = static_cast<char>((36 + data) >> (8 * b));
        for (int b = 0; b < 4; ++b) header += static_cast<char>(data >> (8 * b));
        EXPECT_EQ(wave.substr(0, 44), header);
        // Wrong samples are counted and reported once, since a check per sample could print
        // hundreds of thousands of failures.
        size_t wrong = 0, at = 44;
        for (int64_t first : firsts)
            for (int64_t frame = first; frame < first + length; ++frame)
                for (unsigned ch = 0; ch < c.channels; ++ch, at += 2) {
                    const int16_t expected = static_cast<int16_t>(Before(frame, static_cast<int>(ch)) +
                                                                  (c.preview ? 1 : 0));
                    // The bytes go through unsigned char first; a negative char would otherwise
                    // spread its sign over the upper bits and spoil the combined value.
                    wrong += static_cast<int16_t>(static_cast<unsigned char>(wave[at]) |
                                                  static_cast<unsigned char>(wave[at + 1]) << 8) != expected;
                }
        EXPECT_EQ(wrong, 0u) << "samples of the listen file not the other side's";
    }
}

// A track shorter than the stretch: each stretch is the whole track.
TEST(ReportPage, ListeningToATrackShorterThanTheStretchPlaysAllOfIt) {
    std::vector<ReportFinding> findings{Finding(100, FindingKind::kSure, -1, true),
                                        Finding(30000, FindingKind::kSure, -1, true)};
    // One and a half seconds would be 66,150 frames, more than the 44,100 of the track. Both
    // stretches shrink to the whole track, and the second therefore starts at 44100 in the listen
    // file.
    PrepareFindings(findings, 44100, 44100);
    for (size_t k = 0; k < findings.size(); ++k) {
        EXPECT_EQ(findings[k].listenFirst, 0);
        EXPECT_EQ(findings[k].listenFrames, 44100);
        EXPECT_EQ(findings[k].listenAt, 44100 * static_cast<int64_t>(k));
    }
}

// After an undo the page says "undone" for exactly the findings put back: the
// picture's action, its caption, its undo command gone, the table's row.
TEST(MarkUndoneOnPage, TheFindingsPutBackSayUndone) {
    ManyFindings m = Many();
    m.in.undoTarget = "'/music/a.wav'";
    testrun::TempDir dir;
    std::string error;
    ASSERT_TRUE(WriteReport(m.in, dir.File("a.wav.html"), error)) << error;
    const std::string before = dir.ReadText("a.wav.html");
    // One flag per finding, at the same index as in the input; it tells which findings have a
    // picture and which stand in the table.
    const std::vector<bool> pictured = ReportPictured(m.in.findings);
    // A repaired finding with a picture, one in the table, one kept.
    int64_t drawn = -1, row = -1;
    for (size_t k = 0; k < m.in.findings.size(); ++k) {
        if (!m.in.findings[k].repaired) continue;
        if (pictured[k] && drawn < 0) drawn = m.in.findings[k].frame;
        if (!pictured[k] && row < 0) row = m.in.findings[k].frame;
    }
    // The third frame belongs to finding 600, which is unsure and was never repaired. Naming it
    // must change nothing on the page, and the loops below would report it if it did.
    const std::vector<int64_t> frames{drawn, row, 1000 + 30000LL * 600};
    ASSERT_TRUE(MarkUndoneOnPage(dir.File("a.wav.html"), &frames));
    const std::string after = dir.ReadText("a.wav.html");
    std::map<std::string, std::string> actions;
    for (const Element& fig : Elements(after, "figure"))
        actions[fig["data-frame"]] = fig["data-action"] + " " + fig.text.substr(0, 60);
    for (const auto& [frame, action] : actions) {
        bool undone = frame == std::to_string(drawn);
        // The stored text begins with the data-action attribute, so "undone" must be found at
        // position 0 for the picture put back and nowhere for the others. The next check looks at
        // the caption, where the word stands before the frame number.
        EXPECT_EQ(action.find("undone"), undone ? 0 : std::string::npos) << frame << ": " << action;
        EXPECT_EQ(action.find("undone \u00B7 frame") != std::string::npos, undone) << frame;
    }
    EXPECT_EQ(ById(after, "figure", "f" + std::to_string(drawn)).text.find("Undo:"), std::string::npos);
    // Shows that the undo command was there before the change; without this the check above would
    // also pass on a page that never had one.
    EXPECT_NE(ById(before, "figure", "f" + std::to_string(drawn)).text.find("Undo:"), std::string::npos);
    int undoneRows = 0;
    for (const Element& b : Elements(after, "b")) {
        if (!b.Has("id")) continue;
        bool expected = b["id"] == "f" + std::to_string(row);
        EXPECT_EQ(b.text.find("\tundone") != std::string::npos, expected) << b["id"];
        // Counts the rows with the expected id, so the test also fails if the row is missing from
        // the table altogether.
        undoneRows += expected;
    }
    EXPECT_EQ(undoneRows, 1);
    // Without frames: every repair.
    ASSERT_TRUE(MarkUndoneOnPage(dir.File("a.wav.html"), nullptr));
    const std::string all = dir.ReadText("a.wav.html");
    // The caption has the action before a middle dot and the table has it after a tab. Neither
    // form of "repaired" may be left, while kept findings keep their word.
    EXPECT_EQ(all.find("repaired \u00B7"), std::string::npos);
    EXPECT_EQ(all.find("\trepaired"), std::string::npos);
    EXPECT_NE(all.find("\tkept"), std::string::npos);
}

// ---- the file -------------------------------------------------------------------------------

TEST(WriteReport, WritesThePageAndLeavesNoTemporaryFile) {
    testrun::TempDir dir;
    const ReportInput in = SmallTrack();
    std::string error;
    ASSERT_TRUE(WriteReport(in, dir.File("t.wav.html"), error)) << error;
    // Also requires that two calls with the same input give the same bytes, so the page cannot
    // hold anything that changes between calls, such as the time of day.
    EXPECT_EQ(dir.ReadText("t.wav.html"), ReportPage(in));
    EXPECT_FALSE(dir.Exists("t.wav.html.tmp"));

    error.clear();
    // A missing folder makes the call return false with the path and the system's reason in error;
    // the folder is not created.
    EXPECT_FALSE(WriteReport(in, dir.File("missing/t.wav.html"), error));
    EXPECT_EQ(error, "cannot write " + dir.File("missing/t.wav.html") + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

}  // namespace

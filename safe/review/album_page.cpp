// The album's review page and what it gathers from the tracks' pages.
#include "album_page.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>
#include <uriparser/Uri.h>

#include "base/api.h"
#include "doubtful_repairs.h"
#include "report_html.h"
#include "sidecars.h"

namespace {
// Held for each use of the map that Collected() returns, since tracks may be collected from
// several threads at once. Collected() does not take it itself: its caller must hold it.
std::mutex collectedLock;
std::map<std::string, AlbumTrackReview>& Collected() {
    static std::map<std::string, AlbumTrackReview> collected;
    return collected;
}

// The suspects of every track, largest first; ties to the earlier track, then frame.
struct AlbumSuspect {
    // Index into the tracks given to Totals. The page shows it plus one, both as the number in the
    // tables and in a picture's "tN-" prefix.
    size_t track;
    // Points into the track's review, as pictured does, so the reviews must stay unchanged while
    // the page is built.
    const AlbumSuspectRow* row;
    const ReportFinding* pictured;  // its picture, when its track's page has one
};

// The prefix ends in a slash so that only whole folder names match: below "/m/a", "/m/a/x.html"
// becomes "x.html", while "/m/ab/x.html" comes back unchanged. The root already ends in its slash
// and gets no second one.
std::string Relative(const std::string& path, const std::string& directory) {
    std::string prefix = directory == "/" ? "/" : directory + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

void AppendCell(std::string& out, int64_t n) { out += "<td>" + Grouped(n) + "</td>"; }
}  // namespace

// Copies what the album page needs, so the track's own findings may go once this returns. The
// review is built before the lock is taken, and only the move into the map happens under it.
// Collecting a track name again replaces what was kept for it.
void CollectForAlbum(const ReportInput& page) {
    AlbumTrackReview review;
    review.trackName = page.trackName;
    review.undoPrefix = page.undoPrefix;
    review.undoTarget = page.undoTarget;
    review.options = page.options;
    review.frames = page.frames;
    review.rate = page.rate;
    review.preview = page.preview;
    review.findings = static_cast<int64_t>(page.findings.size());
    const std::vector<bool> pictured = ReportPictured(page.findings);
    // Rows get every suspect and pictured only those with a picture, both in this one order.
    // Totals later matches them by index, which holds only while the pictured suspects are the
    // first ones of that order.
    for (size_t k : SuspectsLargestFirst(page.findings)) {
        const ReportFinding& f = page.findings[k];
        review.rows.push_back({f.frame, f.kind, f.channel, ReportMagnitude(f), f.suspect});
        if (pictured[k]) review.pictured.push_back(f);
    }
    for (const ReportFinding& f : page.findings) review.repaired += f.repaired ? 1 : 0;
    review.sure = page.sure, review.unsure = page.unsure, review.unremovable = page.unremovable;
    std::lock_guard<std::mutex> hold(collectedLock);
    Collected()[page.trackName] = std::move(review);
}

const AlbumTrackReview* CollectedReview(const std::string& trackName) {
    std::lock_guard<std::mutex> hold(collectedLock);
    auto it = Collected().find(trackName);
    // The pointer is used after the lock is released. That works because a std::map does not move
    // its entries when others are added, but collecting the same track again overwrites the review
    // it points to.
    return it == Collected().end() ? nullptr : &it->second;
}

// Starts from the first track's folder and shortens it for each later track that lies outside:
// "/m/a/1.wav" and "/m/b/2.wav" give "/m". Adding the slash before comparing keeps "/m/a" from
// passing as the parent of "/m/ab".
std::string CommonDirectory(const std::vector<std::string>& tracks) {
    std::string common;
    for (size_t k = 0; k < tracks.size(); ++k) {
        std::string directory = DirectoryOf(WholePath(tracks[k]));
        if (k == 0) {
            common = directory;
            continue;
        }
        // Shorten common to a directory that holds this one too.
        while (common != "/" && !(directory == common || directory.compare(0, common.size() + 1, common + "/") == 0))
            common = DirectoryOf(common);
    }
    // Common is still empty when there were no tracks, and the root stands in for it.
    return common.empty() ? "/" : common;
}

namespace {
// The album's totals and its suspects of every track, the largest first.
struct AlbumTotals {
    int64_t sure = 0, unsure = 0, unremovable = 0, repaired = 0, suspects = 0, frames = 0;
    std::string options;
    std::vector<AlbumSuspect> all;
};

// Adds up the tracks and gathers their suspects in one list. The result keeps pointers into the
// tracks' reviews, not copies.
AlbumTotals Totals(const std::vector<AlbumPageTrack>& tracks) {
    AlbumTotals a;
    for (size_t k = 0; k < tracks.size(); ++k) {
        const AlbumPageTrack& t = tracks[k];
        // These four counts come from the run's own entry, so a track without a review still adds
        // to them. Length, options and suspects need the review and are passed over without one.
        a.sure += t.sure;
        a.unsure += t.unsure;
        a.unremovable += t.unremovable;
        a.repaired += t.repaired;
        if (t.review == nullptr) continue;
        // Each reviewed track overwrites the last one's options, so the page shows those of the
        // last track that has a review.
        a.options = t.review->options;
        a.frames += t.review->frames;
        a.suspects += static_cast<int64_t>(t.review->rows.size());
        for (size_t j = 0; j < t.review->rows.size(); ++j)
            a.all.push_back({k, &t.review->rows[j], j < t.review->pictured.size() ? &t.review->pictured[j] : nullptr});
    }
    // The list was filled track by track, and a stable sort keeps that order among equals: with a
    // magnitude of 900 in tracks 1 and 2, track 1's comes first. A plain sort would not promise
    // this.
    std::stable_sort(a.all.begin(), a.all.end(),
                     [](const AlbumSuspect& x, const AlbumSuspect& y) { return x.row->magnitude > y.row->magnitude; });
    return a;
}

// The facts of the album, and the word on each busy track's rate.
void AppendAlbumFacts(std::string& out, const std::vector<AlbumPageTrack>& tracks, const std::string& directory,
                      bool preview, const AlbumTotals& a) {
    out += "<dl class=\"facts\">\n<dt>Folder</dt><dd id=\"folder\">";
    AppendEscaped(out, directory);
    out += "</dd>\n<dt>Tracks</dt><dd>" + Grouped(static_cast<int64_t>(tracks.size())) + ", " + TrackLength(a.frames) +
           " in all</dd>\n<dt>Options</dt><dd><code>";
    AppendEscaped(out, a.options.empty() ? "(defaults)" : a.options);
    out += "</code></dd>\n<dt>Run</dt><dd>";
    out += preview ? "preview: no track was changed" : "repair";
    // The data attributes hold the plain digits for whatever reads the page by program, while the
    // visible text has the same numbers through Grouped.
    out += "</dd>\n<dt>Found</dt><dd id=\"totals\" data-sure=\"" + std::to_string(a.sure) + "\" data-unsure=\"" +
           std::to_string(a.unsure) + "\" data-unremovable=\"" + std::to_string(a.unremovable) + "\" data-repaired=\"" +
           std::to_string(a.repaired) + "\" data-suspects=\"" + std::to_string(a.suspects) + "\"><span class=\"k s\">" +
           Grouped(a.sure) + " sure</span> <span class=\"k u\">" + Grouped(a.unsure) +
           " unsure</span> <span class=\"k x\">" + Grouped(a.unremovable) + " unremovable</span>; " +
           Grouped(a.repaired) + (preview ? " to repair" : " repaired") + "</dd>\n<dt>Suspects</dt><dd>" +
           (a.suspects == 0 ? std::string("none: no repair looks like music")
                            : Grouped(a.suspects) + (a.suspects == 1 ? " repair looks" : " repairs look") +
                                  " like music: <a href=\"#suspect\">listen to them first</a>") +
           "</dd>\n</dl>\n";
    // A second pass, because these paragraphs must come after the closed list of facts. Tracks
    // without a review, or whose RateNote is empty, add nothing.
    for (const AlbumPageTrack& t : tracks) {
        if (t.review == nullptr) continue;
        std::string rate = RateNote(t.review->findings, t.review->frames, t.review->rate);
        if (rate.empty()) continue;
        out += "<p class=\"note warn rate\">";
        AppendEscaped(out, BaseName(t.track) + ": " + rate + ".");
        out += "</p>\n";
    }
}

// Every track: its counts, its result and its page.
void AppendTrackTable(std::string& out, const std::vector<AlbumPageTrack>& tracks, const std::string& directory,
                      bool preview, const AlbumTotals& a) {
    // Eight columns. The rows and the footer below write their cells in this same order, so a
    // column added here must be added in both.
    out +=
        "<h2>Tracks</h2>\n<table class=\"tracks\" id=\"tracks\">\n<thead><tr><th>track</th><th>length</th><th>sure</th>"
        "<th>unsure</th><th>unremovable</th><th>" +
        std::string(preview ? "to repair" : "repaired") +
        "</th><th>suspects</th><th>result</th></tr></thead>\n<tbody>\n";
    for (const AlbumPageTrack& t : tracks) {
        const std::string relative = Relative(WholePath(t.page), directory);
        // Later edits find a row by its exact text: RemoveWhenNoTrackIsLeft and MarkRestoredRows
        // search for this opening, for the link as written below and for the closing tag. A change
        // to the markup here must be made there too.
        out += "<tr data-track=\"";
        AppendEscaped(out, t.track);
        // The track's number is worked out from its address in the vector, so the loop must go by
        // reference: the third element lies two past data() and gets 3.
        out += "\" data-sure=\"" + std::to_string(t.sure) + "\" data-unsure=\"" + std::to_string(t.unsure) +
               "\" data-unremovable=\"" + std::to_string(t.unremovable) + "\" data-repaired=\"" +
               std::to_string(t.repaired) + "\"><td><span class=\"n\">" + std::to_string(&t - tracks.data() + 1) +
               "</span> ";
        if (t.review != nullptr) {
            out += "<a href=\"";
            // The URL is made from the path first and escaped for HTML second. AlbumPagesOf builds
            // its URLs by the same two steps, and the searches on the written page need both to
            // match exactly.
            AppendEscaped(out, UrlOfPath(relative));
            out += "\">";
            AppendEscaped(out, Relative(WholePath(t.track), directory));
            out += "</a>";
        } else {
            // No page of its own (left alone, or failed before one was written): its name.
            AppendEscaped(out, Relative(WholePath(t.track), directory));
        }
        out += "</td><td>" + (t.review != nullptr ? TrackLength(t.review->frames) : std::string("")) + "</td>";
        // The braces widen the unsigned counts to one type, which the list needs and AppendCell
        // takes.
        for (int64_t n : {int64_t{t.sure}, int64_t{t.unsure}, int64_t{t.unremovable}, int64_t{t.repaired}})
            AppendCell(out, n);
        AppendCell(out, t.review != nullptr ? static_cast<int64_t>(t.review->rows.size()) : 0);
        // This class marks the result cell, the last of the row. MarkRestoredRows searches for it
        // and replaces all its text, the rate note included.
        out += "<td class=\"w\">";
        AppendEscaped(out, t.result);
        if (t.review != nullptr) {
            std::string rate = RateNote(t.review->findings, t.review->frames, t.review->rate);
            if (!rate.empty()) AppendEscaped(out, "; " + rate);
        }
        out += "</td></tr>\n";
    }
    // The length sums only the tracks that have a review, while the number of tracks counts all of
    // them.
    out += "</tbody>\n<tfoot><tr><td>" + Grouped(static_cast<int64_t>(tracks.size())) +
           (tracks.size() == 1 ? " track" : " tracks") + "</td><td>" + TrackLength(a.frames) + "</td>";
    for (int64_t n : {a.sure, a.unsure, a.unremovable, a.repaired, a.suspects}) AppendCell(out, n);
    out += "<td></td></tr></tfoot>\n</table>\n";
}

// The suspects past the pictures, one line each.
void AppendSuspectTable(std::string& out, const std::vector<const AlbumSuspect*>& rest) {
    // An undo leaves this table as it was written: on an album page EditFindings hands only
    // pictures to be edited.
    out += "<h3>The other " + Grouped(static_cast<int64_t>(rest.size())) +
           " suspects</h3>\n<p>track: its number in the table of tracks above.</p>\n<div id=\"table\">\n<pre "
           "class=\"th\"><span>track\ttime           frame   size\tclass\tchannel\treasons"
           "</span></pre>\n<pre class=\"blk\">";
    for (const AlbumSuspect* s : rest) {
        // A finding filled just far enough for the helpers below, which are given its frame, kind
        // and channel. Size and reasons are taken from the row itself.
        ReportFinding f;
        f.frame = s->row->frame;
        f.kind = s->row->kind;
        f.channel = s->row->channel;
        // A line is a track's number (its row above), as short as the track table's lines;
        // a line without a class is a sure pop's.
        out += (f.kind == FindingKind::kSure ? std::string("<b>") : "<b class=" + std::string(ClassCss(f.kind)) + ">") +
               std::to_string(s->track + 1) + "\t" + ReportClock(f.frame) + " " + std::to_string(f.frame) + " " +
               std::to_string(s->row->magnitude) + "\t" + ClassWord(f.kind) + "\t" + ChannelWord(f.channel) + "\t" +
               SuspectTags(s->row->suspect) + "</b>\n";
    }
    out += "</pre>\n</div>\n";
}

// The suspects of every track together, the largest first: pictures, then a table.
void AppendAlbumSuspects(std::string& out, const std::vector<AlbumPageTrack>& tracks, const std::string& directory,
                         bool preview, const AlbumTotals& a) {
    // The link in the facts leads to this id.
    out += "<h2 id=\"suspect\">Suspects of every track</h2>\n";
    if (a.all.empty()) {
        out += "<p>No repair in this album looks like music.</p>\n";
        return;
    }
    out +=
        "<p>Repairs whose samples look like music rather than a pop (the companion\xE2\x80\x99s own reading; it "
        "changes nothing wavmend repairs), the largest first. Each time leads to the finding on its track\xE2\x80\x99s "
        "page; listen before and after, and undo the ones that were music.</p>\n<div class=\"grid\">\n";
    int drawn = 0;
    std::vector<const AlbumSuspect*> rest;
    for (const AlbumSuspect& s : a.all) {
        // A suspect without a picture goes to the table even while there is room for more
        // pictures. Of 60 suspects with 55 pictured, 50 are drawn and 10 become rows, both still
        // the largest first.
        if (s.pictured == nullptr || drawn == kAlbumSuspectPictures) {
            rest.push_back(&s);
            continue;
        }
        const AlbumPageTrack& t = tracks[s.track];
        // The review is there without a check, because Totals lists suspects only from tracks that
        // have one. The "t3-" prefix of the third track keeps its anchors apart from another
        // track's finding at the same frame, and EditFindings reads the frame after the "-f" that
        // follows.
        PictureContext context{preview,
                               t.review->frames,
                               t.review->undoPrefix,
                               t.review->undoTarget,
                               UrlOfPath(Relative(WholePath(t.page), directory)),
                               BaseName(t.track),
                               std::string(1, 't').append(std::to_string(s.track + 1)).append("-"),
                               t.review->rate,
                               "",
                               ""};
        AppendPicture(out, *s.pictured, context);
        ++drawn;
    }
    out += "</div>\n";
    if (!rest.empty()) AppendSuspectTable(out, rest);
}
}  // namespace

// The totals are worked out once and shared, so the facts, the table's footer and the suspects
// agree.
std::string AlbumPage(const std::vector<AlbumPageTrack>& tracks, const std::string& directory, bool preview) {
    std::string out;
    AppendPageHead(out, "Review of the album in " + directory);
    out += "<h1>Review of the album in ";
    AppendEscaped(out, directory);
    out += "</h1>\n";
    const AlbumTotals totals = Totals(tracks);
    AppendAlbumFacts(out, tracks, directory, preview, totals);
    AppendTrackTable(out, tracks, directory, preview, totals);
    AppendAlbumSuspects(out, tracks, directory, preview, totals);
    AppendPageTail(out);
    return out;
}

// The folder is the one common to the review pages, not to the tracks, because the links lead to
// the pages. The path is set before the write, so the caller has it even when writing fails.
bool WriteAlbumPage(const std::vector<AlbumPageTrack>& tracks, bool preview, std::string& path, std::string& error) {
    std::vector<std::string> names;
    for (const AlbumPageTrack& t : tracks) names.push_back(t.page);
    const std::string directory = CommonDirectory(names);
    // A preview's album page is its own, as its tracks' pages are: it never replaces a run's.
    path = (directory == "/" ? "" : directory) + (preview ? "/wavmend-album.preview.html" : "/wavmend-album.html");
    return WritePageFile(AlbumPage(tracks, directory, preview), path, error);
}

namespace {
// The nearest album page in each page's folder or above it, where a run over an album
// holding the track wrote it, with the URLs by which it links to those pages.
std::map<std::string, std::vector<std::string>> AlbumPagesOf(const std::vector<std::string>& pages,
                                                             const char* name = "wavmend-album.html") {
    std::map<std::string, std::vector<std::string>> links;  // album page: the tracks' page URLs
    for (const std::string& page : pages) {
        const std::string whole = WholePath(page);
        std::string directory = DirectoryOf(whole);
        // Climbs from the page's own folder and stops at the first album page: for "/m/cd1/a.html"
        // it tries "/m/cd1", "/m" and then "/". The root is tested before the loop ends there, and
        // 64 levels bound the climb.
        for (int up = 0; up < 64; ++up) {
            const std::string path = (directory == "/" ? "" : directory) + "/" + name;
            if (access(path.c_str(), F_OK) == 0) {
                std::string url;
                AppendEscaped(url, UrlOfPath(Relative(whole, directory)));
                links[WholePath(path)].push_back(url);  // one key whether or not the page's folder is left
                break;
            }
            if (directory == "/") break;
            directory = DirectoryOf(directory);
        }
    }
    return links;
}
}  // namespace

void MarkKeptForGoodOnAlbumPage(const std::vector<std::string>& pages) {
    // Passing the URL limits the edit to the pictures that lead to that track's page, and makes
    // MarkKeptForGoodOnPage leave out the notes that belong on a track's own page.
    for (const auto& [path, urls] : AlbumPagesOf(pages))
        for (const std::string& url : urls) MarkKeptForGoodOnPage(path, url);
}

namespace {
// Removes the album page at path when no track it shows has a page left.
void RemoveWhenNoTrackIsLeft(const std::string& path) {
    std::string text;
    // A page that can't be read is left in place.
    if (!ReadWholeFile(path, text)) return;
    bool left = false;
    // Stops at the first track whose page still exists. The step of one moves the search past the
    // row just seen.
    for (size_t at = 0; !left && (at = text.find("<tr data-track=", at)) != std::string::npos; ++at) {
        size_t href = text.find("<a href=\"", at), end = text.find("</tr>", at);
        // The link found lies beyond this row's end, or there is none: the row has no page of its
        // own and can't keep the album page.
        if (href > end) continue;
        href += 9;
        std::string file = text.substr(href, text.find('"', href) - href);
        // The unescaping works in place on a C string and may shorten it ("a%20b" becomes "a b"),
        // so the path below is taken through c_str(), up to the new end, and not by the string's
        // old size.
        file.push_back('\0');
        uriUnescapeInPlaceA(file.data());
        left = access((DirectoryOf(path) + "/" + file.c_str()).c_str(), F_OK) == 0;
    }
    // An album page whose rows have no links at all goes as well.
    if (!left) unlink(path.c_str());
}

// A track whose page a whole undo removed: its row on the album page names it without
// a link to that page, and says it was restored.
void MarkRestoredRows(const std::string& path, const std::vector<std::string>& urls) {
    std::string page, error;
    if (!ReadWholeFile(path, page)) return;
    bool changed = false;
    for (const std::string& url : urls) {
        const std::string link = "<a href=\"" + url + "\">";
        // The first such link is the one in the table: a picture's link has a class before its
        // href. Searching backwards from it finds the row it stands in.
        const size_t at = page.find(link), row = page.rfind("<tr data-track=", at);
        if (at == std::string::npos || row == std::string::npos) continue;
        const size_t end = page.find("</tr>", at), close = page.find("</a>", at);
        const size_t cell = page.rfind("<td class=\"w\">", end);
        // Link end and result cell must both lie in this row, in that order; otherwise the row is
        // left as it is.
        if (end == std::string::npos || close > end || cell == std::string::npos || cell < close) continue;
        const size_t word = cell + std::strlen("<td class=\"w\">");
        // The edits go from the back of the row to the front, so that each leaves the positions
        // still to be used valid. Erasing the link first would shift the other two.
        page.replace(word, page.find("</td>", word) - word, "restored");
        page.erase(close, 4);
        page.erase(at, link.size());
        changed = true;
    }
    if (changed) WritePageFile(page, path, error);
}
}  // namespace

// Given frames, only the pictures change. A whole undo (null) then also rewrites the rows, and
// last checks whether the page is still needed, so the tracks' own pages must be removed before
// this is called.
void MarkUndoneOnAlbumPage(const std::vector<std::string>& pages, const std::vector<int64_t>* frames) {
    for (const auto& [path, urls] : AlbumPagesOf(pages)) {
        for (const std::string& url : urls) MarkUndoneOnPage(path, frames, url);
        if (frames == nullptr) MarkRestoredRows(path, urls);
        // When no track it shows has a page left (a whole undo removes them), nothing
        // of the runs stays: nor this page.
        if (frames == nullptr) RemoveWhenNoTrackIsLeft(path);
    }
}

// Tests which preview pages still exist on disk, so it must be called after they were removed. The
// URLs are not needed here.
void RemoveOutdatedAlbumPreviews(const std::vector<std::string>& previewPages) {
    for (const auto& [path, urls] : AlbumPagesOf(previewPages, "wavmend-album.preview.html"))
        RemoveWhenNoTrackIsLeft(path);
}

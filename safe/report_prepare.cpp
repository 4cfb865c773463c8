// What is done to a page's findings around the page itself: before it is written,
// the suspects and the stretches to listen to; after an undo, the word "undone".
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "files.h"
#include "report.h"
#include "report_html.h"
#include "doubtful_repairs.h"

void PrepareFindings(std::vector<ReportFinding>& findings, StretchReader read, void* context) {
    MarkSuspects(findings);
    const std::vector<bool> pictured = ReportPictured(findings);
    std::vector<int16_t> before(2 * kListenFrames), after(2 * kListenFrames);
    for (size_t k = 0; k < findings.size(); ++k) {
        ReportFinding& f = findings[k];
        f.listenBefore.clear();
        f.listenAfter.clear();
        if (!pictured[k]) continue;
        read(context, f.frame - kListenSide, kListenFrames, before.data(), after.data());
        // The finding's channel, or both mixed when it is in both.
        auto mono = [&](const std::vector<int16_t>& stereo, std::vector<int16_t>& out) {
            out.resize(kListenFrames);
            for (int j = 0; j < kListenFrames; ++j) {
                int l = stereo[2 * static_cast<size_t>(j)], r = stereo[2 * static_cast<size_t>(j) + 1];
                out[static_cast<size_t>(j)] =
                    static_cast<int16_t>(f.channel == 0 ? l : f.channel == 1 ? r : (l + r) / 2);
            }
        };
        mono(before, f.listenBefore);
        mono(after, f.listenAfter);
    }
}

bool MarkUndoneOnPage(const std::string& path, const std::vector<int64_t>* frames, const std::string& trackPage) {
    std::string page;
    // Read as a regular file, without blocking: a FIFO at the name is no page.
    if (!ReadWholeFile(path, page)) return false;
    std::set<int64_t> undone;
    if (frames != nullptr) undone.insert(frames->begin(), frames->end());
    auto chosen = [&](size_t at) {  // at: just after "id=\"f" or "id=f"
        return frames == nullptr || undone.count(std::strtoll(page.c_str() + at, nullptr, 10)) > 0;
    };
    // The pictures: data-action and the caption's word; the table: the row's last word.
    std::string out;
    out.reserve(page.size());
    size_t at = 0;
    const std::string figure = "<figure id=\"", row = "<b id=f";
    while (at < page.size()) {
        size_t f = page.find(figure, at), r = page.find(row, at);
        size_t next = std::min(f, r);
        if (next == std::string::npos) break;
        bool isFigure = next == f;
        size_t end = page.find(isFigure ? "</figure>" : "</b>", next);
        if (end == std::string::npos) break;
        std::string piece = page.substr(next, end - next);
        // The frame: after the anchor's "f" (on an album page, "tN-f"); there only the
        // pictures whose time leads to the track's page.
        size_t digits = next + (isFigure ? figure.size() + 1 : row.size());
        bool mine = true;
        if (!trackPage.empty()) {
            digits = page.find("-f", next) + 2;
            mine = isFigure && piece.find("<a class=\"t\" href=\"" + trackPage + "#") != std::string::npos;
        }
        if (mine && chosen(digits)) {
            for (const char* word : {"data-action=\"repaired\"", "<br>repaired ", "\trepaired"}) {
                std::string w = word;
                size_t hit = piece.find(w);
                if (hit != std::string::npos) piece.replace(hit, w.size(), std::string(w).replace(w.find("repaired"), 8, "undone"));
            }
            // "repaired in run N": the run goes with the repair.
            for (const char* words : {"<br>undone in run ", "\tundone in run "}) {
                size_t hit = piece.find(words);
                if (hit == std::string::npos) continue;
                size_t run = hit + std::string(words).size() - std::string(" in run ").size();
                size_t end = piece.find_first_not_of("0123456789", run + 8);
                piece.erase(run, (end == std::string::npos ? piece.size() : end) - run);
            }
            size_t undo = piece.find("<div class=\"undo\">");
            if (undo != std::string::npos) piece.erase(undo, piece.find("</div>\n", undo) + 7 - undo);
        }
        out.append(page, at, next - at);
        out += piece;
        at = end;
    }
    out.append(page, at, std::string::npos);
    std::string error;
    return WritePageFile(out, path, error);
}

// What is done to a page's findings around the page itself: before it is written,
// the suspects and the stretches to listen to; after an undo, the word "undone".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

namespace {
// Each finding of the page (its picture, or its row in the table) given to edit, with
// its frame; on an album page (trackPage not empty) only the pictures that lead to
// that track's page. The page as edited.
std::string EditFindings(const std::string& page, const std::string& trackPage,
                         const std::function<void(std::string&, int64_t)>& edit) {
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
        // The frame: after the anchor's "f" (on an album page, "tN-f").
        size_t digits = next + (isFigure ? figure.size() + 1 : row.size());
        bool mine = true;
        if (!trackPage.empty()) {
            digits = page.find("-f", next) + 2;
            mine = isFigure && piece.find("<a class=\"t\" href=\"" + trackPage + "#") != std::string::npos;
        }
        if (mine) edit(piece, std::strtoll(page.c_str() + digits, nullptr, 10));
        out.append(page, at, next - at);
        out += piece;
        at = end;
    }
    out.append(page, at, std::string::npos);
    return out;
}

// A picture's command that undoes its repair, taken out.
void DropUndoCommand(std::string& piece) {
    size_t undo = piece.find("<div class=\"undo\">");
    if (undo != std::string::npos) piece.erase(undo, piece.find("</div>\n", undo) + 7 - undo);
}

bool EditPage(const std::string& path, const std::function<std::string(const std::string&)>& edit) {
    std::string page;
    if (!ReadWholeFile(path, page)) return false;
    std::string error;
    return WritePageFile(edit(page), path, error);
}
}  // namespace

bool MarkUndoneOnPage(const std::string& path, const std::vector<int64_t>* frames, const std::string& trackPage) {
    std::set<int64_t> undone;
    if (frames != nullptr) undone.insert(frames->begin(), frames->end());
    // The pictures: data-action and the caption's word; the table: the row's last word.
    auto mark = [&](std::string& piece, int64_t frame) {
        if (frames != nullptr && undone.count(frame) == 0) return;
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
        DropUndoCommand(piece);
    };
    return EditPage(path, [&](const std::string& page) { return EditFindings(page, trackPage, mark); });
}

bool MarkKeptForGoodOnPage(const std::string& path, const std::string& trackPage) {
    // The caption's and the row's word ("repaired", "repaired in run N") gets the words
    // that say its undo is gone, and the picture loses its undo command.
    auto mark = [](std::string& piece, int64_t) {
        for (const char* word : {"<br>repaired", "\trepaired"}) {
            size_t hit = piece.find(word);
            if (hit == std::string::npos) continue;
            size_t end = hit + std::string(word).size();
            if (piece.compare(end, 8, " in run ") == 0) end = piece.find_first_not_of("0123456789", end + 8);
            piece.insert(end == std::string::npos ? piece.size() : end, kKeptForGood);
        }
        DropUndoCommand(piece);
    };
    return EditPage(path, [&](const std::string& page) {
        std::string out = EditFindings(page, trackPage, mark);
        if (!trackPage.empty()) return out;
        // The track's own page: its notes on undoing go, and one says why.
        for (const char* note : {"<p class=\"note\" id=\"undo\">", "<div class=\"note\" id=\"undo-clipped\""}) {
            size_t at = out.find(note);
            const char* close = note[1] == 'p' ? "</p>\n" : "</div>\n";
            if (at != std::string::npos) out.erase(at, out.find(close, at) + std::strlen(close) - at);
        }
        size_t facts = out.find("</dl>\n");
        if (facts != std::string::npos && out.find(kKeptForGoodNote) == std::string::npos)
            out.insert(facts + 6, kKeptForGoodNote);
        return out;
    });
}

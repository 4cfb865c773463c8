// What is done to a page's findings around the page itself: before it is written,
// the suspects, the stretches to listen to and the listen file; after an undo, the
// word "undone".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "base/api.h"
#include "doubtful_repairs.h"
#include "report.h"
#include "report_html.h"

void PrepareFindings(std::vector<ReportFinding>& findings, int64_t frames, unsigned rate) {
    MarkSuspects(findings);
    const std::vector<bool> pictured = ReportPictured(findings);
    const int64_t length = std::min(ListenFrames(rate), std::max<int64_t>(frames, 0));
    int64_t at = 0;
    for (size_t k = 0; k < findings.size(); ++k) {
        ReportFinding& f = findings[k];
        f.listenFirst = f.listenFrames = f.listenAt = 0;
        if (!pictured[k] || length == 0) continue;
        f.listenFirst = std::clamp<int64_t>(f.frame - ListenLead(rate), 0, frames - length);
        f.listenFrames = length;
        f.listenAt = at;
        at += length;
    }
}

std::string ListenWave(const std::vector<ReportFinding>& findings, unsigned rate, unsigned channels, bool before,
                       StretchReader read, void* context) {
    int64_t frames = 0;
    for (const ReportFinding& f : findings) frames = std::max(frames, f.listenAt + f.listenFrames);
    const uint32_t width = 2 * channels, dataBytes = static_cast<uint32_t>(frames * width);
    std::string wave(44 + size_t{dataBytes}, '\0');
    size_t at = 0;
    auto put = [&](uint32_t value, int bytes) {
        for (int k = 0; k < bytes; ++k) wave[at++] = static_cast<char>(value >> (8 * k));
    };
    // The canonical 44-byte header of 16-bit PCM.
    for (auto [tag, value] : {std::pair{"RIFF", 36 + dataBytes}, std::pair{"WAVE", 0u}, std::pair{"fmt ", 16u}}) {
        wave.replace(at, 4, tag);
        at += 4;
        if (value != 0) put(value, 4);
    }
    put(1, 2);  // PCM
    put(channels, 2);
    put(rate, 4);
    put(rate * width, 4);  // bytes a second
    put(width, 2);         // bytes a frame
    put(16, 2);            // bits a sample
    wave.replace(at, 4, "data");
    at += 4;
    put(dataBytes, 4);
    std::vector<int16_t> b, a;
    for (const ReportFinding& f : findings) {
        if (f.listenFrames == 0) continue;
        b.resize(2 * static_cast<size_t>(f.listenFrames));
        a.resize(b.size());
        read(context, f.listenFirst, static_cast<int>(f.listenFrames), b.data(), a.data());
        const std::vector<int16_t>& side = before ? b : a;
        at = 44 + static_cast<size_t>(f.listenAt) * width;
        for (size_t j = 0; j < side.size(); ++j)
            if (channels == 2 || j % 2 == 0) put(static_cast<uint16_t>(side[j]), 2);
    }
    return wave;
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
            if (hit != std::string::npos)
                piece.replace(hit, w.size(), std::string(w).replace(w.find("repaired"), 8, "undone"));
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

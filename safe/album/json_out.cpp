// JSON from nlohmann's library (Debian package nlohmann-json3-dev, header only):
// its escaping of strings is complete and well tested. Only the bytes of a path
// that are not UTF-8, which JSON cannot hold as they are, get an escape of their own.
#include "json_out.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <utf8proc.h>

#include "journal/api.h"
#include "table.h"

namespace {
using json = nlohmann::ordered_json;

// The object's text with each placeholder replaced by its text as JsonPath writes
// it, so that the library writes all the rest.
std::string WithTexts(const json& object, const std::vector<std::pair<std::string, std::string>>& texts) {
    std::string text = object.dump();
    size_t from = 0;  // the placeholders come in the order they were made
    for (const auto& [placeholder, path] : texts) {
        std::string quoted = json(placeholder).dump(), written = JsonPath(path);
        size_t at = text.find(quoted, from);
        if (at == std::string::npos) continue;
        text.replace(at, quoted.size(), written);
        from = at + written.size();
    }
    return text + "\n";
}

// The table's word, without the code that "code" gives apart.
std::string ResultName(const AlbumTrack& t, bool preview, bool undo) {
    std::string word = ResultWord(t, preview, undo);
    return word.rfind("failed", 0) == 0 ? "failed" : word;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
}  // namespace

std::string JsonPath(const std::string& path) {
    std::string text = "\"";
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(path.data());
    size_t at = 0, run = 0;  // run: where the valid UTF-8 being gathered starts
    auto flush = [&] {
        std::string valid = json(path.substr(run, at - run)).dump();
        text += valid.substr(1, valid.size() - 2);
    };
    while (at < path.size()) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(path.size() - at), &c);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        flush();
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\udc%02x", bytes[at]);
        text += escape;
        run = ++at;
    }
    flush();
    return text + "\"";
}

std::string TrackJson(const AlbumTrack& t, const SafeSettings& settings, bool undo) {
    const TrackOutcome& o = t.outcome;
    const std::string& track = t.job.target;
    std::vector<std::pair<std::string, std::string>> raw;
    // A text that may not be UTF-8 goes in by a placeholder that no text can
    // collide with: it holds a byte that JSON escapes.
    auto text = [&](const std::string& p) -> json {
        raw.push_back({"\x01text" + std::to_string(raw.size()), p});
        return raw.back().first;
    };
    auto sidecar = [&](const std::string& p) -> json { return Exists(p) ? text(p) : json(nullptr); };
    json object;
    object["path"] = text(track);
    // "wav", "flac", or a lossy kind's extension ("mp3"); rate and channels as the
    // header says them, once the survey of the format has read them (a track wavmend
    // judges itself: once wavmend has taken it, or its undo has put samples back).
    const TrackFormat& f = t.format;
    std::string kind = CodecFor(f).name;
    if (f.lossy) {
        kind = f.what;
        for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    object["format"] = kind;
    const bool surveyed = f.channels != 0 && f.rate != 0;
    const bool known = surveyed || o.ran || (t.started && o.code == 0 && o.skipped.empty());
    object["rate"] = !known ? json(nullptr) : surveyed ? json(f.rate) : json(44100);
    object["channels"] = !known ? json(nullptr) : surveyed ? json(f.channels) : json(2);
    object["sure"] = o.sure;
    object["unsure"] = o.unsure;
    object["unremovable"] = o.unremovable;
    object["repaired"] = o.repaired;
    object["result"] = ResultName(t, settings.preview, undo);
    object["code"] = t.started ? o.code : kSafeInterrupted;
    object["message"] = o.problem.empty() ? json(nullptr) : text(o.problem);
    // Where this command's files are: below --sidecars, a preview's own, a survey's
    // beside a journal a preview's. A preview or a survey has no journal, whatever
    // journal of earlier runs lies beside the track.
    const std::string base = FilesBase(settings.preview, undo ? 1 : settings.mode, t.job.sidecars);
    const bool journals = undo || (!settings.preview && settings.mode != 0);
    // The table's fields: the journal where this command keeps one, the review's with
    // --report; a file with no preview's name (the journal) at the run's names.
    json sidecars = json::object();
    for (const SidecarRow& row : SidecarRows()) {
        if (row.json == nullptr) continue;
        const bool written = row.kind == Sidecar::kJournal ? journals
                                                           : row.review == ReviewPart::kNone || settings.report;
        sidecars[row.json] = written ? sidecar((row.preview ? base : t.job.sidecars) + row.suffix) : json(nullptr);
    }
    object["sidecars"] = sidecars;
    // Why a track was skipped or failed, in words; null for the others.
    object["reason"] = !o.skipped.empty()
                           ? (o.repairedAlready.empty() ? json("left alone: " + f.what + " (" + f.why + ")")
                                                        : text(o.repairedAlready))
                       : t.started && o.code != 0 && !o.problem.empty() ? text(o.problem)
                                                                        : json(nullptr);
    return WithTexts(object, raw);
}

std::string AlbumJson(const std::vector<AlbumTrack>& album, int code) {
    size_t ok = 0, skipped = 0;
    for (const AlbumTrack& t : album) {
        if (!t.outcome.skipped.empty()) ++skipped;
        else if (t.started && t.outcome.code == 0) ++ok;
    }
    json object = {{"album",
                    {{"tracks", album.size()},
                     {"ok", ok},
                     {"failed", album.size() - ok - skipped},
                     {"skipped", skipped},
                     {"code", code}}}};
    return object.dump() + "\n";
}

// The sidecars as a view of the journal.
#include "journal_view.h"

#include <map>
#include <unistd.h>

#include "base/api.h"
#include "journal/api.h"
#include "track_steps.h"

namespace {

// Where a frame stands after the sections read so far.
struct FrameState {
    int run = 0;            // the last run that changed it since the last undo of it, or 0
    unsigned channels = 0;  // the channels changed since then (bit 0 left, bit 1 right)
    unsigned undone = 0;    // the channels an undo put back after a run had changed them
};

unsigned Changed(const FrameValue& old, const FrameValue& now) {
    return (old.left != now.left ? 1u : 0u) | (old.right != now.right ? 2u : 0u);
}

// Findings by frame, then channel (-1 both, 0 left, 1 right).
using FindingKey = std::pair<int64_t, int>;

struct ViewBuilder {
    JournalView view;
    std::map<FindingKey, ViewFinding> findings;
    std::map<int64_t, FrameState> frames;
    std::vector<std::string> options;  // of each run

    void AddRun(const JournalSection& s) {
        ++view.runs;
        view.log += s.log;
        // Runs are counted as the journal's runs, undos apart (as "already repaired in run 2").
        options.push_back(s.options.empty() ? std::string("(defaults)") : s.options);
        ActivityLogSummary log;
        if (!s.log.empty() && ReadActivityLog(s.log, log)) {
            for (const LogFinding& f : log.findings) findings[{f.frame, f.channel}] = ViewFinding{f};
            view.scanStoppedAt = track_steps::ScanStop(log);
        }
        std::map<int64_t, FrameValue> old;
        for (const FrameValue& v : s.old) old[v.frame] = v;
        for (const FrameValue& v : s.now) {
            FrameState& state = frames[v.frame];
            state.run = view.runs;
            state.channels |= Changed(old[v.frame], v);
            state.undone &= ~state.channels;
        }
    }
    void AddUndo(const JournalSection& s) {
        for (const FrameValue& v : s.old) {
            auto it = frames.find(v.frame);
            if (it == frames.end() || it->second.run == 0) continue;
            it->second = FrameState{0, 0, it->second.channels};
        }
    }
    // Repairs no logged finding stands for (a run without its log): one finding each.
    void AddUnlogged() {
        for (const auto& [frame, state] : frames) {
            auto it = findings.lower_bound({frame, -1});
            if (it != findings.end() && it->first.first == frame) continue;
            if (state.run == 0 && state.undone == 0) continue;
            const unsigned channels = state.channels | state.undone;
            LogFinding f{frame, PopClass::kSure, channels == 1 ? 0 : channels == 2 ? 1 : -1};
            ViewFinding v{f};
            v.logged = false;
            findings[{frame, f.channel}] = v;
        }
    }
    void Settle() {
        for (auto& [key, v] : findings) {
            auto it = frames.find(key.first);
            const unsigned mine = v.finding.channel < 0 ? 3u : 1u << v.finding.channel;
            // An unremovable finding is never repaired, whatever became of its frame.
            if (it != frames.end() && !(v.logged && v.finding.kind == PopClass::kUnremovable)) {
                if (it->second.run != 0 && (it->second.channels & mine) != 0) {
                    v.action = FindingAction::kRepaired;
                    v.run = it->second.run;
                } else if ((it->second.undone & mine) != 0) {
                    v.action = FindingAction::kUndone;
                }
            }
            view.findings.push_back(v);
        }
    }
};
}  // namespace

FindingCounts CountsOfView(const JournalView& view) {
    FindingCounts counts;
    for (const ViewFinding& v : view.findings) {
        if (!v.logged) continue;  // as ViewRequest leaves it off the page
        const PopClass kind = v.finding.kind;
        ++(kind == PopClass::kSure ? counts.sure : kind == PopClass::kUnsure ? counts.unsure : counts.unremovable);
        if (v.action == FindingAction::kRepaired) ++counts.repaired;
    }
    return counts;
}

JournalView ViewOfJournal(const Journal& journal) {
    ViewBuilder b;
    for (const JournalSection& s : journal.sections) {
        if (s.undo) {
            b.AddUndo(s);
        } else if (s.status != "check-failed") {
            b.AddRun(s);
        }
    }
    b.AddUnlogged();
    b.Settle();
    for (size_t k = 0; k < b.options.size(); ++k)
        b.view.options += b.options.size() == 1 ? b.options[k]
                                                : (k ? "; run " : "run ") + std::to_string(k + 1) + ": " + b.options[k];
    for (const auto& [frame, h] : ReplayJournal(journal)) b.view.originals.push_back(h.original);
    return b.view;
}

Journal WithRun(const Journal& journal, const JournalSection& section, const std::string& logText) {
    Journal with = journal;
    with.sections.push_back(section);
    with.sections.back().log = logText;
    with.sections.back().ended = true;
    return with;
}

std::string ViewLabels(const JournalView& view, unsigned rate) {
    std::vector<Label> labels;
    for (const ViewFinding& v : view.findings) {
        // A repair without its log line has no class: "frame #F", "frame left #F".
        std::string title = v.logged ? FindingTitle(v.finding, v.action)
                                     : FindingTitle(v.finding, v.action).replace(0, 4, "frame");
        if (v.action == FindingAction::kRepaired && view.runs > 1) title += " in run " + std::to_string(v.run);
        labels.push_back({v.finding.frame, title});
    }
    return LabelTrack(labels, view.scanStoppedAt, rate);
}

SidecarRequest ViewRequest(SidecarRequest request, const JournalView& view, int afterFd) {
    // The page shows what wavmend logged; a repair of a run without its log has no class.
    request.findings.clear();
    request.actions.clear();
    request.runs.clear();
    for (const ViewFinding& v : view.findings) {
        if (!v.logged) continue;
        request.findings.push_back(v.finding);
        request.actions.push_back(v.action);
        // As the labels say it: the run named once the journal holds more than one.
        request.runs.push_back(v.action == FindingAction::kRepaired && view.runs > 1 ? v.run : 0);
    }
    request.page = request.page || access(ReportPath(request.base).c_str(), F_OK) == 0;
    request.removed = request.removed || access(RemovedPath(request.base).c_str(), F_OK) == 0;
    request.preview = false;
    request.options = view.options;
    request.beforeFd = -1;
    request.afterFd = afterFd;
    request.old = view.originals;
    request.scanStoppedAt = view.scanStoppedAt;
    return request;
}

namespace {
// The --sidecars DIR that put base below it for the track (SidecarBase), or empty
// when base is the track itself.
std::string SidecarsDirOf(const std::string& track, const std::string& base) {
    if (base == track) return "";
    const std::string mirrored = SidecarBase(track, "/").substr(1);  // "/" + the track's path below DIR
    if (base.size() > mirrored.size() && base.compare(base.size() - mirrored.size(), mirrored.size(), mirrored) == 0)
        return base.substr(0, base.size() - mirrored.size());
    return DirectoryOf(base);
}
}  // namespace

bool RewriteViewAfterUndo(const std::string& track, const std::string& base, const Journal& journal,
                          const JournalSection& undo, int fd, unsigned rate, std::string& why, unsigned channels) {
    Journal with = journal;
    with.sections.push_back(undo);
    const JournalView view = ViewOfJournal(with);
    // A journal whose runs hold no log (an earlier version's) leaves FILE.log as it is.
    if ((!view.log.empty() && !ReplaceFile(LogPath(base), view.log)) ||
        !ReplaceFile(LabelsPath(base), ViewLabels(view, rate))) {
        why = "cannot write " + LabelsPath(base);
        return false;
    }
    SidecarRequest request;
    request.target = track;
    request.base = base;
    request.sidecarsDir = SidecarsDirOf(track, base);
    request.rate = rate;
    request.channels = channels;
    return WriteExtraSidecars(ViewRequest(request, view, fd), why);
}

bool ReviewOfSkippedTrack(const SafeSettings& settings, const std::string& track, const std::string& base,
                          const Journal& journal, int fd, unsigned rate, std::string& why, unsigned channels) {
    const bool missing = access(ReportPath(base).c_str(), F_OK) != 0;
    if (!missing && !settings.albumPage) return true;
    SidecarRequest request = RequestFor(settings, track, base);
    request.rate = rate;
    request.channels = channels;
    request = ViewRequest(request, ViewOfJournal(journal), fd);
    request.removed = false;  // the removed-clicks track stays as the run that repaired wrote it
    // The page there is the view of this journal already: the album's page needs only
    // its findings, not the page made again.
    if (!missing) return CollectReviewForAlbum(request, why);
    const MadePage page = MakeReviewPage(request);
    if (!page.made) {
        why = page.why;
        return false;
    }
    return WriteExtraSidecars(request, why, &page);
}

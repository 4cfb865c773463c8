// The files beside a track are a view of its whole journal: after every step of a
// sequence of runs (other /E and /T), previews, surveys, --frames undos and whole
// undos on one track, FILE.log is every run's log byte for byte as a direct run of
// wavmend on a copy wrote it, the labels list every finding of every run with what
// became of it (repaired in run N, kept, undone), and the page says the same.
// The expected view is worked out here from the direct runs' logs and the track's
// bytes alone: a finding is repaired while its channels differ from the track before
// the first run (by the last run that changed them), undone when a run had changed
// them and they are back, else kept.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "activity_log_reader.h"
#include "format_fixtures.h"
#include "journal.h"
#include "labels.h"
#include "safe_harness.h"

namespace safetest {
namespace {

enum class Act { kRun, kPreview, kSurvey, kUndoFrame, kUndoAll };

struct Step {
    Act act;
    std::vector<std::string> options;  // wavmend's options (a run, a preview, a survey)
    std::vector<std::string> extra;    // the companion's own (--report, --again)
};

// What the test knows of the track: its bytes before the first run, the runs since,
// the last findings of each frame and channel, and which run last changed each channel.
struct Model {
    std::string name = "t.wav";  // the track: a WAVE track, or a FLAC one (its samples as the private copy)
    std::string original;
    std::string log;
    int runs = 0;
    bool page = false;  // a run asked for the page (--report) since the last whole undo
    std::map<std::pair<int64_t, int>, LogFinding> findings;
    std::map<int64_t, int> lastRun;           // by frame
    std::map<int64_t, unsigned> everChanged;  // channels a run changed, by frame
};

constexpr size_t kData = 44;  // wavgen's header

unsigned Differs(const std::string& a, const std::string& b, int64_t frame) {
    const size_t at = kData + 4 * static_cast<size_t>(frame);
    return (a.compare(at, 2, b, at, 2) != 0 ? 1u : 0u) | (a.compare(at + 2, 2, b, at + 2, 2) != 0 ? 2u : 0u);
}

// The label track and the page's action of every finding, as the model says.
std::string ExpectedLabels(const Model& m, const std::string& now, std::map<std::string, std::string>& page) {
    std::string text;
    for (const auto& [key, f] : m.findings) {
        const unsigned mine = f.channel < 0 ? 3u : 1u << f.channel;
        FindingAction action = FindingAction::kKept;
        std::string run;
        if (f.kind != PopClass::kUnremovable && (Differs(now, m.original, f.frame) & mine) != 0) {
            action = FindingAction::kRepaired;
            if (m.runs > 1) run = " in run " + std::to_string(m.lastRun.at(f.frame));
        } else if (f.kind != PopClass::kUnremovable && m.everChanged.count(f.frame) &&
                   (m.everChanged.at(f.frame) & mine) != 0) {
            action = FindingAction::kUndone;
        }
        const std::string at = FrameSeconds(f.frame);
        text += at + "\t" + at + "\t" + FindingTitle(f, action) + run + "\n";
        page["f" + std::to_string(f.frame) +
             (f.channel == 0   ? "l"
              : f.channel == 1 ? "r"
                               : "")] = ActionWord(action) + run;
    }
    return text;
}

// The text of page between from (after at) and the next to, or "" (npos at).
std::string Between(const std::string& page, size_t& at, const std::string& from, const std::string& to) {
    at = page.find(from, at);
    if (at == std::string::npos) return "";
    at += from.size();
    const size_t end = page.find(to, at);
    return end == std::string::npos ? "" : page.substr(at, end - at);
}

// The page's findings by anchor with their action as the page says it: its pictures'
// captions ("repaired in run 2", and data-action the same but the run) and its table
// rows (the column after the channel).
std::map<std::string, std::string> PageActions(const std::string& page) {
    std::map<std::string, std::string> actions;
    for (size_t at = 0; at != std::string::npos;) {
        const std::string id = Between(page, at, "<figure id=\"", "\"");
        if (at == std::string::npos) break;
        const std::string data = Between(page, at, "data-action=\"", "\"");
        const std::string said = Between(page, at, "<br>", " \xC2\xB7 frame");
        actions[id] = said.rfind(data, 0) == 0 ? said : "data-action " + data + ", caption " + said;
    }
    for (size_t at = 0; at != std::string::npos;) {
        const std::string id = Between(page, at, "<b id=", ">");
        if (at == std::string::npos) break;
        std::vector<std::string> columns(1);
        for (char c : Between(page, at, ">", "</b>")) {
            if (c == '\t') columns.emplace_back();
            else columns.back().push_back(c);
        }
        if (columns.size() > 3) actions[id.substr(0, id.find(' '))] = columns[3];
    }
    return actions;
}

std::vector<std::string> Joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// The track's bytes as wavmend sees them: a WAVE track's own, a FLAC track's samples
// in the canonical copy the companion runs wavmend on.
std::string Samples(const std::string& track) {
    const bool flac = track.size() > 5 && track.compare(track.size() - 5, 5, ".flac") == 0;
    return flac ? CanonicalCopy(Decoded(track), 2) : ReadFile(track);
}

// A direct run of wavmend on a copy of what the companion runs it on, named as the track.
Direct DirectOn(const std::string& track, const std::string& name, const std::vector<std::string>& options) {
    Dir copy;
    WriteFile(copy / name, Samples(track));
    return DirectRun(copy / name, options);
}

// A run of the companion and the same wavmend run directly on a copy of the track.
void DoRun(const Dir& dir, const Step& step, Model& m) {
    const std::string track = dir / m.name;
    const std::string before = Samples(track);
    Direct direct = DirectOn(track, m.name, step.options);
    ASSERT_EQ(direct.code, 0);
    Result r = Safe(dir.Path(), Joined(Joined(step.extra, step.options), {m.name}));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(Samples(track) == direct.bytes) << "the repair is wavmend's own";
    ++m.runs;
    m.log += direct.log;
    m.page = m.page || step.extra == std::vector<std::string>{"--report"};
    ActivityLogSummary log;
    ASSERT_TRUE(ReadActivityLog(direct.log, log));
    for (const LogFinding& f : log.findings) m.findings[{f.frame, f.channel}] = f;
    for (const LogFinding& f : log.findings)
        if (unsigned changed = Differs(before, direct.bytes, f.frame)) {
            m.lastRun[f.frame] = m.runs;
            m.everChanged[f.frame] |= changed;
        }
}

// A preview or a survey: its own files, and the run's files as they were.
void DoLook(const Dir& dir, const Step& step, const Model& m) {
    const std::string track = dir / m.name;
    const std::string before = ReadFile(track);
    std::map<std::string, std::string> files;
    for (const char* suffix : {".log", ".labels.txt", ".html", ".undo"}) files[suffix] = ReadFile(track + suffix);
    Direct direct = DirectOn(track, m.name, step.act == Act::kSurvey ? std::vector<std::string>{"/E:0"} : step.options);
    std::vector<std::string> args = step.act == Act::kSurvey ? std::vector<std::string>{"/E:0"}
                                                             : Joined({"--preview"}, step.options);
    Result r = Safe(dir.Path(), Joined(args, {m.name}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadFile(track) == before);
    EXPECT_EQ(ReadFile(track + ".preview.log"), direct.log);
    for (const auto& [suffix, bytes] : files) EXPECT_EQ(ReadFile(track + suffix), bytes) << suffix;
}

// --undo --frames of the first finding the model says is repaired.
void DoUndoFrame(const Dir& dir, Model& m) {
    const std::string track = dir / m.name;
    std::string now = Samples(track);
    int64_t frame = -1;
    for (const auto& [key, f] : m.findings)
        if (frame < 0 && f.kind != PopClass::kUnremovable && Differs(now, m.original, f.frame)) frame = f.frame;
    ASSERT_GE(frame, 0) << "no repair left to undo";
    Result r = Safe(dir.Path(), {"--undo", "--frames", std::to_string(frame), m.name});
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t at = kData + 4 * static_cast<size_t>(frame);
    now.replace(at, 4, m.original, at, 4);
    EXPECT_TRUE(Samples(track) == now) << "frame " << frame << " is put back, and only it";
}

void DoUndoAll(const Dir& dir, Model& m) {
    Result r = Safe(dir.Path(), {"--undo", m.name});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Samples(dir / m.name) == m.original);
    Model back;
    back.name = m.name, back.original = m.original;
    m = back;
}

struct Sequence {
    const char* what;
    std::vector<Step> steps;
    bool flac = false;  // on a FLAC track (through the private copy)
};

TEST(JournalView, EveryStepOfASequenceLeavesTheLogLabelsAndPageOfTheWholeJournal) {
    const Step kRunE1{Act::kRun, {"/E:1"}, {"--report"}}, kRunE2T25{Act::kRun, {"/E:2", "/T:25"}, {}},
        kRunE2{Act::kRun, {"/E:2"}, {"--again"}}, kPreview{Act::kPreview, {"/E:2", "/T:40"}, {}},
        kSurvey{Act::kSurvey, {}, {}}, kUndoFrame{Act::kUndoFrame, {}, {}}, kUndoAll{Act::kUndoAll, {}, {}};
    const Sequence kSequences[] = {
        {"runs with other /E and /T, a preview and a survey between them",
         {kRunE1, kPreview, kRunE2T25, kSurvey, kRunE2}},
        {"--frames undos, a run after them, a whole undo and a run after it",
         {kRunE1, kRunE2T25, kUndoFrame, kUndoFrame, kPreview, kRunE2, kUndoFrame, kUndoAll, kRunE2T25, kUndoFrame}},
        {"a FLAC track: runs, a survey, a --frames undo and a run after it",
         {kRunE1, kSurvey, kRunE2T25, kUndoFrame, kRunE2},
         true},
    };
    int seed = 1700;
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.what);
        if (sequence.flac) NEED_TOOLS("flac");
        Dir dir;
        Model m;
        Generate(dir / m.name, 4, 30, ++seed, {"--demo", "--unsure-every", "3"});
        if (sequence.flac) {
            m.name = "t.flac";
            Tool(dir.Path(), "flac", {"-s", "-o", m.name, "t.wav"});
            unlink((dir / "t.wav").c_str());
        }
        const std::string track = dir / m.name;
        m.original = Samples(track);
        for (size_t k = 0; k < sequence.steps.size(); ++k) {
            SCOPED_TRACE("step " + std::to_string(k + 1));
            const Step& step = sequence.steps[k];
            if (step.act == Act::kRun) DoRun(dir, step, m);
            if (step.act == Act::kPreview || step.act == Act::kSurvey) DoLook(dir, step, m);
            if (step.act == Act::kUndoFrame) DoUndoFrame(dir, m);
            if (step.act == Act::kUndoAll) DoUndoAll(dir, m);
            if (HasFatalFailure()) return;
            if (m.runs == 0) {  // back as it was: nothing of the runs is left
                for (const char* suffix : {".log", ".labels.txt", ".html", ".undo"})
                    EXPECT_FALSE(Exists(track + suffix));
                continue;
            }
            std::map<std::string, std::string> page;
            EXPECT_EQ(ReadFile(track + ".labels.txt"), ExpectedLabels(m, Samples(track), page));
            EXPECT_TRUE(ReadFile(track + ".log") == m.log) << "the log is every run's, in order";
            if (m.page) {
                const std::string html = ReadFile(track + ".html");
                EXPECT_EQ(PageActions(html), page);
                // Its counts say the same: kept, and undone apart.
                size_t kept = 0, undone = 0;
                for (const auto& [id, action] : page) kept += action == "kept", undone += action == "undone";
                size_t at = html.find("<dd id=\"actions\""), also = at;
                EXPECT_EQ(Between(html, at, "data-kept=\"", "\""), std::to_string(kept));
                EXPECT_EQ(Between(html, also, "data-undone=\"", "\""), std::to_string(undone));
            } else {
                EXPECT_FALSE(Exists(track + ".html"));
            }
        }
    }
}

// A journal of an earlier version holds no log: its runs' repairs are listed from
// its frames ("frame #F repaired in run 1", their class unknown), FILE.log holds the
// logs of the later runs only, and an undo of such a frame says "undone".
TEST(JournalView, ARunOfAnEarlierJournalWithoutItsLogShowsItsRepairsFromTheFrames) {
    Dir dir;
    Repaired r = RepairOnce(dir, "t.wav", 1750, "/E:1");
    Journal journal;
    std::string why;
    ASSERT_TRUE(ReadJournal(r.journal, journal, why)) << why;
    std::string older = std::string(kJournalVersionLine) + "\n";
    for (JournalSection s : journal.sections) {
        s.log.clear();
        older += SectionOpening(s) + SectionClosing(s);
    }
    ASSERT_EQ(older.find("\nlog "), std::string::npos);
    WriteFile(dir / "t.wav.undo", older);
    std::set<int64_t> first;  // the frames run 1 changed
    for (const FrameValue& v : journal.sections[0].now) first.insert(v.frame);
    ASSERT_FALSE(first.empty());

    Direct second = DirectRun(dir / "t.wav", {"/E:2", "/T:25"});
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "/T:25", "t.wav"}).code, 0);
    EXPECT_TRUE(ReadFile(dir / "t.wav.log") == second.log);
    ActivityLogSummary log;
    ASSERT_TRUE(ReadActivityLog(second.log, log));
    std::set<int64_t> found;
    for (const LogFinding& f : log.findings) found.insert(f.frame);
    const int64_t undone = *first.begin();
    ASSERT_EQ(found.count(undone), 0u) << "run 2 finds no pop where run 1 repaired one";
    ASSERT_EQ(Safe(dir.Path(), {"--undo", "--frames", std::to_string(undone), "t.wav"}).code, 0);
    std::map<int64_t, std::string> titles;  // of the labels of run 1's frames
    for (const std::string& line : Lines(ReadFile(dir / "t.wav.labels.txt"))) {
        const int64_t frame = std::atoll(line.c_str() + line.find('#') + 1);
        if (first.count(frame) != 0 && found.count(frame) == 0) titles[frame] = line.substr(line.rfind('\t') + 1);
    }
    ASSERT_EQ(titles.size(),
              first.size() - std::count_if(first.begin(), first.end(), [&](int64_t f) { return found.count(f) > 0; }));
    for (const auto& [frame, title] : titles)
        EXPECT_EQ(title, "frame #" + std::to_string(frame) + (frame == undone ? " undone" : " repaired in run 1"));
    EXPECT_TRUE(ReadFile(dir / "t.wav.log") == second.log);
}

// With --sidecars the page written again after an undo keeps the run's undo commands
// (from the run's folder, --sidecars and the track as given); the frame put back has
// none.
TEST(JournalView, APageWrittenAgainAfterAnUndoBelowSidecarsKeepsItsUndoCommands) {
    Dir dir;
    std::filesystem::create_directories(dir / "album");
    Generate(dir / "album/t.wav", 2, 8, 1760, {"--demo"});
    ASSERT_EQ(Safe(dir.Path(), {"--sidecars", "side", "--report", "/E:2", "album/t.wav"}).code, 0);
    auto commands = [&] {
        std::map<int64_t, std::string> found;  // by frame
        const std::string page = ReadFile(dir / "side/album/t.wav.html");
        for (size_t at = 0; at != std::string::npos;) {
            const std::string command = Between(page, at, "<div class=\"undo\">Undo: <code>", "</code>");
            if (at != std::string::npos) found[std::atoll(command.c_str() + command.find("--frames ") + 9)] = command;
        }
        return found;
    };
    std::map<int64_t, std::string> before = commands();
    ASSERT_GE(before.size(), 2u);
    const int64_t frame = before.begin()->first;
    ASSERT_EQ(Safe(dir.Path(), {"--sidecars", "side", "--undo", "--frames", std::to_string(frame), "album/t.wav"}).code,
              0);
    before.erase(frame);
    EXPECT_EQ(commands(), before);
    for (const auto& [f, command] : before)
        EXPECT_NE(command.find("--sidecars &#39;side&#39; &#39;album/t.wav&#39;"), std::string::npos) << command;
}

}  // namespace
}  // namespace safetest

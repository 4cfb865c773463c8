// The table of the files beside a track against the code and the manual: each kind
// once, with names that tell the files apart and are the ones the path functions give;
// the removals (after a whole undo, by --clean, a preview's files, killed runs'
// leftovers) take from a folder of every file exactly what the table's columns say;
// --json names the table's fields at their paths; and the manual's "sidecars" entry
// names the same fields with the same suffixes.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "json_out.h"
#include "run_tool.h"
#include "sidecar_paths.h"
#include "sidecar_table.h"
#include "track.h"

namespace {

using testrun::TempDir;

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// Every name of a row at base: its own, and a preview's where it has one.
std::vector<std::string> NamesOf(const SidecarRow& row, const std::string& base) {
    std::vector<std::string> names{base + row.suffix};
    if (row.preview) names.push_back(PreviewBase(base) + row.suffix);
    return names;
}

TEST(SidecarTable, EveryKindHasOneRowWhoseNamesAreItsOwnAndThePathFunctions) {
    const std::pair<Sidecar, std::string (*)(const std::string&)> kinds[] = {
        {Sidecar::kLog, LogPath},     {Sidecar::kLabels, LabelsPath},   {Sidecar::kJournal, JournalPath},
        {Sidecar::kPage, ReportPath}, {Sidecar::kRemoved, RemovedPath}, {Sidecar::kListen, ListenPath},
    };
    ASSERT_EQ(SidecarRows().size(), std::size(kinds));
    for (const auto& [kind, path] : kinds) {
        std::vector<std::string> named;
        for (const SidecarRow& row : SidecarRows())
            if (row.kind == kind) named.push_back("a/01.wav" + std::string(row.suffix));
        EXPECT_EQ(named, std::vector<std::string>{path("a/01.wav")});
    }
    // No two files of a track share a name, a preview's among them.
    std::set<std::string> names;
    size_t count = 0;
    for (const SidecarRow& row : SidecarRows())
        for (const std::string& name : NamesOf(row, "01.wav")) names.insert(name), ++count;
    EXPECT_EQ(names.size(), count);
}

// A folder holding every file of the track 01.wav, a preview's, and the temporary
// files of each that killed runs leave (an earlier version's FILE.tmp and FILE.XXXXXXXX.tmp).
struct Leftovers {
    std::set<std::string> files, temporaries;
    explicit Leftovers(const TempDir& dir) {
        Touch(dir.File("01.wav"));
        for (const SidecarRow& row : SidecarRows())
            for (const std::string& name : NamesOf(row, "01.wav")) {
                files.insert(name);
                temporaries.insert(name + ".tmp");
                temporaries.insert(name + ".AbCd0123.tmp");
            }
        for (const std::set<std::string>* names : {&files, &temporaries})
            for (const std::string& name : *names) Touch(dir.File(name));
    }
};

TEST(SidecarTable, EachRemovalTakesWhatItsColumnSays) {
    auto undone = [](const SidecarRow& row) { return row.undo; };
    auto cleaned = [](const SidecarRow& row) { return row.clean; };
    struct Case {
        const char* what;
        std::vector<std::string> (*remove)(const std::string&);
        bool (*removes)(const SidecarRow&);  // the rows whose files go, each with a preview's
        bool previewsOnly;                   // only a preview's names of them go
        bool temporaries;                    // the temporary files go
    };
    const Case cases[] = {
        {"whole undo", [](const std::string& b) { return RemoveCompanionFiles(b, &SidecarRow::undo); }, undone, false,
         true},
        {"clean", [](const std::string& b) { return RemoveCompanionFiles(b, &SidecarRow::clean); }, cleaned, false,
         true},
        {"preview", RemovePreviewFiles, [](const SidecarRow& row) { return row.preview; }, true, false},
        {"leftovers", RemoveTemporaryFiles, [](const SidecarRow&) { return false; }, false, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const Leftovers made(dir);
        std::set<std::string> gone;
        for (const SidecarRow& row : SidecarRows())
            if (c.removes(row))
                for (const std::string& name : NamesOf(row, "01.wav"))
                    if (!c.previewsOnly || name != "01.wav" + std::string(row.suffix)) gone.insert(name);
        if (c.temporaries) gone.insert(made.temporaries.begin(), made.temporaries.end());
        std::set<std::string> expected{"01.wav"};
        for (const std::set<std::string>* names : {&made.files, &made.temporaries})
            for (const std::string& name : *names)
                if (gone.count(name) == 0) expected.insert(name);
        const std::vector<std::string> said = c.remove(dir.File("01.wav"));
        EXPECT_EQ(Listing(dir.Path()), expected) << c.what;
        std::set<std::string> saidNames;
        for (const std::string& path : said) saidNames.insert(std::filesystem::path(path).filename());
        EXPECT_EQ(saidNames, gone) << c.what;
        EXPECT_EQ(said.size(), gone.size()) << c.what;
    }
}

// The table's JSON fields in its order, each with the path --json gives it.
TEST(SidecarTable, JsonNamesTheTablesFieldsAtTheCommandsFiles) {
    TempDir dir;
    const Leftovers made(dir);
    AlbumTrack t;
    t.job.source = t.job.target = t.job.sidecars = dir.File("01.wav");
    t.started = t.done = t.outcome.ran = true;
    struct Case {
        bool preview, report;
        std::string base;  // where the command's files are
    };
    const Case cases[] = {{false, true, t.job.sidecars},
                          {true, true, PreviewBase(t.job.sidecars)},
                          {false, false, t.job.sidecars}};
    for (const Case& c : cases) {
        SafeSettings settings;
        settings.preview = c.preview, settings.report = c.report;
        const nlohmann::ordered_json files = nlohmann::ordered_json::parse(TrackJson(t, settings, false))["sidecars"];
        std::vector<std::string> fields, want;
        for (const auto& [field, value] : files.items()) fields.push_back(field);
        for (const SidecarRow& row : SidecarRows()) {
            if (row.json == nullptr) continue;
            want.push_back(row.json);
            // A preview writes no journal; without --report no page is named.
            const bool named = row.preview ? c.report || row.review == ReviewPart::kNone : !c.preview;
            EXPECT_EQ(files[row.json], named ? nlohmann::ordered_json(c.base + row.suffix) : nullptr)
                << row.json << (c.preview ? " of a preview" : "") << (c.report ? " with --report" : "");
        }
        EXPECT_EQ(fields, want);
    }
}

// The manual's "sidecars" entry: ".B FIELD" then ".RI ( FILE .SUFFIX" for each field.
TEST(SidecarTable, TheManualNamesEachJsonFieldWithItsSuffix) {
    std::ifstream man(std::string(WAVMEND_SOURCE_DIR) + "/man/wavmend-safe.1");
    std::string line, field;
    std::vector<std::pair<std::string, std::string>> named, want;
    bool inEntry = false;
    while (std::getline(man, line)) {
        if (line == ".B sidecars") inEntry = true;
        else if (inEntry && line == ".TP") break;
        else if (inEntry && line.rfind(".B ", 0) == 0) field = line.substr(3);
        else if (inEntry && line.rfind(".RI ( FILE ", 0) == 0 && !field.empty()) {
            const std::string rest = line.substr(11);
            named.push_back({field, rest.substr(0, rest.find_first_of(";,)"))});
            field.clear();
        }
    }
    for (const SidecarRow& row : SidecarRows())
        if (row.json != nullptr) want.push_back({row.json, row.suffix});
    EXPECT_EQ(named, want);
}

}  // namespace

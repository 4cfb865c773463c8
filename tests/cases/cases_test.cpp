// Command-line cases kept as files: tests/cases/TOOL/NAME.args (the arguments, one a
// line), NAME.code (the exit code), NAME.stdout and NAME.stderr (the exact bytes; a
// missing file means nothing written) and NAME.files (what the run's folder holds
// first). Each case runs the real TOOL in a fresh temporary folder, and must give
// those bytes and that code and leave the folder as it found it. docs/testing.md
// describes the format; a new case is a new set of files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "first_difference.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;

const char* const kSuffixes[] = {".args", ".code", ".stdout", ".stderr", ".files"};

// The tools whose cases run here, by folder: the companion's only where it is built.
std::map<std::string, std::string> Tools() {
    std::map<std::string, std::string> tools{{"wavmend", testrun::ToolPath()}};
#ifdef WAVMEND_SAFE_BINARY
    tools["wavmend-safe"] = WAVMEND_SAFE_BINARY;
#endif
    return tools;
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of a file, each ended by a line feed (a last line without one is a fault
// of the file, reported by the test of the folders).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

struct Case {
    std::string tool;  // the folder under tests/cases, which names the binary
    std::string name;  // NAME, the files' common stem
    fs::path Stem() const { return fs::path(WAVMEND_CASES_DIR) / tool / name; }
    std::string Read(const char* suffix) const {
        const fs::path path = Stem().string() + suffix;
        return fs::exists(path) ? ReadWhole(path) : std::string();
    }
};

// Names the case in a test's name and failures by its files' place.
void PrintTo(const Case& c, std::ostream* os) { *os << "tests/cases/" << c.tool << "/" << c.name; }

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const auto& [tool, binary] : Tools()) {
        std::set<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(fs::path(WAVMEND_CASES_DIR) / tool))
            if (e.path().extension() == ".args") names.insert(e.path().stem().string());
        for (const std::string& name : names) cases.push_back({tool, name});
    }
    return cases;
}

// Makes what NAME.files names, one a line, in dir: "track PATH" a short stereo track
// with one sure pop (frame 300 of 600), "empty PATH" an empty file, "dir PATH" a folder.
void MakeFiles(const testrun::TempDir& dir, const std::string& list) {
    for (const std::string& line : Lines(list)) {
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << "no PATH in: " << line;
        const std::string kind = line.substr(0, blank), path = line.substr(blank + 1);
        if (kind == "track") dir.Write(path, testwav::CanonicalWave(testwav::OneSurePopSignal()));
        else if (kind == "empty") dir.Write(path, {});
        else if (kind == "dir") ASSERT_TRUE(fs::create_directory(dir.File(path))) << path;
        else FAIL() << "unknown kind of file: " << line;
    }
}

// Every name below dir, with its kind and, for a file, its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> seen;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) seen[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) seen[name] = "folder";
        else seen[name] = "file: " + ReadWhole(e.path());
    }
    return seen;
}

class CommandLineCase : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineCase, ExactOutputAndExitCode) {
    const Case& c = GetParam();
    testrun::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeFiles(dir, c.Read(".files")));
    const std::map<std::string, std::string> before = Snapshot(dir.Path());
    testrun::Options options;
    options.tool = Tools().at(c.tool);
    options.captureError = true;
    const testrun::Result r = testrun::Run(dir, Lines(c.Read(".args")), options);
    EXPECT_EQ(std::to_string(r.exitCode) + "\n", c.Read(".code")) << "the exit code";
    EXPECT_SAME_TEXT(r.output, c.Read(".stdout"));
    EXPECT_SAME_TEXT(r.error, c.Read(".stderr"));
    const std::map<std::string, std::string> after = Snapshot(dir.Path());
    for (const auto& [name, what] : after)
        EXPECT_TRUE(before.count(name) == 1 && before.at(name) == what) << name << " was made or changed";
    for (const auto& [name, what] : before) EXPECT_EQ(after.count(name), 1u) << name << " was removed";
}

INSTANTIATE_TEST_SUITE_P(Files, CommandLineCase, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.tool + "_" + info.param.name;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// The folders hold only whole cases: a misspelt suffix or a lost NAME.args would
// otherwise leave files that no test reads.
TEST(CaseFiles, EveryFileBelongsToAWholeCase) {
    for (const char* tool : {"wavmend", "wavmend-safe"}) {
        for (const fs::directory_entry& e : fs::directory_iterator(fs::path(WAVMEND_CASES_DIR) / tool)) {
            const std::string file = e.path().filename().string(), stem = e.path().stem().string();
            const std::string suffix = e.path().extension().string();
            EXPECT_EQ(std::count(std::begin(kSuffixes), std::end(kSuffixes), suffix), 1) << file;
            EXPECT_EQ(stem.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << file;
            const fs::path args = e.path().parent_path() / (stem + ".args");
            EXPECT_TRUE(fs::exists(args)) << file << " has no " << args.filename();
            EXPECT_TRUE(fs::exists(e.path().parent_path() / (stem + ".code"))) << file << " has no .code";
            const std::string text = ReadWhole(e.path());
            if (suffix == ".args" || suffix == ".files" || suffix == ".code") {
                EXPECT_TRUE(text.empty() || text.back() == '\n') << file << ": its last line has no line feed";
            }
        }
    }
}

}  // namespace

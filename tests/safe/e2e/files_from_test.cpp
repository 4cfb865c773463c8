// --files-from FILE: the tracks of a list (a file, or "-" for standard input), one a
// line or each ended by a NUL byte with -0, taken where the option stands among the
// paths of the command line.
#include "safe_harness.h"

namespace safetest {
namespace {

// A preview's line of a generated track with 3 sure pops and no unsure one.
std::string Line(const std::string& name) { return name + ": 3 sure, 0 unsure, 0 unremovable; 3 to repair; preview\n"; }

// Tracks whose names hold blanks, a newline and a leading "/"-free path below a folder.
void MakeTracks(const Dir& dir) {
    int seed = 1;
    for (const char* name : {"a b.wav", "new\nline.wav", "c.wav", "sub/d e.wav"}) {
        if (std::string(name).find('/') != std::string::npos) mkdir((dir / "sub").c_str(), 0755);
        Generate(dir / name, 1, 3, seed++, {"--unsure-every", "0"});
    }
}

// Runs the companion in dir with stdin as its standard input (sh's printf).
Result WithInput(const std::string& dir, const std::string& stdinPrintf, const std::vector<std::string>& args) {
    std::vector<std::string> words{"-c", "printf '" + stdinPrintf + "' | \"$0\" \"$@\"", SafeBinary()};
    words.insert(words.end(), args.begin(), args.end());
    return safetest::Run("/bin/sh", dir, words);
}

TEST(FilesFrom, TheListsTracksStandWhereTheOptionStandsAmongThePaths) {
    struct Case {
        const char* what;
        std::string list;   // the file "list"; empty: none
        std::string input;  // printf's format for standard input; empty: none
        std::vector<std::string> args;
        std::vector<std::string> order;  // the tracks' lines, in order; "missing.wav" fails
    } const kCases[] = {
        {"a file, by lines, between names of the command line",
         "a b.wav\nmissing.wav\n\nsub/d e.wav",
         "",
         {"-n", "c.wav", "--files-from", "list", "new\nline.wav"},
         {"c.wav", "a b.wav", "missing.wav", "sub/d e.wav", "new\nline.wav"}},
        {"standard input, NUL-separated, a newline in a name",
         "",
         "new\\nline.wav\\000a b.wav\\000",
         {"-n", "--files-from", "-", "-0", "c.wav"},
         {"new\nline.wav", "a b.wav", "c.wav"}},
        {"standard input, by lines", "", "c.wav\\na b.wav\\n", {"-n", "--files-from", "-"}, {"c.wav", "a b.wav"}},
        {"a directory of the list with -r, after -- and its paths",
         "sub\n",
         "",
         {"-n", "-r", "--files-from", "list", "--", "c.wav"},
         {"sub/d e.wav", "c.wav"}},
        {"an absolute path is a path, not a wavmend option", "", "", {"-n", "--files-from", "list"}, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        MakeTracks(dir);
        std::vector<std::string> order = c.order;
        std::string list = c.list;
        if (order.empty()) {  // the last case: the track by its whole path
            list = dir / "c.wav";
            order = {list};
        }
        if (!list.empty()) WriteFile(dir / "list", list);
        Result r = c.input.empty() ? Safe(dir.Path(), c.args) : WithInput(dir.Path(), c.input, c.args);
        std::string lines;
        bool failed = false;
        for (const std::string& name : order) {
            lines += name == "missing.wav" ? name + ": failed (17)\n" : Line(name);
            failed = failed || name == "missing.wav";
        }
        EXPECT_EQ(r.code, failed ? 17 : 0);
        EXPECT_EQ(r.err, failed ? "wavmend-safe: missing.wav: no such file\n" : "");
        ASSERT_GE(r.out.size(), lines.size()) << r.out;
        EXPECT_EQ(r.out.substr(0, lines.size()), lines);
        EXPECT_EQ(r.out.find("tracks", lines.size()) != std::string::npos, order.size() > 1) << "the table follows";
        for (const std::string& name : order)
            if (name != "missing.wav") {
                EXPECT_TRUE(Exists(name[0] == '/' ? name + ".preview.log" : dir / (name + ".preview.log"))) << name;
            }
    }
}

// An empty list, a list that cannot be read and the options that go with --files-from
// are cases of tests/cases/wavmend-safe/ (files_from_*, null_without_files_from,
// frames_with_a_list_and_two_tracks). --help names both options.
TEST(FilesFrom, TheHelpNamesBothOptions) {
    Dir dir;
    Result help = Safe(dir.Path(), {"--help"});
    EXPECT_NE(help.out.find("       wavmend-safe [OPTION]... --files-from FILE [-0] [PATH]...\n"), std::string::npos);
    EXPECT_NE(help.out.find("      --files-from FILE  also the tracks and directories FILE names, one a line\n"
                            "                      (-: standard input), where the option stands among the\n"
                            "                      PATHs\n"
                            "  -0, --null          with --files-from: the names end with NUL bytes, not\n"
                            "                      line ends (find -print0)\n"),
              std::string::npos)
        << help.out;
}

// The README's recipes for a batch system's array of jobs: each of N jobs takes its
// share of one list (split's I-th part of NUL-ended names, or awk's every Nth line);
// together they handle every track once.
TEST(FilesFrom, JobsOfAnArrayShareALibraryEachTrackOnce) {
    const char* const kScripts[] = {
        "find . -name '*.wav' -print0 | sort -z > all.list; "
        "for I in 0 1 2; do split -t '\\0' -n l/$((I + 1))/3 all.list | \"$0\" --files-from - -0 || exit 1; done",
        "rm 'new\nline.wav'; find . -name '*.wav' | sort > all.txt; "
        "for I in 0 1 2; do awk -v N=3 -v I=$I 'NR % N == I' all.txt | \"$0\" --files-from - || exit 1; done",
    };
    for (const char* script : kScripts) {
        SCOPED_TRACE(script);
        Dir dir;
        MakeTracks(dir);
        Result r = safetest::Run("/bin/sh", dir.Path(), {"-c", script, SafeBinary()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const std::string name : {"a b.wav", "c.wav", "sub/d e.wav", "new\nline.wav"})
            if (Exists(dir / name) || name[0] != 'n') {
                EXPECT_TRUE(Exists(dir / (name + ".undo"))) << name;
            }
        // Each track once: its line in one job's output, and no job found it repaired already.
        size_t lines = 0;
        for (size_t at = 0;
             (at = r.out.find(": 3 sure, 0 unsure, 0 unremovable; 3 repaired; ok\n", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(lines, std::string(script).find("rm ") == 0 ? 3u : 4u) << r.out;
        EXPECT_EQ(r.out.find("already repaired"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace safetest

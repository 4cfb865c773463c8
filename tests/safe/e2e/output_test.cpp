// What wavmend-safe does with its standard output: nothing on it with -q, and a
// failure to write it (a full disk, a closed pipe) is a failure of the command,
// the tracks handled as in any run.
#include <cctype>
#include <filesystem>
#include <map>

#include "safe_harness.h"

namespace safetest {
namespace {

// A mono track with no samples, which wavmend refuses (its code 1).
const std::string kMono =
    std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0data\0\0\0\0", 44);

// Two good tracks and a mono one between them.
void MakeAlbum(const Dir& dir) {
    Generate(dir / "1 a.wav", 2, 6, 3);
    WriteFile(dir / "2 mono.wav", kMono);
    Generate(dir / "3 b.wav", 2, 4, 4);
}

const std::vector<std::string> kAlbum = {"1 a.wav", "2 mono.wav", "3 b.wav"};

// Ctrl-C in the first track's run: the tracks never started are not ok in --json,
// their code is the album's (255).
TEST(Output, InJsonTracksNeverStartedAfterCtrlCHaveTheCodeOfTheStop) {
    Dir dir;
    for (const char* name : {"1.wav", "2.wav", "3.wav"}) Generate(dir / name, 1, 4, 5);
    Result r;
    {
        CallShim shim("rename:1.wav.undo:sigint");
        r = Safe(dir.Path(), {"-j", "1", "--json", "/E:2", "1.wav", "2.wav", "3.wav"});
    }
    EXPECT_EQ(r.code, 255) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    for (size_t k = 1; k < 3; ++k) {
        EXPECT_NE(lines[k].find("\"result\":\"not started\""), std::string::npos) << lines[k];
        EXPECT_NE(lines[k].find("\"code\":255,"), std::string::npos) << lines[k];
    }
}

TEST(Output, QuietPrintsNothingButTheFailuresAndDoesTheSameWork) {
    Dir plain, quiet;
    MakeAlbum(plain);
    MakeAlbum(quiet);
    Result normal = Safe(plain.Path(), kAlbum);
    for (const char* option : {"-q", "--quiet"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = kAlbum;
        args.insert(args.begin(), option);
        Result r = Safe(quiet.Path(), args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.code, normal.code);
        EXPECT_EQ(r.out, "");
        // The unsure pops left are told by the run that left them; the second run skips
        // the tracks.
        const bool first = std::string(option) == "-q";
        if (first) {
            EXPECT_EQ(r.err, normal.err);
        }
        EXPECT_EQ(r.err, "wavmend-safe: 2 mono.wav: wavmend: Input file must be in format Stereo/44100/16\n" +
                             (first ? UnsureLeft(2) : ""));
        // The second run of the two finds the tracks repaired already: compare after the first.
        if (std::string(option) == "-q") {
            std::map<std::string, std::string> a = Files(plain.Path()), b = Files(quiet.Path());
            EXPECT_EQ(a.size(), b.size());
            for (const auto& [name, bytes] : a) {
                if (name.find(".undo") == std::string::npos) {
                    EXPECT_TRUE(b[name] == bytes) << name;
                }
            }
        }
    }
    EXPECT_NE(normal.out, "");
    // -q with --json is the case tests/cases/wavmend-safe/quiet_with_json.
}

// Each command's standard output on /dev/full and on a pipe nobody reads: exit 23
// (or the failing track's own code) with a message naming the failure, and the
// track repaired as by a run whose output is read.
TEST(Output, AWriteErrorOnStandardOutputIsAFailure) {
    struct Case {
        std::vector<std::string> args;
        int code;      // with output that cannot be written
        bool repairs;  // the track is repaired
    };
    const std::vector<Case> cases = {
        {{"--help"}, 23, false},
        {{"--version"}, 23, false},
        {{"t.wav"}, 23, true},
        {{"--json", "t.wav"}, 23, true},
        {{"--jobs", "2", "t.wav", "u.wav"}, 23, true},
        {{"t.wav", "mono.wav"}, 1, true},  // the track's failure comes first
        {{"-q", "t.wav"}, 0, true},        // nothing to write, nothing failed
    };
    Dir reference;
    Generate(reference / "t.wav", 2, 5, 7);
    Generate(reference / "u.wav", 1, 3, 8);
    Direct direct = DirectRun(reference / "t.wav", {});
    for (testrun::Output output : {testrun::Output::DevFull, testrun::Output::ClosedPipe}) {
        const std::string why = output == testrun::Output::DevFull ? "No space left on device" : "Broken pipe";
        for (const Case& c : cases) {
            SCOPED_TRACE(why + ": " + c.args.back() + " " + c.args.front());
            Dir dir;
            WriteFile(dir / "t.wav", ReadFile(reference / "t.wav"));
            WriteFile(dir / "u.wav", ReadFile(reference / "u.wav"));
            WriteFile(dir / "mono.wav", kMono);
            RunOptions options;
            options.output = output;
            Result r = Safe(dir.Path(), c.args, options);
            EXPECT_EQ(r.code, c.code) << r.err;
            const std::string message = "wavmend-safe: cannot write standard output: " + why + "\n";
            if (c.code == 0) {
                EXPECT_EQ(r.err, UnsureLeft(1));
            } else {
                ASSERT_GE(r.err.size(), message.size()) << r.err;
                EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
            }
            EXPECT_EQ(ReadFile(dir / "t.wav") == direct.bytes, c.repairs);
            EXPECT_EQ(Exists(dir / "t.wav.log"), c.repairs);
        }
    }
}

// Started with standard input, output or error closed (a daemon's or cron's habit),
// the companion repairs as any run: the track's descriptor must not take the closed
// number, where wavmend's standard input or output would replace it in the child
// (and the companion's own messages would go into the track). Closed standard
// output still fails the writes to it (23).
TEST(Output, AClosedStandardDescriptorIsNeverTheTrack) {
    struct Case {
        const char* redirect;
        int code;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"<&-", 0, "t.wav: 4 sure, 1 unsure, 0 unremovable; 5 repaired; ok\n"},
        {"2>&-", 0, "t.wav: 4 sure, 1 unsure, 0 unremovable; 5 repaired; ok\n"},
        {">&-", 23, ""},
    };
    Dir reference;
    Generate(reference / "t.wav", 2, 5, 7);
    Direct direct = DirectRun(reference / "t.wav", {"/E:2"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirect);
        Dir dir;
        WriteFile(dir / "t.wav", ReadFile(reference / "t.wav"));
        Result r = safetest::Run("/bin/sh", dir.Path(),
                                 {"-c", std::string("exec \"$0\" \"$@\" ") + c.redirect, SafeBinary(), "/E:2",
                                  "t.wav"});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(ReadFile(dir / "t.wav") == direct.bytes) << "the track is not repaired as by wavmend";
        EXPECT_TRUE(Exists(dir / "t.wav.undo"));
    }
}

// The help fits 80 columns, and its paragraphs are filled: a line ends early only
// at the end of a paragraph (a line cut at an odd place, "16 track in use," alone,
// is what this catches).
TEST(Output, TheHelpIsFilledToWholeWordsWithinEightyColumns) {
    Result help = Safe(".", {"--help"});
    EXPECT_EQ(help.code, 0);
    std::vector<std::string> lines = Lines(help.out);
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        EXPECT_LT(line.size(), 80u) << line;
        bool prose = !line.empty() && line[0] != ' ' && line.rfind("Usage:", 0) != 0;
        bool last = k + 1 == lines.size() || lines[k + 1].empty();
        // A code never ends a line: the word after it goes with it.
        const std::string lastWord = line.substr(line.rfind(' ') + 1);
        EXPECT_FALSE(prose && !lastWord.empty() && lastWord.find_first_not_of("0123456789") == std::string::npos)
            << line;
        if (prose && !last) {
            // The next line's first word would not have fitted on this one (a
            // code and the word after it go together: "23 standard").
            const std::string& after = lines[k + 1];
            size_t end = after.find(' ');
            if (std::isdigit(static_cast<unsigned char>(after[0]))) end = after.find(' ', end + 1);
            std::string next = after.substr(0, end);
            EXPECT_GE(line.size() + 1 + next.size(), 80u) << line;
        }
    }
}

}  // namespace
}  // namespace safetest

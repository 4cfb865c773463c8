// Whole album runs of wavmend-safe on generated tracks: names and paths, a failing
// track among good ones, previews of read-only tracks, directories, output copies,
// jobs, Ctrl-C, a bad wavmend option, the labels and the exact standard output.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>

#include "safe_harness.h"
#include "wav_builder.h"

namespace safetest {
namespace {

std::string Bytes(const testwav::Bytes& b) { return std::string(b.begin(), b.end()); }

// The label file's lines as (frame, title), checking start = end on the way.
std::vector<std::pair<int64_t, std::string>> ReadLabels(const std::string& text) {
    std::vector<std::pair<int64_t, std::string>> labels;
    for (const std::string& line : Lines(text)) {
        size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        EXPECT_NE(tab2, std::string::npos) << line;
        if (tab2 == std::string::npos) continue;
        std::string start = line.substr(0, tab1), end = line.substr(tab1 + 1, tab2 - tab1 - 1);
        EXPECT_EQ(start, end) << line;
        size_t dot = start.find('.');
        EXPECT_TRUE(dot != std::string::npos && start.size() - dot - 1 == 6) << line;
        double seconds = std::strtod(start.c_str(), nullptr);
        labels.push_back({std::llround(seconds * 44100), line.substr(tab2 + 1)});
    }
    return labels;
}

// The findings of a log as (frame, class words), in its order.
std::vector<std::pair<int64_t, std::string>> LogFindings(const std::string& log) {
    static const std::pair<const char*, const char*> kTexts[] = {
        {"Sure pop located on sample #", "sure"},
        {"Unremovable pop located on sample #", "unremovable"},
        {"Left channel unsure pop located on sample #", "unsure left"},
        {"Right channel unsure pop located on sample #", "unsure right"},
        {"Left channel unremovable pop located on sample #", "unremovable left"},
        {"Right channel unremovable pop located on sample #", "unremovable right"},
    };
    std::vector<std::pair<int64_t, std::string>> found;
    for (const std::string& line : Lines(log))
        for (const auto& [text, words] : kTexts)
            if (line.rfind(text, 0) == 0) found.push_back({std::atoll(line.c_str() + std::strlen(text)), words});
    return found;
}

TEST(Album, NamesWithBlanksAccentsAndASharedStartKeepTheirOwnLogs) {
    Dir dir;
    const std::vector<std::string> names = {"Some Artist - 01 - Intro.wav", "Some Artist - 02 - Café für Zoë.wav",
                                            "Some Artist - 03 - Outro (live).wav"};
    std::vector<Direct> direct;
    for (size_t k = 0; k < names.size(); ++k) {
        Generate(dir / names[k], 2 + static_cast<double>(k), 6 + 3 * static_cast<int>(k), 11 + static_cast<int>(k));
        direct.push_back(DirectRun(dir / names[k], {}));
        ASSERT_EQ(direct.back().code, 0);
    }
    Result r = Safe(dir.Path(), names);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, UnsureLeft(6));
    for (size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(ReadFile(dir / (names[k] + ".log")), direct[k].log) << names[k];
        EXPECT_EQ(ReadFile(dir / names[k]), direct[k].bytes) << names[k];
        EXPECT_TRUE(Exists(dir / (names[k] + ".labels.txt"))) << names[k];
        EXPECT_TRUE(Exists(dir / (names[k] + ".undo"))) << names[k];
    }
    // Nothing else beside the tracks: no log of wavmend's own naming, no temporary files.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, names.size() * 4);
}

TEST(Album, AbsolutePathsAndANameBeginningWithADashAfterDoubleDash) {
    Dir dir, elsewhere;
    std::filesystem::create_directory(dir / "sub dir");
    const std::string absolute = dir / "sub dir/abs.wav";
    Generate(absolute, 2, 6, 21);
    Generate(dir / "-dash.wav", 2, 6, 22);
    Direct a = DirectRun(absolute, {}), d = DirectRun(dir / "-dash.wav", {});
    // The dash track as a relative name in its own directory, the other from afar.
    Result r = Safe(dir.Path(), {"/E:1", "--", absolute, "-dash.wav"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(absolute), a.bytes);
    EXPECT_EQ(ReadFile(absolute + ".log"), a.log);
    EXPECT_EQ(ReadFile(dir / "-dash.wav"), d.bytes);
    EXPECT_EQ(ReadFile(dir / "-dash.wav.log"), d.log);
    EXPECT_NE(r.out.find(absolute + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n-dash.wav: "), std::string::npos) << r.out;
    // Without "--" the dash name is taken for options: the case
    // tests/cases/wavmend-safe/dash_name_without_double_dash.
}

// A track the companion leaves alone: 24-bit stereo, 400 frames of silence.
testwav::Bytes DeepTrack() {
    testwav::Signal s = testwav::Signal::Silence(600);  // 2400 bytes
    return testwav::Riff(
        {testwav::Chunk("fmt ", testwav::FormatBody(2, 44100, 24)), testwav::Chunk("data", testwav::SampleBytes(s))});
}

// A track named on the command line that cannot be taken fails with code 1 (its own
// line says why, before anything is written), a cut one with wavmend's own code.
TEST(Album, ATrackLeftAloneAndACutOneInTheMiddleFailAlone) {
    Dir dir;
    Generate(dir / "1.wav", 2, 5, 31);
    WriteFile(dir / "2 deep.wav", Bytes(DeepTrack()));
    Generate(dir / "3 Cut Short.wav", 2, 5, 32);
    WriteFile(dir / "3 Cut Short.wav", ReadFile(dir / "3 Cut Short.wav").substr(0, 100000));
    Generate(dir / "4.wav", 2, 5, 33);
    const std::string cut = ReadFile(dir / "3 Cut Short.wav");
    Direct one = DirectRun(dir / "1.wav", {}), four = DirectRun(dir / "4.wav", {});
    Result r = Safe(dir.Path(), {"1.wav", "2 deep.wav", "3 Cut Short.wav", "4.wav"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(ReadFile(dir / "1.wav"), one.bytes);
    EXPECT_EQ(ReadFile(dir / "4.wav"), four.bytes);
    EXPECT_EQ(ReadFile(dir / "2 deep.wav"), Bytes(DeepTrack()));
    EXPECT_EQ(ReadFile(dir / "3 Cut Short.wav"), cut);
    EXPECT_FALSE(Exists(dir / "2 deep.wav.undo"));
    EXPECT_FALSE(Exists(dir / "2 deep.wav.log"));
    EXPECT_FALSE(Exists(dir / "3 Cut Short.wav.undo"));
    // wavmend's own message, its name of the track put back as it was given.
    EXPECT_EQ(r.err,
              "wavmend-safe: 2 deep.wav: only 16-bit samples are taken\n"
              "wavmend-safe: 3 Cut Short.wav: wavmend: Input file 3 Cut Short.wav reading error\n" +
                  UnsureLeft(2));
    EXPECT_NE(r.out.find("\n2 deep.wav: 24-bit stereo 44100 Hz WAVE; failed (1)\n3 Cut Short.wav: failed (4)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2 not ok"), std::string::npos) << r.out;
}

TEST(Album, APreviewOfAReadOnlyTrackWritesOnlyItsLogAndLabels) {
    Dir dir;
    const std::string track = dir / "read only.wav";
    Generate(track, 3, 10, 41, {"--demo"});
    Direct direct = DirectRun(track, {});
    std::string before = ReadFile(track);
    ASSERT_EQ(chmod(track.c_str(), 0444), 0);
    struct stat was;
    ASSERT_EQ(stat(track.c_str(), &was), 0);
    Result r = Safe(dir.Path(), {"--preview", "read only.wav"});
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat now;
    ASSERT_EQ(stat(track.c_str(), &now), 0);
    EXPECT_EQ(ReadFile(track), before);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mode & 07777, 0444u);
    // The log is the one a repair would write; the labels say what it would repair.
    // Both are the preview's own, beside the names a run writes.
    EXPECT_EQ(ReadFile(track + ".preview.log"), direct.log);
    EXPECT_FALSE(Exists(track + ".undo"));
    EXPECT_FALSE(Exists(track + ".log"));
    EXPECT_FALSE(Exists(track + ".labels.txt"));
    std::string labels = ReadFile(track + ".preview.labels.txt");
    EXPECT_NE(labels.find("would be repaired"), std::string::npos) << labels;
    EXPECT_EQ(labels.find("\trepaired"), std::string::npos) << labels;
    EXPECT_EQ(r.out, "read only.wav: 8 sure, 2 unsure, 2 unremovable; 8 to repair; preview\n");
    // Without --preview wavmend itself refuses the read-only track (its code 2).
    Result plain = Safe(dir.Path(), {"read only.wav"});
    EXPECT_EQ(plain.code, 2) << plain.err;
    EXPECT_EQ(ReadFile(track), before);
}

TEST(Album, RecursiveFindsEveryWaveInSortedOrderAnyCase) {
    Dir dir;
    std::filesystem::create_directories(dir / "album/CD 2");
    std::filesystem::create_directories(dir / "album/cd 1");
    const std::vector<std::string> tracks = {"album/B.WAV", "album/CD 2/x.Wav", "album/a.wav", "album/cd 1/y.wav"};
    int seed = 50;
    for (const std::string& t : tracks) Generate(dir / t, 1, 3, ++seed);
    WriteFile(dir / "album/notes.txt", "not a track");
    WriteFile(dir / "album/a.wavx", "not a track");
    Result r = Safe(dir.Path(), {"-r", "/E:0", "album/"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> named;
    for (const std::string& line : Lines(r.out)) {
        size_t colon = line.find(".wav: ") != std::string::npos   ? line.find(".wav: ") + 4
                       : line.find(".WAV: ") != std::string::npos ? line.find(".WAV: ") + 4
                                                                  : line.find(".Wav: ") + 4;
        if (colon != 3) named.push_back(line.substr(0, colon));
    }
    EXPECT_EQ(named, tracks) << r.out;
    for (const std::string& t : tracks) {
        EXPECT_TRUE(Exists(dir / (t + ".log"))) << t;
        EXPECT_FALSE(Exists(dir / (t + ".undo"))) << t;  // a survey changes nothing
    }
    EXPECT_FALSE(Exists(dir / "album/a.wavx.log"));
    // A directory without -r is a path that cannot be used.
    Result flat = Safe(dir.Path(), {"album"});
    EXPECT_EQ(flat.code, 17);
}

TEST(Album, OutputCopiesAreRepairedAndTheOriginalsStayAsTheyAre) {
    Dir dir;
    std::filesystem::create_directories(dir / "in/disc 2");
    Generate(dir / "in/one.wav", 2, 6, 61);
    Generate(dir / "in/disc 2/two.wav", 2, 6, 62);
    std::string one = ReadFile(dir / "in/one.wav"), two = ReadFile(dir / "in/disc 2/two.wav");
    Direct d1 = DirectRun(dir / "in/one.wav", {"/E:2"}), d2 = DirectRun(dir / "in/disc 2/two.wav", {"/E:2"});
    Result r = Safe(dir.Path(), {"-r", "--output", "out", "/E:2", "in"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "in/one.wav"), one);
    EXPECT_EQ(ReadFile(dir / "in/disc 2/two.wav"), two);
    EXPECT_EQ(ReadFile(dir / "out/one.wav"), d1.bytes);
    EXPECT_EQ(ReadFile(dir / "out/disc 2/two.wav"), d2.bytes);
    EXPECT_EQ(ReadFile(dir / "out/one.wav.log"), d1.log);
    EXPECT_EQ(ReadFile(dir / "out/disc 2/two.wav.log"), d2.log);
    EXPECT_TRUE(Exists(dir / "out/one.wav.undo"));
    EXPECT_FALSE(Exists(dir / "in/one.wav.log"));
    EXPECT_FALSE(Exists(dir / "in/one.wav.undo"));
    // A copy that exists already is never replaced.
    std::string copy = ReadFile(dir / "out/one.wav");
    Result again = Safe(dir.Path(), {"--output", "out", "in/one.wav"});
    EXPECT_EQ(again.code, 17);
    EXPECT_EQ(ReadFile(dir / "out/one.wav"), copy);
}

// Every file below dir, by relative name, with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[std::filesystem::relative(e.path(), dir).string()] = ReadFile(e.path().string());
    return files;
}

TEST(Album, FourJobsGiveTheSameFilesAndOutputAsOne) {
    Dir one, four;
    for (int k = 0; k < 7; ++k) {
        std::string name = "track " + std::to_string(k) + ".wav";
        // Long and short tracks mixed, so that they end out of order with four jobs.
        Generate(one / name, k % 3 == 0 ? 8 : 1, 20, 70 + k, {"--demo"});
        WriteFile(four / name, ReadFile(one / name));
    }
    WriteFile(one / "track 3 deep.wav", Bytes(DeepTrack()));
    WriteFile(four / "track 3 deep.wav", Bytes(DeepTrack()));
    Result r1 = Safe(one.Path(), {"-r", "--jobs", "1", "/E:2", "."});
    Result r4 = Safe(four.Path(), {"-r", "-j", "4", "/E:2", "."});
    EXPECT_EQ(r1.code, 0) << r1.err;  // found by -r, the deep track is skipped
    EXPECT_EQ(r4.code, 0) << r4.err;
    EXPECT_EQ(r4.out, r1.out);
    EXPECT_EQ(r4.err, r1.err);
    EXPECT_EQ(Tree(four.Path()), Tree(one.Path()));
    EXPECT_EQ(Lines(r1.out).size(), 8 + 1 + 1 + 8 + 1u) << r1.out;
}

// The standard output of a run on the two tracks of the tests below.
const char* const kTwoTracksRepaired =
    "a b.wav: 8 sure, 2 unsure, 2 unremovable; 8 repaired; ok\n"
    "a c.wav: 4 sure, 1 unsure, 0 unremovable; 4 repaired; ok\n"
    "\n"
    "track       sure  unsure  unremovable   repaired  result\n"
    "a b.wav        8       2            2          8  repaired\n"
    "a c.wav        4       1            0          4  repaired\n"
    "2 tracks      12       3            2         12  all ok\n";

// On a terminal: status lines (the album, then the running track with its
// percentage, wavmend's run on its copy) instead of
// wavmend's progress text and the track lines; they are cleared and the table
// alone follows. (tests/python/status_test.py tests the screen as it is seen.)
TEST(Album, OnATerminalStatusLinesAndThenTheTableAlone) {
    Dir dir;
    Generate(dir / "a b.wav", 3, 10, 1, {"--demo"});
    Generate(dir / "a c.wav", 2, 5, 2);
    RunOptions terminal;
    terminal.output = testrun::Output::Terminal;
    Result r = Safe(dir.Path(), {"a b.wav", "a c.wav"}, terminal);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("% done"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("a b.wav: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("\r[1/2] 0 % of 0:05, 1 running\033[K\r\n  ... a b.wav\033[K\033[J\033[1A\r", 0), 0u)
        << r.out;
    for (const char* status : {" 100 % a b.wav\033[K", " 100 % a c.wav\033[K"})
        EXPECT_NE(r.out.find(std::string("\r\n") + status + "\033[J\033[1A\r"), std::string::npos)
            << status << " in " << r.out;
    const std::string all = kTwoTracksRepaired, table = all.substr(all.find("\n\n") + 1);
    ASSERT_GE(r.out.size(), table.size());
    EXPECT_EQ(r.out.substr(r.out.size() - table.size() - 4), "\r\033[J" + table) << r.out;
}

TEST(Album, ExactStandardOutput) {
    Dir dir;
    Generate(dir / "a b.wav", 3, 10, 1, {"--demo"});
    Generate(dir / "a c.wav", 2, 5, 2);
    Result r = Safe(dir.Path(), {"a b.wav", "a c.wav"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, UnsureLeft(3));
    EXPECT_EQ(r.out, kTwoTracksRepaired);
    Result undo = Safe(dir.Path(), {"--undo", "a b.wav", "a c.wav"});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_EQ(undo.out,
              "a b.wav: 8 frames put back; restored\n"
              "a c.wav: 4 frames put back; restored\n"
              "\n"
              "track      put back  result\n"
              "a b.wav           8  restored\n"
              "a c.wav           4  restored\n"
              "2 tracks         12  all ok\n");
    Result preview = Safe(dir.Path(), {"--preview", "a b.wav", "a c.wav"});
    EXPECT_EQ(preview.code, 0) << preview.err;
    EXPECT_EQ(preview.out,
              "a b.wav: 8 sure, 2 unsure, 2 unremovable; 8 to repair; preview\n"
              "a c.wav: 4 sure, 1 unsure, 0 unremovable; 4 to repair; preview\n"
              "\n"
              "track       sure  unsure  unremovable  to repair  result\n"
              "a b.wav        8       2            2          8  preview\n"
              "a c.wav        4       1            0          4  preview\n"
              "2 tracks      12       3            2         12  all ok\n");
    // One track: its line and no table.
    Generate(dir / "solo.wav", 2, 5, 2);
    Result solo = Safe(dir.Path(), {"/E:2", "solo.wav"});
    EXPECT_EQ(solo.out, "solo.wav: 4 sure, 1 unsure, 0 unremovable; 5 repaired; ok\n");
    // A track without any finding is a success in every mode.
    WriteFile(dir / "clean.wav", Bytes(testwav::CanonicalWave(testwav::Signal::Silence(3000))));
    for (const char* mode : {"/E:0", "/E:1", "/E:2"}) {
        Result clean = Safe(dir.Path(), {mode, "clean.wav"});
        EXPECT_EQ(clean.code, 0) << mode << ": " << clean.err;
        EXPECT_EQ(clean.out, "clean.wav: 0 sure, 0 unsure, 0 unremovable; 0 repaired; ok\n") << mode;
        EXPECT_EQ(ReadFile(dir / "clean.wav.labels.txt"), "") << mode;
    }
}

TEST(Album, TheRemovedTrackHoldsWhatTheRepairsTookAway) {
    Dir dir;
    Generate(dir / "r.wav", 3, 12, 85, {"--demo"});
    const std::string original = ReadFile(dir / "r.wav");
    Result r = Safe(dir.Path(), {"--removed", "/E:2", "r.wav"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string repaired = ReadFile(dir / "r.wav");
    // The header as it is, silence, and at each changed frame original minus repaired.
    std::string want = original.substr(0, 44) + std::string(original.size() - 44, '\0');
    size_t changed = 0;
    for (size_t at = 44; at + 2 <= original.size(); at += 2) {
        auto sample = [&](const std::string& b) {
            return static_cast<int16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
        };
        int difference = std::clamp(sample(original) - sample(repaired), -32768, 32767);
        want[at] = static_cast<char>(difference & 0xFF);
        want[at + 1] = static_cast<char>((difference >> 8) & 0xFF);
        if (difference != 0) ++changed;
    }
    EXPECT_GE(changed, 12u);
    EXPECT_TRUE(ReadFile(dir / "r.wav.removed.wav") == want);
    // A survey afterwards changes nothing.
    Result survey = Safe(dir.Path(), {"/E:0", "r.wav"});
    EXPECT_EQ(survey.code, 0) << survey.err;
    EXPECT_EQ(ReadFile(dir / "r.wav"), repaired);
}

TEST(Album, ABadWavmendOptionStopsBeforeAnyTrack) {
    Dir dir;
    Generate(dir / "one.wav", 2, 5, 81);
    std::string before = ReadFile(dir / "one.wav");
    for (const char* option : {"/D:zz", "/E:7", "/T:"}) {
        Result r = Safe(dir.Path(), {"one.wav", option});
        EXPECT_EQ(r.code, 7) << option;
        EXPECT_EQ(r.out, "") << option;
        EXPECT_NE(r.err.find("Illegal option"), std::string::npos) << option << ": " << r.err;
        EXPECT_EQ(ReadFile(dir / "one.wav"), before) << option;
        EXPECT_FALSE(Exists(dir / "one.wav.log")) << option;
        EXPECT_FALSE(Exists(dir / "one.wav.undo")) << option;
    }
    Result r = Safe(dir.Path(), {"/D:zz", "one.wav"});
    EXPECT_EQ(r.err, "wavmend-safe: wavmend refused the options: Illegal option: /D:ZZ\n");
}

TEST(Album, LabelsReadBackToTheLogsFramesAndSayWhatWasRepaired) {
    for (int mode : {1, 2}) {
        Dir dir;
        const std::string track = dir / "labels.wav";
        Generate(track, 6, 40, 90 + mode, {"--demo", "--unsure-every", "3"});
        std::string before = ReadFile(track);
        std::string option = "/E:" + std::to_string(mode);
        Result r = Safe(dir.Path(), {option, "labels.wav"});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string after = ReadFile(track);
        auto findings = LogFindings(ReadFile(track + ".log"));
        auto labels = ReadLabels(ReadFile(track + ".labels.txt"));
        ASSERT_EQ(labels.size(), findings.size());
        ASSERT_GT(findings.size(), 30u);
        std::map<std::string, int> kinds;
        for (size_t k = 0; k < findings.size(); ++k) {
            const auto& [frame, words] = findings[k];
            bool repaired = mode == 1 ? words == "sure" : words.rfind("unremovable", 0) != 0;
            EXPECT_EQ(labels[k].first, frame) << labels[k].second;
            EXPECT_EQ(labels[k].second, words + " #" + std::to_string(frame) + (repaired ? " repaired" : " kept"));
            ++kinds[words];
            // The track agrees with the label: a repaired channel changed.
            size_t at = 44 + 4 * static_cast<size_t>(frame);
            bool changed = before.compare(at, 4, after, at, 4) != 0;
            if (repaired) {
                EXPECT_TRUE(changed) << frame;
            }
        }
        EXPECT_GT(kinds["sure"], 0) << mode;
        EXPECT_GT(kinds["unsure left"] + kinds["unsure right"], 0) << mode;
        EXPECT_GT(kinds["unremovable left"], 0) << mode;
    }
}

TEST(Album, CtrlCStopsTheAlbumAndStartsNoNewTrack) {
    Dir dir;
    const std::vector<std::string> names = {"1 short.wav", "2 long.wav", "3.wav", "4.wav"};
    Generate(dir / names[0], 1, 5, 101);
    Generate(dir / names[1], 40, 2000, 102);
    Generate(dir / names[2], 1, 5, 103);
    Generate(dir / names[3], 1, 5, 104);
    std::vector<std::string> originals;
    for (const std::string& n : names) originals.push_back(ReadFile(dir / n));
    RunOptions run;
    bool sent = false;
    std::vector<pid_t> seen;
    // The second track's runs of wavmend stop themselves as they start. Its survey
    // goes on; its repair goes on until it takes Ctrl-C, then Ctrl-C goes to the
    // companion, and the repair goes on only when the companion has handed the Ctrl-C
    // on to it: it lands inside that run whatever the machine's speed.
    run.watch = [&](pid_t pid, const std::string&) {
        if (pid_t survey = StoppedChild(pid, true, seen)) {
            seen.push_back(survey);
            kill(survey, SIGCONT);
        }
        pid_t repair = StoppedChild(pid, false, seen);
        if (sent || repair == 0) return;
        seen.push_back(repair);
        StepWritesUntil(repair, dir / "stepping", [&] { return TakesCtrlC(repair); });
        kill(pid, SIGINT);
        WaitFor("the companion handing Ctrl-C on to wavmend",
                [&] { return !Alive(repair) || Pending(repair, SIGINT); });
        kill(repair, SIGCONT);
        sent = true;
    };
    // The repair stops before its first write, so that it cannot end before the Ctrl-C.
    const testrun::Preload stepping(STEP_SHIM_LIBRARY, {{"WAVMEND_STEP_FILE", dir / "stepping"}});
    Result r = Safe(dir.Path(),
                    {"--wavmend", StoppingWavmend(dir.Path(), names[1]), "/E:2", names[0], names[1], names[2],
                     names[3]},
                    run);
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.code, 255) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u + 1 + 1 + 4 + 1) << r.out;
    EXPECT_EQ(lines[0], "1 short.wav: 4 sure, 1 unsure, 0 unremovable; 5 repaired; ok") << r.out;
    EXPECT_EQ(lines[1].rfind("2 long.wav: ", 0), 0u) << r.out;
    EXPECT_EQ(lines[1].substr(lines[1].size() - 13), "; interrupted") << r.out;
    EXPECT_EQ(lines[2], "3.wav: not started") << r.out;
    EXPECT_EQ(lines[3], "4.wav: not started") << r.out;
    EXPECT_EQ(lines.back().substr(lines.back().size() - 8), "3 not ok") << r.out;
    for (size_t k = 2; k < names.size(); ++k) {
        EXPECT_EQ(ReadFile(dir / names[k]), originals[k]) << names[k];
        EXPECT_FALSE(Exists(dir / (names[k] + ".log"))) << names[k];
        EXPECT_FALSE(Exists(dir / (names[k] + ".undo"))) << names[k];
    }
    // The interrupted track: its journal ended, saying what the run wrote, and the
    // undo brings the track back.
    std::vector<std::string> journal = Lines(ReadFile(dir / (names[1] + ".undo")));
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().rfind("end interrupted ", 0), 0u) << journal.back();
    Result undo = Safe(dir.Path(), {"--undo", names[1]});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_SAME_TEXT(ReadFile(dir / names[1]), originals[1]);
}

// Ctrl-C can reach a wavmend run before that run takes Ctrl-C itself, so that the
// signal ends it: still an interrupted album, not a failed track.
TEST(Album, CtrlCAsAWavmendRunStartsIsStillCtrlC) {
    Dir dir;
    const std::vector<std::string> names = {"1.wav", "2.wav", "3.wav"};
    for (size_t k = 0; k < names.size(); ++k) Generate(dir / names[k], 1, 5, 111 + static_cast<int>(k));
    const std::string second = ReadFile(dir / names[1]);
    {
        // Each track's one wavmend run, which repairs its private copy.
        const bool survey = false;
        std::vector<pid_t> seen;
        bool sent = false;
        RunOptions run;
        // The second track's run in question gets Ctrl-C while it is not yet wavmend.
        run.watch = [&](pid_t pid, const std::string&) {
            for (bool kind : {true, false}) {
                pid_t child = StoppedChild(pid, kind, seen);
                if (child == 0) continue;
                seen.push_back(child);
                if (kind == survey && !sent) {
                    kill(pid, SIGINT);
                    WaitFor("the companion handing Ctrl-C on to wavmend",
                            [&] { return !Alive(child) || Pending(child, SIGINT); });
                    sent = true;
                }
                kill(child, SIGCONT);
            }
        };
        Result r = Safe(dir.Path(), {"--wavmend", StoppingWavmend(dir.Path(), names[1]), names[0], names[1], names[2]},
                        run);
        ASSERT_TRUE(sent);
        EXPECT_EQ(r.code, 255);
        EXPECT_EQ(r.err,
                  "wavmend-safe: 1 done, 1 interrupted and unchanged, 1 not started: "
                  "run the same command again to go on\n");
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[2], "3.wav: not started") << r.out;
        // Ended before it began, it left nothing to write back.
        EXPECT_EQ(lines[1], "2.wav: interrupted") << r.out;
        EXPECT_EQ(ReadFile(dir / names[1]), second);
        EXPECT_FALSE(Exists(dir / (names[1] + ".undo")));
    }
}

}  // namespace
}  // namespace safetest

// The files beside a track: one run for a file named twice, a preview's files of its
// own, nothing left after a whole undo, --clean, --sidecars DIR (a read-only archive
// surveyed by a user who cannot write it), and the resume of an album after Ctrl-C.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "format_fixtures.h"

namespace safetest {
namespace {

// Every file below dir (not directories), as sorted paths relative to it.
std::vector<std::string> FilesBelow(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (!e.is_directory()) files.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

// Every file below dir with its bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> contents;
    for (const std::string& f : FilesBelow(dir)) contents[f] = ReadFile(dir + "/" + f);
    return contents;
}

size_t CountLines(const std::string& text, const std::string& start) {
    size_t n = 0;
    for (const std::string& line : Lines(text)) n += line.rfind(start, 0) == 0;
    return n;
}

// The same file named twice in each way, at one job and at two: one run, the output
// and the files of a run that names it once, a note on standard error; the same for
// the undo.
TEST(OneFileOneRun, EveryWayOfNamingAFileTwiceRunsItOnce) {
    struct Case {
        const char* how;
        std::vector<std::string> names;  // the first is the one the run keeps
        std::string note;                // what standard error says of the second
    };
    const std::vector<Case> cases = {
        {"the same path", {"a.wav", "a.wav"}, "a.wav: the same file as a.wav"},
        {"./ before it", {"a.wav", "./a.wav"}, "./a.wav: the same file as a.wav"},
        {"through a directory and back", {"dup/../a.wav", "a.wav"}, "a.wav: the same file as dup/../a.wav"},
        {"a hard link", {"a.wav", "hard.wav"}, "hard.wav: the same file as a.wav"},
        {"a symbolic link", {"a.wav", "sym.wav"}, "sym.wav: the same file as a.wav"},
        // The run goes through the link: the name still names the file it opened.
        {"a symbolic link first", {"sym.wav", "a.wav"}, "a.wav: the same file as sym.wav"},
    };
    Dir source;
    Generate(source / "a.wav", 3, 12, 71, {"--demo"});
    const std::string original = ReadFile(source / "a.wav");
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string(c.how) + ", jobs " + jobs);
            Dir dir, once;
            WriteFile(dir / "a.wav", original);
            WriteFile(once / "a.wav", original);
            std::filesystem::create_directory(dir / "dup");
            std::filesystem::create_directory(once / "dup");
            std::filesystem::create_hard_link(dir / "a.wav", dir / "hard.wav");
            std::filesystem::create_symlink("a.wav", dir / "sym.wav");
            std::filesystem::create_symlink("a.wav", once / "sym.wav");
            Result alone = Safe(once.Path(), {"/E:2", c.names[0]});
            ASSERT_EQ(alone.code, 0) << alone.err;
            std::vector<std::string> args{"-j", jobs, "/E:2"};
            args.insert(args.end(), c.names.begin(), c.names.end());
            Result r = Safe(dir.Path(), args);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "wavmend-safe: " + c.note + ", handled once\n");
            EXPECT_EQ(r.out, alone.out);
            EXPECT_EQ(ReadFile(dir / "a.wav"), ReadFile(once / "a.wav"));
            for (const char* suffix : {".log", ".labels.txt"})
                EXPECT_EQ(ReadFile(dir / (c.names[0] + suffix)), ReadFile(once / (c.names[0] + suffix))) << suffix;
            EXPECT_EQ(CountLines(ReadFile(dir / (c.names[0] + ".undo")), "run "), 1u);
            args = {"-j", jobs, "--undo"};
            args.insert(args.end(), c.names.begin(), c.names.end());
            Result undo = Safe(dir.Path(), args);
            EXPECT_EQ(undo.code, 0) << undo.err;
            EXPECT_EQ(undo.err, "wavmend-safe: " + c.note + ", handled once\n");
            EXPECT_EQ(Lines(undo.out).size(), 1u) << undo.out;
            EXPECT_EQ(ReadFile(dir / "a.wav"), original);
        }
    }
}

// A preview after a run, and a second preview: the run's log, labels and page stay
// byte for byte; the preview's files are its own and the next preview replaces them.
TEST(PreviewFiles, APreviewNeverReplacesWhatARunWrote) {
    Dir dir;
    Generate(dir / "t.wav", 3, 14, 72, {"--demo"});
    Result run = Safe(dir.Path(), {"--report", "/E:1", "t.wav"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::map<std::string, std::string> afterRun = Contents(dir.Path());
    ASSERT_EQ(FilesBelow(dir.Path()), (std::vector<std::string>{"t.wav", "t.wav.html", "t.wav.labels.txt",
                                                                "t.wav.listen.wav", "t.wav.log", "t.wav.undo"}));
    Direct first = DirectRun(dir / "t.wav", {"/E:2"}), second = DirectRun(dir / "t.wav", {"/E:2", "/T:25"});
    ASSERT_NE(first.log, second.log);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"/E:2"}, std::vector<std::string>{"/E:2", "/T:25"}}) {
        std::vector<std::string> args{"-n", "--report"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("t.wav");
        Result preview = Safe(dir.Path(), args);
        ASSERT_EQ(preview.code, 0) << preview.err;
        std::map<std::string, std::string> now = Contents(dir.Path());
        for (const auto& [name, bytes] : afterRun) EXPECT_EQ(now[name], bytes) << name;
        EXPECT_EQ(now.size(), afterRun.size() + 4);
        EXPECT_EQ(now["t.wav.preview.log"], (options.size() == 1 ? first : second).log);
        EXPECT_NE(now["t.wav.preview.labels.txt"].find("would be repaired"), std::string::npos);
        EXPECT_NE(now["t.wav.preview.html"].find("This was a preview"), std::string::npos);
    }
}

// A run with every sidecar, an undo of one frame, then the whole undo: only the
// track is left, byte for byte the original.
TEST(WholeUndo, LeavesNothingBehind) {
    Dir dir;
    Generate(dir / "t.wav", 3, 14, 73, {"--demo"});
    const std::string original = ReadFile(dir / "t.wav");
    ASSERT_EQ(Safe(dir.Path(), {"--report", "--removed", "/E:2", "t.wav"}).code, 0);
    ASSERT_EQ(FilesBelow(dir.Path()).size(), 7u);
    std::string labels = ReadFile(dir / "t.wav.labels.txt");
    size_t hash = labels.find('#');
    ASSERT_NE(hash, std::string::npos);
    const std::string frame = labels.substr(hash + 1, labels.find(' ', hash) - hash - 1);
    Result one = Safe(dir.Path(), {"--undo", "--frames", frame, "t.wav"});
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(FilesBelow(dir.Path()).size(), 7u) << "a --frames undo keeps the journal and its files";
    Result all = Safe(dir.Path(), {"--undo", "t.wav"});
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(FilesBelow(dir.Path()), std::vector<std::string>{"t.wav"});
    EXPECT_EQ(ReadFile(dir / "t.wav"), original);
}

// A preview's files describe the track as it was when it ran: a run that changes the
// track removes them, a whole undo removes them with the run's files, and --clean
// removes them (and the temporary files a killed run left) also beside a journal,
// keeping the run's files. Each case ends with the folder's exact files.
TEST(PreviewFiles, GoOnceARunChangedTheTrackWithAWholeUndoAndWithClean) {
    const std::vector<std::string> kRunFiles = {"t.wav",     "t.wav.html", "t.wav.labels.txt", "t.wav.listen.wav",
                                                "t.wav.log", "t.wav.undo"};
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> commands;  // after a preview with --report
        std::string out;                                 // of the last command, when not empty
        std::vector<std::string> files;
    } const kCases[] = {
        {"a run", {{"--report", "t.wav"}}, "", kRunFiles},
        {"a whole undo after a preview of the repaired track",
         {{"--report", "t.wav"}, {"-n", "--report", "/E:2", "t.wav"}, {"--undo", "t.wav"}},
         "",
         {"t.wav"}},
        {"--clean beside a journal",
         {{"--report", "t.wav"}, {"-n", "--report", "/E:2", "t.wav"}, {"--clean", "t.wav"}},
         "removed t.wav.preview.log\n"
         "removed t.wav.preview.labels.txt\n"
         "removed t.wav.preview.html\n"
         "removed t.wav.preview.listen.wav\n"
         "removed t.wav.log.Ab12Cd34.tmp\n"
         "removed t.wav.undo.zz99YY00.tmp\n"
         "t.wav: kept: it has a journal (wavmend-safe --undo removes it all)\n",
         kRunFiles},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        Generate(dir / "t.wav", 2, 8, 79, {"--demo"});
        const std::string original = ReadFile(dir / "t.wav");
        Result preview = Safe(dir.Path(), {"-n", "--report", "t.wav"});
        ASSERT_EQ(preview.code, 0) << preview.err;
        ASSERT_TRUE(Exists(dir / "t.wav.preview.html"));
        Result last;
        for (const std::vector<std::string>& args : c.commands) {
            // What a run killed while writing its files would have left.
            if (args[0] == "--clean")
                for (const char* name : {"t.wav.log.Ab12Cd34.tmp", "t.wav.undo.zz99YY00.tmp"})
                    WriteFile(dir / name, "");
            last = Safe(dir.Path(), args);
            ASSERT_EQ(last.code, 0) << last.err;
        }
        if (!c.out.empty()) {
            EXPECT_EQ(last.out, c.out);
        }
        EXPECT_EQ(FilesBelow(dir.Path()), c.files);
        if (c.files.size() == 1) {
            EXPECT_EQ(ReadFile(dir / "t.wav"), original);
        }
    }
}

// The album's preview page goes with the preview pages of its tracks once a run
// changed them all, or --clean removed them; while one of them still has its preview
// page, it stays.
TEST(PreviewFiles, TheAlbumsPreviewPageGoesOnceNoTrackOfItHasAPreviewPage) {
    Dir dir;
    Generate(dir / "a.wav", 2, 8, 81, {"--demo"});
    Generate(dir / "b.wav", 2, 8, 82, {"--demo"});
    ASSERT_EQ(Safe(dir.Path(), {"-n", "--report", "a.wav", "b.wav"}).code, 0);
    ASSERT_TRUE(Exists(dir / "wavmend-album.preview.html"));
    ASSERT_EQ(Safe(dir.Path(), {"a.wav"}).code, 0);
    EXPECT_FALSE(Exists(dir / "a.wav.preview.html"));
    EXPECT_TRUE(Exists(dir / "wavmend-album.preview.html")) << "b.wav's preview page is still there";
    ASSERT_EQ(Safe(dir.Path(), {"b.wav"}).code, 0);
    EXPECT_FALSE(Exists(dir / "wavmend-album.preview.html")) << "it leads to no preview page any more";
    // --clean, which removes the preview pages, removes it with them.
    ASSERT_EQ(Safe(dir.Path(), {"-n", "--report", "a.wav", "b.wav"}).code, 0);
    ASSERT_TRUE(Exists(dir / "wavmend-album.preview.html"));
    ASSERT_EQ(Safe(dir.Path(), {"--clean", "a.wav", "b.wav"}).code, 0);
    EXPECT_FALSE(Exists(dir / "wavmend-album.preview.html")) << "--clean left it";
}

// --clean removes the companion's files beside tracks without a journal, and their
// temporary files, says which, and keeps every file of a track with a journal.
TEST(Clean, RemovesLeftoversBesideTracksWithoutAJournalAndNeverAJournal) {
    Dir dir;
    std::filesystem::create_directory(dir / "album");
    Generate(dir / "album/a.wav", 1, 4, 74);
    Generate(dir / "album/b.wav", 2, 8, 75, {"--demo"});
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "album/b.wav"}).code, 0);
    const std::vector<std::string> leftovers = {
        "a.wav.html",        "a.wav.labels.txt",         "a.wav.log",
        "a.wav.log.tmp",     "a.wav.preview.labels.txt", "a.wav.preview.log",
        "a.wav.removed.wav", "a.wav.listen.wav",         "a.wav.preview.listen.wav"};
    for (const std::string& name : leftovers) WriteFile(dir / ("album/" + name), "old");
    WriteFile(dir / "album/notes.txt", "mine");
    WriteFile(dir / "album/gone.wav.log", "a track no longer here");
    const std::map<std::string, std::string> before = Contents(dir.Path());

    Result plain = Safe(dir.Path(), {"--clean", "album"});
    EXPECT_EQ(plain.code, 17);
    EXPECT_EQ(Contents(dir.Path()), before);

    Result r = Safe(dir.Path(), {"--clean", "-r", "album"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "removed album/a.wav.log\n"
              "removed album/a.wav.log.tmp\n"
              "removed album/a.wav.labels.txt\n"
              "removed album/a.wav.html\n"
              "removed album/a.wav.removed.wav\n"
              "removed album/a.wav.listen.wav\n"
              "removed album/a.wav.preview.log\n"
              "removed album/a.wav.preview.labels.txt\n"
              "removed album/a.wav.preview.listen.wav\n"
              "album/b.wav: kept: it has a journal (wavmend-safe --undo removes it all)\n");
    std::map<std::string, std::string> after = before;
    for (const std::string& name : leftovers) after.erase("album/" + name);
    EXPECT_EQ(Contents(dir.Path()), after);
    Result again = Safe(dir.Path(), {"--clean", "album/a.wav"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "");
}

// --sidecars DIR: a run, a preview and an undo write nothing beside the tracks, every
// file is below DIR at the track's path, and the undo finds the journal there.
TEST(Sidecars, EverythingBelowTheDirectoryForRunPreviewAndUndo) {
    Dir dir;
    std::filesystem::create_directories(dir / "album/cd 1");
    Generate(dir / "album/cd 1/a.wav", 2, 8, 76, {"--demo"});
    Generate(dir / "album/b.wav", 2, 8, 77, {"--demo"});
    const std::map<std::string, std::string> originals = Contents(dir / "album");
    const Direct direct = DirectRun(dir / "album/b.wav", {"/E:2"});
    Result run = Safe(dir.Path(), {"--sidecars", "side", "--report", "-r", "/E:2", "./album"});
    ASSERT_EQ(run.code, 0) << run.err;
    Result preview = Safe(dir.Path(), {"--sidecars", "side/", "-n", "album/b.wav"});
    ASSERT_EQ(preview.code, 0) << preview.err;
    EXPECT_EQ(FilesBelow(dir / "album"), (std::vector<std::string>{"b.wav", "cd 1/a.wav"}));
    EXPECT_EQ(FilesBelow(dir / "side"),
              (std::vector<std::string>{"album/b.wav.html", "album/b.wav.labels.txt", "album/b.wav.listen.wav",
                                        "album/b.wav.log", "album/b.wav.preview.labels.txt", "album/b.wav.preview.log",
                                        "album/b.wav.undo", "album/cd 1/a.wav.html", "album/cd 1/a.wav.labels.txt",
                                        "album/cd 1/a.wav.listen.wav", "album/cd 1/a.wav.log", "album/cd 1/a.wav.undo",
                                        "album/wavmend-album.html"}));
    EXPECT_EQ(ReadFile(dir / "side/album/b.wav.log"), direct.log);
    EXPECT_NE(ReadFile(dir / "side/album/b.wav.html").find("--sidecars "), std::string::npos);
    // The pages below DIR play the tracks where they are, and their listen files beside them.
    EXPECT_NE(ReadFile(dir / "side/album/cd 1/a.wav.html").find(" src=\"../../../album/cd%201/a.wav#t="),
              std::string::npos);
    EXPECT_NE(ReadFile(dir / "side/album/cd 1/a.wav.html").find(" src=\"a.wav.listen.wav#t="), std::string::npos);
    // Without --sidecars the journal is not beside the track: nothing to undo there.
    Result beside = Safe(dir.Path(), {"--undo", "album/b.wav"});
    EXPECT_EQ(beside.code, 15);
    Result undo = Safe(dir.Path(), {"--sidecars", "side", "--undo", "-r", "album"});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_EQ(Contents(dir / "album"), originals);
    EXPECT_EQ(FilesBelow(dir / "side"), std::vector<std::string>{}) << "a preview's files go with the run's";
    EXPECT_FALSE(Exists(dir / "side/album/cd 1")) << "a directory that held only a run's files goes with them";
}

// The manual's survey of a read-only archive, as a user who cannot write it: the
// results are printed, each track says its files need --sidecars, and nothing below
// the archive changes; with --sidecars the files go there.
TEST(Sidecars, ASurveyOfAReadOnlyArchiveByAnotherUser) {
    NEED_RUN_AS(65534);
    Dir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string rips = dir / "rips";
    std::filesystem::create_directory(rips);
    Generate(rips + "/1.wav", 3, 10, 41, {"--demo"});
    Generate(rips + "/2.wav", 2, 5, 2);
    ASSERT_EQ(chmod((rips + "/1.wav").c_str(), 0444), 0);
    ASSERT_EQ(chmod((rips + "/2.wav").c_str(), 0444), 0);
    ASSERT_EQ(chmod(rips.c_str(), 0555), 0);
    struct stat was;
    ASSERT_EQ(stat((rips + "/1.wav").c_str(), &was), 0);
    const std::map<std::string, std::string> before = Contents(rips);
    RunOptions nobody;
    nobody.runAsUser = 65534;
    Result r = Safe(dir.Path(), {"-n", "-r", rips}, nobody);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], rips + "/1.wav: 8 sure, 2 unsure, 2 unremovable; 8 to repair; preview");
    EXPECT_EQ(lines[1], rips + "/2.wav: 4 sure, 1 unsure, 0 unremovable; 4 to repair; preview");
    EXPECT_EQ(lines[6].substr(lines[6].find("  12 ")), "  12       3            2         12  all ok");
    for (const char* track : {"/1.wav", "/2.wav"})
        EXPECT_NE(r.err.find(
                      "wavmend-safe: " + rips + track + ": its preview files were not written (" + rips +
                      " cannot be written: Permission denied): give --sidecars DIR to have them written there\n"),
                  std::string::npos)
            << r.err;
    EXPECT_EQ(Contents(rips), before);
    struct stat now;
    ASSERT_EQ(stat((rips + "/1.wav").c_str(), &now), 0);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);

    std::filesystem::create_directory(dir / "survey");
    ASSERT_EQ(chmod((dir / "survey").c_str(), 0777), 0);
    Result kept = Safe(dir.Path(), {"-n", "-r", "--sidecars", dir / "survey", rips}, nobody);
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.err, UnsureLeft(3, true));
    EXPECT_EQ(kept.out, r.out);
    EXPECT_EQ(Contents(rips), before);
    const std::string mirrored = dir / ("survey" + rips);
    EXPECT_EQ(ReadFile(mirrored + "/1.wav.preview.log"), DirectRun(rips + "/1.wav", {}).log);
    EXPECT_TRUE(Exists(mirrored + "/2.wav.preview.labels.txt"));
}

// The same survey of tracks that go through a private copy (a mono WAVE, a FLAC),
// with --report: each prints its results and says its files need --sidecars, and so
// does the album's preview page; nothing below the archive changes; with --sidecars
// every file goes there, the album's preview page too.
TEST(Sidecars, ASurveyOfAReadOnlyArchiveOfMonoAndFlacTracksByAnotherUser) {
    NEED_RUN_AS(65534);
    NEED_TOOLS("flac");
    Dir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string rips = dir / "rips";
    std::filesystem::create_directory(rips);
    WriteFile(rips + "/1 mono.wav", WaveTrack(LeftOnly(GeneratedRaw(3, 12, 43)), 1, 44100));
    {
        Dir scratch;
        MakeFlac(scratch, "2.flac", GeneratedRaw(2, 8, 44), 2, 44100, false);
        WriteFile(rips + "/2.flac", ReadFile(scratch / "2.flac"));
    }
    for (const char* track : {"/1 mono.wav", "/2.flac"}) ASSERT_EQ(chmod((rips + track).c_str(), 0444), 0);
    ASSERT_EQ(chmod(rips.c_str(), 0555), 0);
    const std::map<std::string, std::string> before = Contents(rips);
    RunOptions nobody;
    nobody.runAsUser = 65534;
    Result r = Safe(dir.Path(), {"-n", "-r", "--report", rips}, nobody);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* track : {"/1 mono.wav", "/2.flac"})
        EXPECT_NE(r.err.find(
                      "wavmend-safe: " + rips + track + ": its preview files were not written (" + rips +
                      " cannot be written: Permission denied): give --sidecars DIR to have them written there\n"),
                  std::string::npos)
            << r.err;
    EXPECT_NE(r.err.find("wavmend-safe: the album's preview page was not written (" + rips + " cannot be written)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Contents(rips), before);

    std::filesystem::create_directory(dir / "survey");
    ASSERT_EQ(chmod((dir / "survey").c_str(), 0777), 0);
    Result kept = Safe(dir.Path(), {"-n", "-r", "--report", "--sidecars", dir / "survey", rips}, nobody);
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.err, UnsureLeft(2, true));
    EXPECT_EQ(kept.out, r.out);
    EXPECT_EQ(Contents(rips), before);
    const std::string mirrored = dir / ("survey" + rips);
    for (const char* file : {"/1 mono.wav.preview.html", "/2.flac.preview.labels.txt", "/wavmend-album.preview.html"})
        EXPECT_TRUE(Exists(mirrored + file)) << file;
    // A repair, not a survey: a FLAC track is written anew in its own folder, which
    // this user cannot write. It says so (a file cannot be written), and nothing changed.
    Result repair = Safe(dir.Path(), {"/E:2", "--sidecars", dir / "survey", rips + "/2.flac"}, nobody);
    EXPECT_EQ(repair.code, 12) << repair.err;
    EXPECT_NE(repair.err.find("cannot write a new file in " + rips +
                              ": Permission denied (the repaired track is written anew in its own folder)"),
              std::string::npos)
        << repair.err;
    EXPECT_EQ(Contents(rips), before);
}

// Writes dir/interrupting-wavmend: the first time it is run for track `name` in the
// chosen phase ("survey": its /E:0 run; "repair": its repair before wavmend starts;
// "after": when its repair has ended), it sends Ctrl-C to the companion and waits
// until the companion hands it on, so that the album is interrupted at exactly that
// point. Every other run is the real wavmend.
std::string InterruptingWavmend(const std::string& dir, const std::string& name, const std::string& phase) {
    const std::string path = dir + "/interrupting-wavmend", mark = dir + "/interrupted-once";
    const std::string waitForIt = "sleep 60 & s=$!; kill -INT $PPID; wait $s\n";
    std::string script =
        "#!/bin/sh\nfor last; do :; done\nsurvey=no\nfor a; do [ \"$a\" = /E:0 ] && survey=yes; done\n"
        "if [ \"$last\" != '" +
        name + "' ] || [ -e '" + mark + "' ] || [ $survey != " + (phase == "survey" ? "yes" : "no") +
        " ]; then exec '" + WavmendBinary() + "' \"$@\"; fi\n: > '" + mark + "'\n";
    if (phase == "after")
        script += "'" + WavmendBinary() + "' \"$@\"; rc=$?\ntrap 'kill $s; exit $rc' INT\n" + waitForIt;
    else script += "trap 'kill $s; exit 255' INT\n" + waitForIt;
    WriteFile(path, script);
    chmod(path.c_str(), 0755);
    return path;
}

// Ctrl-C at chosen points of an album, then the same command again, in place and
// with --output: the last line says what was done and how to go on, every track ends
// repaired exactly once (one "repaired" run in its journal, the bytes of a direct
// run), and the undo brings the album back byte for byte with nothing left beside it
// (with --output: the originals never change, the copies are undone).
TEST(Resume, AfterCtrlCTheSameCommandAgainRepairsEveryTrackOnce) {
    struct Case {
        size_t track;
        const char* phase;
        const char* summary;
    };
    const std::vector<Case> cases = {
        {0, "repair", "0 done, 1 interrupted and unchanged, 3 not started"},
        {1, "repair", "1 done, 1 interrupted and unchanged, 2 not started"},
        {2, "after", "3 done, 1 not started"},
        {3, "repair", "3 done, 1 interrupted and unchanged"},
    };
    const std::vector<std::string> names = {"1.wav", "2.wav", "3.wav", "4.wav"};
    for (bool output : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.phase) + " of " + names[c.track] + (output ? ", with --output" : ""));
            Dir dir;
            std::filesystem::create_directory(dir / "album");
            std::vector<std::string> originals, repaired;
            for (size_t k = 0; k < names.size(); ++k) {
                Generate(dir / ("album/" + names[k]), 1, 6, 80 + static_cast<int>(k), {"--demo"});
                originals.push_back(ReadFile(dir / ("album/" + names[k])));
                repaired.push_back(DirectRun(dir / ("album/" + names[k]), {"/E:2"}).bytes);
            }
            std::vector<std::string> command{"--wavmend", InterruptingWavmend(dir.Path(), names[c.track], c.phase),
                                             "-r", "/E:2", "album"};
            if (output) command.insert(command.begin(), {"-o", "out"});
            const std::string result = output ? "out/" : "album/";
            RunOptions run;
            run.adoptOrphans = true;
            Result first = Safe(dir.Path(), command, run);
            EXPECT_EQ(first.code, 255) << first.err;
            EXPECT_EQ(Lines(first.err).back(),
                      std::string("wavmend-safe: ") + c.summary + ": run the same command again to go on");
            Result second = Safe(dir.Path(), command);
            EXPECT_EQ(second.code, 0) << second.err;
            const size_t done = c.track + (std::string(c.phase) == "after" ? 1 : 0);
            for (size_t k = 0; k < names.size(); ++k) {
                const std::string path = dir / (result + names[k]);
                EXPECT_EQ(ReadFile(path), repaired[k]) << names[k];
                EXPECT_EQ(CountLines(ReadFile(path + ".undo"), "end repaired "), 1u) << names[k];
                EXPECT_EQ(Lines(second.out)[k] ==
                              result + names[k] + ": already repaired in run 1 with /E:2 (--again runs it again)",
                          k < done)
                    << second.out;
            }
            Result undo = Safe(dir.Path(), {"--undo", "-r", output ? "out" : "album"});
            EXPECT_EQ(undo.code, 0) << undo.err;
            for (const char* tree : {"album", output ? "out" : "album"}) {
                EXPECT_EQ(FilesBelow(dir / tree), names) << tree;
                for (size_t k = 0; k < names.size(); ++k)
                    EXPECT_EQ(ReadFile(dir / (tree + ("/" + names[k]))), originals[k]) << tree << "/" << names[k];
            }
            ReleaseOrphans();
        }
}

// A track repaired with the same options is skipped and left as it is; --again and
// other options run it; a track changed since is not skipped but refused.
TEST(Resume, SkipsOnlyWhatTheSameOptionsRepaired) {
    Dir dir;
    Generate(dir / "t.wav", 3, 14, 90, {"--demo"});
    ASSERT_EQ(Safe(dir.Path(), {"/E:1", "t.wav"}).code, 0);
    const std::string track = ReadFile(dir / "t.wav"), journal = ReadFile(dir / "t.wav.undo");
    Result same = Safe(dir.Path(), {"/E:1", "t.wav"});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "t.wav: already repaired in run 1 with /E:1 (--again runs it again)\n");
    EXPECT_EQ(ReadFile(dir / "t.wav"), track);
    EXPECT_EQ(ReadFile(dir / "t.wav.undo"), journal);
    // A repair rejected since is not made again by the same command.
    std::string labels = ReadFile(dir / "t.wav.labels.txt");
    const size_t hash = labels.find('#');
    const std::string frame = labels.substr(hash + 1, labels.find(' ', hash) - hash - 1);
    ASSERT_EQ(Safe(dir.Path(), {"--undo", "--frames", frame, "t.wav"}).code, 0);
    const std::string rejected = ReadFile(dir / "t.wav");
    ASSERT_NE(rejected, track);
    Result afterUndo = Safe(dir.Path(), {"/E:1", "t.wav"});
    EXPECT_EQ(afterUndo.out, "t.wav: already repaired in run 1 with /E:1 (--again runs it again)\n");
    EXPECT_EQ(ReadFile(dir / "t.wav"), rejected);
    Result again = Safe(dir.Path(), {"--again", "/E:1", "t.wav"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(CountLines(ReadFile(dir / "t.wav.undo"), "run "), 2u);
    EXPECT_EQ(ReadFile(dir / "t.wav"), track) << "--again repairs the rejected frame again";
    Result other = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(other.code, 0) << other.err;
    EXPECT_EQ(CountLines(ReadFile(dir / "t.wav.undo"), "run "), 3u);
    // Changed since: the run goes on to its refusal (14), nothing written.
    std::string edited = ReadFile(dir / "t.wav");
    edited[100] = static_cast<char>(edited[100] ^ 1);
    WriteFile(dir / "t.wav", edited);
    Result changed = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(changed.code, 14) << changed.out;
    EXPECT_EQ(ReadFile(dir / "t.wav"), edited);
}

// With --output, a copy that exists is gone on with only when it was made from the
// same source: another track of the same name (below another folder, in the same
// command or a later one) is refused (17) and neither it nor the copy changes.
TEST(Resume, AnOutputCopyOfAnotherTrackIsNeverTakenForAnEarlierOne) {
    for (bool oneCommand : {true, false}) {
        SCOPED_TRACE(oneCommand ? "one command" : "two commands");
        Dir dir;
        std::filesystem::create_directories(dir / "a");
        std::filesystem::create_directories(dir / "b");
        Generate(dir / "a/x.wav", 2, 6, 95, {"--demo"});
        Generate(dir / "b/x.wav", 2, 9, 96, {"--demo"});
        const std::string b = ReadFile(dir / "b/x.wav");
        const std::string aRepaired = DirectRun(dir / "a/x.wav", {"/E:2"}).bytes;
        Result second;
        if (oneCommand) {
            second = Safe(dir.Path(), {"-o", "out", "/E:2", "a/x.wav", "b/x.wav"});
        } else {
            ASSERT_EQ(Safe(dir.Path(), {"-o", "out", "/E:2", "a/x.wav"}).code, 0);
            second = Safe(dir.Path(), {"-o", "out", "/E:2", "b/x.wav"});
        }
        EXPECT_EQ(second.code, 17) << second.out;
        EXPECT_NE(second.err.find("wavmend-safe: b/x.wav: out/x.wav exists: remove it or choose another --output\n"),
                  std::string::npos)
            << second.err;
        EXPECT_EQ(ReadFile(dir / "out/x.wav"), aRepaired);
        EXPECT_EQ(CountLines(ReadFile(dir / "out/x.wav.undo"), "run "), 1u);
        EXPECT_EQ(ReadFile(dir / "b/x.wav"), b);
    }
}

// --output naming the tracks' own directory: the "copy" is the track itself, which
// must stay as it is (17, nothing written beside it).
TEST(Resume, AnOutputDirectoryThatHoldsTheTrackNeverRepairsIt) {
    const std::vector<std::vector<std::string>> commands = {
        {"-o", ".", "/E:2", "t.wav"},
        {"-o", "album", "-r", "/E:2", "album"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[1]);
        Dir dir;
        std::filesystem::create_directories(dir / "album");
        Generate(dir / "t.wav", 2, 6, 97, {"--demo"});
        std::filesystem::copy_file(dir / "t.wav", dir / "album/t.wav");
        const std::map<std::string, std::string> before = Contents(dir.Path());
        Result r = Safe(dir.Path(), command);
        EXPECT_EQ(r.code, 17) << r.out;
        const std::string track = command[1] == "." ? "t.wav" : "album/t.wav";
        EXPECT_NE(r.err.find(track + ": " + command[1] + "/t.wav is the track itself: choose another --output\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(Contents(dir.Path()) == before) << "a file was written or changed";
    }
}

}  // namespace
}  // namespace safetest

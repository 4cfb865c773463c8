// kill -9 during the run of a FLAC track: the companion at points from its wavmend run
// to the rename of the new file, and its wavmend child as it starts. Wherever it
// lands, the same command again makes the file one clean run makes, and --undo then
// brings back the original audio and the very file (its frames' bytes are in the
// journal; a journal that was never sealed means the track was never touched). The
// points are chosen by what the processes have done,
// with the child stopped while the test looks (as in crash_test.cpp).
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include "safe_harness.h"

namespace safetest {
namespace {

std::string Flac() {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(dir) + "flac").c_str(), X_OK) == 0) return std::string(dir) + "flac";
    return "";
}

std::string Decoded(const std::string& path) {
    Result r = Run(Flac(), ".", {"-s", "-d", "-c", "--force-raw-format", "--endian=little", "--sign=signed", path});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

class FlacCrash {
public:
    FlacCrash() {
        const char* tmp = std::getenv("TMPDIR");
        hadTmp_ = tmp != nullptr;
        if (hadTmp_) savedTmp_ = tmp;
        std::filesystem::create_directory(dir_ / "scratch");
        setenv("TMPDIR", (dir_ / "scratch").c_str(), 1);
        static const std::tuple<std::string, std::string, std::string> made = [] {
            Dir once;
            Generate(once / "g.wav", 10, 500, 77);
            Result r = Run(Flac(), once.Path(), {"-s", "-o", "crash.flac", "g.wav"});
            EXPECT_EQ(r.code, 0) << r.err;
            const std::string original = ReadFile(once / "crash.flac");
            // What one clean run of the same command makes of it.
            EXPECT_EQ(Safe(once.Path(), {"/E:2", "crash.flac"}).code, 0);
            return std::make_tuple(original, ReadFile(once / "g.wav").substr(44), ReadFile(once / "crash.flac"));
        }();
        original_ = std::get<0>(made);
        raw_ = std::get<1>(made);
        repaired_ = std::get<2>(made);
        WriteFile(track(), original_);
    }
    ~FlacCrash() {
        if (hadTmp_) setenv("TMPDIR", savedTmp_.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    std::string track() const { return dir_ / "crash.flac"; }
    const std::string& Original() const { return original_; }
    std::string journal() const { return dir_ / "crash.flac.undo"; }
    const std::string& Folder() const { return dir_.Path(); }

    // As CrashRun::Go in crash_test.cpp: act(companion, survey, repair) until it is true.
    Result Go(const std::function<bool(pid_t, pid_t, pid_t)>& act) {
        return RunActingOnChildren(dir_.Path(), {"--wavmend", wavmend_, "/E:2", "crash.flac"}, seen_, act, fired_);
    }
    bool Fired() const { return fired_; }

    // The same command again (with the real wavmend) ends 0 with the file one clean
    // run makes, saying in one line that it put back the killed run's section when the
    // journal ends in it; nothing of the killed run stays; a whole undo then brings
    // back the original audio.
    void ExpectTheSameCommandFinishes() {
        const std::string text = ReadFile(journal());
        if (text.find("\nsealed ") == std::string::npos) {
            EXPECT_TRUE(ReadFile(track()) == original_) << "changed, but no sealed journal";
        }
        const bool unfinished = text.find("\nsealed ") != std::string::npos && text.find("\nend ") == std::string::npos;
        const std::string now = Decoded(track());
        size_t changed = 0;
        for (size_t at = 0; at + 4 <= now.size(); at += 4) changed += now.compare(at, 4, raw_, at, 4) != 0;
        Result again = Safe(dir_.Path(), {"/E:2", "crash.flac"});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.err, unfinished ? PutBackLine("crash.flac", 1, changed) : "");
        EXPECT_TRUE(ReadFile(track()) == repaired_) << "not the file one clean run makes";
        EXPECT_EQ(TmpFiles(dir_.Path()), std::vector<std::string>{});
        Result undo = Safe(dir_.Path(), {"--undo", "crash.flac"});
        EXPECT_EQ(undo.code, 0) << undo.err;
        EXPECT_TRUE(Decoded(track()) == raw_) << "the audio is not the original's";
        EXPECT_TRUE(ReadFile(track()) == original_) << "the undo did not give back the very file";
        EXPECT_FALSE(Exists(journal()));
        EXPECT_TRUE(TemporariesOf(dir_.Path(), "crash.flac").empty());
    }

private:
    Dir dir_;
    std::string savedTmp_;
    bool hadTmp_ = false;
    std::string original_, raw_, repaired_;
    std::vector<pid_t> seen_;
    std::string wavmend_ = StoppingWavmend(dir_.Path(), "crash.flac");
    bool fired_ = false;
};

TEST(FlacCrash, KillAtAnyPointOfAFlacRunAndTheSameCommandAgainRepairs) {
    if (Flac().empty()) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "flac is not installed";
        GTEST_SKIP() << "flac is not installed";
    }
    struct Point {
        const char* name;
        std::function<bool(FlacCrash&, pid_t, pid_t, pid_t)> act;  // (run, companion, survey, repair)
        std::string rule = "";  // or a call shim's rule that stops the companion where act kills it
    };
    auto killed = [](pid_t pid) {
        kill(pid, SIGKILL);
        return true;
    };
    pid_t repairSeen = 0;
    const Point kPoints[] = {
        {"the companion, when the journal is sealed",
         [&](FlacCrash& c, pid_t pid, pid_t, pid_t) {
             return ReadFile(c.journal()).find("\nsealed ") != std::string::npos && killed(pid);
         }},
        {"the companion, as the repair starts", [&](FlacCrash&, pid_t pid, pid_t, pid_t repair) { return repair != 0 && killed(pid); }},
        {"the repairing child, as it starts", [&](FlacCrash&, pid_t, pid_t, pid_t repair) { return repair != 0 && killed(repair); }},
        {"the companion, once the repair has ended",
         [&](FlacCrash&, pid_t pid, pid_t, pid_t repair) {
             if (repair != 0) repairSeen = repair;
             return repairSeen != 0 && !Alive(repairSeen) && killed(pid);
         }},
        // The new file lives for milliseconds: the companion is stopped at its first
        // write, so that the kill lands there whatever the machine's speed.
        {"the companion, while the new file is written",
         [&](FlacCrash&, pid_t pid, pid_t, pid_t) { return State(pid) == 'T' && killed(pid); },
         "pwrite:" + TemporaryOf("crash.flac") + ":stop"},
        {"the companion, when the journal has its after line",
         [&](FlacCrash& c, pid_t pid, pid_t, pid_t) {
             return ReadFile(c.journal()).find("\nafter ") != std::string::npos && killed(pid);
         }},
    };
    for (const Point& point : kPoints) {
        SCOPED_TRACE(point.name);
        repairSeen = 0;
        FlacCrash c;
        std::optional<CallShim> shim;
        if (!point.rule.empty()) shim.emplace(point.rule);
        // One wavmend run repairs the track: no survey comes first.
        Result r = c.Go([&](pid_t pid, pid_t survey, pid_t repair) {
            EXPECT_EQ(survey, 0) << "a survey ran";
            return point.act(c, pid, survey, repair);
        });
        shim.reset();
        EXPECT_TRUE(c.Fired()) << "the point was never reached";
        EXPECT_TRUE(r.code != 0 || c.Fired()) << r.err;
        c.ExpectTheSameCommandFinishes();
    }
}

// kill -9 at every step of a FLAC run's write-back frame by frame and of its undo
// (the call shim stops the companion before the step's call, and the test kills it
// there): the track is byte for byte the file before or the file after, and the
// journal undoes it to the very file before the run.
TEST(FlacCrash, KillAtEveryStepOfAFrameByFrameRunOrUndoLeavesTheFileBeforeOrAfter) {
    if (Flac().empty()) GTEST_SKIP() << "flac is not installed";
    const std::string temporary = TemporaryOf("crash.flac");
    struct Step {
        std::string name;
        bool undo;
        std::string rule;
    } const kSteps[] = {
        {"the run, at the new file's first write", false, "pwrite:" + temporary + ":stop"},
        {"the run, at the check of the new file", false, "pread:" + temporary + ":stop"},
        {"the run, at the new file's sync", false, "fsync:" + temporary + ":stop"},
        {"the run, at the rename", false, "rename:crash.flac:stop"},
        {"the run, at the journal's closing", false, "write:crash.flac.undo:stop"},
        {"the undo, at its journal's opening", true, "write:crash.flac.undo:stop"},
        {"the undo, at the new file's first write", true, "pwrite:" + temporary + ":stop"},
        {"the undo, at the check of the new file", true, "pread:" + temporary + ":stop"},
        {"the undo, at the new file's sync", true, "fsync:" + temporary + ":stop"},
        {"the undo, at the rename", true, "rename:crash.flac:stop"},
        {"the undo, at its journal's closing", true, "write:crash.flac.undo:stop@2"},
    };
    // The file a whole run leaves.
    static const std::string repaired = [] {
        FlacCrash clean;
        EXPECT_EQ(Safe(clean.Folder(), {"/E:2", "crash.flac"}).code, 0);
        return ReadFile(clean.track());
    }();
    ASSERT_FALSE(repaired.empty());
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        FlacCrash c;
        if (step.undo) {
            ASSERT_EQ(Safe(c.Folder(), {"/E:2", "crash.flac"}).code, 0);
        }
        ASSERT_TRUE(ReadFile(c.track()) == (step.undo ? repaired : c.Original()));
        bool killed = false;
        {
            CallShim shim(step.rule);
            RunOptions run;
            run.watch = [&](pid_t pid, const std::string&) {
                if (!killed && State(pid) == 'T') killed = kill(pid, SIGKILL) == 0;
            };
            Safe(c.Folder(), {step.undo ? "--undo" : "/E:2", "crash.flac"}, run);
        }
        EXPECT_TRUE(killed) << "the step was never reached";
        const std::string now = ReadFile(c.track());
        EXPECT_TRUE(now == c.Original() || now == repaired) << "the track is neither the file before nor after";
        Result undo = Safe(c.Folder(), {"--undo", "crash.flac"});
        EXPECT_EQ(undo.code, 0) << undo.err;
        EXPECT_TRUE(ReadFile(c.track()) == c.Original()) << "the undo did not give back the very file";
        EXPECT_TRUE(TemporariesOf(c.Folder(), "crash.flac").empty());
    }
}

}  // namespace
}  // namespace safetest

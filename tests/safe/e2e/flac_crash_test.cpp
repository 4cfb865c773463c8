// kill -9 at every step of a FLAC track's write-back and of its undo: the track is the
// file before or the file after, and --undo brings back the very file (its frames'
// bytes are in the journal). The kill at every step of a run of every kind of track,
// FLAC among them, followed by the same command again, is route_crash_test.cpp's.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "safe_harness.h"

namespace safetest {
namespace {

// Looks in three fixed folders, not along PATH. An empty result means flac was not found, and the
// test checks for that before it builds a FlacCrash, whose constructor runs the tool.
std::string Flac() {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(dir) + "flac").c_str(), X_OK) == 0) return std::string(dir) + "flac";
    return "";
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

private:
    Dir dir_;
    std::string savedTmp_;
    bool hadTmp_ = false;
    std::string original_;
};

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

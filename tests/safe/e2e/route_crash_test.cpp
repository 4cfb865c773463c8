// kill -9 at every step of a run of every kind of track (a stereo, a mono and a
// 48 kHz WAVE, a FLAC track): before the copy is made, as wavmend starts, with half
// its repairs written into the private copy (wavmend stepped one write at a time),
// once it has ended, as the journal's opening is put in place, at the write-back's
// calls, at the journal's closing and after it. Wherever the kill lands, the same
// command again ends 0 with the bytes one clean run leaves, saying in one line that
// it put back what the killed run had changed when the journal ends in its section;
// nothing of the killed run stays, and a whole undo gives back the very file. The
// steps are chosen by what the processes have done (a stand-in wavmend that stops
// itself, the call shim stopping the companion before a chosen call), never by time.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

#include "route_formats.h"

namespace safetest {
namespace {

constexpr int kPops = 500;

// One run of the companion on a fresh track of the format, its private copies made
// in the test's own directory (a killed run leaves its directory behind).
class RouteCrash {
public:
    explicit RouteCrash(const RouteFormat& format) : format_(format), tmpdir_("TMPDIR", Scratch()) {
        struct Made {
            std::string raw, original, repaired;
            std::set<int64_t> repairs;
        };
        static std::map<std::string, Made> made;
        if (!made.count(format.what)) {
            Made m;
            m.raw = RawOf(format, 10, kPops, 301);
            const std::string copy = CanonicalCopy(m.raw, format.channels);
            const std::string after = ExpectedRun(format.name, m.raw, format.channels, {"/E:2"}).bytes;
            for (size_t at = 44; at + 4 <= copy.size(); at += 4)
                if (copy.compare(at, 4, after, at, 4) != 0) m.repairs.insert(static_cast<int64_t>(at - 44) / 4);
            Dir once;
            m.original = MakeTrack(once, format, m.raw);
            EXPECT_EQ(Safe(once.Path(), {"/E:2", format.name}).code, 0);
            m.repaired = ReadFile(once / format.name);
            made[format.what] = m;
        }
        const Made& m = made[format.what];
        raw_ = m.raw, original_ = m.original, repaired_ = m.repaired, repairs_ = &m.repairs;
        EXPECT_GT(repairs_->size(), static_cast<size_t>(kPops / 4));
        WriteFile(track(), original_);
    }
    std::string Scratch() const {
        std::filesystem::create_directory(dir_ / "scratch");
        return std::filesystem::canonical(dir_ / "scratch").string();
    }
    std::string track() const { return dir_ / format_.name; }
    std::string journal() const { return track() + ".undo"; }
    size_t Repairs() const { return repairs_->size(); }
    std::string stepFile() const { return dir_ / "stepping"; }

    // The frames wavmend repairs that differ in the private copy the run repair has
    // open (the file with no name in the scratch directory) from the track's; 0
    // before it has opened it.
    size_t CopyChanged(pid_t repair) const {
        const std::string copy = CanonicalCopy(raw_, format_.channels);
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(repair) + "/fd", error)) {
            if (std::filesystem::read_symlink(fd.path(), error).string().rfind(Scratch() + "/#", 0) != 0) continue;
            int file = open(fd.path().c_str(), O_RDONLY | O_CLOEXEC);
            size_t changed = 0;
            for (int64_t frame : *repairs_) {
                char now[4];
                const size_t at = 44 + 4 * static_cast<size_t>(frame);
                if (pread(file, now, 4, static_cast<off_t>(at)) == 4 && copy.compare(at, 4, now, 4) != 0) ++changed;
            }
            close(file);
            return changed;
        }
        return 0;
    }

    // /E:2 through a wavmend that stops itself as it starts on the track; act as in
    // RunActingOnChildren (safe_harness.h).
    Result Go(const std::function<bool(pid_t, pid_t, pid_t)>& act) {
        return RunActingOnChildren(dir_.Path(), {"--wavmend", wavmend_, "/E:2", format_.name}, seen_, act, fired_);
    }
    bool Fired() const { return fired_; }

    void ExpectTheSameCommandFinishes() {
        const std::string text = ReadFile(journal());
        const bool sealed = text.find("\nsealed ") != std::string::npos;
        if (!sealed) {
            EXPECT_TRUE(ReadFile(track()) == original_) << "changed, but no sealed journal";
        }
        const bool unfinished = sealed && text.find("\nend ") == std::string::npos;
        const size_t changed = FramesApart(SamplesOf(track(), format_, raw_.size()), raw_, format_.channels);
        Result again = Safe(dir_.Path(), {"/E:2", format_.name});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.err, unfinished ? PutBackLine(format_.name, 1, changed) : "");
        EXPECT_TRUE(ReadFile(track()) == repaired_) << "not the bytes one clean run leaves";
        EXPECT_EQ(TmpFiles(dir_.Path()), std::vector<std::string>{});
        Result undo = Safe(dir_.Path(), {"--undo", format_.name});
        EXPECT_EQ(undo.code, 0) << undo.err;
        EXPECT_TRUE(SamplesOf(track(), format_, raw_.size()) == raw_) << "the audio is not the original's";
        EXPECT_TRUE(ReadFile(track()) == original_) << "the undo did not give back the very file";
        EXPECT_FALSE(Exists(journal()));
        EXPECT_TRUE(TemporariesOf(dir_.Path(), format_.name).empty());
    }

private:
    const RouteFormat& format_;
    Dir dir_;
    ScopedEnv tmpdir_;
    testrun::Preload stepShim_{STEP_SHIM_LIBRARY, {{"WAVMEND_STEP_FILE", dir_ / "stepping"}}};
    std::string raw_, original_, repaired_;
    const std::set<int64_t>* repairs_ = nullptr;
    std::vector<pid_t> seen_;
    std::string wavmend_ = StoppingWavmend(dir_.Path(), format_.name);
    bool fired_ = false;
};

TEST(RouteCrash, KillAtEveryStepOfARunOfEveryFormatAndTheSameCommandAgainRepairs) {
    struct Point {
        std::string name;
        std::function<bool(RouteCrash&, pid_t, pid_t)> act;  // (run, companion, repair)
        std::string rule = "";  // or the call shim stops the companion there and it is killed
    };
    auto killed = [](pid_t pid) {
        kill(pid, SIGKILL);
        return true;
    };
    const auto whenStopped = [&](RouteCrash&, pid_t pid, pid_t) { return State(pid) == 'T' && killed(pid); };
    const auto halfIntoTheCopy = [](RouteCrash& c, pid_t repair) {
        StepWritesUntil(repair, c.stepFile(), [&] { return c.CopyChanged(repair) >= c.Repairs() / 2; });
    };
    pid_t repairSeen = 0;
    for (const RouteFormat& f : RouteFormats()) {
        if (CannotRun(f)) continue;
        SCOPED_TRACE(f.what);
        const std::string name = f.name, temporary = TemporaryOf(name);
        std::vector<Point> points{
            {"the companion, before the copy is made", whenStopped, "pwrite:TMPDIR/"},
            {"the companion, as wavmend starts",
             [&](RouteCrash&, pid_t pid, pid_t repair) { return repair != 0 && killed(pid); }},
            {"the repairing child, as it starts",
             [&](RouteCrash&, pid_t, pid_t repair) { return repair != 0 && killed(repair); }},
            {"the companion, with half the repairs written into the copy",
             [&](RouteCrash& c, pid_t pid, pid_t repair) {
                 if (repair == 0) return false;
                 halfIntoTheCopy(c, repair);
                 return killed(pid);
             }},
            {"the companion and its wavmend, with half the repairs written into the copy",
             [&](RouteCrash& c, pid_t pid, pid_t repair) {
                 if (repair == 0) return false;
                 halfIntoTheCopy(c, repair);
                 kill(repair, SIGKILL);
                 return killed(pid);
             }},
            // Wherever the kill lands after wavmend's end, the same must hold.
            {"the companion, once wavmend's run has ended",
             [&](RouteCrash&, pid_t pid, pid_t repair) {
                 if (repair != 0) repairSeen = repair;
                 return repairSeen != 0 && !Alive(repairSeen) && killed(pid);
             }},
            {"the companion, as the journal's opening is put in place", whenStopped, "rename:" + name + ".undo"},
            {"the companion, when the journal appears",
             [&](RouteCrash& c, pid_t pid, pid_t) { return Exists(c.journal()) && killed(pid); }},
            {"the companion, when the journal is sealed",
             [&](RouteCrash& c, pid_t pid, pid_t) {
                 return ReadFile(c.journal()).find("\nsealed ") != std::string::npos && killed(pid);
             }},
            {"the companion, at the journal's closing", whenStopped, "write:" + name + ".undo"},
            {"the companion, after the journal's closing",
             [&](RouteCrash& c, pid_t pid, pid_t) {
                 return ReadFile(c.journal()).find("\nafter ") != std::string::npos && killed(pid);
             }},
        };
        if (f.flac) {
            for (const char* call : {"pwrite", "pread", "fsync"})
                points.push_back({std::string("the companion, at the new file's first ") + call, whenStopped,
                                  std::string(call) + ":" + temporary});
            points.push_back({"the companion, at the new file's rename over the track", whenStopped, "rename:" + name});
        } else {
            points.push_back({"the companion, at the write-back's first write", whenStopped, "pwrite:" + name});
            points.push_back({"the companion, half way through the write-back", whenStopped,
                              "pwrite:" + name + ":stop@" + std::to_string(kPops / 4)});
            points.push_back({"the companion, at the write-back's sync", whenStopped, "fdatasync:" + name});
        }
        for (const Point& point : points) {
            SCOPED_TRACE(point.name);
            repairSeen = 0;
            RouteCrash c(f);
            std::optional<CallShim> shim;
            std::string rule = point.rule;
            if (rule.rfind("pwrite:TMPDIR/", 0) == 0) rule = "pwrite:" + c.Scratch() + "/";
            if (!rule.empty() && rule.find(":stop") == std::string::npos) rule += ":stop";
            if (!rule.empty()) shim.emplace(rule);
            // One wavmend run repairs the track: no survey comes first.
            Result r = c.Go([&](pid_t pid, pid_t survey, pid_t repair) {
                EXPECT_EQ(survey, 0) << "a survey ran";
                return point.act(c, pid, repair);
            });
            shim.reset();
            EXPECT_TRUE(c.Fired()) << "the point was never reached";
            // The kill may land just after the companion ended: still the same assertion.
            EXPECT_TRUE(r.code == 128 + SIGKILL || r.code == 0) << r.code << ": " << r.err;
            c.ExpectTheSameCommandFinishes();
        }
    }
}

}  // namespace
}  // namespace safetest

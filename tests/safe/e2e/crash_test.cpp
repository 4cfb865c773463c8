// The write-ahead journal under kill -9 and Ctrl-C: the companion or its wavmend
// child is ended at many points of a run with thousands of repairs. Wherever the
// signal lands, the same must hold afterwards: when the journal was sealed, --undo
// brings the track back byte for byte; when it never was, the track is untouched.
// The points are chosen by what the processes have done (which child runs, how
// many frames the repair has written, what the journal holds), with the child
// stopped while the test looks, so the machine's speed decides none of it.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "journal.h"
#include "journal_scope.h"
#include "safe_harness.h"
#include "track_hash.h"

namespace safetest {
namespace {

constexpr int kPops = 2000;

// The frames in which two canonical tracks differ.
std::set<int64_t> ChangedFrames(const std::string& a, const std::string& b) {
    std::set<int64_t> frames;
    for (size_t at = 44; at + 4 <= std::min(a.size(), b.size()); at += 4)
        if (a.compare(at, 4, b, at, 4) != 0) frames.insert(static_cast<int64_t>(at - 44) / 4);
    return frames;
}

// One run of the companion on a fresh track, with a watcher that picks the moment.
class CrashRun {
public:
    CrashRun() {
        // A companion killed with -9 leaves its private directory behind: here it is
        // made inside the test's own directory, which goes at the end of the test.
        const char* tmp = std::getenv("TMPDIR");
        if (tmp != nullptr) savedTmp_ = tmp;
        hadTmp_ = tmp != nullptr;
        std::filesystem::create_directory(dir_ / "scratch");
        setenv("TMPDIR", (dir_ / "scratch").c_str(), 1);
        // One track for every run, and the frames a whole /E:2 run of wavmend changes.
        static const std::tuple<std::string, std::set<int64_t>, std::string> made = [] {
            Dir once;
            Generate(once / "crash.wav", 20, kPops, 301);
            std::string bytes = ReadFile(once / "crash.wav");
            const std::string repaired = DirectRun(once / "crash.wav", {"/E:2"}).bytes;
            return std::make_tuple(bytes, ChangedFrames(bytes, repaired), repaired);
        }();
        original_ = std::get<0>(made);
        repairs_ = &std::get<1>(made);
        repaired_ = std::get<2>(made);
        EXPECT_EQ(repairs_->size(), static_cast<size_t>(kPops));
        WriteFile(this->track(), original_);
    }
    ~CrashRun() {
        if (hadTmp_) setenv("TMPDIR", savedTmp_.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    std::string track() const { return dir_ / "crash.wav"; }
    std::string journal() const { return dir_ / "crash.wav.undo"; }
    const std::string& original() const { return original_; }
    const Dir& dir() const { return dir_; }
    // While this file exists, wavmend stops before each of its repairs' writes.
    std::string stepFile() const { return dir_ / "stepping"; }

    // Frames of the track that a repair changes and that differ from the original now.
    size_t Changed() const { return ChangedIn(track()); }
    // The same in the private copy that the wavmend run repair is repairing (which has
    // the track's canonical layout): the file with no name in TMPDIR it has open; 0
    // before it has opened it.
    size_t CopyChanged(pid_t repair) const {
        const std::string fds = "/proc/" + std::to_string(repair) + "/fd";
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
            if (target.rfind((dir_ / "scratch/#"), 0) == 0) return ChangedIn(fd.path().string());
        }
        return 0;  // not opened yet
    }
    size_t ChangedIn(const std::string& path) const {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        size_t changed = 0;
        for (int64_t frame : *repairs_) {
            char now[4];
            size_t at = 44 + 4 * static_cast<size_t>(frame);
            if (pread(fd, now, 4, static_cast<off_t>(at)) == 4 && original_.compare(at, 4, now, 4) != 0) ++changed;
        }
        close(fd);
        return changed;
    }

    // Runs /E:2 through a wavmend that stops itself at the start of each run on the
    // track, and calls act(companion, survey, repair) until it returns true: with the
    // run that just stopped itself (as survey or repair, the other 0), and on every
    // other look with both 0. Runs act leaves stopped go on; at the end every run is
    // let go and waited for.
    Result Go(const std::function<bool(pid_t, pid_t, pid_t)>& act) {
        return RunActingOnChildren(dir_.Path(), {"--wavmend", wavmend_, "/E:2", "crash.wav"}, seen_, act, fired_);
    }
    bool Fired() const { return fired_; }

    // The one assertion of every crash: sealed, the undo restores; never sealed, the
    // track is as it was, and a new run and its undo work on it.
    void ExpectRecoverable() {
        std::string text = ReadFile(journal());
        if (text.find("\nsealed ") != std::string::npos) {
            ExpectUndoRestores(dir_.Path(), "crash.wav", original_);
            return;
        }
        EXPECT_TRUE(ReadFile(track()) == original_) << "changed, but no sealed journal";
        Result again = Safe(dir_.Path(), {"/E:2", "crash.wav"});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(ChangedFrames(original_, ReadFile(track())).size(), static_cast<size_t>(kPops));
        ExpectUndoRestores(dir_.Path(), "crash.wav", original_);
    }

    // After a run the companion finished: its journal's last section names exactly
    // the frames that differ from the original, with the values the track holds.
    void ExpectJournalTellsWhatWasWritten(const char* status) {
        std::string now = ReadFile(track());
        std::vector<std::string> lines = Lines(ReadFile(journal()));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(std::string("end ") + status + " ", 0), 0u) << lines.back();
        std::set<int64_t> journaled;
        for (const std::string& line : lines) {
            if (line.rfind("new ", 0) != 0) continue;
            long long frame = 0;
            int left = 0, right = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "new %lld %d %d", &frame, &left, &right), 3) << line;
            journaled.insert(frame);
            size_t at = 44 + 4 * static_cast<size_t>(frame);
            auto sample = [&](size_t o) {
                return static_cast<int16_t>(static_cast<unsigned char>(now[o]) | static_cast<unsigned char>(now[o + 1])
                                                                                     << 8);
            };
            EXPECT_EQ(sample(at), left) << line;
            EXPECT_EQ(sample(at + 2), right) << line;
        }
        EXPECT_EQ(journaled, ChangedFrames(original_, now));
    }

private:
    Dir dir_;
    testrun::Preload stepShim_{STEP_SHIM_LIBRARY, {{"WAVMEND_STEP_FILE", dir_ / "stepping"}}};
    std::string savedTmp_;
    bool hadTmp_ = false;
    std::string original_, repaired_;
    const std::set<int64_t>* repairs_ = nullptr;
    std::vector<pid_t> seen_;
    std::string wavmend_ = StoppingWavmend(dir_.Path(), "crash.wav");
    bool fired_ = false;
};

// An undo after a run whose companion was killed among its own writes into the track
// (stopped by the call shim before its k+1-th) counts the frames it put back, not
// those the killed run's section would have changed.
TEST(Crash, AnUndoAfterAKilledRunCountsOnlyTheFramesItChanged) {
    for (int k : {0, 1, kPops / 2}) {
        SCOPED_TRACE("after " + std::to_string(k) + " frames");
        CrashRun c;
        Result r;
        {
            CallShim stop("pwrite:crash.wav:stop@" + std::to_string(k + 1));
            r = c.Go([&](pid_t companion, pid_t, pid_t) {
                return State(companion) == 'T' && kill(companion, SIGKILL) == 0;
            });
        }
        ASSERT_TRUE(c.Fired()) << "the companion never came to its write number " << k + 1 << " into the track";
        ASSERT_EQ(c.Changed(), static_cast<size_t>(k));
        Result undo = Safe(c.dir().Path(), {"--undo", "crash.wav"});
        EXPECT_EQ(undo.code, 0) << undo.err;
        EXPECT_EQ(Lines(undo.out)[0],
                  "crash.wav: " + std::to_string(k) + (k == 1 ? " frame" : " frames") + " put back; restored");
        EXPECT_TRUE(ReadFile(c.track()) == c.original());
    }
}

// kill -9 of the wavmend child that repairs, after k of its frames are written into
// the private copy: the companion notices, writes into the track the repairs the
// copy holds (checked as any), journals exactly those, and the undo restores.
TEST(Crash, KillOfTheRepairingChildIsJournaledAndUndone) {
    for (int k : {0, 1, 50, kPops / 4, kPops / 2, kPops * 3 / 4, kPops - 10}) {
        SCOPED_TRACE("after " + std::to_string(k) + " frames");
        CrashRun c;
        size_t changedAtKill = 0;
        Result r = c.Go([&](pid_t, pid_t, pid_t repair) {
            if (repair == 0) return false;
            StepWritesUntil(repair, c.stepFile(), [&] { return c.CopyChanged(repair) >= static_cast<size_t>(k); });
            changedAtKill = c.CopyChanged(repair);
            kill(repair, SIGKILL);
            return true;
        });
        ASSERT_TRUE(c.Fired());
        if (changedAtKill < static_cast<size_t>(kPops)) {
            EXPECT_EQ(r.code, 128 + SIGKILL) << r.err;
            EXPECT_NE(r.err.find("ended by signal 9"), std::string::npos) << r.err;
            if (changedAtKill > 0) c.ExpectJournalTellsWhatWasWritten("failed-137");
            EXPECT_EQ(c.Changed(), changedAtKill);
        }
        c.ExpectRecoverable();
    }
}

// Ctrl-C in the middle of the repairs: wavmend ends between two of them and the
// journal holds exactly the ones it made.
TEST(Crash, CtrlCAmongTheRepairsEndsWithAJournalOfWhatWasWritten) {
    for (int k : {1, kPops / 3, kPops * 2 / 3}) {
        SCOPED_TRACE("after " + std::to_string(k) + " frames");
        CrashRun c;
        size_t changedAtSignal = 0;
        Result r = c.Go([&](pid_t pid, pid_t, pid_t repair) {
            if (repair == 0) return false;
            // Ctrl-C once wavmend takes it: before, it would end it as a plain signal.
            StepWritesUntil(repair, c.stepFile(),
                            [&] { return TakesCtrlC(repair) && c.CopyChanged(repair) >= static_cast<size_t>(k); });
            changedAtSignal = c.CopyChanged(repair);
            kill(pid, SIGINT);
            WaitFor("the companion handing Ctrl-C on to wavmend",
                    [&] { return !Alive(repair) || Pending(repair, SIGINT); });
            kill(repair, SIGCONT);
            return true;
        });
        ASSERT_TRUE(c.Fired());
        EXPECT_EQ(r.code, 255) << r.err;
        if (changedAtSignal < static_cast<size_t>(kPops)) {
            c.ExpectJournalTellsWhatWasWritten("interrupted");
            EXPECT_LT(c.Changed(), static_cast<size_t>(kPops));
        }
        c.ExpectRecoverable();
    }
}

// A kill -9 inside the write of a long section opening can leave it cut anywhere,
// even inside a line. Such a tail never counted: later runs and undos work on.
TEST(Crash, ACutOpeningIsNeitherCountedNorBuiltOn) {
    Dir dir;
    Generate(dir / "t.wav", 4, 40, 311, {"--demo"});
    const std::string original = ReadFile(dir / "t.wav");
    Result first = Safe(dir.Path(), {"/E:1", "t.wav"});
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string once = ReadFile(dir / "t.wav"), journal = ReadFile(dir / "t.wav.undo");
    // The opening a second run would write, cut in the middle of its third old line.
    const std::string opening = journal.substr(journal.find("run 1\n"),
                                               journal.find("\nsealed ") + 1 - journal.find("run 1\n"));
    size_t third = 0;
    for (int n = 0; n < 3; ++n) third = opening.find("\nold ", third + 1);
    const std::string cut2 = std::string("run 2") + opening.substr(5, third + 6 - 5);
    const std::string cut1 = journal.substr(0, journal.find("\nold ", journal.find("\nold ") + 1) + 7);
    const std::pair<const char*, std::string> kCut[] = {
        {"a later run's opening cut", journal + cut2},
        {"the first run's opening cut", cut1},
    };
    for (const auto& [what, text] : kCut) {
        SCOPED_TRACE(what);
        const bool firstCut = text == cut1;
        WriteFile(dir / "t.wav", firstCut ? original : once);
        WriteFile(dir / "t.wav.undo", text);
        Result again = Safe(dir.Path(), {"/E:2", "t.wav"});
        EXPECT_EQ(again.code, 0) << again.err;
        Journal read;
        std::string why;
        EXPECT_TRUE(ReadJournal(ReadFile(dir / "t.wav.undo"), read, why)) << why;
        ExpectUndoRestores(dir.Path(), "t.wav", original);
    }
}

}  // namespace
}  // namespace safetest

namespace safetest {
namespace {

// What an undo that died part way leaves: its opening on disk and only the first
// half of its samples put back.
void LeaveAHalfDoneUndo(const CrashRun& c) {
    Journal journal;
    std::string why;
    ASSERT_TRUE(ReadJournal(ReadFile(c.journal()), journal, why)) << why;
    ASSERT_FALSE(journal.sections.empty());
    const JournalSection& first = journal.sections.front();
    JournalSection undo;
    undo.undo = true;
    undo.number = static_cast<int>(journal.sections.size()) + 1;
    undo.dataStart = first.dataStart;
    undo.dataSize = first.dataSize;
    undo.trackSize = first.trackSize;
    int fd = open(c.track().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ChecksumScope scope = ScopeOf(journal, first);
    const TrackChecksum before = ChecksumOf({fd, scope.size, scope.start}, ChecksumPieces(journal), 1);
    ASSERT_TRUE(before.read);
    undo.before = before.actual;
    undo.goal = first.before;
    for (const auto& [frame, h] : ReplayJournal(journal)) undo.old.push_back(h.original);
    std::string text = ReadFile(c.journal());
    WriteFile(c.journal(), text.substr(0, journal.soundLength) + SectionOpening(undo));
    for (size_t k = 0; k < undo.old.size() / 2; ++k) {
        const FrameValue& v = undo.old[k];
        const unsigned char bytes[4] = {static_cast<unsigned char>(v.left), static_cast<unsigned char>(v.left >> 8),
                                        static_cast<unsigned char>(v.right), static_cast<unsigned char>(v.right >> 8)};
        ASSERT_EQ(pwrite(fd, bytes, 4, static_cast<off_t>(first.dataStart + 4 * v.frame)), 4);
    }
    close(fd);
}

// An undo that dies part way is finished by the next one, after a whole run and
// after a run whose companion was killed among the repairs (a run section that
// never ended, then the undo's).
TEST(Crash, AnUndoThatDiedPartWayIsFinishedByTheNext) {
    {
        SCOPED_TRACE("after a whole run");
        CrashRun c;
        Result r = c.Go([](pid_t, pid_t, pid_t) { return false; });
        ASSERT_EQ(r.code, 0) << r.err;
        LeaveAHalfDoneUndo(c);
        // A run never follows an undo that did not finish: that undo is finished first.
        const std::string journal = ReadFile(c.journal());
        Result run = Safe(c.dir().Path(), {"/E:2", "crash.wav"});
        EXPECT_EQ(run.code, 14);
        EXPECT_EQ(run.err,
                  "wavmend-safe: crash.wav: an undo of this track did not finish: run wavmend-safe --undo "
                  "again, which finishes it\n");
        EXPECT_EQ(ReadFile(c.journal()), journal);
        ExpectUndoRestores(c.dir().Path(), "crash.wav", c.original());
    }
    {
        SCOPED_TRACE("after a run whose companion was killed");
        CrashRun c;
        {
            // Killed with half its repairs written into the track.
            CallShim stop("pwrite:crash.wav:stop@" + std::to_string(kPops / 2 + 1));
            c.Go([&](pid_t companion, pid_t, pid_t) {
                return State(companion) == 'T' && kill(companion, SIGKILL) == 0;
            });
        }
        ASSERT_TRUE(c.Fired()) << "the companion never came to its write number " << kPops / 2 + 1 << " into the track";
        std::string text = ReadFile(c.journal());
        ASSERT_NE(text.find("\nsealed "), std::string::npos);
        ASSERT_EQ(text.find("\nend "), std::string::npos);
        LeaveAHalfDoneUndo(c);
        ExpectUndoRestores(c.dir().Path(), "crash.wav", c.original());
    }
}

}  // namespace
}  // namespace safetest

// Exit codes that say what happened when a write or a sync fails at a chosen point
// (the call shim fails that one call), and when wavmend's findings budget stops its
// scan: the track, the journal and the sidecars must be what the message says.
#include <cerrno>
#include <set>

#include "safe_harness.h"

namespace safetest {
namespace {

TEST(Codes, AFailedWriteOrSyncGetsTheCodeThatSaysWhatToDo) {
    Dir made;
    Generate(made / "t.wav", 4, 40, 601, {"--demo"});
    const std::string original = ReadFile(made / "t.wav");
    const std::string repaired = DirectRun(made / "t.wav", {"/E:2"}).bytes;
    ASSERT_NE(original, repaired);
    enum class After { kRepairedAndUnfinished, kPutBack };
    struct Case {
        const char* what;
        std::string rule;  // the call shim's CALL:NAME:ERRNO during the run
        int code;
        const char* message;
        After after;
    };
    const Case kCases[] = {
        {"the journal's closing meets a full disk", "write:t.wav.undo:" + std::to_string(ENOSPC), 19,
         "the track was repaired, but its journal t.wav.undo could not be finished (No space left on device): run "
         "wavmend-safe --undo on the track",
         After::kRepairedAndUnfinished},
        {"the track's sync fails", "fdatasync:t.wav:" + std::to_string(EIO), 20,
         "the repaired samples could not be written out to the disk (Input/output error); the journal is left "
         "unfinished: run wavmend-safe --undo on the track",
         After::kRepairedAndUnfinished},
        {"the log cannot be put in place", "rename:t.wav.log:" + std::to_string(ENOSPC), 12,
         "cannot write the sidecars (t.wav.log: No space left on device); the journaled samples were put back",
         After::kPutBack},
        {"the labels cannot be put in place", "rename:t.wav.labels.txt:" + std::to_string(ENOSPC), 12,
         "cannot write the sidecars (t.wav.labels.txt: No space left on device); the journaled samples were put back",
         After::kPutBack},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        WriteFile(dir / "t.wav", original);
        Result r;
        {
            CallShim shim(c.rule);
            r = Safe(dir.Path(), {"/E:2", "t.wav"});
        }
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "t.wav: failed (" + std::to_string(c.code) + ")\n");
        const std::string journal = ReadFile(dir / "t.wav.undo");
        if (c.after == After::kRepairedAndUnfinished) {
            EXPECT_TRUE(ReadFile(dir / "t.wav") == repaired);
            EXPECT_NE(journal.find("\nsealed "), std::string::npos);
            EXPECT_EQ(journal.find("\nend "), std::string::npos) << "the journal claims a finished run";
            // What the message says to do works.
            ExpectUndoRestores(dir.Path(), "t.wav", original);
        } else {
            EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
            EXPECT_EQ(Lines(journal).back().rfind("end check-failed ", 0), 0u);
            // No label saying "repaired" beside a track that holds no repair.
            EXPECT_EQ(ReadFile(dir / "t.wav.labels.txt").find(" repaired"), std::string::npos);
        }
    }
}

// The review files are written before the log and labels: when either of those cannot
// be put in place, the page, its listen clip and the removed-clicks track go again, and
// only what the run's failure leaves (the journal, the labels that say nothing was
// repaired) is beside the track that holds no repair.
TEST(Codes, AFailedLogOrLabelsTakesTheReviewFilesAway) {
    Dir made;
    Generate(made / "t.wav", 4, 40, 604, {"--demo"});
    const std::string original = ReadFile(made / "t.wav");
    const char* const review[] = {"t.wav.html", "t.wav.listen.wav", "t.wav.removed.wav"};
    // The run that does not fail writes each of them.
    ASSERT_EQ(Safe(made.Path(), {"--report", "--removed", "/E:2", "t.wav"}).code, 0);
    for (const char* name : review) ASSERT_TRUE(Exists(made / name)) << name;
    for (const char* sidecar : {"t.wav.log", "t.wav.labels.txt"}) {
        SCOPED_TRACE(sidecar);
        Dir dir;
        WriteFile(dir / "t.wav", original);
        Result r;
        {
            CallShim shim("rename:" + std::string(sidecar) + ":" + std::to_string(ENOSPC));
            r = Safe(dir.Path(), {"--report", "--removed", "/E:2", "t.wav"});
        }
        EXPECT_EQ(r.code, 12) << r.err;
        EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
        std::set<std::string> left;
        for (const auto& [name, bytes] : Files(dir.Path())) left.insert(name);
        for (const char* name : review) EXPECT_EQ(left.count(name), 0u) << name << " stayed";
        EXPECT_EQ(left.count("t.wav.undo"), 1u);
    }
}

// An undo of single frames rewrites the labels, a whole undo removes them: when that
// fails, the track is back all the same and the message says what to remove.
TEST(Codes, AnUndoThatCannotRewriteOrRemoveTheLabelsSaysSo) {
    struct Case {
        bool whole;
        const char* rule;  // the call shim's: the labels' rename, or their unlink, fails
        const char* done;  // what could not be done to them
    };
    for (const Case& c : {Case{false, "rename", "rewritten"}, Case{true, "unlink", "removed"}}) {
        SCOPED_TRACE(c.done);
        Dir dir;
        Generate(dir / "t.wav", 4, 40, 602, {"--demo"});
        const std::string original = ReadFile(dir / "t.wav");
        ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.wav"}).code, 0);
        const std::string labels = ReadFile(dir / "t.wav.labels.txt");
        ASSERT_NE(labels.find(" repaired\n"), std::string::npos);
        const size_t hash = labels.find('#');
        const std::string frame = labels.substr(hash + 1, labels.find(' ', hash) - hash - 1);
        // The track as the undo must leave it: the original, or repaired but at that frame.
        std::string expected = c.whole ? original : ReadFile(dir / "t.wav");
        const size_t at = 44 + 4 * static_cast<size_t>(std::stoll(frame));
        expected.replace(at, 4, original, at, 4);
        std::vector<std::string> args{"--undo", "t.wav"};
        if (!c.whole) args = {"--undo", "--frames", frame, "t.wav"};
        Result r;
        {
            CallShim shim(std::string(c.rule) + ":t.wav.labels.txt:" + std::to_string(c.whole ? EACCES : ENOSPC));
            r = Safe(dir.Path(), args);
        }
        EXPECT_EQ(r.code, 22) << r.err;
        EXPECT_NE(r.err.find("the track was put back, but its labels t.wav.labels.txt could not be " +
                             std::string(c.done) + " and still say \"repaired\": remove them"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "t.wav: failed (22)\n");
        EXPECT_TRUE(ReadFile(dir / "t.wav") == expected);
        EXPECT_EQ(ReadFile(dir / "t.wav.labels.txt"), labels);
        EXPECT_EQ(Exists(dir / "t.wav.undo"), !c.whole);
    }
}

// A whole undo whose journal closing meets a full disk: the track is back as it was,
// the message says so and what finishes the journal, and that works.
TEST(Codes, AnUndoWhoseJournalCannotBeFinishedSaysTheTrackIsBack) {
    Dir dir;
    Generate(dir / "t.wav", 4, 40, 603, {"--demo"});
    const std::string original = ReadFile(dir / "t.wav");
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.wav"}).code, 0);
    ASSERT_NE(ReadFile(dir / "t.wav"), original);
    Result r;
    {
        // The undo's opening is the journal's first write of this run, its closing the second.
        CallShim shim("write:t.wav.undo:" + std::to_string(ENOSPC) + "@2");
        r = Safe(dir.Path(), {"--undo", "t.wav"});
    }
    EXPECT_EQ(r.code, 12) << r.err;
    EXPECT_NE(r.err.find("the track was put back, but its journal t.wav.undo could not be finished (No space left "
                         "on device): run wavmend-safe --undo on the track again, which finishes it"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ReadFile(dir / "t.wav") == original);
    ExpectUndoRestores(dir.Path(), "t.wav", original);
}

// 64,100 pops in 20 seconds: wavmend keeps 64,000 findings, then stops its scan.
TEST(Codes, AScanStoppedByTheFindingsBudgetSaysWhereInTheLineTheLabelsAndThePage) {
    Dir made;
    Generate(made / "t.wav", 20, 64100, 603, {"--kind", "silence"});
    const std::string original = ReadFile(made / "t.wav");
    for (const char* mode : {"/E:0", "/E:1", "-n"}) {
        SCOPED_TRACE(mode);
        Dir dir;
        WriteFile(dir / "t.wav", original);
        Result r = Safe(dir.Path(), {"--report", mode, "t.wav"});
        // A preview's files are its own.
        const std::string base = std::string(mode) == "-n" ? "t.wav.preview" : "t.wav";
        std::vector<std::string> log = Lines(ReadFile(dir / (base + ".log")));
        int64_t last = -1;
        for (const std::string& line : log) {
            size_t at = line.find(" located on sample #");
            if (at != std::string::npos) last = std::atoll(line.c_str() + at + 20);
        }
        ASSERT_GT(last, 0);
        const std::string frame = std::to_string(last);
        EXPECT_EQ(r.code, 21) << r.err;
        EXPECT_NE(r.err.find("wavmend's scan stopped at its 64,000th finding, frame " + frame), std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("; scan stopped at frame " + frame + " (findings budget); failed (21)\n"),
                  std::string::npos)
            << r.out;
        const std::string lastLabel = Lines(ReadFile(dir / (base + ".labels.txt"))).back();
        EXPECT_NE(lastLabel.find("\tscan stopped #" + frame + ": 64,000 findings, the rest was not scanned"),
                  std::string::npos)
            << lastLabel;
        EXPECT_NE(ReadFile(dir / (base + ".html")).find("id=\"scan-stopped\" data-frame=\"" + frame + "\""),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace safetest

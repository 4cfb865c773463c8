// The tests' process runner itself, driven with the shell and sleep: what the
// tests of both commands count on it for. A runner whose time limit never fires,
// which drops standard error, or which waits for a process the tool left behind
// would let those tests hang or pass on output they never saw.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "run_tool.h"

namespace {

using testrun::Options;
using testrun::Output;
using testrun::Result;

Options Shell() {
    Options options;
    options.tool = "/bin/sh";
    return options;
}

TEST(Runner, StandardErrorIsCapturedApartWhenAsked) {
    struct Case {
        const char* name;
        Output output;
        bool captureError;
        std::string error;
    };
    const Case cases[] = {
        {"pipe", Output::Pipe, true, "err\n"},
        {"terminal", Output::Terminal, true, "err\n"},
        {"pipe, standard error left to the test", Output::Pipe, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = Shell();
        options.output = c.output;
        options.captureError = c.captureError;
        const Result r = testrun::Run("/", {"-c", "printf out; echo err >&2; exit 3"}, options);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.output, "out");
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(Runner, WorkingDirectoryIsAPath) {
    EXPECT_EQ(testrun::Run("/", {"-c", "pwd"}, Shell()).output, "/\n");
    const Result missing = testrun::Run("/no such directory", {"-c", "pwd"}, Shell());
    EXPECT_EQ(missing.exitCode, testrun::kNoDirectory);
    EXPECT_EQ(missing.output, "");
}

// A tool that would run on for a minute is killed at the limit, with or without a watcher
// (whose wait looks every millisecond instead of waiting for the end).
TEST(Runner, TimeLimitEndsAToolThatHangs) {
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "not watched");
        Options options = Shell();
        options.timeLimit = 0.2;
        if (watched) options.watch = [](pid_t, const std::string&) {};
        testrun::ToolProcess tool("/", {"-c", "exec sleep 60"}, options);
        const Result r = tool.Finish();
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(r.exitCode, 128 + SIGKILL);
    }
}

// A wait for one event has a limit of its own, far below the run's: an event that
// never comes fails the test with its name, and the wait returns.
TEST(Runner, AnEventThatNeverComesFailsAtItsOwnLimit) {
    Options options = Shell();
    options.eventLimit = 0.2;
    testrun::ToolProcess tool("/", {"-c", "exec sleep 60"}, options);
    bool came = true;
    EXPECT_NONFATAL_FAILURE(came = tool.WaitForOutput(), "the tool's first output never came within 0.2 s");
    EXPECT_FALSE(came);
    tool.Signal(SIGKILL);
    EXPECT_FALSE(tool.Finish().timedOut);
}

TEST(Runner, WatcherSeesTheOutputSoFarAndMayEndTheTool) {
    Options options = Shell();
    std::vector<std::string> seen;
    options.watch = [&](pid_t pid, const std::string& output) {
        if (seen.empty() || seen.back() != output) seen.push_back(output);
        if (output == "ready") kill(pid, SIGTERM);
    };
    const Result r = testrun::Run("/", {"-c", "printf ready; exec sleep 1000"}, options);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
    EXPECT_EQ(r.output, "ready");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "ready");
}

// The run ends with the tool even while a process it started holds its output
// open; with adoptOrphans that process becomes the test's child.
TEST(Runner, RunEndsWithTheToolAndItsOrphanIsAdopted) {
    Options options = Shell();
    options.captureError = true;
    options.adoptOrphans = true;
    const Result r = testrun::Run("/", {"-c", "sleep 1000 & echo $!; echo err >&2"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.error, "err\n");
    const pid_t orphan = static_cast<pid_t>(std::stol(r.output));
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    std::vector<pid_t> adopted;
    for (pid_t child; children >> child;) adopted.push_back(child);
    EXPECT_EQ(adopted, std::vector<pid_t>{orphan});
    kill(orphan, SIGKILL);
    EXPECT_EQ(waitpid(orphan, nullptr, 0), orphan);
}

// A tool run as another user runs from copies that user can reach, wherever the
// tests' files lie: here in a folder only root may enter (as a build tree below a
// root's home does), with the wavmend beside the tool (which wavmend-safe runs)
// and a preloaded shim.
TEST(Runner, AnotherUserRunsCopiesOfTheToolItsWavmendAndItsShims) {
    NEED_RUN_AS(65534);
    testrun::TempDir closed;
    struct stat st;
    ASSERT_EQ(stat(closed.Path().c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(closed.File("tool")) << "#!/bin/sh\nid -u\n\"${0%/*}/wavmend\"\n"
                                          "grep -qF \"$LD_PRELOAD\" /proc/$$/maps && echo preloaded\n";
    std::ofstream(closed.File("wavmend")) << "#!/bin/sh\necho beside\n";
    for (const char* name : {"tool", "wavmend"}) ASSERT_EQ(chmod(closed.File(name).c_str(), 0700), 0);
    const std::string shim = closed.File("shim.so");
    std::filesystem::copy_file(CALL_SHIM_LIBRARY, shim);
    Options options;
    options.tool = closed.File("tool");
    options.runAsUser = 65534;
    options.captureError = true;
    const testrun::Preload preload(shim, {});
    const Result r = testrun::Run("/", {}, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "65534\nbeside\npreloaded\n");
    EXPECT_EQ(r.error, "");
}

// Temporary directories go where every user may enter them: $TMPDIR only when it
// is such a place.
TEST(Runner, TemporaryDirectoriesLieWhereEveryUserMayEnter) {
    testrun::TempDir chosen;
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before != nullptr ? before : "";
    setenv("TMPDIR", chosen.Path().c_str(), 1);
    EXPECT_EQ(testrun::TempBase(), "/tmp") << "in a folder mode 0700";
    ASSERT_EQ(chmod(chosen.Path().c_str(), 0755), 0);
    EXPECT_EQ(testrun::TempBase(), chosen.Path());
    if (before != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

}  // namespace

// Whole runs in one process, as the fuzz target makes them: each run ends with a
// jump out of FatalExit, and ResetProgramState must leave nothing of it behind for
// the next one.
#include <gtest/gtest.h>

#include <csetjmp>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "pop_runs.h"
#include "program.h"
#include "run_tool.h"

namespace {

std::jmp_buf exitJump;
int exitCode = -1;
std::string output;

[[noreturn]] void OnExit(int code) {
    exitCode = code;
    std::longjmp(exitJump, 1);
}

void Capture(const char* data, size_t size) { output.append(data, size); }

// Runs the tool on the arguments; returns the exit code, the console text in output.
int RunInProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "wavmend");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    output.clear();
    exitCode = -1;
    if (setjmp(exitJump) == 0) RunProgram(static_cast<int>(args.size()), argv.data());
    ResetProgramState();
    return exitCode;
}

class RunReset : public testing::Test {
protected:
    void SetUp() override {
        SetExitHook(OnExit);
        SetConsoleWriter(Capture, false);
        dir_.Write("one.wav", testwav::CanonicalWave(testwav::OneSurePopSignal()));
        // Names are given relative to the run's directory: a name that begins
        // with "/" is an option.
        home_ = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(home_, 0);
        ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
    }
    void TearDown() override {
        SetConsoleWriter(nullptr, false);
        SetExitHook(nullptr);
        if (home_ >= 0) {
            EXPECT_EQ(fchdir(home_), 0);
            close(home_);
        }
    }
    std::string File() const { return "one.wav"; }
    int home_ = -1;
    testrun::TempDir dir_;
};

TEST_F(RunReset, ACtrlCNotedAtTheEndOfARunDoesNotEndTheNext) {
    ASSERT_EQ(RunInProcess({"/E:0", File()}), 0) << output;
    gRun.interruptRequested = 1;
    ResetProgramState();
    EXPECT_EQ(RunInProcess({"/E:0", File()}), 0) << output;
}

TEST_F(RunReset, AFailedAllocationOfAnEarlierRunDoesNotStopTheNextScan) {
    gRun.scan.allocationFailed = true;
    ResetProgramState();
    EXPECT_EQ(RunInProcess({"/E:0", File()}), 0);
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
    EXPECT_NE(output.find("\r1 sure and 0 unsure pops found - no actions taken\r\n"), std::string::npos) << output;
}

TEST_F(RunReset, ArgumentsThatEndTheRunAreNotLeft) {
    // The fatal exits come from inside the option checks and the log opener, and the
    // jump skips every destructor there: the strings involved, longer than a short
    // string keeps inline, must live in the run's record. The sanitizer build's
    // leak check at the end of this test's process finds any that did not.
    const std::string longOption = "/D:" + std::string(40, '7');
    EXPECT_EQ(RunInProcess({longOption, File()}), 7);
    EXPECT_NE(output.find("Illegal option: " + longOption), std::string::npos) << output;
    const std::string longName = std::string(40, 'n') + ".wav";
    dir_.Write(longName, testwav::CanonicalWave(testwav::OneSurePopSignal()));
    EXPECT_EQ(RunInProcess({longName, "/E:0", File()}), 7) << "two files";
    // A log name of 8 four-byte characters that cannot be created (a directory is
    // there): exit 3 from inside the log opener.
    std::string smiles;
    for (int k = 0; k < 9; ++k) smiles += "\xF0\x9F\x98\x80";
    dir_.Write(smiles + ".wav", testwav::CanonicalWave(testwav::OneSurePopSignal()));
    ASSERT_EQ(mkdir((dir_.Path() + "/" + smiles.substr(0, 32) + ".LOG").c_str(), 0755), 0);
    EXPECT_EQ(RunInProcess({"/L", smiles + ".wav", "/E:0"}), 3) << output;
}

// Ctrl-C while the scan takes over the findings of a part scanned ahead ends the run
// (exit 255) at the next window, as it does while the scan reads by itself. The
// console, as a terminal, gets each window's progress as it is made; the Ctrl-C is
// noted as soon as it shows 80%, inside the last part with two parts or four (which
// the threads have finished long before, so no window of it is read again).
TEST_F(RunReset, ACtrlCWhileAPartIsTakenOverEndsTheScanAtTheNextWindow) {
    testwav::Signal quiet = testwav::Signal::Silence(1 << 20);  // 4 MiB of data
    for (size_t k = 0; k < quiet.samples.size(); ++k) quiet.samples[k] = static_cast<int16_t>(k % 7);
    dir_.Write("long.wav", testwav::CanonicalWave(quiet));
    for (int processors : {2, 4}) {
        SCOPED_TRACE(processors);
        testrun::OnProcessors(processors, [&] {
            SetConsoleWriter(
                [](const char* data, size_t size) {
                    output.append(data, size);
                    if (std::string_view(data, size).find("\r80.00% done") != std::string_view::npos)
                        gRun.interruptRequested = 1;
                },
                true);
            EXPECT_EQ(RunInProcess({"/E:0", "long.wav"}), 255);
            SetConsoleWriter(Capture, false);
        });
        // The last progress text: the window that showed 80.00%; the next one ends the run.
        const size_t last = output.rfind('\r');
        ASSERT_NE(last, std::string::npos) << output.substr(0, 200);
        EXPECT_EQ(output.substr(last), "\r80.00% done") << "the scan went on after the Ctrl-C";
    }
}

}  // namespace

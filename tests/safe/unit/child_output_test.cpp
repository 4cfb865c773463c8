// wavmend's output as the companion reads it from the pipe: its progress text goes
// (only the newest percentage of each read is told, never more than once, never
// backwards), every other word stays with a break after it, and what is kept does not
// grow with the number of percentages. The child is a shell writing the text in
// many writes, so that the reads cut it at places no test chooses: what is kept and
// told must not depend on where they fall.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "child.h"

namespace {

struct ChildRun {
    ChildResult result;
    std::vector<int> told;
};

// Runs sh -c script as the child, in /tmp.
ChildRun RunScript(const std::string& script) {
    ChildRun run;
    WavmendRun child;
    child.wavmend = "/bin/sh";
    child.args = {"-c", script};
    child.directory = "/tmp";
    child.progress = [&run](int hundredths) { run.told.push_back(hundredths); };
    run.result = RunWavmend(child);
    return run;
}

// The text kept, with every run of breaks made one LF: the lines a reader takes.
std::string Lines(const std::string& kept) {
    std::string lines;
    for (char c : kept) {
        const bool lineBreak = c == '\r' || c == '\n';
        if (!lineBreak) lines += c;
        else if (!lines.empty() && lines.back() != '\n') lines += '\n';
    }
    return lines;
}

TEST(ChildOutput, ProgressGoesMessagesStayWhereverTheReadsCut) {
    // As wavmend writes it: a banner, then "\rNN.NN% done" for every block (here
    // 30,000 of them, about 360 KiB, so many reads of the pipe), a message that
    // follows a percentage on its line, one on a line of its own in the middle, and
    // its last words.
    const std::string script =
        "printf 'Banner\\r\\nProcessing file T.WAV\\r\\n'; "
        "i=0; while [ $i -lt 30000 ]; do "
        "  printf '\\r%d.%02d%% done' $((i / 300)) $((i % 300 * 100 / 300)); "
        "  if [ $i -eq 15000 ]; then printf '\\r\\nhalf way\\r\\n'; fi; "
        "  i=$((i + 1)); done; "
        "printf '\\r100.00%% done'; printf 'Disk full\\r\\n'; printf '\\r\\nthe end'";
    const ChildRun run = RunScript(script);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(Lines(run.result.output), "Banner\nProcessing file T.WAV\nhalf way\nDisk full\nthe end");
    // Only breaks beside the words: no break kept for every percentage.
    EXPECT_LT(run.result.output.size(), 200u) << run.result.output.size();
    ASSERT_FALSE(run.told.empty());
    EXPECT_EQ(run.told.back(), 10000);
    for (size_t k = 1; k < run.told.size(); ++k) EXPECT_LT(run.told[k - 1], run.told[k]) << k;
}

TEST(ChildOutput, APercentageCutAcrossTwoWritesIsReadWhole) {
    // Each percentage in two writes, the cut inside its number or its words.
    struct Case {
        const char* first;
        const char* second;
        int told;
        const char* lines;  // what is kept, as lines
    };
    const Case cases[] = {
        {"\\r12.3", "4% done", 1234, ""},
        {"\\r12.34% do", "ne", 1234, ""},
        {"\\r99.99% done\\r1", "00.00% done", 10000, ""},
        {"\\r7.05", "% done\\r\\nwavmend: stopped\\r\\n", 705, "wavmend: stopped\n"},
        {"\\r7.05% done", "Cannot write\\r\\n", 705, "Cannot write\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const ChildRun run = RunScript(std::string("printf '%b' '") + c.first + "'; printf '%b' '" + c.second + "'");
        ASSERT_FALSE(run.told.empty());
        EXPECT_EQ(run.told.back(), c.told);
        EXPECT_EQ(Lines(run.result.output), c.lines) << run.result.output;
    }
}

}  // namespace

// A whole run on the smallest interesting files: the harness and the basic path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "run_tool.h"

using namespace testwav;
using testrun::kBanner;


TEST(Smoke, NoArgumentsShowsUsage) {
    testrun::TempDir dir;
    testrun::Result r = testrun::Run(dir, {});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.output, kBanner + testrun::kUsage);
}

TEST(Smoke, SurePopIsRepairedAndLogged) {
    testrun::TempDir dir;
    Signal s = OneSurePopSignal();
    dir.Write("pop.wav", CanonicalWave(s));
    testrun::Result r = testrun::Run(dir, {"pop.wav", "/l"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output,
              kBanner +
                  "Processing file POP.WAV\r\n\r21.33% done\r42.67% done\r64.00% done\r85.33% done\r100.00% done"
                  "\r1 sure pops eliminated and 0 unsure pops left intact\r\n");
    Bytes after = dir.Read("pop.wav");
    EXPECT_EQ(SampleAt(after, 44 + 300 * 4), 200);
    EXPECT_EQ(SampleAt(after, 44 + 300 * 4 + 2), 0);
    EXPECT_EQ(dir.ReadText("POP.LOG"), kBanner +
                                           "Processing file POP.WAV\r\nSure pop located on sample #300\r\n"
                                           "1 sure pops eliminated and 0 unsure pops left intact\r\n");
}

TEST(Smoke, FileWithoutWritePermissionIsRefusedEvenForRoot) {
    // Root may open any file for writing; a file nobody may write is still read-only.
    testrun::TempDir dir;
    Signal s = Signal::Silence(600);
    s.Left(300) = 5000;
    s.Right(300) = -4000;
    const Bytes original = CanonicalWave(s);
    dir.Write("ro.wav", original);
    ASSERT_EQ(chmod(dir.File("ro.wav").c_str(), 0444), 0);
    for (const char* mode : {"/E:0", "/E:1", "/E:2"}) {
        testrun::Result r = testrun::Run(dir, {"ro.wav", mode, "/L"});
        EXPECT_EQ(r.exitCode, 2) << mode;
        EXPECT_EQ(r.output, kBanner + "Cannot open input file RO.WAV\r\n") << mode;
        EXPECT_EQ(dir.Read("ro.wav"), original) << mode;
        EXPECT_FALSE(dir.Exists("RO.LOG")) << mode;
    }
}

TEST(Smoke, FileSizeLimitEndsWithTheWriteErrorNotTheSignal) {
    // A shell's file-size limit leaves SIGXFSZ at its default action, which would
    // kill the process in the middle of a repair: the tool must report exit 6 and
    // put back what the failed write reached, whatever the signal's disposition.
    testrun::TempDir dir;
    Signal s = OneSurePopSignal();
    const Bytes original = CanonicalWave(s);
    const long repairStart = 44 + 299 * 4;
    for (long limit : {repairStart + 5, repairStart + 6, repairStart + 7}) {
        dir.Write("pop.wav", original);
        testrun::Options options;
        options.fileSizeLimit = limit;
        options.defaultSizeSignal = true;
        testrun::Result r = testrun::Run(dir, {"pop.wav", "/L"}, options);
        EXPECT_EQ(r.exitCode, 6) << limit;
        EXPECT_EQ(r.output, kBanner +
                                "Processing file POP.WAV\r\n\r21.33% done\r42.67% done\r64.00% done"
                                "\r85.33% done\r100.00% doneCannot write to file POP.WAV\r\n")
            << limit;
        EXPECT_EQ(dir.Read("pop.wav"), original) << limit;
    }
}

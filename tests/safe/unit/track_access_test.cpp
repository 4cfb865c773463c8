// How each kind of access opens and locks a track: only what writes the track itself
// opens it for writing, only a preview shares its lock, and a track locked, missing
// or not a regular file is refused with its own code and words.
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "exit_codes.h"
#include "run_tool.h"
#include "track_access.h"

namespace {

// Whether a lock of the given kind can be taken on path beside the ones held now
// (through an open file of its own, as another run of the companion would).
bool CanLock(const std::string& path, int kind) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = fd >= 0 && flock(fd, kind | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return locked;
}

TEST(TrackAccess, OpensForWritingOnlyWhereTheCompanionWritesAndSharesOnlyAPreview) {
    testrun::TempDir dir;
    dir.Write("t.wav", testwav::Bytes(1000, 7));
    const std::string track = dir.File("t.wav");
    struct Case {
        TrackAccess access;
        const char* what;
        int mode;     // O_RDONLY or O_RDWR
        bool shared;  // another preview may take a shared lock beside it
    };
    const Case kCases[] = {
        {TrackAccess::kPreview, "preview", O_RDONLY, true},  {TrackAccess::kSurvey, "survey", O_RDONLY, false},
        {TrackAccess::kRun, "run", O_RDONLY, false},         {TrackAccess::kUndo, "undo", O_RDWR, false},
        {TrackAccess::kReplace, "replace", O_RDONLY, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        OpenTrack open;
        std::string problem;
        ASSERT_EQ(OpenTrackFor(track, c.access, open, problem), 0) << problem;
        EXPECT_EQ(open.size, 1000u);
        EXPECT_EQ(fcntl(open.fd, F_GETFL) & O_ACCMODE, c.mode);
        EXPECT_EQ(CanLock(track, LOCK_SH), c.shared);
        EXPECT_FALSE(CanLock(track, LOCK_EX));
        // A second run of the companion is turned away while the lock is held, and a
        // second preview beside a preview is not.
        OpenTrack second;
        const int code = OpenTrackFor(track, TrackAccess::kPreview, second, problem);
        EXPECT_EQ(code, c.shared ? 0 : kSafeLocked);
        if (!c.shared) {
            EXPECT_EQ(problem, "in use by another run of wavmend-safe");
        }
    }
    // The lock goes with the descriptor.
    EXPECT_TRUE(CanLock(track, LOCK_EX));
}

TEST(TrackAccess, AMissingTrackOrADirectoryIsABadPath) {
    testrun::TempDir dir;
    for (TrackAccess access : {TrackAccess::kPreview, TrackAccess::kUndo}) {
        OpenTrack missing, folder;
        std::string problem;
        EXPECT_EQ(OpenTrackFor(dir.File("none.wav"), access, missing, problem), kSafeBadPath);
        EXPECT_EQ(problem, "cannot open: No such file or directory");
        problem.clear();
        const int code = OpenTrackFor(dir.Path(), TrackAccess::kPreview, folder, problem);
        EXPECT_EQ(code, kSafeBadPath);
        EXPECT_EQ(problem, "not a regular file");
    }
}

}  // namespace

// wavmend repairs the track's private copy: a child is handed nothing of the track
// itself, so even a misbehaving one cannot write it.
#include <sys/stat.h>

#include "safe_harness.h"

namespace safetest {
namespace {

TEST(ChildReach, AChildHasNoDescriptorOfTheTrack) {
    Dir dir;
    Generate(dir / "t.wav", 2, 5, 91);
    const std::string repaired = DirectRun(dir / "t.wav", {"/E:2"}).bytes;
    // Before it becomes wavmend, it writes four bytes through whatever its descriptor 3 is.
    const std::string reaching = dir / "reaching-wavmend";
    WriteFile(reaching,
              "#!/bin/sh\nfor last; do :; done\n"
              "if [ \"$last\" = t.wav ] && [ -e /proc/$$/fd/3 ]; then\n"
              "  printf XXXX | dd of=/proc/$$/fd/3 bs=4 seek=100 conv=notrunc 2>/dev/null\nfi\n"
              "exec '" +
                  WavmendBinary() + "' \"$@\"\n");
    ASSERT_EQ(chmod(reaching.c_str(), 0755), 0);
    Result r = Safe(dir.Path(), {"--wavmend", reaching, "/E:2", "t.wav"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / "t.wav") == repaired) << "the track is not one clean run's";
}

}  // namespace
}  // namespace safetest

// What the companion does before a track needs it: nothing. A one-track run starts no
// thread or process and reads no file but its libraries before it opens the track; a
// skip of a repaired track starts no thread or process and runs no wavmend at all
// (its options are checked only when a track needs wavmend); and a bad option, checked that late, is still said alone,
// with no track changed and nothing written, whatever the tracks and jobs. The calls
// are seen under strace (Debian package strace: skipped where it is missing, a
// failure under CI).
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "format_fixtures.h"

namespace safetest {
namespace {

// One system call as strace -f shows it: its name and the text inside its brackets.
struct Traced {
    std::string name;
    std::string args;
};

// The calls of the companion and of every thread and child it starts, for the given
// command line in dir; the run's exit code must be code.
std::vector<Traced> TracedCalls(const std::string& dir, const std::vector<std::string>& args, int code = 0) {
    const std::string trace = dir + "/start.trace";
    // The sanitizer build's leak check cannot work under ptrace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> command{
        "-f",        "-qq",
        "-o",        trace,
        "-E",        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
        "-e",        "signal=none",
        "-e",        "trace=openat,open,clone,clone3,fork,vfork,execve",
        SafeBinary()};
    command.insert(command.end(), args.begin(), args.end());
    const Result r = Run(Which("strace"), dir, command);
    EXPECT_EQ(r.code, code) << r.out << r.err;
    std::vector<Traced> calls;
    for (const std::string& line : Lines(ReadFile(trace))) {
        // "PID name(args) = result", or a call cut by another thread's line.
        const size_t start = line.find_first_not_of("0123456789 "), open = line.find('(', start);
        if (start == std::string::npos || open == std::string::npos || line.compare(start, 4, "<...") == 0) continue;
        calls.push_back({line.substr(start, open - start), line.substr(open + 1)});
    }
    std::filesystem::remove(trace);
    return calls;
}

// The names of the files in dir, on one line.
std::string Listed(const std::string& dir) {
    std::string names;
    for (const std::string& name : Entries(dir)) names += name + " ";
    return names;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool Starts(const Traced& call) {
    return call.name == "clone" || call.name == "clone3" || call.name == "fork" || call.name == "vfork";
}

// A file the loader or the sanitizer's run-time opens for itself.
bool OwnFile(const std::string& args) {
    const size_t quote = args.find('"'), end = args.find('"', quote + 1);
    const std::string path = quote == std::string::npos ? "" : args.substr(quote + 1, end - quote - 1);
    return path.find(".so") != std::string::npos || path.rfind("/proc/", 0) == 0;
}

TEST(StartUp, NothingBeforeTheTrackIsOpenedAndASkipStartsNothing) {
    NEED_TOOLS("strace");
    Dir dir;
    Generate(dir / "t.wav", 1, 3, 61);
    const std::vector<Traced> run = TracedCalls(dir.Path(), {"/E:2", "t.wav"});
    size_t opened = 0;
    while (opened < run.size() && !(run[opened].name == "openat" && Has(run[opened].args, "\"t.wav\""))) ++opened;
    ASSERT_LT(opened, run.size()) << "the track was never opened";
    for (size_t k = 0; k < opened; ++k) {
        EXPECT_FALSE(Starts(run[k])) << "before the track was opened: " << run[k].name << "(" << run[k].args;
        if (run[k].name == "openat" || run[k].name == "open") {
            EXPECT_TRUE(OwnFile(run[k].args)) << "read before the track was opened: " << run[k].args;
        }
    }
    size_t wavmends = 0;
    for (const Traced& call : run) wavmends += call.name == "execve" && Has(call.args, "wavmend\"") ? 1 : 0;
    EXPECT_GE(wavmends, 1u);
    // The same again: repaired already, so skipped by one checksum pass of the
    // track, with no private copy: no wavmend runs (not even the check of its
    // options), and no thread or process starts.
    const std::string repaired = ReadFile(dir / "t.wav");
    const std::vector<Traced> skip = TracedCalls(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(ReadFile(dir / "t.wav"), repaired);
    for (const Traced& call : skip) {
        EXPECT_FALSE(Starts(call)) << "on a skip: " << call.name << "(" << call.args;
        if (call.name == "execve") {
            EXPECT_TRUE(Has(call.args, SafeBinary())) << call.args;
        }
    }
}

TEST(StartUp, ABadOptionCheckedAtTheFirstTrackIsStillSaidAloneAndChangesNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // before the option and the tracks
        std::vector<std::string> tracks;
    };
    const Case cases[] = {
        {"a stereo track", {}, {"s.wav"}},
        {"a mono track, copied", {}, {"m.wav"}},
        {"a preview", {"--preview", "--report"}, {"s.wav", "r.wav"}},
        {"an album on three jobs", {"--jobs", "3"}, {"s.wav", "m.wav", "r.wav", "n.txt"}},
        {"an album, as JSON", {"--json"}, {"m.wav", "s.wav"}},
        {"sidecars elsewhere", {"--sidecars", "side"}, {"s.wav", "r.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        Generate(dir / "s.wav", 2, 6, 62);
        const std::string stereo = GeneratedRaw(2, 6, 63);
        WriteFile(dir / "m.wav", WaveTrack(LeftOnly(stereo), 1, 44100));
        WriteFile(dir / "r.wav", WaveTrack(stereo, 2, 48000));
        WriteFile(dir / "n.txt", "not a track\n");
        const std::map<std::string, std::string> before = Files(dir.Path());
        std::vector<std::string> args = c.args;
        args.push_back("/D:zz");
        args.insert(args.end(), c.tracks.begin(), c.tracks.end());
        const Result r = Safe(dir.Path(), args);
        EXPECT_EQ(r.code, 7);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "wavmend-safe: wavmend refused the options: Illegal option: /D:ZZ\n");
        EXPECT_TRUE(Files(dir.Path()) == before) << "changed or new files among: " << Listed(dir.Path());
    }
}

// The thread that takes Ctrl-C starts with the first child: a Ctrl-C before it (here
// as the probe of the options writes its tiny track, the signal then held pending as
// before that thread takes it) starts no wavmend at all, the probe included.
TEST(StartUp, CtrlCBeforeTheFirstChildStartsNone) {
    for (const char* name : {"t.wav", "m.wav"}) {
        SCOPED_TRACE(name);
        Dir dir;
        if (std::string(name) == "t.wav") Generate(dir / name, 2, 6, 64);
        else WriteFile(dir / name, WaveTrack(LeftOnly(GeneratedRaw(2, 6, 65)), 1, 44100));
        const std::map<std::string, std::string> before = Files(dir.Path());
        const std::string calls = dir / "calls", wrapper = dir / "wavmend.sh";
        WriteFile(wrapper, "#!/bin/sh\necho \"$@\" >> '" + calls + "'\nexec '" + WavmendBinary() + "' \"$@\"\n");
        chmod(wrapper.c_str(), 0755);
        Result r;
        {
            CallShim ctrlC("write:track.wav:sigint-held");
            r = Safe(dir.Path(), {"--wavmend", wrapper, "/E:2", name});
        }
        EXPECT_EQ(r.code, 255) << r.out << r.err;
        EXPECT_EQ(r.err, "wavmend-safe: 0 done, 1 interrupted and unchanged: run the same command again to go on\n");
        EXPECT_FALSE(Exists(calls)) << ReadFile(calls);
        std::filesystem::remove(wrapper);
        EXPECT_TRUE(Files(dir.Path()) == before) << "changed or new files among: " << Listed(dir.Path());
    }
}

}  // namespace
}  // namespace safetest

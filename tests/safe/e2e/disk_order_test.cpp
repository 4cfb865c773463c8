// What reaches the disk before what, seen in the system calls under strace: the
// core promise of both tools. A new journal is written, synced, renamed into place
// and its directory synced before the repairing wavmend starts; an opening appended
// to a journal is synced before it starts; wavmend syncs its log before its first
// write to the track; the companion syncs the track before the journal says what
// the run wrote, and so are its own writes (an undo's, a put-back's) and a FLAC
// track's new file and its folder; an -o copy is synced and renamed into place
// before its run. Needs
// strace (Debian package strace): where it is missing the test is skipped, but in CI
// (CI=true) it fails.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <string>
#include <vector>

#include "route_formats.h"

namespace safetest {
namespace {

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One system call as strace -f -y shows it: the process (or thread) and the line.
struct Call {
    long pid = 0;
    std::string text;     // from the call's name on
    size_t returned = 0;  // the first call that started after it returned
};

// The calls of a trace file, in order; a call cut by another thread's line
// ("<unfinished ...>") is taken at its start, and its "resumed" part tells when it
// returned.
std::vector<Call> ReadTrace(const std::string& path) {
    std::vector<Call> calls;
    std::map<long, size_t> cut;  // each thread's call waiting for its "resumed" line
    for (const std::string& line : Lines(ReadFile(path))) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const size_t start = line.find_first_not_of(' ', space);
        const long pid = std::atol(line.c_str());
        if (start == std::string::npos || line.compare(start, 3, "---") == 0) continue;
        if (line.compare(start, 4, "<...") == 0) {
            if (auto it = cut.find(pid); it != cut.end()) calls[it->second].returned = calls.size(), cut.erase(it);
            continue;
        }
        if (Has(line, "<unfinished ...>")) cut[pid] = calls.size();
        calls.push_back({pid, line.substr(start), calls.size() + 1});
    }
    return calls;
}

// The index of the first call at or after from for which matches holds (and, when
// pid is not 0, that is that process's); calls.size() when there is none.
template <typename Matches>
size_t Find(const std::vector<Call>& calls, Matches matches, size_t from = 0, long pid = 0) {
    for (size_t k = from; k < calls.size(); ++k)
        if ((pid == 0 || calls[k].pid == pid) && matches(calls[k].text)) return k;
    return calls.size();
}

// A call of name on a descriptor of path, as strace -y shows it: "name(3</path>".
// A call whose first argument is a descriptor of the file path (a pattern of the
// shell's: a temporary file's name has random letters).
auto On(const std::string& name, const std::string& path) {
    return [name, path](const std::string& text) {
        if (text.rfind(name + "(", 0) != 0) return false;
        const size_t fd = name.size() + 1, digits = text.find_first_not_of("0123456789", fd);
        if (digits == fd || digits == std::string::npos || text[digits] != '<') return false;
        // A call cut by another thread's line ends "<unfinished ...>" after its descriptor.
        size_t close = std::string::npos;
        for (const char* after : {">, ", ">)", "> <unfinished"}) close = std::min(close, text.find(after, digits));
        return close != std::string::npos &&
               fnmatch(path.c_str(), text.substr(digits + 1, close - digits - 1).c_str(), 0) == 0;
    };
}

// A rename (renameat2 relative to a folder's descriptor) of a temporary file of the
// companion's for the file named name to that name.
bool RenameOfTemporary(const std::string& text, const std::string& name) {
    const std::string pattern = "rename*\"" + TemporaryOf(name) + "\", *\"" + name + "\"*";
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

class DiskOrder : public testing::Test {
protected:
    void SetUp() override {
        strace_ = FindOnPath("strace");
        if (strace_.empty()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "strace is not installed (Debian package strace)";
            GTEST_SKIP() << "strace is not installed (Debian package strace)";
        }
        folder_ = std::filesystem::canonical(dir_.Path()).string();
    }
    // Runs the companion on t.wav under strace; the calls of it and its children.
    std::vector<Call> TracedRun(const std::vector<std::string>& options, const std::string& track = "t.wav",
                                int code = 0) {
        const std::string trace = dir_ / "trace.txt";
        // The sanitizer build's leak check cannot work under ptrace: it is off there
        // (the other options kept: a preload shim's run needs its own).
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string sanitizer = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
        std::vector<std::string> args{
            "-f",
            "-y",
            "-qq",
            "-E",
            sanitizer,
            "-e",
            "signal=none",
            "-o",
            trace,
            "-e",
            "trace=execve,openat,write,pwrite64,copy_file_range,fsync,fdatasync,rename,renameat,renameat2",
            SafeBinary()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(track);
        Result r = safetest::Run(strace_, dir_.Path(), args);
        EXPECT_EQ(r.code, code) << r.out << r.err;
        std::vector<Call> calls = ReadTrace(trace);
        std::filesystem::remove(trace);
        return calls;
    }
    // A file of the track's folder, as strace -y names a descriptor of it.
    std::string In(const std::string& name) const { return folder_ + "/" + name; }
    static bool JournalRename(const std::string& text) { return RenameOfTemporary(text, "t.wav.undo"); }

    Dir dir_;
    std::string strace_, folder_;
};

// wavmend repairs the private copy and never writes the track, whatever its kind.
// The companion's first write of the track's new bytes (a WAVE track's frames, a FLAC
// track's new file) comes after the journal holding the old samples is written,
// synced, renamed into place and its folder synced (an opening appended to a journal:
// written and synced); the track is on disk (a WAVE track synced; a FLAC track's new
// file synced, renamed over it and the folder synced) before the journal's closing
// and before any sidecar. That sync is made a second late (the call shim), so that
// anything another thread wrote meanwhile would show before it.
TEST_F(DiskOrder, JournalBeforeTheTrackChangesAndTheTrackOnDiskBeforeTheClosingAndTheSidecarsForEveryFormat) {
    for (const RouteFormat& f : RouteFormats()) {
        if (CannotRun(f)) continue;
        SCOPED_TRACE(f.what);
        const std::string name = f.name, journal = name + ".undo", written = f.flac ? TemporaryOf(name) : name;
        for (const std::string& sidecar : {name, journal, name + ".log", name + ".labels.txt", name + ".html"})
            unlink((dir_ / sidecar).c_str());
        MakeTrack(dir_, f, RawOf(f, 2, 5, 81, {"--demo"}));
        const auto trackWrite = On("pwrite64", In(written));
        const auto trackSync = [&](const std::string& text) {
            return On("fsync", In(written))(text) || On("fdatasync", In(written))(text);
        };
        const auto renameOverTrack = [&](const std::string& text) { return RenameOfTemporary(text, name); };
        {
            SCOPED_TRACE("the first run: a new journal");
            std::vector<Call> calls;
            {
                CallShim slow((f.flac ? "fsync:" : "fdatasync:") + written + ":slow");
                calls = TracedRun({"/E:1", "--report"}, name);
            }
            ASSERT_FALSE(calls.empty());
            const long companion = calls.front().pid;
            std::vector<std::pair<const char*, size_t>> at;
            const auto next = [&](const char* event, const std::function<bool(const std::string&)>& matches) {
                at.push_back({event, Find(calls, matches, at.empty() ? 0 : at.back().second)});
                ASSERT_LT(at.back().second, calls.size())
                    << event << (at.size() > 1 ? std::string(" after ") + at[at.size() - 2].first : "")
                    << " never came";
            };
            next("a new journal's write", On("write", In(TemporaryOf(journal))));
            next("its sync", On("fsync", In(TemporaryOf(journal))));
            next("its rename", [&](const std::string& text) { return RenameOfTemporary(text, journal); });
            next("its folder's sync", On("fsync", folder_));
            next("the companion's first write of the track's new bytes", trackWrite);
            next("the sync of the track's new bytes", trackSync);
            if (f.flac) {
                next("the new file's rename over the track", renameOverTrack);
                next("the folder's sync after it", On("fsync", folder_));
            }
            next("the journal's closing", On("write", In(journal)));
            if (std::any_of(at.begin(), at.end(), [&](const auto& event) { return event.second == calls.size(); }))
                continue;
            EXPECT_EQ(Find(calls, trackWrite), at[4].second) << "the track was written before the journal";
            for (size_t k = 0; k < calls.size(); ++k)
                if (trackWrite(calls[k].text) || On("write", In(written))(calls[k].text)) {
                    EXPECT_EQ(calls[k].pid, companion) << "a child wrote the track: " << calls[k].text;
                }
            if (f.flac) {
                EXPECT_EQ(Find(calls, On("write", In(journal)), at[6].second), at[8].second)
                    << "the journal was closed before the folder was synced after the rename";
            }
            // No sidecar beside the track is written before the track is on disk.
            const size_t onDisk = at[at.size() - 2].second;
            const auto sidecar = [&](const std::string& text) {
                for (const std::string& side : {name + ".html", name + ".log", name + ".labels.txt"})
                    if (On("write", In(TemporaryOf(side)))(text) || RenameOfTemporary(text, side)) return true;
                return fnmatch(("openat(*\"*" + TemporaryOf(name + ".html") + "\"*").c_str(), text.c_str(), 0) == 0;
            };
            const size_t first = Find(calls, sidecar);
            ASSERT_LT(first, calls.size()) << "no sidecar was ever written";
            EXPECT_GE(first, calls[onDisk].returned)
                << "a sidecar was written before the track was on disk: " << calls[first].text;
            EXPECT_TRUE(std::filesystem::exists(dir_ / (name + ".html")));
        }
        // A mono track's pops are in both channels of its copy: /E:1 left nothing to repair.
        if (f.channels == 2) {
            SCOPED_TRACE("the second run: an opening appended to the journal");
            const std::vector<Call> calls = TracedRun({"/E:2"}, name);
            const size_t append = Find(calls, On("write", In(journal)));
            ASSERT_LT(append, calls.size()) << "the opening's append never came";
            const size_t sync = Find(calls, On("fsync", In(journal)), append);
            const size_t write = Find(calls, trackWrite);
            ASSERT_LT(write, calls.size()) << "the track was never written";
            EXPECT_LT(append, write);
            EXPECT_LT(sync, write) << "the track was written before the appended opening was synced";
        }
    }
}

// The companion's own writes into the track, an undo's and a put-back's (a sidecar
// that cannot be written fails the run), are synced before the journal's closing
// says they were made.
TEST_F(DiskOrder, AnUndosAndAPutBacksWritesAreSyncedBeforeTheJournalIsClosed) {
    const auto trackSync = [this](const std::string& text) {
        return On("fsync", In("t.wav"))(text) || On("fdatasync", In("t.wav"))(text);
    };
    for (const char* what : {"an undo", "a put-back"}) {
        SCOPED_TRACE(what);
        Generate(dir_ / "t.wav", 2, 5, 85);
        std::vector<Call> calls;
        if (std::string(what) == "an undo") {
            ASSERT_EQ(Safe(dir_.Path(), {"/E:2", "t.wav"}).code, 0);
            calls = TracedRun({"--undo"});
        } else {
            CallShim full("write:" + TemporaryOf("t.wav.labels.txt") + ":28");
            calls = TracedRun({"/E:2"}, "t.wav", 12);
        }
        ASSERT_FALSE(calls.empty());
        const long companion = calls.front().pid;
        const size_t write = Find(calls, On("pwrite64", In("t.wav")), 0, companion);
        ASSERT_LT(write, calls.size()) << "the companion never wrote the track";
        const size_t closing = Find(calls, On("write", In("t.wav.undo")), write, companion);
        ASSERT_LT(closing, calls.size()) << "the journal was never closed";
        // The last write before the closing (a put-back's, after the write-back's) is synced before it.
        size_t last = write;
        for (size_t k = write; k < closing; ++k)
            if (calls[k].pid == companion && On("pwrite64", In("t.wav"))(calls[k].text)) last = k;
        EXPECT_LT(Find(calls, trackSync, last, companion), closing)
            << "the journal was closed before the companion's writes were synced";
        for (const char* left : {"t.wav", "t.wav.undo", "t.wav.log", "t.wav.labels.txt"}) unlink((dir_ / left).c_str());
    }
}

// With -o the copy is made under a temporary name, synced, renamed into place without
// replacing a file, and its folder synced, all before the first wavmend run on it.
TEST_F(DiskOrder, AnOutputCopyIsSyncedAndRenamedIntoPlaceBeforeItsRun) {
    Generate(dir_ / "t.wav", 2, 5, 82);
    const char* const kEvents[] = {"the copy's sync under its temporary name", "its rename into place",
                                   "its folder's sync", "the first wavmend run on it"};
    const std::vector<Call> calls = TracedRun({"-o", "out"});
    const auto partialSync = On("fsync", In("out/" + TemporaryOf("t.wav")));
    const auto intoPlace = [this](const std::string& text) {
        return RenameOfTemporary(text, "t.wav") && Has(text, "<" + In("out") + ">, \"t.wav\"");
    };
    const auto wavmendOnIt = [](const std::string& text) {
        return text.rfind("execve(", 0) == 0 && Has(text, "wavmend\", [") && Has(text, "\"/L\", \"t.wav\"]");
    };
    std::vector<size_t> at;
    at.push_back(Find(calls, partialSync));
    at.push_back(Find(calls, intoPlace, at.back()));
    at.push_back(Find(calls, On("fsync", In("out")), at.back()));
    at.push_back(Find(calls, wavmendOnIt, at.back()));
    for (size_t k = 0; k < at.size(); ++k)
        ASSERT_LT(at[k], calls.size()) << kEvents[k] << (k ? " after " + std::string(kEvents[k - 1]) : "")
                                       << " never came";
    EXPECT_EQ(Find(calls, wavmendOnIt, at[1]), at[3])
        << "a wavmend run started on the copy before its folder was synced";
    const auto finalWrite = [this](const std::string& text) {
        return On("write", In("out/t.wav"))(text) || On("pwrite64", In("out/t.wav"))(text) ||
               (text.rfind("copy_file_range(", 0) == 0 && Has(text, "<" + In("out/t.wav") + ">"));
    };
    EXPECT_GT(Find(calls, finalWrite), at[1])
        << "bytes were written under the copy's final name before it was renamed there";
}

}  // namespace
}  // namespace safetest

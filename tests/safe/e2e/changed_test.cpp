// Another program at work on the track during a run: a new file saved over it (a
// rename, as taggers and editors save), the track moved away, a tag appended in
// place, a write into a frame the companion is about to put back. The companion
// writes only into the file it opened and locked, never into the file that took
// its name; it never undoes another program's write; and it stops and says so.
// The moments are chosen by a stand-in for wavmend (around its real run) or by the
// call shim stopping the companion before a chosen write.
#include <csignal>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "route_formats.h"

namespace safetest {
namespace {

// True while process pid holds a lease on a file (the write-back's, /proc/locks:
// "1: LEASE  ACTIVE    WRITE 3304 fe:00:10955829 0 EOF").
bool HoldsLease(pid_t pid) {
    std::istringstream locks(ReadFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, type, state, mode;
        long holder = 0;
        if (words >> number >> type >> state >> mode >> holder && type == "LEASE" && holder == pid) return true;
    }
    return false;
}

// A wavmend for --wavmend that runs the real one, with the shell words before and
// after run just before and just after it, in its run on the track (t.wav unless
// named) that surveys (/E:0) or in the one that repairs.
std::string ActingWavmend(const Dir& dir, bool survey, const std::string& before, const std::string& after,
                          const std::string& name = "t.wav") {
    std::string path = dir / "acting-wavmend";
    WriteFile(path,
              "#!/bin/sh\nfor last; do :; done\nsurvey=0\ncase \" $* \" in *\" /E:0 \"*) survey=1;; esac\n"
              "act=0\n[ \"$last\" = '" +
                  name + "' ] && [ $survey = " + std::string(survey ? "1" : "0") +
                  " ] && act=1\nif [ $act = 1 ]; then\n" + before + "\nfi\n'" + WavmendBinary() +
                  "' \"$@\"\ncode=$?\nif [ $act = 1 ]; then\n" + after + "\nfi\nexit $code\n");
    chmod(path.c_str(), 0755);
    return path;
}

// The frames in which two tracks of the same layout differ.
std::vector<int64_t> ChangedFrames(const std::string& a, const std::string& b) {
    std::vector<int64_t> frames;
    for (size_t at = 44; at + 4 <= std::min(a.size(), b.size()); at += 4)
        if (a.compare(at, 4, b, at, 4) != 0) frames.push_back(static_cast<int64_t>(at - 44) / 4);
    return frames;
}

size_t At(int64_t frame) { return 44 + 4 * static_cast<size_t>(frame); }

// Runs the companion with the call shim stopping it before CALL on NAME; when it
// has stopped, act runs and it goes on. stopped tells whether that moment came.
Result RunStoppedAt(const Dir& dir, const std::string& callAndName, const std::vector<std::string>& args,
                    const std::function<void()>& act, bool& stopped) {
    CallShim shim(callAndName + ":stop");
    RunOptions run;
    stopped = false;
    run.watch = [&](pid_t pid, const std::string&) {
        if (stopped || State(pid) != 'T') return;
        stopped = true;
        act();
        kill(pid, SIGCONT);
    };
    return Safe(dir.Path(), args, run);
}

TEST(Changed, AFileSavedOverTheTrackDuringTheRunIsNeverWrittenInto) {
    Dir made;
    Generate(made / "t.wav", 4, 40, 501, {"--demo"});
    Generate(made / "other.wav", 4, 40, 502, {"--demo"});
    const std::string stereo = ReadFile(made / "t.wav"), otherStereo = ReadFile(made / "other.wav");
    ASSERT_NE(stereo, otherStereo);
    struct Case {
        const char* what;
        bool before;                   // just before the real wavmend, else just after
        bool moveAway;                 // the track moved away, nothing put at its name
        const char* stopAt = nullptr;  // instead: the call shim stops the companion there
        bool again = false;            // a run with /E:1 came first: its files stay as it left them
        bool written = false;          // it comes after the write-back
    };
    const std::string kSaved =
        "wavmend-safe: t.wav: another file took the track's name during the run (a program "
        "saved it anew, or it was moved)";
    const std::string kMoved =
        "wavmend-safe: t.wav: the track was moved away or deleted during the run (no file has "
        "its name now)";
    const std::string kNothing = "; nothing was written\n";
    const std::string kTakenBack = "; this run's repairs were taken back out of the file it opened\n";
    // wavmend repairs the private copy, and the track is written only after the
    // journal's opening: up to then nothing was written; from the write-back on, what
    // was written is taken back.
    const Case kCases[] = {
        {"saved anew before the repair opens the track", true, false},
        {"saved anew just after the repair", false, false},
        {"moved away before the repair", true, true},
        {"saved anew as the journal's opening is put in place", false, false, "rename:t.wav.undo"},
        {"saved anew as the journal's closing is written", false, false, "write:t.wav.undo", false, true},
        {"saved anew as the repairs are synced", false, false, "fdatasync:t.wav", false, true},
        {"saved anew as the repairs of a second run are synced", false, false, "fdatasync:t.wav", true, true},
    };
    for (const Case& c : kCases)
        for (const bool mono : {false, true}) {
            // The mono track's pops are all one channel's: a second run has nothing to repair.
            if (mono && c.again) continue;
            SCOPED_TRACE(std::string(c.what) + (mono ? ", mono" : ", stereo"));
            Dir dir;
            const std::string original = mono ? WaveTrack(LeftOnly(stereo.substr(44)), 1, 44100) : stereo;
            const std::string other = mono ? WaveTrack(LeftOnly(otherStereo.substr(44)), 1, 44100) : otherStereo;
            WriteFile(dir / "t.wav", original);
            WriteFile(dir / "new.wav", other);
            std::map<std::string, std::string> earlier;  // the files of the earlier run
            if (c.again) {
                ASSERT_EQ(Safe(dir.Path(), {"/E:1", "t.wav"}).code, 0);
                for (const char* sidecar : {"t.wav", "t.wav.undo", "t.wav.log", "t.wav.labels.txt"})
                    earlier[sidecar] = ReadFile(dir / sidecar);
            }
            // A second name of the file the companion will open: where its repairs went.
            ASSERT_EQ(link((dir / "t.wav").c_str(), (dir / "opened.wav").c_str()), 0);
            const std::string target = "'" + (dir / "t.wav") + "'";
            const std::string words = c.moveAway ? "mv " + target + " '" + (dir / "moved.wav") + "'"
                                                 : "cp '" + (dir / "new.wav") + "' " + target + ".new && mv " + target +
                                                       ".new " + target;
            Result r;
            if (c.stopAt != nullptr) {
                bool stopped = false;
                r = RunStoppedAt(
                    dir, c.stopAt, {"/E:2", "t.wav"}, [&] { ASSERT_EQ(system(words.c_str()), 0); }, stopped);
                EXPECT_TRUE(stopped) << "the companion never came to " << c.stopAt;
            } else {
                std::string acting = ActingWavmend(dir, false, c.before ? words : "true", c.before ? "true" : words);
                r = Safe(dir.Path(), {"--wavmend", acting, "/E:2", "t.wav"});
            }
            EXPECT_EQ(r.code, 18) << r.err;
            EXPECT_EQ(r.err, (c.moveAway ? kMoved : kSaved) + (c.written ? kTakenBack : kNothing));
            EXPECT_EQ(r.out, std::string("t.wav: ") + (mono ? "16-bit mono 44100 Hz WAVE; " : "") + "failed (18)\n");
            if (c.moveAway) {
                EXPECT_FALSE(Exists(dir / "t.wav"));
            } else {
                EXPECT_TRUE(ReadFile(dir / "t.wav") == other) << "the new file was written into";
            }
            EXPECT_TRUE(ReadFile(dir / "opened.wav") == (c.again ? earlier["t.wav"] : original))
                << "the repairs stayed in the file that was opened";
            for (const char* sidecar : {"t.wav.undo", "t.wav.log", "t.wav.labels.txt"}) {
                if (c.again) {
                    EXPECT_TRUE(ReadFile(dir / sidecar) == earlier[sidecar]) << sidecar << " is not the earlier run's";
                } else {
                    EXPECT_FALSE(Exists(dir / sidecar)) << sidecar;
                }
            }
        }
}

// An undo reads the track (into its private copy, then the copy's checksum) before
// it writes: a new file saved over the track meanwhile is left alone, and so are the
// old file and the journal.
TEST(Changed, AnUndoOfATrackSavedAnewWritesNothing) {
    Dir dir;
    Generate(dir / "t.wav", 4, 40, 505, {"--demo"});
    ASSERT_EQ(Safe(dir.Path(), {"/E:2", "t.wav"}).code, 0);
    const std::string repaired = ReadFile(dir / "t.wav"), journal = ReadFile(dir / "t.wav.undo");
    Generate(dir / "new.wav", 4, 40, 506, {"--demo"});
    const std::string other = ReadFile(dir / "new.wav");
    ASSERT_EQ(link((dir / "t.wav").c_str(), (dir / "opened.wav").c_str()), 0);
    // The copy is made in TMPDIR: its first read comes after the track's.
    const std::string tmp = std::filesystem::canonical(dir.Path()).string() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ScopedEnv tmpdir("TMPDIR", tmp);
    bool stopped = false;
    Result r = RunStoppedAt(
        dir, "pread:" + tmp + "/", {"--undo", "t.wav"},
        [&] { ASSERT_EQ(rename((dir / "new.wav").c_str(), (dir / "t.wav").c_str()), 0); }, stopped);
    ASSERT_TRUE(stopped) << "the undo never read its copy of the track";
    EXPECT_EQ(r.code, 18) << r.err;
    EXPECT_EQ(r.err,
              "wavmend-safe: t.wav: another file took the track's name during the run (a program saved it "
              "anew, or it was moved); nothing was written\n");
    EXPECT_TRUE(ReadFile(dir / "t.wav") == other);
    EXPECT_TRUE(ReadFile(dir / "opened.wav") == repaired);
    EXPECT_EQ(ReadFile(dir / "t.wav.undo"), journal);
}

// A tag appended in place while wavmend repairs the private copy: another program is
// at work on the track, and nothing is written (18). The same command again repairs
// the tagged track, and its undo, whose checksums cover the samples, keeps the tag.
TEST(Changed, ATagAppendedInPlaceDuringTheRunIsKept) {
    Dir dir;
    Generate(dir / "t.wav", 4, 40, 503, {"--demo"});
    const std::string original = ReadFile(dir / "t.wav"), repaired = DirectRun(dir / "t.wav", {"/E:2"}).bytes;
    // What a tagger writes in place: a chunk at the end and the RIFF size that counts it.
    const std::string chunk("LIST\x04\x00\x00\x00INFO", 12);
    const auto tag = [&chunk](std::string bytes) {
        bytes += chunk;
        const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
        for (int k = 0; k < 4; ++k) bytes[4 + k] = static_cast<char>(riff >> (8 * k));
        return bytes;
    };
    const std::string tagged = tag(original);
    const std::string target = "'" + (dir / "t.wav") + "'";
    const std::string words = Poke(target, original.size(), chunk) + " && " + Poke(target, 4, tagged.substr(4, 4));
    Result r = Safe(dir.Path(), {"--wavmend", ActingWavmend(dir, false, "true", words), "/E:2", "t.wav"});
    EXPECT_EQ(r.code, 18) << r.err;
    EXPECT_EQ(r.err, "wavmend-safe: t.wav: another program wrote into the track during the run; nothing was written\n");
    EXPECT_TRUE(ReadFile(dir / "t.wav") == tagged) << "the tag or the samples are not as the tagger left them";
    EXPECT_FALSE(Exists(dir / "t.wav.undo"));
    Result again = Safe(dir.Path(), {"/E:2", "t.wav"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(ReadFile(dir / "t.wav") == tag(repaired)) << "the tag or the repairs are not in the track";
    EXPECT_EQ(Safe(dir.Path(), {"--undo", "t.wav"}).code, 0);
    EXPECT_TRUE(ReadFile(dir / "t.wav") == tagged);
}

TEST(Changed, AWriteByAnotherProgramIsNeverUndoneByAPutBackOrAnUndo) {
    Dir made;
    Generate(made / "t.wav", 4, 40, 504, {"--demo"});
    const std::string original = ReadFile(made / "t.wav");
    const std::string repaired = DirectRun(made / "t.wav", {"/E:2"}).bytes;
    const std::vector<int64_t> repairs = ChangedFrames(original, repaired);
    ASSERT_GE(repairs.size(), 2u);
    // The other program's write: the last frame to be put back, which the companion
    // reads only after it has written the first.
    const int64_t frame = repairs.back();
    const std::string edit("\x34\x12\x21\x43", 4);
    auto edited = [&](std::string bytes) { return bytes.replace(At(frame), 4, edit); };
    // Through a descriptor the other program opened before the run: a track open
    // elsewhere gets no lease for the write-back (which would make an open wait until
    // it is done), so each frame is compared just before it is written.
    int held = -1;
    auto poke = [&] { ASSERT_EQ(pwrite(held, edit.data(), 4, static_cast<off_t>(At(frame))), 4); };
    auto hold = [&](const Dir& dir) { held = open((dir / "t.wav").c_str(), O_WRONLY | O_CLOEXEC); };
    {
        SCOPED_TRACE("a write into a frame during the write-back");
        Dir dir;
        WriteFile(dir / "t.wav", original);
        // Stopped at its first write into the track, the companion reads the last
        // frame only after it has written the others: it takes them back.
        bool stopped = false;
        hold(dir);
        Result r = RunStoppedAt(dir, "pwrite:t.wav", {"/E:2", "t.wav"}, poke, stopped);
        close(held);
        ASSERT_TRUE(stopped) << "the companion never came to its write-back";
        EXPECT_EQ(r.code, 18) << r.err;
        EXPECT_EQ(r.err,
                  "wavmend-safe: t.wav: another program wrote into the track during the run; the journaled "
                  "samples were put back, except at 1 frame another program wrote since, left as it wrote "
                  "them; this run's section of the journal was taken out\n");
        EXPECT_TRUE(ReadFile(dir / "t.wav") == edited(original));
        // No undo later takes that program's write away.
        Result undo = Safe(dir.Path(), {"--undo", "t.wav"});
        EXPECT_NE(undo.code, 0) << undo.err;
        EXPECT_TRUE(ReadFile(dir / "t.wav") == edited(original));
    }
    {
        SCOPED_TRACE("a pop written while wavmend repairs the copy");
        Dir dir;
        WriteFile(dir / "t.wav", original);
        // A loud one-sample spike where wavmend found nothing, written into the track
        // while wavmend runs on its copy: nothing is written, and the spike stays.
        const int64_t spike = 30001;
        ASSERT_TRUE(std::find(repairs.begin(), repairs.end(), spike) == repairs.end());
        const std::string pop("\x00\x70\x00\x70", 4);
        std::string acting = ActingWavmend(dir, false, Poke("'" + (dir / "t.wav") + "'", At(spike), pop), "true");
        Result r = Safe(dir.Path(), {"--wavmend", acting, "/E:2", "t.wav"});
        EXPECT_EQ(r.code, 18) << r.err;
        EXPECT_EQ(r.err,
                  "wavmend-safe: t.wav: another program wrote into the track during the run; nothing was "
                  "written\n");
        EXPECT_TRUE(ReadFile(dir / "t.wav") == std::string(original).replace(At(spike), 4, pop));
        EXPECT_FALSE(Exists(dir / "t.wav.undo"));
    }
    {
        SCOPED_TRACE("an undo");
        Dir dir;
        WriteFile(dir / "t.wav", original);
        Result run = Safe(dir.Path(), {"/E:2", "t.wav"});
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_TRUE(ReadFile(dir / "t.wav") == repaired);
        const std::string journal = ReadFile(dir / "t.wav.undo");
        bool stopped = false;
        hold(dir);
        Result r = RunStoppedAt(dir, "pwrite:t.wav", {"--undo", "t.wav"}, poke, stopped);
        close(held);
        ASSERT_TRUE(stopped) << "the undo never came to its first write";
        EXPECT_EQ(r.code, 18) << r.err;
        EXPECT_NE(r.err.find("another program wrote into 1 frame of the undo while it ran; the undo was taken back, "
                             "and the track holds that program's writes"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(ReadFile(dir / "t.wav") == edited(repaired));
        EXPECT_EQ(ReadFile(dir / "t.wav.undo"), journal);
        // The journal no longer describes the track, so no later undo touches the edit.
        Result again = Safe(dir.Path(), {"--undo", "t.wav"});
        EXPECT_EQ(again.code, 14) << again.err;
        EXPECT_TRUE(ReadFile(dir / "t.wav") == edited(repaired));
    }
}

// Another program's write at chosen moments of a run of every kind of track: before
// the copy is made, while it is made, as wavmend starts and ends on it, between the
// journal's sync and the write-back, and at the write-back's own calls. Nothing is
// lost: the run ends 0 with the write in the track, or 18 with the track as that
// program left it and nothing of the run in it; the same command then repairs the
// track, and its undo gives back the track that program left. A WAVE track is
// written into at a frame no repair touches, and at the first and the last frame the
// run repairs; a FLAC track (whose frames hold checksums) in its metadata, in place.
TEST(Changed, AWriteByAnotherProgramAtAnyChosenMomentIsNeverLost) {
    const std::string kWrote = "another program wrote into the track during the run; nothing was written\n";
    const std::string kChanged =
        "another program changed the track during the run (wrote into it, or changed its "
        "mode or owner); nothing was written\n";
    struct Moment {
        const char* what;
        std::string rule;          // the call shim stops the companion there ("" for the stand-in's moments)
        int acting = 0;            // 1: just before the stand-in's real wavmend runs, 2: just after
        bool afterTheCopy = true;  // the copy holds the track as it was before the write
        bool seen = false;         // the run must see the write before it writes (18, nothing written)
    };
    struct Edit {
        std::string what;
        size_t at;
        std::string bytes;
        bool chmod = false;  // FLAC: the mode changed instead
    };
    for (const RouteFormat& f : RouteFormats()) {
        if (CannotRun(f)) continue;
        SCOPED_TRACE(f.what);
        const std::string raw = RawOf(f, 3, 12, 61), name = f.name, temporary = TemporaryOf(name);
        std::vector<Moment> moments{
            {"before the copy is made (the first read of the track)", "pread:" + name, 0, false},
            {"as the copy is made (its samples read, none written)", "pwrite:TMPDIR/", 0, true, true},
            {"as wavmend starts on the copy", "", 1, true, true},
            {"as wavmend's run on the copy ends", "", 2, true, true},
            {"between the journal's sync and its rename into place", "rename:" + name + ".undo"},
        };
        if (f.flac) {
            moments.push_back({"at the new file's first write", "pwrite:" + temporary});
            moments.push_back({"at the new file's sync, before its rename", "fsync:" + temporary});
            moments.push_back({"at the new file's rename over the track", "rename:" + name});
        } else {
            moments.push_back({"at the write-back's first write", "pwrite:" + name});
            moments.push_back({"during the write-back, after its first frame", "pwrite:" + name + ":stop@2"});
            moments.push_back({"at the write-back's sync", "fdatasync:" + name});
        }
        Dir probe;
        const std::string original = MakeTrack(probe, f, raw),
                          repairedRaw = FromCopy(ExpectedRun(name, raw, f.channels, {"/E:2"}).bytes, f.channels);
        std::vector<Edit> edits;
        if (f.flac) {
            const size_t at = original.find("reference libFLAC");
            ASSERT_NE(at, std::string::npos);
            edits.push_back({"a byte of its vendor string", at, "R"});
            edits.push_back({"its mode", 0, "", true});
        } else {
            const size_t width = 2 * f.channels, dataStart = original.size() - raw.size();
            std::vector<size_t> repaired;
            for (size_t frame = 0; frame * width < raw.size(); ++frame)
                if (raw.compare(frame * width, width, repairedRaw, frame * width, width) != 0)
                    repaired.push_back(frame);
            ASSERT_GE(repaired.size(), 2u);
            ASSERT_EQ(raw.compare(1000 * width, width, repairedRaw, 1000 * width, width), 0);
            for (const auto& [what, frame] : {std::pair<const char*, size_t>{"a frame no repair touches", 1000},
                                              {"the first repaired frame", repaired.front()},
                                              {"the last repaired frame", repaired.back()}}) {
                std::string bytes = original.substr(dataStart + width * frame, width);
                for (size_t k = 0; k < width; k += 2) bytes[k] ^= 0x01;
                edits.push_back({what, dataStart + width * frame, bytes});
            }
        }
        for (const Moment& m : moments)
            for (const Edit& e : edits) {
                // Before the copy is made, another program's write is the track the run takes:
                // a repair of that frame is no loss.
                if (!m.afterTheCopy && e.what != "a frame no repair touches" && !f.flac) continue;
                SCOPED_TRACE(std::string(m.what) + ", " + e.what);
                Dir dir, tmp;
                ScopedEnv tmpdir("TMPDIR", std::filesystem::canonical(tmp.Path()).string());
                const std::string path = dir / name, quoted = "'" + path + "'";
                MakeTrack(dir, f, raw);
                const std::string edited = e.chmod ? original
                                                   : std::string(original).replace(e.at, e.bytes.size(), e.bytes);
                const std::string words = e.chmod ? "chmod 600 " + quoted : Poke(quoted, e.at, e.bytes);
                Result r;
                if (m.acting != 0) {
                    const std::string acting = ActingWavmend(dir, false, m.acting == 1 ? words : "true",
                                                             m.acting == 2 ? words : "true", name);
                    r = Safe(dir.Path(), {"--wavmend", acting, "/E:2", name});
                    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"acting-wavmend", name}))
                        << "the run left a file beside the track";
                    unlink((dir / "acting-wavmend").c_str());
                } else {
                    std::string rule = m.rule;
                    if (rule.rfind("pwrite:TMPDIR/", 0) == 0)
                        rule = "pwrite:" + std::string(std::getenv("TMPDIR")) + "/";
                    if (rule.find(":stop") == std::string::npos) rule += ":stop";
                    bool stopped = false;
                    std::thread writer;
                    {
                        CallShim shim(rule);
                        RunOptions run;
                        run.watch = [&](pid_t pid, const std::string&) {
                            if (stopped || State(pid) != 'T') return;
                            stopped = true;
                            // Under the write-back's lease the other program's open waits
                            // until the write-back is done: it goes on beside the companion.
                            if (HoldsLease(pid))
                                writer = std::thread([&words] { EXPECT_EQ(system(words.c_str()), 0); });
                            else EXPECT_EQ(system(words.c_str()), 0);
                            kill(pid, SIGCONT);
                        };
                        r = Safe(dir.Path(), {"/E:2", name}, run);
                    }
                    if (writer.joinable()) writer.join();
                    ASSERT_TRUE(stopped) << "the companion never came to " << rule;
                }
                struct stat info;
                ASSERT_EQ(stat(path.c_str(), &info), 0);
                if (e.chmod) {
                    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the other program's mode was not kept";
                } else {
                    EXPECT_EQ(ReadFile(path).substr(e.at, e.bytes.size()), e.bytes)
                        << "the other program's write was lost";
                }
                ASSERT_TRUE(r.code == 0 || r.code == 18) << r.code << ": " << r.err;
                if (m.seen) {
                    EXPECT_EQ(r.code, 18) << r.err;
                    EXPECT_EQ(r.err, "wavmend-safe: " + name + ": " + (f.flac ? kChanged : kWrote));
                }
                if (r.code == 0) continue;
                EXPECT_TRUE(ReadFile(path) == edited) << "the run left something of its own in the track";
                EXPECT_EQ(r.out, name + ": " + f.words + "failed (18)\n");
                EXPECT_TRUE(TmpFiles(dir.Path()).empty());
                // The same command, now that the program is done, repairs; its undo gives
                // back the track the program left.
                Result again = Safe(dir.Path(), {"/E:2", name});
                EXPECT_EQ(again.code, 0) << again.err;
                EXPECT_TRUE(ReadFile(path) != edited) << "the same command again repaired nothing";
                Result undo = Safe(dir.Path(), {"--undo", name});
                EXPECT_EQ(undo.code, 0) << undo.err;
                EXPECT_TRUE(ReadFile(path) == edited) << "the undo did not give back the track the other program left";
            }
    }
}

// The undo of a mono track writes each frame only while it holds what the run left
// there: a write by another program made as the undo begins stays, and the undo is
// taken back.
TEST(Changed, AnUndoOfAMonoTrackNeverWritesOverAnotherProgramsWrite) {
    Dir dir;
    const RepairedMono mono = RepairMonoTrack(dir, 62);
    const std::string repaired = ReadFile(dir / "t.wav"), journal = ReadFile(dir / "t.wav.undo");
    const std::vector<int64_t> repairs = ChangedFrames(CanonicalCopy(mono.original.substr(mono.dataStart), 1),
                                                       CanonicalCopy(repaired.substr(mono.dataStart), 1));
    ASSERT_GE(repairs.size(), 2u);
    const size_t at = mono.dataStart + 2 * repairs.back();
    const std::string edited = std::string(repaired).replace(at, 2, "\x34\x12");
    const std::string poke = Poke(dir / "t.wav", at, "\x34\x12");
    bool stopped = false;
    Result r = RunStoppedAt(
        dir, "write:t.wav.undo", {"--undo", "t.wav"}, [&] { ASSERT_EQ(system(poke.c_str()), 0); }, stopped);
    ASSERT_TRUE(stopped) << "the undo never wrote its journal";
    EXPECT_EQ(r.code, 18) << r.err;
    EXPECT_EQ(r.err,
              "wavmend-safe: t.wav: another program wrote into 1 frame of the undo while it ran; the undo was "
              "taken back, and the track holds that program's writes\n");
    EXPECT_TRUE(ReadFile(dir / "t.wav") == edited);
    EXPECT_EQ(ReadFile(dir / "t.wav.undo"), journal);
}

}  // namespace
}  // namespace safetest

// The album: finding its tracks, running them on the jobs' threads, and telling
// what became of them in the output mode the command line chose.
#include "album.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "album_page.h"
#include "album_tracks.h"
#include "child.h"
#include "files.h"
#include "json_out.h"
#include "output.h"
#include "sidecar_paths.h"
#include "status.h"
#include "table.h"
#include "track_format.h"
#include "wave_walk.h"
#include "work_copy.h"

namespace {
// Every track below dir (IsTrackName: *.wav, *.flac and the lossy kinds, in any case;
// not following links to directories), as paths relative to it.
void FindTracks(const std::string& dir, const std::string& relative, std::vector<std::string>& found) {
    // A directory that cannot be opened adds no tracks and raises no error.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    // The names are gathered and the directory closed before any descent, so a deep tree never
    // holds more than one directory open here.
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // readdir gives names in no fixed order; sorting makes the album order, and with it the
    // printed lines and the exit code, the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string full = dir + "/" + name, rel = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        // lstat looks at a link itself, so a link to a directory is not descended into and a loop
        // of links cannot cause endless recursion.
        if (lstat(full.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            FindTracks(full, rel, found);
        } else if (IsTrackName(name) && IsRegularFile(full)) {
            found.push_back(rel);
        }
    }
}


}  // namespace

bool MakeDirectories(const std::string& path) {
    if (path.empty() || IsDirectory(path)) return true;
    if (!MakeDirectories(DirectoryOf(path)) && DirectoryOf(path) != path) return false;
    // Workers may make the same directory at the same moment. The one that loses gets an error
    // from mkdir, so finding the directory there counts as success.
    return mkdir(path.c_str(), 0777) == 0 || IsDirectory(path);
}

// Builds the list that the other functions here work on. Paths that cannot be handled stay in it
// as finished entries with their problem, so that they are reported in their place among the
// others.
std::vector<AlbumTrack> Album(const CommandLine& cl) {
    std::vector<AlbumTrack> album;
    // named: the user named the track itself, so that leaving it alone is a failure.
    auto add = [&](const std::string& source, const std::string& relative, bool named) {
        AlbumTrack t;
        t.job.source = source;
        // Without --output the target is the source itself and the track is changed in place.
        // Otherwise cd1/a.wav below the named directory becomes cd1/a.wav below the output
        // directory.
        t.job.target = cl.output.empty() ? source : cl.output + "/" + relative;
        t.job.sidecars = SidecarBase(t.job.target, cl.settings.sidecarsDir);
        // The survey reads the header only: a track left alone is never copied. An undo
        // of a WAVE track reads it only when its journal is one of runs on a copy, so
        // that the undo's own reads are the first (see changed_test.cpp).
        if (!cl.undo || !IsWaveName(source) || JournalOfACopy(source, t.job.sidecars))
            t.format = SurveyTrackFormat(source);
        if (t.format.route == TrackRoute::kRefused) {
            t.job.target = source;
            // done keeps the workers from running the track; started keeps InterruptedSummary from
            // counting it among those not started.
            t.done = t.started = true;
            t.outcome.what = t.format.what;
            t.outcome.problem = t.format.why;
            // A track merely found below a directory and of a kind not handled is skipped without
            // an error code. One that the user named, or whose data is damaged, gets a code and so
            // counts as failed.
            if (!named && !t.format.damaged) t.outcome.skipped = t.format.what + "; skipped: " + t.format.why;
            else t.outcome.code = t.format.damaged ? kExitReadError : kExitBadFormat;
            if (named && t.format.lossy) t.outcome.problem = "lossy: only WAVE and FLAC tracks are taken";
        }
        // Worked out again because a refused track has had its target set back to the source.
        t.job.sidecars = SidecarBase(t.job.target, cl.settings.sidecarsDir);
        album.push_back(t);
    };
    auto refuse = [&](const std::string& path, const std::string& why) {
        AlbumTrack t;
        t.job.source = t.job.target = path;
        t.outcome.code = kSafeBadPath;
        t.outcome.problem = why;
        t.done = t.started = true;
        album.push_back(t);
    };
    for (const std::string& path : cl.paths) {
        if (IsDirectory(path)) {
            if (!cl.recursive) {
                refuse(path, "is a directory (use -r to handle the tracks below it)");
                continue;
            }
            std::vector<std::string> found;
            FindTracks(path, "", found);
            // One trailing slash is dropped so that joined paths do not get two; the size test
            // keeps the root directory "/" from becoming empty.
            std::string base = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
            for (const std::string& rel : found) {
                // An undo of a directory passes over tracks without a journal, as there is nothing
                // to undo. A track named directly is added even so.
                if (cl.undo &&
                    access(JournalPath(SidecarBase(base + "/" + rel, cl.settings.sidecarsDir)).c_str(), F_OK) != 0)
                    continue;
                add(base + "/" + rel, rel, false);
            }
        } else if (IsRegularFile(path)) {
            add(path, BaseName(path), true);
        } else {
            refuse(path, access(path.c_str(), F_OK) == 0 ? "not a regular file" : "no such file");
        }
    }
    // One file, one run, whatever the jobs: a track named again is left out here.
    std::vector<std::string> sources;
    // There is one entry for each track, the finished ones too, so that the indexes in earlier
    // match those in album.
    for (const AlbumTrack& t : album) sources.push_back(t.done ? std::string() : t.job.source);
    std::vector<long> earlier = EarlierNamesOfTheSameFile(sources);
    std::vector<AlbumTrack> once;
    for (size_t k = 0; k < album.size(); ++k) {
        // A negative value means no earlier name for this file; otherwise it is the index in album
        // of the track that is kept.
        if (earlier[k] < 0) {
            once.push_back(album[k]);
        } else {
            std::fprintf(stderr, "wavmend-safe: %s: the same file as %s, handled once\n", album[k].job.source.c_str(),
                         album[static_cast<size_t>(earlier[k])].job.source.c_str());
        }
    }
    return once;
}

namespace {
// Frames of sample data by the tool's own header walk; 0 when it cannot be walked.
uint64_t TrackFrames(const std::string& path) {
    InputFile file;
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return 0;
    struct stat info;
    WaveLayout layout;
    bool ok = fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
    // The length is filled in before the walk, which gets the file only through this structure.
    if (ok) file.length = static_cast<uint64_t>(info.st_size);
    ok = ok && WalkWaveHeader(file, layout, nullptr, nullptr) == kWalkOk;
    close(file.fd);
    // A frame takes four bytes, 16 bits for each of two channels: 176400 bytes of data are 44100
    // frames.
    return ok ? layout.dataSize / 4 : 0;
}

// Tells what became of each track as the output mode asks: on a terminal the
// status lines and at the end the table; in a pipe or a file a line per track in
// album order and the table; with --json an object per track as it ends; with -q
// nothing. Failures go to standard error in every mode.
class Reporter {
public:
    Reporter(const CommandLine& cl, std::vector<AlbumTrack>& album)
        : cl_(cl), album_(album), terminal_(cl.mode == OutputMode::kPeople && isatty(1) != 0) {
        // Without a terminal there is no board: board_ stays null, Began and Progress do nothing,
        // and the headers are not read just for frame counts.
        if (!terminal_) return;
        for (AlbumTrack& t : album_)
            if (!t.done) t.frames = t.format.route == TrackRoute::kCopy ? t.format.frames : TrackFrames(t.job.source);
        board_ = std::make_unique<StatusBoard>(album_);
    }

    void Began(size_t index) {
        if (board_) board_->Began(index);
    }

    void Progress(size_t index, int hundredths) {
        if (board_) board_->Progress(index, hundredths);
    }

    // Called by a worker once for each track, also for those it did not run. The lock covers the
    // whole report, so messages and lines of tracks ending together do not mix.
    void Done(size_t index) {
        std::lock_guard<std::mutex> hold(lock_);
        album_[index].done = true;
        const TrackOutcome& o = album_[index].outcome;
        std::string message;
        // An interrupted track gets no error message of its own; the summary at the end of
        // RunAlbum counts it.
        if (o.code != 0 && o.code != kSafeInterrupted)
            message = "wavmend-safe: " + album_[index].job.source + ": " + o.problem + "\n";
        if (!o.note.empty()) message += "wavmend-safe: " + album_[index].job.source + ": " + o.note + "\n";
        if (!message.empty()) {
            auto say = [&] { std::fputs(message.c_str(), stderr); };
            if (board_) board_->Around(say);
            else say();
        }
        if (board_) board_->Ended(index);
        // JSON objects come out in the order the tracks end, which with several jobs need not be
        // the album order.
        if (cl_.mode == OutputMode::kJson) WriteOut(TrackJson(album_[index], cl_.settings, cl_.undo));
        if (cl_.mode != OutputMode::kPeople || terminal_) return;
        std::string lines;
        for (; printed_ < album_.size() && album_[printed_].done; ++printed_)
            lines += TrackLine(album_[printed_], cl_.settings.preview, cl_.undo) + "\n";
        if (!lines.empty()) WriteOut(lines);
    }

    // After the last track: the tracks never started, then the table or the album.
    void Finish(int code) {
        std::lock_guard<std::mutex> hold(lock_);
        // The board is stopped before the final text is written, so that the two do not get in
        // each other's way on the terminal.
        if (board_) board_->Stop();
        bool preview = cl_.settings.preview;
        switch (cl_.mode) {
            case OutputMode::kQuiet: return;
            case OutputMode::kJson: {
                std::string text;
                for (const AlbumTrack& t : album_)
                    if (!t.done) text += TrackJson(t, cl_.settings, cl_.undo);
                WriteOut(text + AlbumJson(album_, code));
                return;
            }
            case OutputMode::kPeople: break;
        }
        std::string text;
        if (!terminal_) {
            for (; printed_ < album_.size(); ++printed_) text += TrackLine(album_[printed_], preview, cl_.undo) + "\n";
        } else if (album_.size() == 1) {
            text = TrackLine(album_[0], preview, cl_.undo) + "\n";  // a table of one says no more
        }
        // A width of 0 is passed when the output is no terminal, the same value TerminalColumns
        // gives when the terminal does not tell its size.
        if (album_.size() > 1) text += TableText(album_, preview, cl_.undo, terminal_ ? TerminalColumns() : 0);
        WriteOut(text);
    }

private:
    static size_t TerminalColumns() {
        struct winsize size = {};
        return ioctl(1, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    // Both are references: the command line and the album must outlive the reporter, and the album
    // must not grow or shrink meanwhile, as tracks are reached by index from several threads.
    const CommandLine& cl_;
    std::vector<AlbumTrack>& album_;
    bool terminal_;
    std::unique_ptr<StatusBoard> board_;
    // The index of the first track whose line is not yet printed; it only moves forward, under
    // lock_.
    size_t printed_ = 0;
    std::mutex lock_;
};
}  // namespace

namespace {
// After Ctrl-C: what was done, what was not, and how to go on. A track that was
// skipped as repaired already counts as done.
std::string InterruptedSummary(const std::vector<AlbumTrack>& album) {
    size_t done = 0, unchanged = 0, partly = 0, failed = 0, waiting = 0;
    for (const AlbumTrack& t : album) {
        // The order of the tests matters: a track that never ran has no outcome worth reading, so
        // it is set apart first, and an interruption is told from a failure before the repairs are
        // looked at.
        if (!t.started) ++waiting;
        else if (t.outcome.code == 0) ++done;
        else if (t.outcome.code != kSafeInterrupted) ++failed;
        else if (t.outcome.repaired == 0) ++unchanged;
        else ++partly;
    }
    // The count of done tracks is given even when it is 0, the others only when there are any: "3
    // done, 1 failed, 4 not started".
    std::string text = std::to_string(done) + " done";
    if (unchanged) text += ", " + std::to_string(unchanged) + " interrupted and unchanged";
    if (partly) text += ", " + std::to_string(partly) + " interrupted part way (the journal holds each repair made)";
    if (failed) text += ", " + std::to_string(failed) + " failed";
    if (waiting) text += ", " + std::to_string(waiting) + " not started";
    return text + ": run the same command again to go on";
}
}  // namespace

// The album's review page, beside the tracks' pages (album_page.h).
bool WriteAlbumReview(const std::vector<AlbumTrack>& album, bool preview) {
    std::vector<AlbumPageTrack> tracks;
    for (const AlbumTrack& t : album)
        tracks.push_back({t.job.target, ReportPath(t.job.sidecars), ResultWord(t, preview, false), t.outcome.sure,
                          t.outcome.unsure, t.outcome.unremovable, t.outcome.repaired, CollectedReview(t.job.target)});
    std::string path, error;
    // A failure is only told here; RunAlbum turns it into an exit code if nothing else went wrong.
    if (WriteAlbumPage(tracks, preview, path, error)) return true;
    std::fprintf(stderr, "wavmend-safe: %s\n", error.c_str());
    return false;
}

// Runs or undoes the album's tracks on the worker threads, then, alone again, picks the exit code,
// brings the album page up to date and lets the reporter finish. The album keeps each outcome for
// the caller.
int RunAlbum(const CommandLine& cl, std::vector<AlbumTrack>& album) {
    std::string summary;
    Reporter reporter(cl, album);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // The atomic counter hands each index to exactly one worker, so a worker may change its
        // track without a lock. Long tracks do not hold up the others, since a free worker just
        // takes the next index.
        for (size_t k = next++; k < album.size(); k = next++) {
            AlbumTrack& t = album[k];
            // After Ctrl-C the remaining tracks are still taken one by one, but only reported.
            // Their started flag stays false, which is how the summary knows them.
            if (t.done || AlbumInterrupted()) {
                reporter.Done(k);
                continue;
            }
            t.started = true;
            reporter.Began(k);
            if (cl.undo) {
                // A null pointer asks for the undo of everything, a list for the undo of the given
                // frames only.
                const std::vector<int64_t>* frames = cl.framesGiven ? &cl.frames : nullptr;
                t.outcome = t.format.route == TrackRoute::kCopy
                                ? UndoCopiedTrack(t.job.target, t.job.sidecars, frames, cl.settings.hashThreads,
                                                  cl.settings.flacLevel, t.format)
                                : UndoTrack(t.job.target, t.job.sidecars, frames, cl.settings.hashThreads);
                // The directories are tidied away only after a full undo that succeeded; an undo
                // of chosen frames leaves them alone.
                if (t.outcome.code == 0 && !cl.framesGiven)
                    RemoveEmptySidecarDirectories(t.job.sidecars, cl.settings.sidecarsDir);
            } else {
                // Each step that fails clears this and leaves its reason in the outcome; the track
                // is then reported without being run.
                bool ready = true;
                if (!cl.output.empty()) {
                    // This test comes first because the target exists in this case too, and the
                    // later message would tell the user to remove the original. The earlier copy
                    // is tested before mere existence for a like reason: a repeated command would
                    // otherwise refuse its own copy.
                    if (SameFile(t.job.source, t.job.target)) {
                        // --output named the track's own directory: the original stays.
                        t.outcome.code = kSafeBadPath;
                        t.outcome.problem = t.job.target + " is the track itself: choose another --output";
                        ready = false;
                    } else if (EarlierCopy(t.job.source, t.job.target, JournalPath(t.job.sidecars),
                                    OptionsWords(cl.settings), cl.settings.hashThreads)) {
                        // Made by an earlier run of this command: the run goes on with it.
                    } else if (access(t.job.target.c_str(), F_OK) == 0) {
                        t.outcome.code = kSafeBadPath;
                        t.outcome.problem = t.job.target + " exists: remove it or choose another --output";
                        ready = false;
                    } else if (!MakeDirectories(DirectoryOf(t.job.target)) ||
                               !CopyFileDurably(t.job.source, t.job.target)) {
                        t.outcome.code = kSafeSidecar;
                        t.outcome.problem = "cannot write the copy " + t.job.target;
                        ready = false;
                    }
                }
                auto progress = [&, k](int h) { reporter.Progress(k, h); };
                // Done after the checks on the copy, so that a track refused there leaves no new
                // sidecar directory behind.
                if (ready && !cl.settings.sidecarsDir.empty() && !MakeSidecarDirectory(t.job.sidecars)) {
                    t.outcome.code = kSafeSidecar;
                    t.outcome.problem = "cannot make the directory " + DirectoryOf(t.job.sidecars);
                    ready = false;
                }
                if (ready)
                    t.outcome = t.format.route == TrackRoute::kCopy ? RunCopiedTrack(cl.settings, t.job, t.format, progress)
                                                                    : RunTrack(cl.settings, t.job, progress);
            }
            // Set after the run, because the run's result replaces the whole outcome.
            if (t.format.route == TrackRoute::kCopy) t.outcome.what = t.format.what;
            if (t.outcome.code == kSafeInterrupted && !AlbumInterrupted()) t.outcome.code = kSafeInterrupted;
            reporter.Done(k);
        }
    };
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread works too. With 4 jobs and 2 tracks the
    // limit is 2, so one thread is started; with one job there is none.
    for (unsigned j = 1; j < std::min<size_t>(cl.jobs, album.size()); ++j) pool.emplace_back(worker);
    worker();
    // From here on no other worker touches the album, so the outcomes are read without a lock.
    for (std::thread& t : pool) t.join();
    int code = 0;
    // An interruption decides the exit code even when some tracks failed before it.
    if (AlbumInterrupted()) {
        code = kSafeInterrupted;
        if (!cl.undo) summary = "wavmend-safe: " + InterruptedSummary(album) + "\n";
    } else {
        // The first failure in album order gives the exit code, not the first in time, so the code
        // does not depend on how the threads happened to run.
        for (const AlbumTrack& t : album)
            if (t.outcome.code != 0) {
                code = t.outcome.code;
                break;
            }
    }
    // The page is written for albums of more than one track, even if some failed or the run was
    // interrupted. A failure to write it changes the exit code only when that is still 0.
    if (cl.settings.report && !cl.undo && album.size() > 1 && !WriteAlbumReview(album, cl.settings.preview) &&
        code == 0)
        code = kSafeSidecar;
    if (cl.undo) {
        std::vector<std::string> pages;
        for (const AlbumTrack& t : album)
            if (t.started && t.outcome.code == 0) pages.push_back(ReportPath(t.job.sidecars));
        // Only pages of tracks whose undo succeeded are passed on, with the frames if the undo was
        // limited to some.
        MarkUndoneOnAlbumPage(pages, cl.framesGiven ? &cl.frames : nullptr);
    }
    reporter.Finish(code);
    // The last line: after the table, so that it is what a user sees last.
    if (!summary.empty()) std::fputs(summary.c_str(), stderr);
    return code;
}

int CleanAlbum(const std::vector<AlbumTrack>& album) {
    int code = 0;
    std::string text;
    for (const AlbumTrack& t : album) {
        // No track has been run here, so done means that Album itself refused or skipped it. A
        // skipped one may carry code 0, which leaves room for a later failure to set the exit
        // code.
        if (t.done) {
            std::fprintf(stderr, "wavmend-safe: %s: %s\n", t.job.source.c_str(), t.outcome.problem.c_str());
            if (code == 0) code = t.outcome.code;
            continue;
        }
        // The leftover of an encoding goes even when the track has a journal; only the companion
        // files below depend on that.
        if (t.format.flac)
            if (std::string left = RemoveEncodingLeftover(t.job.source); !left.empty()) text += "removed " + left + "\n";
        // The journal is what an undo works from, so a track that has one keeps all its companion
        // files.
        if (access(JournalPath(t.job.sidecars).c_str(), F_OK) == 0) {
            text += t.job.source + ": kept: it has a journal (wavmend-safe --undo removes it all)\n";
            continue;
        }
        for (const std::string& path : RemoveCompanionFiles(t.job.sidecars, true)) text += "removed " + path + "\n";
    }
    WriteOut(text);
    return code;
}

int ForgetAlbum(const std::vector<AlbumTrack>& album) {
    int code = 0;
    std::string text;
    for (const AlbumTrack& t : album) {
        std::string said;
        // A track refused by Album keeps that outcome and its journal is not touched; its failure
        // is then told on the same path as one from ForgetJournal.
        TrackOutcome o = t.done ? t.outcome : ForgetJournal(t.job.source, t.job.sidecars, said);
        if (o.code != 0) {
            std::fprintf(stderr, "wavmend-safe: %s: %s\n", t.job.source.c_str(), o.problem.c_str());
            // The first failure sets the exit code, and the remaining tracks are still handled.
            if (code == 0) code = o.code;
            continue;
        }
        text += t.job.source + ": " + said + "\n";
    }
    WriteOut(text);
    return code;
}

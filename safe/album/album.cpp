// The album: finding its tracks, running them on the jobs' threads, and telling
// what became of them in the output mode the command line chose.
#include "album.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "album_output.h"
#include "album_tracks.h"
#include "base/api.h"
#include "codec/api.h"
#include "journal/api.h"
#include "name_forms.h"
#include "review/api.h"
#include "table.h"
#include "track/api.h"

namespace {
// Every track below dir (IsTrackName: *.wav, *.flac and the lossy kinds, in any case;
// not following links to directories), as paths relative to it.
void FindTracks(const std::string& dir, const std::string& relative, std::vector<std::string>& found) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string full = dir + "/" + name, rel = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        if (lstat(full.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            FindTracks(full, rel, found);
        } else if (IsTrackName(name) && IsRegularFile(full)) {
            found.push_back(rel);
        }
    }
}


}  // namespace


namespace {
// A track of the album. named: the user named the track itself, so that leaving it
// alone is a failure.
AlbumTrack Track(const CommandLine& cl, const std::string& source, const std::string& relative, bool named) {
    AlbumTrack t;
    t.job.source = source;
    t.job.target = cl.output.empty() ? source : cl.output + "/" + relative;
    t.job.sidecars = SidecarBase(t.job.target, cl.settings.sidecarsDir);
    // The survey reads the header only: a track left alone is never copied. An undo
    // of a WAVE track reads it only when its journal is one of runs on a copy, so
    // that the undo's own reads are the first (see changed_test.cpp).
    if (!cl.undo || !IsWaveName(source) || JournalOfACopy(source, t.job.sidecars)) t.format = SurveyTrackFormat(source);
    if (t.format.route == TrackRoute::kRefused) {
        t.job.target = source;
        t.done = t.started = true;
        t.outcome.what = t.format.what;
        t.outcome.problem = t.format.why;
        if (!named && !t.format.damaged) t.outcome.skipped = t.format.what + "; skipped: " + t.format.why;
        else t.outcome.code = t.format.damaged ? kExitReadError : kExitBadFormat;
        if (named && t.format.lossy) t.outcome.problem = "lossy: only WAVE and FLAC tracks are taken";
    }
    t.job.sidecars = SidecarBase(t.job.target, cl.settings.sidecarsDir);
    // Left alone now, with a journal of runs on it: the track is no longer the one its
    // journal describes (re-encoded to 24 bits, say), and a run or an undo says how to go on.
    if (t.format.route == TrackRoute::kRefused && !cl.forget && !cl.clean &&
        access(JournalPath(t.job.sidecars).c_str(), F_OK) == 0) {
        t.outcome.code = kSafeUndoMismatch;
        t.outcome.skipped.clear();
        t.outcome.problem = "the track is now " + t.format.what + " (" + t.format.why +
                            "), not the track its journal describes: its undo could no longer bring it back, so "
                            "it is left as it is (" +
                            track_steps::ForgetHint(source) + ")";
    }
    return t;
}

// A path that cannot be used, as a failed track.
AlbumTrack Refused(const std::string& path, const std::string& why) {
    AlbumTrack t;
    t.job.source = t.job.target = path;
    t.outcome.code = kSafeBadPath;
    t.outcome.problem = why;
    t.done = t.started = true;
    return t;
}

// The tracks one path of the command line names: itself, or with -r every track below
// it (for --undo only those with a journal).
void AddPath(const CommandLine& cl, const std::string& path, std::vector<AlbumTrack>& album) {
    if (!IsDirectory(path)) {
        if (IsRegularFile(path)) album.push_back(Track(cl, path, BaseName(path), true));
        else album.push_back(Refused(path, access(path.c_str(), F_OK) == 0 ? "not a regular file" : NoSuchFile(path)));
        return;
    }
    if (!cl.recursive) {
        album.push_back(Refused(path, "is a directory (use -r to handle the tracks below it)"));
        return;
    }
    std::vector<std::string> found;
    FindTracks(path, "", found);
    std::string base = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    for (const std::string& rel : found) {
        if (cl.undo && access(JournalPath(SidecarBase(base + "/" + rel, cl.settings.sidecarsDir)).c_str(), F_OK) != 0)
            continue;
        album.push_back(Track(cl, base + "/" + rel, rel, false));
    }
}

// One file, one run, whatever the jobs: a track named again is left out, and said.
std::vector<AlbumTrack> EachFileOnce(const std::vector<AlbumTrack>& album) {
    std::vector<std::string> sources;
    for (const AlbumTrack& t : album) sources.push_back(t.done ? std::string() : t.job.source);
    std::vector<long> earlier = EarlierNamesOfTheSameFile(sources);
    std::vector<AlbumTrack> once;
    for (size_t k = 0; k < album.size(); ++k) {
        if (earlier[k] < 0) {
            once.push_back(album[k]);
        } else {
            Complain(album[k].job.source + ": the same file as " + album[static_cast<size_t>(earlier[k])].job.source +
                     ", handled once");
        }
    }
    return once;
}
}  // namespace

std::vector<AlbumTrack> Album(const CommandLine& cl) {
    std::vector<AlbumTrack> album;
    for (const std::string& path : cl.paths) AddPath(cl, path, album);
    return EachFileOnce(album);
}

namespace {
// After Ctrl-C: what was done, what was not, and how to go on. A track that was
// skipped as repaired already counts as done.
std::string InterruptedSummary(const std::vector<AlbumTrack>& album) {
    size_t done = 0, unchanged = 0, partly = 0, failed = 0, waiting = 0;
    for (const AlbumTrack& t : album) {
        if (!t.started) ++waiting;
        else if (t.outcome.code == 0) ++done;
        else if (t.outcome.code != kSafeInterrupted) ++failed;
        else if (t.outcome.repaired == 0) ++unchanged;
        else ++partly;
    }
    std::string text = std::to_string(done) + " done";
    if (unchanged) text += ", " + std::to_string(unchanged) + " interrupted and unchanged";
    if (partly) text += ", " + std::to_string(partly) + " interrupted part way (the journal holds each repair made)";
    if (failed) text += ", " + std::to_string(failed) + " failed";
    if (waiting) text += ", " + std::to_string(waiting) + " not started";
    return text + ": run the same command again to go on";
}
}  // namespace

// The album's review page, beside the tracks' pages (album_page.h). A track's row
// counts what its page shows (every run of its journal), or without a page (none was
// written, or a failed run took it back) what this run did.
bool WriteAlbumReview(const std::vector<AlbumTrack>& album, const SafeSettings& settings) {
    const bool preview = settings.preview;
    std::vector<AlbumPageTrack> tracks;
    for (const AlbumTrack& t : album) {
        // Where the track's page is: a preview's own, a survey's beside a journal.
        const std::string page = ReportPath(FilesBase(preview, settings.mode, t.job.sidecars));
        const AlbumTrackReview* review = access(page.c_str(), F_OK) == 0 ? CollectedReview(t.job.target) : nullptr;
        tracks.push_back({t.job.target, page, ResultInWords(t, preview, false), t.outcome.sure, t.outcome.unsure,
                          t.outcome.unremovable, t.outcome.repaired, review});
        if (review != nullptr) {
            AlbumPageTrack& row = tracks.back();
            row.sure = review->sure, row.unsure = review->unsure, row.unremovable = review->unremovable;
            row.repaired = static_cast<unsigned>(review->repaired);
        }
    }
    // A preview of a read-only archive without --sidecars writes nothing beside its
    // tracks, nor this page: it says where it could go, as each track's line does.
    std::vector<std::string> pages;
    for (const AlbumPageTrack& t : tracks) pages.push_back(t.page);
    const std::string directory = CommonDirectory(pages);
    if (preview && settings.sidecarsDir.empty() && access(directory.c_str(), W_OK | X_OK) != 0) {
        Complain("the album's preview page was not written (" + directory +
                 " cannot be written): give --sidecars DIR to have it written there");
        return true;
    }
    // It shows every track's findings: no more users may read it than may read the
    // least readable of them.
    mode_t readers = 07777;
    for (const AlbumTrack& t : album) {
        struct stat info;
        if (stat(t.job.target.c_str(), &info) == 0) readers = ModeForReadersOf(readers, info.st_mode);
    }
    const TrackReaders limit(readers);
    std::string path, error;
    if (WriteAlbumPage(tracks, preview, path, error)) return true;
    Complain(error);
    return false;
}

namespace {
// --undo of one track.
void UndoOne(const CommandLine& cl, AlbumTrack& t, const std::function<void(int)>& progress) {
    const std::vector<int64_t>* frames = cl.framesGiven ? &cl.frames : nullptr;
    t.outcome = t.format.route == TrackRoute::kCopy
                    ? UndoCopiedTrack(t.job.target, t.job.sidecars, frames, cl.settings.hashThreads,
                                      cl.settings.flacLevel, t.format, progress)
                    : UndoTrack(t.job.target, t.job.sidecars, frames, cl.settings.hashThreads);
    if (t.outcome.code == 0 && !cl.framesGiven) RemoveEmptySidecarDirectories(t.job.sidecars, cl.settings.sidecarsDir);
}

// Where a run writes, made ready: the --output copy (or the one an earlier run of
// this command made) and the --sidecars directory. False with the track's outcome set.
bool ReadyToRun(const CommandLine& cl, AlbumTrack& t) {
    if (!cl.output.empty()) {
        if (SameFile(t.job.source, t.job.target)) {
            // --output named the track's own directory: the original stays.
            t.outcome.code = kSafeBadPath;
            t.outcome.problem = t.job.target + " is the track itself: choose another --output";
            return false;
        } else if (EarlierCopy(t.job.source, t.job.target, JournalPath(t.job.sidecars), OptionsWords(cl.settings),
                               cl.settings.hashThreads)) {
            // Made by an earlier run of this command: the run goes on with it.
        } else if (access(t.job.target.c_str(), F_OK) == 0) {
            t.outcome.code = kSafeBadPath;
            t.outcome.problem = t.job.target + " exists: remove it or choose another --output";
            return false;
        } else if (!MakeDirectories(DirectoryOf(t.job.target)) || !CopyFileDurably(t.job.source, t.job.target)) {
            t.outcome.code = kSafeSidecar;
            t.outcome.problem = "cannot write the copy " + t.job.target;
            return false;
        }
    }
    if (!cl.settings.sidecarsDir.empty() && !MakeSidecarDirectory(t.job.sidecars)) {
        t.outcome.code = kSafeSidecar;
        const int error = errno;
        t.outcome.problem = "cannot make the directory " + DirectoryOf(t.job.sidecars) + ": " +
                            (error == ELOOP || error == ENOTDIR
                                 ? "a symbolic link or a file stands in its place, and sidecars are made only in "
                                   "folders below --sidecars DIR"
                                 : std::strerror(error));
        return false;
    }
    return true;
}

// The album's track k, on the thread that took it.
void HandleTrack(const CommandLine& cl, std::vector<AlbumTrack>& album, size_t k, Reporter& reporter) {
    AlbumTrack& t = album[k];
    if (t.done || AlbumInterrupted() || WavmendCheckFailed() != 0) {
        reporter.Done(k);
        return;
    }
    t.started = true;
    reporter.Began(k);
    auto progress = [&reporter, k](int h) { reporter.Progress(k, h); };
    if (cl.undo) {
        UndoOne(cl, t, progress);
    } else if (ReadyToRun(cl, t)) {
        t.outcome = t.format.route == TrackRoute::kCopy ? RunCopiedTrack(cl.settings, t.job, t.format, progress)
                                                        : RunTrack(cl.settings, t.job, progress);
    }
    // A word of the route's own ("re-encoded") follows what the track is.
    if (t.format.route == TrackRoute::kCopy)
        t.outcome.what = t.outcome.what.empty() ? t.format.what : t.format.what + ", " + t.outcome.what;
    if (t.outcome.code == kSafeInterrupted && !AlbumInterrupted()) t.outcome.code = kSafeInterrupted;
    reporter.Done(k);
}

// The code of the album's first failed track, or 0.
int FirstFailure(const std::vector<AlbumTrack>& album) {
    for (const AlbumTrack& t : album)
        if (t.outcome.code != 0) return t.outcome.code;
    return 0;
}
}  // namespace

int RunAlbum(const CommandLine& cl, std::vector<AlbumTrack>& album) {
    Reporter reporter(cl, album);
    ForEachOnThreads(album.size(), cl.jobs, [&](size_t k) { HandleTrack(cl, album, k, reporter); });
    if (const int refused = reporter.WavmendRefused()) return refused;
    const bool interrupted = AlbumInterrupted();
    int code = interrupted ? kSafeInterrupted : FirstFailure(album);
    const std::string summary = interrupted && !cl.undo ? "wavmend-safe: " + InterruptedSummary(album) + "\n"
                                                        : std::string();
    if (cl.settings.albumPage && !WriteAlbumReview(album, cl.settings) && code == 0) code = kSafeSidecar;
    if (cl.undo) {
        std::vector<std::string> pages;
        for (const AlbumTrack& t : album)
            if (t.started && t.outcome.code == 0) pages.push_back(ReportPath(t.job.sidecars));
        MarkUndoneOnAlbumPage(pages, cl.framesGiven ? &cl.frames : nullptr);
    } else if (!cl.settings.preview && cl.settings.mode != 0) {
        std::vector<std::string> previews;
        for (const AlbumTrack& t : album)
            if (t.started && t.outcome.code == 0) previews.push_back(ReportPath(PreviewBase(t.job.sidecars)));
        RemoveOutdatedAlbumPreviews(previews);
    }
    reporter.Finish(code);
    // Not after Ctrl-C: the last line then says how to go on, and the run that goes on says it.
    const std::string left = interrupted ? "" : UnsureLeftNote(album, cl.settings.mode, cl.settings.preview, cl.undo);
    if (!left.empty()) Complain(left);
    // The last line: after the table, so that it is what a user sees last.
    if (!summary.empty()) std::fputs(summary.c_str(), stderr);
    return code;
}

namespace {
// True when the track's files were left by --forget: its labels or page say its
// repairs are kept for good. They are the only record of what was changed, and an
// album page may link to the page.
bool KeptForGood(const std::string& base) {
    std::string text;
    return (ReadWholeFile(LabelsPath(base), text) &&
            text.find(std::string(kKeptForGood) + "\n") != std::string::npos) ||
           (ReadWholeFile(ReportPath(base), text) && text.find(kKeptForGoodNote) != std::string::npos);
}

// What --clean removes beside one track: without a journal every file of the
// companion's; with one, or after --forget, its preview's files and what killed runs
// left, the rest kept. Only while it holds the track's lock: a run holds it while its
// files are made (and a FLAC track's new file encoded). The lines that say so, added
// to text.
void CleanTrack(const AlbumTrack& t, std::string& text) {
    auto say = [&](const std::string& line) { text += ForStream(line, Stream::kOut) + "\n"; };
    OpenTrack track;
    std::string problem;
    // The lock first: a run that makes the journal meanwhile holds it, and what is
    // kept is judged only once no run can.
    const bool free = OpenTrackFor(t.job.source, TrackAccess::kSurvey, track, problem) != kSafeLocked;
    const bool journal = access(JournalPath(t.job.sidecars).c_str(), F_OK) == 0;
    const bool forgotten = !journal && KeptForGood(t.job.sidecars), keeps = journal || forgotten;
    if (free) {
        for (const std::string& left : CodecFor(t.format).RemoveLeftovers(t.job.source)) say("removed " + left);
        std::vector<std::string> removed = keeps ? RemovePreviewFiles(t.job.sidecars)
                                                 : RemoveCompanionFiles(t.job.sidecars, &SidecarRow::clean);
        if (keeps)
            for (const std::string& path : RemoveTemporaryFiles(t.job.sidecars)) removed.push_back(path);
        for (const std::string& path : removed) say("removed " + path);
    } else if (!journal) {
        say(t.job.source + ": kept: in use by another run of wavmend-safe");
    }
    if (journal) say(t.job.source + ": kept: it has a journal (wavmend-safe --undo removes it all)");
    if (forgotten) say(t.job.source + ": kept: its repairs are kept for good (--forget), as its labels and page say");
}
}  // namespace

int CleanAlbum(const std::vector<AlbumTrack>& album) {
    int code = 0;
    std::string text;
    std::vector<std::string> previews;
    for (const AlbumTrack& t : album) {
        if (!t.done) {
            CleanTrack(t, text);
            previews.push_back(ReportPath(PreviewBase(t.job.sidecars)));
            continue;
        }
        Complain(t.job.source + ": " + t.outcome.problem);
        if (code == 0) code = t.outcome.code;
    }
    // The album's preview page goes with the last preview page it leads to.
    RemoveOutdatedAlbumPreviews(previews);
    WriteOut(text);
    return code;
}

int ForgetAlbum(const std::vector<AlbumTrack>& album) {
    int code = 0;
    std::string text;
    std::vector<std::string> forgotten;  // the pages of the tracks forgotten
    for (const AlbumTrack& t : album) {
        std::string said;
        // A track now of a kind the companion leaves alone (re-encoded to 24 bits, say)
        // may still have a journal of its runs: that is what --forget is for.
        const bool refused = t.format.route == TrackRoute::kRefused;
        TrackOutcome o = t.done && !refused ? t.outcome : ForgetJournal(t.job.source, t.job.sidecars, said);
        if (o.code != 0) {
            Complain(t.job.source + ": " + o.problem);
            if (code == 0) code = o.code;
            continue;
        }
        text += ForStream(t.job.source + ": " + said, Stream::kOut) + "\n";
        forgotten.push_back(ReportPath(t.job.sidecars));
    }
    MarkKeptForGoodOnAlbumPage(forgotten);
    WriteOut(text);
    return code;
}

// The companion command: its command line, the tracks it finds, the album run with
// its jobs and live status, the undo, and what it prints.
#include "safe_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "album_page.h"
#include "child.h"
#include "files.h"
#include "command_words.h"
#include "track.h"
#include "track_hash.h"

namespace {
constexpr const char* kVersion = "wavmend-safe 1.0";

constexpr const char* kHelp =
    "Usage: wavmend-safe [OPTION]... [/D:N /T:N /R:N /S:N /E:N] PATH...\n"
    "       wavmend-safe --undo [--frames F1,F2,...] PATH...\n"
    "Run wavmend over tracks and albums with an undo journal, the activity log of\n"
    "each track and labels for audio editors beside it.\n"
    "\n"
    "  -r, --recursive     PATH may be a directory: every *.wav below it, sorted\n"
    "  -n, --preview       find only; the track is never opened for writing\n"
    "  -o, --output DIR    write repaired copies into DIR; the originals stay as they are\n"
    "  -j, --jobs N        handle N tracks at once (default 1)\n"
    "      --undo          put the tracks back as they were before the first run\n"
    "      --frames LIST   with --undo: only the repairs at these frames (F1,F2,...)\n"
    "      --report        also write FILE.html, a review page of the findings\n"
    "      --removed       also write FILE.removed.wav, the original minus the repair\n"
    "      --wavmend PATH  the wavmend to run (default: beside this program, else PATH)\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "  --                  end of options: every later word is a PATH\n"
    "\n"
    "The wavmend options /D /T /R /S /E are handed to wavmend as they are; /L is\n"
    "always added. Beside each track FILE: FILE.log, FILE.labels.txt and (not with\n"
    "--preview or /E:0) the journal FILE.undo.\n"
    "\n"
    "Exit status: 0 when every track succeeded; else the code of the first track that\n"
    "failed: wavmend's own (1-9, 255 for Ctrl-C), or 10 usage, 11 wavmend cannot be\n"
    "run, 12 a sidecar cannot be written, 13 the check after the run failed, 14 the\n"
    "track does not hold what its journal says (undo or run refused), 15 journal\n"
    "missing or damaged, 16 track in use, 17 a path cannot be used, 18 another\n"
    "program replaced, moved or wrote into the track during the run, 19 track\n"
    "repaired but its journal not finished (--undo it), 20 repair not synced to disk\n"
    "(--undo it), 21 scan stopped by the findings budget (64,000), 22 undo done but\n"
    "the labels not rewritten.\n";

struct CommandLine {
    SafeSettings settings;
    bool recursive = false;
    bool undo = false;
    bool framesGiven = false;
    std::vector<int64_t> frames;
    std::string output;
    unsigned jobs = 1;
    std::string wavmendOverride;
    std::vector<std::string> paths;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "wavmend-safe: %s\nTry 'wavmend-safe --help' for more information.\n",
                 message.c_str());
    return kSafeUsage;
}

// A wavmend option: "/" and one of its letters, then ":" (or "/L" alone).
bool IsWavmendOption(const std::string& word) {
    if (word.size() < 2 || word[0] != '/') return false;
    char letter = static_cast<char>(word[1] & ~0x20);
    if (word.size() == 2) return letter == 'L';
    return word[2] == ':' && std::strchr("DTRSE", letter) != nullptr;
}

bool ParseFrames(const std::string& text, std::vector<int64_t>& frames) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != std::string::npos)
            return false;
        frames.push_back(std::stoll(word));
        at = end + 1;
    }
    return !frames.empty();
}

// Returns -1 when the command should go on, else the exit code.
int ParseArguments(int argc, char** argv, CommandLine& cl) {
    enum { kUndo = 256, kFrames, kReport, kRemoved, kWavmend };
    static const option kLong[] = {
        {"recursive", no_argument, nullptr, 'r'}, {"preview", no_argument, nullptr, 'n'},
        {"output", required_argument, nullptr, 'o'}, {"jobs", required_argument, nullptr, 'j'},
        {"undo", no_argument, nullptr, kUndo}, {"frames", required_argument, nullptr, kFrames},
        {"report", no_argument, nullptr, kReport}, {"removed", no_argument, nullptr, kRemoved},
        {"wavmend", required_argument, nullptr, kWavmend}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    argv[0] = const_cast<char*>("wavmend-safe");
    opterr = 1;
    int c;
    // "-": every word that is not an option comes back in order, so wavmend's
    // options and the paths keep their places; "--" ends the options.
    while ((c = getopt_long(argc, argv, "-rno:j:hV", kLong, nullptr)) != -1) {
        switch (c) {
            case 1:
                if (IsWavmendOption(optarg)) {
                    cl.settings.options.push_back(optarg);
                } else {
                    cl.paths.push_back(optarg);
                }
                break;
            case 'r': cl.recursive = true; break;
            case 'n': cl.settings.preview = true; break;
            case 'o': cl.output = optarg; break;
            case 'j': {
                char* end = nullptr;
                long n = std::strtol(optarg, &end, 10);
                if (*optarg == '\0' || *end != '\0' || n < 1 || n > 64)
                    return UsageError(std::string("--jobs wants a number from 1 to 64, not '") + optarg + "'");
                cl.jobs = static_cast<unsigned>(n);
                break;
            }
            case kUndo: cl.undo = true; break;
            case kFrames:
                cl.framesGiven = true;
                if (!ParseFrames(optarg, cl.frames))
                    return UsageError(std::string("--frames wants frame numbers like 1234,5678, not '") + optarg + "'");
                break;
            case kReport: cl.settings.report = true; break;
            case kRemoved: cl.settings.removed = true; break;
            // Absolute now: wavmend runs in a private directory, where a relative
            // name would name nothing.
            case kWavmend: cl.wavmendOverride = FromWorkingDirectory(optarg); break;
            case 'h': std::fputs(kHelp, stdout); return 0;
            case 'V': std::printf("%s\n", kVersion); return 0;
            default: return kSafeUsage;  // getopt has said what was wrong
        }
    }
    for (int k = optind; k < argc; ++k) cl.paths.push_back(argv[k]);
    if (cl.paths.empty()) return UsageError("no track or directory given");
    if (cl.framesGiven && !cl.undo) return UsageError("--frames goes with --undo");
    if (cl.framesGiven && (cl.paths.size() != 1 || cl.recursive))
        return UsageError("--frames names frames of one track: give exactly one track, without -r");
    if (cl.undo && (cl.settings.preview || !cl.output.empty() || !cl.settings.options.empty() ||
                    cl.settings.report || cl.settings.removed))
        return UsageError("--undo takes no other options but -r, --frames and --jobs");
    if (cl.settings.preview && !cl.output.empty()) return UsageError("--preview writes no tracks: drop --output");
    return -1;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (size_t k = 0; k < n; ++k)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + k])) != suffix[k]) return false;
    return true;
}

// Every *.wav below dir (not following links to directories), as paths relative to it.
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
        } else if (EndsWithNoCase(name, ".wav") && !EndsWithNoCase(name, ".removed.wav") &&
                   IsRegularFile(full)) {
            found.push_back(rel);
        }
    }
}

struct AlbumTrack {
    TrackJob job;
    TrackOutcome outcome;
    bool started = false, done = false;
};

bool MakeDirectories(const std::string& path) {
    if (path.empty() || IsDirectory(path)) return true;
    if (!MakeDirectories(DirectoryOf(path)) && DirectoryOf(path) != path) return false;
    return mkdir(path.c_str(), 0777) == 0 || IsDirectory(path);
}

// The tracks of the album, in order; paths that cannot be used become failed tracks.
std::vector<AlbumTrack> Album(const CommandLine& cl) {
    std::vector<AlbumTrack> album;
    auto add = [&](const std::string& source, const std::string& relative) {
        AlbumTrack t;
        t.job.source = source;
        t.job.target = cl.output.empty() ? source : cl.output + "/" + relative;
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
            std::string base = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
            for (const std::string& rel : found) {
                if (cl.undo && access(JournalPath(base + "/" + rel).c_str(), F_OK) != 0) continue;
                add(base + "/" + rel, rel);
            }
        } else if (IsRegularFile(path)) {
            add(path, BaseName(path));
        } else {
            refuse(path, access(path.c_str(), F_OK) == 0 ? "not a regular file" : "no such file");
        }
    }
    return album;
}

// Runs wavmend once with the options on a tiny valid file: wavmend itself judges
// its options, and a bad one is reported before any track is touched.
int CheckWavmendOptions(const SafeSettings& settings) {
    std::string dir = MakePrivateDirectory(false);
    if (dir.empty()) {
        std::fprintf(stderr, "wavmend-safe: cannot make a private directory: %s\n", std::strerror(errno));
        return kSafeSidecar;
    }
    static const unsigned char kEmptyWave[44] = {
        'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
        0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    std::string probe = dir + "/track.wav";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool written = fd >= 0 && WriteAllAt(fd, kEmptyWave, sizeof kEmptyWave, -1);
    if (fd >= 0) written = close(fd) == 0 && written;
    if (!written) {
        // A full (or read-only) TMPDIR: say so, rather than blame wavmend.
        std::fprintf(stderr, "wavmend-safe: cannot write in the private directory %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        RemoveTree(dir);
        return kSafeSidecar;
    }
    std::vector<std::string> args = settings.options;
    args.push_back("/L");
    args.push_back("track.wav");
    ChildResult child = RunWavmend(settings.wavmend, args, dir, -1, nullptr);
    RemoveTree(dir);
    if (child.exitCode == 0) return 0;
    if (child.exitCode == 7) {
        // wavmend's own message: the lines between its banner and its usage text.
        std::string text = child.output, message;
        size_t at = text.find("\r\n");
        at = at == std::string::npos ? text.size() : at + 2;
        size_t usage = text.find("Usage:", at);
        std::string middle = text.substr(at, usage == std::string::npos ? std::string::npos : usage - at);
        for (char ch : middle)
            if (ch != '\r' && ch != '\n') message += ch;
            else if (!message.empty() && message.back() != ' ') message += ' ';
        while (!message.empty() && message.back() == ' ') message.pop_back();
        std::fprintf(stderr, "wavmend-safe: wavmend refused the options: %s\n",
                     message.empty() ? "(no message)" : message.c_str());
        return 7;
    }
    std::fprintf(stderr, "wavmend-safe: %s cannot be run (exit %d)\n", settings.wavmend.c_str(), child.exitCode);
    return kSafeNoWavmend;
}

int ModeOf(const std::vector<std::string>& options) {
    int mode = 1;
    for (const std::string& o : options) {
        if (o.size() < 3 || (o[1] & ~0x20) != 'E') continue;
        const std::string upper = UpperCaseAscii(o);
        int32_t value = 0;
        if (ParseWholeNumber(upper.c_str() + 3, value)) mode = static_cast<int>(EliminateModeOf(value));
    }
    return mode;
}

size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

std::string Pad(const std::string& text, size_t width) {
    size_t w = DisplayWidth(text);
    return text + std::string(w < width ? width - w : 0, ' ');
}

std::string ResultWord(const AlbumTrack& t, bool preview, bool undo) {
    if (!t.started) return "not started";
    if (t.outcome.code == 0) return undo ? "restored" : preview ? "preview" : "ok";
    if (t.outcome.code == kSafeInterrupted) return "interrupted";
    return "failed (" + std::to_string(t.outcome.code) + ")";
}

std::string TrackLine(const AlbumTrack& t, bool preview, bool undo) {
    std::string line = t.job.target + ": ";
    if (undo) {
        if (t.outcome.code == 0)
            line += std::to_string(t.outcome.repaired) + (t.outcome.repaired == 1 ? " frame" : " frames") + " put back; ";
    } else if (t.outcome.ran) {
        line += std::to_string(t.outcome.sure) + " sure, " + std::to_string(t.outcome.unsure) + " unsure, " +
                std::to_string(t.outcome.unremovable) + " unremovable; " + std::to_string(t.outcome.repaired) +
                (preview ? " to repair; " : " repaired; ");
        std::string rate = TrackRateNote(t.job.target, int64_t{t.outcome.sure} + t.outcome.unsure + t.outcome.unremovable);
        if (!rate.empty()) line += rate + "; ";
        if (t.outcome.scanStoppedAt >= 0)
            line += "scan stopped at frame " + std::to_string(t.outcome.scanStoppedAt) + " (findings budget); ";
    }
    return line + ResultWord(t, preview, undo);
}

void PrintTable(const std::vector<AlbumTrack>& album, bool preview, bool undo) {
    std::string total = std::to_string(album.size()) + (album.size() == 1 ? " track" : " tracks");
    size_t width = DisplayWidth(total);  // the first column holds the total's label too
    for (const AlbumTrack& t : album) width = std::max(width, DisplayWidth(t.job.target));
    unsigned sure = 0, unsure = 0, unremovable = 0, repaired = 0, failed = 0;
    if (undo) {
        std::printf("\n%s  %9s  %s\n", Pad("track", width).c_str(), "put back", "result");
        for (const AlbumTrack& t : album) {
            std::printf("%s  %9u  %s\n", Pad(t.job.target, width).c_str(), t.outcome.repaired,
                        ResultWord(t, preview, undo).c_str());
            repaired += t.outcome.repaired;
            if (t.outcome.code != 0 || !t.started) ++failed;
        }
        std::printf("%s  %9u  %s\n", Pad(total, width).c_str(), repaired,
                    failed == 0 ? "all ok" : (std::to_string(failed) + " not ok").c_str());
        return;
    }
    std::printf("\n%s  %6s  %6s  %11s  %9s  %s\n", Pad("track", width).c_str(), "sure", "unsure",
                "unremovable", preview ? "to repair" : "repaired", "result");
    for (const AlbumTrack& t : album) {
        const TrackOutcome& o = t.outcome;
        std::printf("%s  %6u  %6u  %11u  %9u  %s\n", Pad(t.job.target, width).c_str(), o.sure, o.unsure,
                    o.unremovable, o.repaired, ResultWord(t, preview, undo).c_str());
        sure += o.sure;
        unsure += o.unsure;
        unremovable += o.unremovable;
        repaired += o.repaired;
        if (o.code != 0 || !t.started) ++failed;
    }
    std::printf("%s  %6u  %6u  %11u  %9u  %s\n", Pad(total, width).c_str(), sure, unsure, unremovable,
                repaired, failed == 0 ? "all ok" : (std::to_string(failed) + " not ok").c_str());
}

// The live status line on a terminal and the per-track lines in album order.
class Reporter {
public:
    Reporter(std::vector<AlbumTrack>& album, bool preview, bool undo)
        : album_(album), preview_(preview), undo_(undo), terminal_(isatty(1) != 0) {}

    void Progress(size_t index, int hundredths) {
        if (!terminal_) return;
        std::lock_guard<std::mutex> hold(lock_);
        char line[512];
        std::snprintf(line, sizeof line, "\r\033[K[%zu/%zu] %.200s %d.%02d%%", index + 1, album_.size(),
                      BaseName(album_[index].job.target).c_str(), hundredths / 100, hundredths % 100);
        std::fputs(line, stdout);
        std::fflush(stdout);
        statusShown_ = true;
    }

    void Done(size_t index) {
        std::lock_guard<std::mutex> hold(lock_);
        album_[index].done = true;
        const TrackOutcome& o = album_[index].outcome;
        if (o.code != 0 && o.code != kSafeInterrupted)
            std::fprintf(stderr, "%swavmend-safe: %s: %s\n", ClearStatus(), album_[index].job.source.c_str(),
                         o.problem.c_str());
        while (printed_ < album_.size() && album_[printed_].done) {
            std::printf("%s%s\n", ClearStatus(), TrackLine(album_[printed_], preview_, undo_).c_str());
            ++printed_;
        }
        std::fflush(stdout);
    }

    void Finish() {
        std::lock_guard<std::mutex> hold(lock_);
        std::fputs(ClearStatus(), stdout);
        for (; printed_ < album_.size(); ++printed_)
            std::printf("%s\n", TrackLine(album_[printed_], preview_, undo_).c_str());
    }

private:
    const char* ClearStatus() {
        if (!statusShown_) return "";
        statusShown_ = false;
        std::fputs("\r\033[K", stdout);
        return "";
    }
    std::vector<AlbumTrack>& album_;
    bool preview_, undo_, terminal_;
    bool statusShown_ = false;
    size_t printed_ = 0;
    std::mutex lock_;
};

// The album's review page, beside the tracks' pages (album_page.h).
bool WriteAlbumReview(const std::vector<AlbumTrack>& album, bool preview) {
    std::vector<AlbumPageTrack> tracks;
    for (const AlbumTrack& t : album)
        tracks.push_back({t.job.target, ResultWord(t, preview, false), t.outcome.sure, t.outcome.unsure,
                          t.outcome.unremovable, t.outcome.repaired, CollectedReview(t.job.target)});
    std::string path, error;
    if (WriteAlbumPage(tracks, preview, path, error)) return true;
    std::fprintf(stderr, "wavmend-safe: %s\n", error.c_str());
    return false;
}

int RunAlbum(const CommandLine& cl, std::vector<AlbumTrack>& album) {
    Reporter reporter(album, cl.settings.preview, cl.undo);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k = next++; k < album.size(); k = next++) {
            AlbumTrack& t = album[k];
            if (t.done) {
                reporter.Done(k);
                continue;
            }
            if (AlbumInterrupted()) {
                reporter.Done(k);
                continue;
            }
            t.started = true;
            if (cl.undo) {
                t.outcome = UndoTrack(t.job.target, cl.framesGiven ? &cl.frames : nullptr, cl.settings.hashThreads);
            } else {
                bool ready = true;
                if (t.job.target != t.job.source) {
                    if (access(t.job.target.c_str(), F_OK) == 0) {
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
                if (ready)
                    t.outcome = RunTrack(cl.settings, t.job, [&, k](int h) { reporter.Progress(k, h); });
            }
            if (t.outcome.code == kSafeInterrupted && !AlbumInterrupted()) t.outcome.code = kSafeInterrupted;
            reporter.Done(k);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned j = 1; j < std::min<size_t>(cl.jobs, album.size()); ++j) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    reporter.Finish();
    if (album.size() > 1) PrintTable(album, cl.settings.preview, cl.undo);
    std::fflush(stdout);
    if (cl.settings.report && !cl.undo && album.size() > 1 && !WriteAlbumReview(album, cl.settings.preview)) return kSafeSidecar;
    if (cl.undo) {
        std::vector<std::string> undone;
        for (const AlbumTrack& t : album)
            if (t.started && t.outcome.code == 0) undone.push_back(t.job.target);
        MarkUndoneOnAlbumPage(undone, cl.framesGiven ? &cl.frames : nullptr);
    }
    if (AlbumInterrupted()) return kSafeInterrupted;
    for (const AlbumTrack& t : album)
        if (t.outcome.code != 0) return t.outcome.code;
    return 0;
}
}  // namespace

int SafeMain(int argc, char** argv) {
    InstallInterruptHandling();
    CommandLine cl;
    int code = ParseArguments(argc, argv, cl);
    if (code >= 0) return code;
    cl.settings.hashThreads = HashThreads(cl.jobs);
    std::vector<AlbumTrack> album = Album(cl);
    if (!cl.undo) {
        cl.settings.wavmend = FromWorkingDirectory(FindWavmend(cl.wavmendOverride));
        if (cl.settings.wavmend.empty()) {
            std::fprintf(stderr, "wavmend-safe: %s\n",
                         cl.wavmendOverride.empty() ? "wavmend is neither beside wavmend-safe nor on PATH"
                                                    : ("cannot run " + cl.wavmendOverride).c_str());
            return kSafeNoWavmend;
        }
        if (int bad = CheckWavmendOptions(cl.settings)) return bad;
        cl.settings.mode = ModeOf(cl.settings.options);
        if (!cl.output.empty() && !MakeDirectories(cl.output)) {
            std::fprintf(stderr, "wavmend-safe: cannot make the directory %s\n", cl.output.c_str());
            return kSafeBadPath;
        }
    }
    return RunAlbum(cl, album);
}

// Sidecar files of a track.
#include "sidecars.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "files.h"
#include "input_file.h"
#include "album_page.h"
#include "report.h"
#include "report_html.h"
#include "wave_walk.h"

// Both temporary files are tried even when the first cannot be opened, and failed_ keeps the final
// path of the first failure, which Ready and Failed report. Commit later fills these descriptors
// through Finish and renames the files through Place. O_NOFOLLOW makes the open fail when the
// temporary name is a link, so nothing is truncated through one.
PendingSidecars::PendingSidecars(const std::string& track) {
    log_.path = LogPath(track);
    labels_.path = LabelsPath(track);
    for (Pending* p : {&log_, &labels_}) {
        p->fd = open((p->path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (p->fd < 0 && failed_.empty()) failed_ = p->path;
    }
}

PendingSidecars::~PendingSidecars() {
    for (Pending* p : {&log_, &labels_}) {
        // Finish sets fd to -1, so only files that never reached Commit are closed and removed
        // here; after a Commit nothing is left to do.
        if (p->fd < 0) continue;
        close(p->fd);
        unlink((p->path + ".tmp").c_str());
    }
}

bool PendingSidecars::Finish(Pending& p, const std::string& text) {
    // Not synced: the log and the labels are copies of what wavmend and the journal
    // hold, and the rename keeps a reader from ever seeing half a file.
    bool ok = p.fd >= 0 && WriteAllAt(p.fd, text.data(), text.size(), -1);
    // The close comes first in the condition so that the descriptor is released even after a
    // failed write; an error told only at the close counts as a failed write too.
    if (p.fd >= 0) ok = close(p.fd) == 0 && ok;
    // Keeps the destructor from closing the descriptor again and from unlinking a name that is no
    // longer this object's.
    p.fd = -1;
    if (!ok && failed_.empty()) failed_ = p.path;
    return ok;
}

bool PendingSidecars::Place(Pending& p) {
    std::string temporary = p.path + ".tmp";
    if (rename(temporary.c_str(), p.path.c_str()) == 0) return true;
    // Each failed rename takes away its own temporary file; the other file's is left to Commit.
    unlink(temporary.c_str());
    if (failed_.empty()) failed_ = p.path;
    return false;
}

bool PendingSidecars::Commit(const std::string& logText, const std::string& labelText) {
    // Both written before either goes into place, and the labels only after the log:
    // when one fails the run's repairs are put back, and labels saying "repaired"
    // must not be left beside a track that holds none of them.
    bool written = Finish(log_, logText);
    // Finish stands before the && so that the labels' descriptor is closed even when the log has
    // failed.
    written = Finish(labels_, labelText) && written;
    if (!written) {
        // The descriptors are -1 by now, so the destructor would leave these files behind.
        for (Pending* p : {&log_, &labels_}) unlink((p->path + ".tmp").c_str());
        return false;
    }
    // False can still leave a new log in place, when only the labels' rename failed, but never new
    // labels without their log.
    if (Place(log_)) return Place(labels_);
    unlink((labels_.path + ".tmp").c_str());
    return false;
}

namespace {
constexpr int kEnvelopeColumns = 1200;

struct Samples {
    int fd;
    WaveLayout layout;
    int64_t frames;
    const std::map<int64_t, FrameValue>* substitute;  // frames read as these values

    // Frames [first, first + count) as interleaved stereo; outside the data: 0. One
    // read, and the substitutes walked from the first at or after first.
    void ReadStereo(int64_t first, int count, int16_t* stereo) const {
        std::fill_n(stereo, 2 * static_cast<size_t>(count), int16_t{0});
        int64_t lo = std::max<int64_t>(first, 0), hi = std::min<int64_t>(first + count, frames);
        if (hi > lo) {
            unsigned char* bytes = reinterpret_cast<unsigned char*>(stereo + 2 * (lo - first));
            ReadAllAt(fd, bytes, static_cast<size_t>(hi - lo) * 4, layout.dataStart + 4 * static_cast<uint64_t>(lo));
            // The file's samples are little-endian; on a big-endian host, turn them.
            if constexpr (std::endian::native == std::endian::big)
                for (int64_t k = 2 * (lo - first); k < 2 * (hi - first); ++k)
                    stereo[k] = static_cast<int16_t>(static_cast<uint16_t>(stereo[k]) >> 8 | static_cast<uint16_t>(stereo[k]) << 8);
        }
        if (substitute == nullptr) return;
        for (auto it = substitute->lower_bound(first); it != substitute->end() && it->first < first + count; ++it) {
            stereo[2 * (it->first - first)] = it->second.left;
            stereo[2 * (it->first - first) + 1] = it->second.right;
        }
    }

    // The same into left and right.
    void Read(int64_t first, int count, int16_t* left, int16_t* right) const {
        std::vector<int16_t> stereo(2 * static_cast<size_t>(count));
        ReadStereo(first, count, stereo.data());
        for (int k = 0; k < count; ++k) {
            left[k] = stereo[2 * static_cast<size_t>(k)];
            right[k] = stereo[2 * static_cast<size_t>(k) + 1];
        }
    }
};

// One column of the overview: the lowest and highest sample of each channel, read
// in pieces into bytes (a buffer of the caller's, kept from column to column).
EnvelopeColumn ColumnOf(const Samples& track, int64_t from, int64_t to, std::vector<unsigned char>& bytes) {
    EnvelopeColumn column{{32767, 32767}, {-32768, -32768}};
    const int64_t piece = static_cast<int64_t>(bytes.size() / 4);
    for (int64_t at = from; at < to; at += piece) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(piece, to - at));
        if (!ReadAllAt(track.fd, bytes.data(), n * 4, track.layout.dataStart + 4 * static_cast<uint64_t>(at)))
            std::fill_n(bytes.begin(), n * 4, 0);
        int16_t low[2] = {32767, 32767}, high[2] = {-32768, -32768};
        for (size_t k = 0; k < n; ++k) {
            const unsigned char* b = &bytes[4 * k];
            const int16_t l = static_cast<int16_t>(b[0] | b[1] << 8), r = static_cast<int16_t>(b[2] | b[3] << 8);
            low[0] = std::min(low[0], l);
            high[0] = std::max(high[0], l);
            low[1] = std::min(low[1], r);
            high[1] = std::max(high[1], r);
        }
        for (int ch = 0; ch < 2; ++ch) {
            column.low[ch] = std::min(column.low[ch], low[ch]);
            column.high[ch] = std::max(column.high[ch], high[ch]);
        }
    }
    return column;
}

// The overview's columns of the track as it is on disk (never with substituted
// samples: the page draws the track after), read by threads threads at once (each
// a share of the columns): the whole track is read, the longest part of the page's
// cost.
std::vector<EnvelopeColumn> Envelope(const Samples& track, unsigned threads) {
    if (track.frames == 0) return {};
    const int64_t count = std::min<int64_t>(kEnvelopeColumns, track.frames);
    std::vector<EnvelopeColumn> columns(static_cast<size_t>(count));
    auto share = [&](unsigned part) {
        std::vector<unsigned char> bytes(1 << 18);
        for (int64_t c = count * part / threads; c < count * (part + 1) / threads; ++c)
            columns[static_cast<size_t>(c)] =
                ColumnOf(track, track.frames * c / count, track.frames * (c + 1) / count, bytes);
    };
    std::vector<std::thread> workers;
    for (unsigned part = 1; part < threads; ++part) workers.emplace_back(share, part);
    share(0);
    for (std::thread& t : workers) t.join();
    return columns;
}

// The review page's reader of the stretches to listen to.
struct Stretches {
    const Samples& before;
    const Samples& after;
};

void ReadStretch(void* context, int64_t first, int count, int16_t* before, int16_t* after) {
    const Stretches& s = *static_cast<const Stretches*>(context);
    s.before.ReadStereo(first, count, before);
    s.after.ReadStereo(first, count, after);
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text.empty() ? "(defaults)" : text;
}

// Writes a track of the same size and layout as after, whose samples are before minus after:
// silence but for what the repair took away. Only frames named by the findings or by old are
// compared, so a change elsewhere would not show.
bool WriteRemoved(const SidecarRequest& request, const Samples& before, const Samples& after,
                  std::string& why) {
    std::string path = RemovedPath(request.base);
    struct stat info;
    if (fstat(after.fd, &info) != 0) {
        why = "cannot read the track";
        return false;
    }
    uint64_t size = static_cast<uint64_t>(info.st_size);
    // A header may promise more than the file holds: with dataStart 44, dataSize 4000 and a size
    // of 2044, dataEnd is 2044 and nothing is copied after the samples.
    uint64_t dataEnd = std::min<uint64_t>(size, after.layout.dataStart + uint64_t{after.layout.dataSize});
    int fd = open((path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Extending the empty file fills it with zeros, so every sample not written below is already
    // silent.
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    // Everything outside the samples is the track's own: header, other chunks.
    std::vector<char> bytes(1 << 16);
    auto copy = [&](uint64_t from, uint64_t to) {
        for (uint64_t at = from; ok && at < to;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), to - at));
            ok = ReadAllAt(after.fd, bytes.data(), n, at) &&
                 WriteAllAt(fd, bytes.data(), n, static_cast<int64_t>(at));
            at += n;
        }
    };
    copy(0, after.layout.dataStart);
    copy(dataEnd, size);
    // A private copy's header says 44,100 Hz (what wavmend takes): the removed-clicks
    // track takes the track's own rate.
    if (ok && request.rate != 44100 && after.layout.dataStart >= 32) {
        // In the usual header the sample rate is at byte 24 and the bytes per second at 28, both
        // with the low byte first. For 48000 Hz they are 80 BB 00 00 and, for 192000, 00 EE 02 00.
        // The check for 32 bytes before the samples keeps this write out of the audio.
        unsigned char rates[8];
        for (int k = 0; k < 4; ++k) {
            rates[k] = static_cast<unsigned char>(request.rate >> (8 * k));
            rates[4 + k] = static_cast<unsigned char>((uint64_t{request.rate} * 4) >> (8 * k));
        }
        ok = WriteAllAt(fd, rates, sizeof rates, 24);
    }
    // A frame named by both lists is handled once, and in ascending order.
    std::set<int64_t> frames;
    for (const LogFinding& f : request.findings) frames.insert(f.frame);
    for (const FrameValue& v : request.old) frames.insert(v.frame);
    for (int64_t frame : frames) {
        if (!ok || frame < 0 || frame >= after.frames) continue;
        int16_t bl, br, al, ar;
        before.Read(frame, 1, &bl, &br);
        after.Read(frame, 1, &al, &ar);
        if (bl == al && br == ar) continue;
        auto difference = [](int16_t a, int16_t b) {
            // The subtraction is done in int and then limited: 30000 - (-10000) = 40000 becomes
            // 32767 instead of wrapping to a negative sample.
            return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(a - b, -32768, 32767)));
        };
        uint16_t l = difference(bl, al), r = difference(br, ar);
        unsigned char sample[4] = {static_cast<unsigned char>(l), static_cast<unsigned char>(l >> 8),
                                   static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8)};
        // A frame is two 16-bit samples, 4 bytes: with dataStart 44, frame 1000 lies at byte 4044.
        ok = WriteAllAt(fd, sample, 4, static_cast<int64_t>(after.layout.dataStart + 4 * static_cast<uint64_t>(frame)));
    }
    if (fd >= 0) ok = fsync(fd) == 0 && close(fd) == 0 && ok;
    // Until this rename an earlier removed-clicks track stays as it was.
    if (ok) ok = rename((path + ".tmp").c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink((path + ".tmp").c_str());
        why = "cannot write " + path;
    }
    return ok;
}
}  // namespace

namespace {
// The page's facts and undo commands, from the request.
ReportInput PageFacts(const SidecarRequest& request, int64_t frames) {
    ReportInput input;
    input.trackName = request.target;
    input.frames = frames;
    input.rate = request.rate;
    input.options = request.options;
    input.preview = request.preview;
    for (const LogFinding& f : request.findings) {
        if (f.kind == PopClass::kSure) ++input.sure;
        if (f.kind == PopClass::kUnsure) ++input.unsure;
        if (f.kind == PopClass::kUnremovable) ++input.unremovable;
    }
    // Undo commands that work from any folder: the track by its whole path; with
    // --sidecars, whose place follows the track's path as it was given, from the
    // run's own folder with the words as given.
    if (request.sidecarsDir.empty()) {
        input.undoTarget = ShellQuoted(WholePath(request.target));
    } else {
        input.undoPrefix = "cd " + ShellQuoted(AbsolutePath(".")) + " && ";
        input.undoTarget = "--sidecars " + ShellQuoted(request.sidecarsDir) + " " + ShellQuoted(request.target);
    }
    input.undoCommand = UndoCommand(input.undoPrefix, "N", input.undoTarget);
    input.scanStoppedAt = request.scanStoppedAt;
    return input;
}

bool WritePage(const SidecarRequest& request, const Samples& before, const Samples& after, std::string& why) {
    ReportInput input = PageFacts(request, after.frames);
    // The overview's envelope (the whole track read) by the other threads, while this
    // one reads the findings' samples and their stretches to listen to, and draws the
    // findings' part of the page.
    const unsigned threads = std::max(1u, request.threads);
    std::vector<EnvelopeColumn> envelope;
    std::thread reader;
    if (threads > 1) reader = std::thread([&] { envelope = Envelope(after, threads - 1); });
    for (size_t k = 0; k < request.findings.size(); ++k) {
        const LogFinding& f = request.findings[k];
        const FindingAction action = request.actions[k];
        ReportFinding r;
        r.frame = f.frame;
        r.kind = f.kind == PopClass::kSure     ? FindingKind::kSure
                 : f.kind == PopClass::kUnsure ? FindingKind::kUnsure
                                               : FindingKind::kUnremovable;
        r.channel = f.channel;
        r.repaired = action == FindingAction::kRepaired || action == FindingAction::kWouldRepair;
        r.undone = action == FindingAction::kUndone;
        before.Read(f.frame - kReportSide, kReportSpan, r.before[0], r.before[1]);
        after.Read(f.frame - kReportSide, kReportSpan, r.after[0], r.after[1]);
        input.findings.push_back(r);
    }
    Stretches stretches{before, after};
    PrepareFindings(input.findings, ReadStretch, &stretches);
    const std::string findings = ReportFindings(input);
    if (reader.joinable())
        reader.join();
    else
        envelope = Envelope(after, 1);
    input.envelope = std::move(envelope);
    // Written in its pieces, so that the findings' part is not copied once more.
    std::string tail;
    AppendPageTail(tail);
    if (!WritePageFile({ReportPageHead(input), findings, tail}, ReportPath(request.base), why)) return false;
    CollectForAlbum(input);
    return true;
}
}  // namespace

// The findings, actions, old samples, rate and descriptors keep their defaults for the caller to
// fill; SamplesOf refuses a request whose afterFd is still -1.
SidecarRequest RequestFor(const SafeSettings& settings, const std::string& target, const std::string& base) {
    SidecarRequest request;
    request.target = target;
    request.base = base;
    request.sidecarsDir = settings.sidecarsDir;
    request.page = settings.report;
    request.removed = settings.removed;
    request.preview = settings.preview;
    request.options = Joined(settings.options);
    request.threads = settings.hashThreads;
    return request;
}

bool WriteExtraSidecars(const SidecarRequest& request, std::string& why) {
    if (!request.page && !request.removed) return true;
    struct stat info;
    InputFile file;
    file.fd = request.afterFd;
    WaveLayout layout;
    if (request.afterFd < 0 || fstat(request.afterFd, &info) != 0 ||
        (file.length = static_cast<uint64_t>(info.st_size),
         WalkWaveHeader(file, layout, nullptr, nullptr) != kWalkOk)) {
        why = "cannot read the track for its review files";
        return false;
    }
    int64_t frames = std::min<int64_t>(layout.dataSize, static_cast<int64_t>(info.st_size) - layout.dataStart) / 4;
    std::map<int64_t, FrameValue> old;
    for (const FrameValue& v : request.old) old[v.frame] = v;
    Samples after{request.afterFd, layout, frames, nullptr};
    Samples before = request.beforeFd >= 0 ? Samples{request.beforeFd, layout, frames, nullptr}
                                           : Samples{request.afterFd, layout, frames, &old};
    if (request.removed && !WriteRemoved(request, before, after, why)) return false;
    return !request.page || WritePage(request, before, after, why);
}

std::string WholePath(const std::string& path) {
    // A path ending in a slash has no name of its own to keep, so it is resolved whole.
    if (!path.empty() && path.back() == '/') return AbsolutePath(path);
    std::string directory = AbsolutePath(DirectoryOf(path));
    // The root is left out here so that a track directly below it gets one slash, not two.
    return (directory == "/" ? "" : directory) + "/" + BaseName(path);
}

// Sidecar files of a track.
#include "sidecars.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "album_page.h"
#include "base/api.h"
#include "input_file.h"
#include "review_page.h"
#include "track_samples.h"
#include "wave_walk.h"

PendingSidecars::PendingSidecars(const std::string& track) {
    for (auto [p, path] : {std::pair{&log_, LogPath(track)}, std::pair{&labels_, LabelsPath(track)}})
        if (!MakeNewFile(path, 0666, *p) && failed_.empty()) failed_ = path, error_ = p->error;
}

std::string PendingSidecars::FailedWhy() const { return failed_ + ": " + std::strerror(error_); }

bool PendingSidecars::Finish(NewFile& p, const std::string& text) {
    // Not synced: the log and the labels are copies of what wavmend and the journal
    // hold, and the rename keeps a reader from ever seeing half a file.
    const bool ok = p.fd >= 0 && WriteAllAt(p.fd, text.data(), text.size(), -1);
    if (!ok && failed_.empty()) failed_ = p.path, error_ = p.fd >= 0 ? errno : EBADF;
    return ok;
}

bool PendingSidecars::Place(NewFile& p) {
    if (PlaceNewFile(p, false)) return true;
    DropNewFile(p);
    if (failed_.empty()) failed_ = p.path, error_ = p.error;
    return false;
}

bool PendingSidecars::Commit(const std::string& logText, const std::string& labelText) {
    // Both written before either goes into place, and the labels only after the log:
    // when one fails the run's repairs are put back, and labels saying "repaired"
    // must not be left beside a track that holds none of them.
    bool written = Finish(log_, logText);
    written = Finish(labels_, labelText) && written;
    if (!written) {
        DropNewFile(log_);
        DropNewFile(labels_);
        return false;
    }
    if (Place(log_)) return Place(labels_);
    DropNewFile(labels_);
    return false;
}

namespace {
std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text.empty() ? "(defaults)" : text;
}

bool WriteRemoved(const SidecarRequest& request, const Samples& before, const Samples& after, std::string& why) {
    std::string path = RemovedPath(request.base);
    struct stat info;
    if (fstat(after.fd, &info) != 0) {
        why = "cannot read the track";
        return false;
    }
    uint64_t size = static_cast<uint64_t>(info.st_size);
    uint64_t dataEnd = std::min<uint64_t>(size, after.layout.dataStart + uint64_t{after.layout.dataSize});
    NewFile made;
    bool ok = MakeNewFile(path, 0644, made) && ftruncate(made.fd, static_cast<off_t>(size)) == 0;
    const int fd = made.fd;
    // Everything outside the samples is the track's own: header, other chunks.
    std::vector<char> bytes(1 << 16);
    auto copy = [&](uint64_t from, uint64_t to) {
        for (uint64_t at = from; ok && at < to;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), to - at));
            ok = ReadAllAt(after.fd, bytes.data(), n, at) && WriteAllAt(fd, bytes.data(), n, static_cast<int64_t>(at));
            at += n;
        }
    };
    copy(0, after.layout.dataStart);
    copy(dataEnd, size);
    // A private copy's header says 44,100 Hz (what wavmend takes): the removed-clicks
    // track takes the track's own rate.
    if (ok && request.rate != 44100 && after.layout.dataStart >= 32) {
        unsigned char rates[8];
        for (int k = 0; k < 4; ++k) {
            rates[k] = static_cast<unsigned char>(request.rate >> (8 * k));
            rates[4 + k] = static_cast<unsigned char>((uint64_t{request.rate} * 4) >> (8 * k));
        }
        ok = WriteAllAt(fd, rates, sizeof rates, 24);
    }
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
            return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(a - b, -32768, 32767)));
        };
        uint16_t l = difference(bl, al), r = difference(br, ar);
        unsigned char sample[4] = {static_cast<unsigned char>(l), static_cast<unsigned char>(l >> 8),
                                   static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8)};
        ok = WriteAllAt(fd, sample, 4, static_cast<int64_t>(after.layout.dataStart + 4 * static_cast<uint64_t>(frame)));
    }
    ok = ok && PlaceNewFile(made, true);
    if (!ok) why = "cannot write " + path;
    return ok;
}
}  // namespace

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

int64_t PageFrames(const WaveLayout& layout, uint64_t size) {
    return std::min<int64_t>(layout.dataSize, static_cast<int64_t>(size) - layout.dataStart) / 4;
}

bool PageWanted(const SafeSettings& settings, const std::string& base) {
    return settings.report || access(ReportPath(base).c_str(), F_OK) == 0;
}

namespace {
// The track's samples a request names: after as the file holds them, before from
// beforeFd or as after with the old samples put back. Never copied: before points
// at old.
struct RequestSamples {
    std::map<int64_t, FrameValue> old;
    Samples before{}, after{};
};

// Walks the track's header; false, with why, when it cannot be read.
bool SamplesOf(const SidecarRequest& request, RequestSamples& s, std::string& why) {
    WaveLayout layout;
    uint64_t size = 0;
    if (!WalkHeaderOf(request.afterFd, layout, size)) {
        why = "cannot read the track for its review files";
        return false;
    }
    const int64_t frames = PageFrames(layout, size);
    for (const FrameValue& v : request.old) s.old[v.frame] = v;
    s.after = Samples{request.afterFd, layout, frames, nullptr};
    s.before = request.beforeFd >= 0 ? Samples{request.beforeFd, layout, frames, nullptr}
                                     : Samples{request.afterFd, layout, frames, &s.old};
    return true;
}
}  // namespace

MadePage MakeReviewPage(const SidecarRequest& request) {
    RequestSamples s;
    MadePage none;
    if (!SamplesOf(request, s, none.why)) return none;
    return MakePage(request, s.before, s.after);
}

bool CollectReviewForAlbum(const SidecarRequest& request, std::string& why) {
    RequestSamples s;
    if (!SamplesOf(request, s, why)) return false;
    CollectForAlbum(AlbumInputOf(request, s.before, s.after));
    return true;
}

bool WriteExtraSidecars(const SidecarRequest& request, std::string& why, const MadePage* made) {
    if (!request.page && !request.removed) return true;
    RequestSamples s;
    if (!SamplesOf(request, s, why)) return false;
    if (request.removed && !WriteRemoved(request, s.before, s.after, why)) return false;
    if (!request.page) return true;
    if (made != nullptr && made->made) return PlacePage(request, *made, why);
    return PlacePage(request, MakePage(request, s.before, s.after), why);
}

std::string WholePath(const std::string& path) {
    if (!path.empty() && path.back() == '/') return AbsolutePath(path);
    std::string directory = AbsolutePath(DirectoryOf(path));
    return (directory == "/" ? "" : directory) + "/" + BaseName(path);
}

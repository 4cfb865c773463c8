// One file, one run.
#include "album_tracks.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/api.h"
#include "codec/api.h"
#include "journal/api.h"

std::vector<long> EarlierNamesOfTheSameFile(const std::vector<std::string>& paths) {
    std::vector<long> earlier(paths.size(), -1);
    std::map<std::pair<dev_t, ino_t>, long> first;
    for (size_t k = 0; k < paths.size(); ++k) {
        struct stat info;
        // stat, not lstat: a symbolic link is the file it leads to.
        if (stat(paths[k].c_str(), &info) != 0) continue;
        auto [at, added] = first.emplace(std::make_pair(info.st_dev, info.st_ino), static_cast<long>(k));
        if (!added) earlier[k] = at->second;
    }
    return earlier;
}

namespace {
bool SameBytes(const std::string& a, const std::string& b) {
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat sa, sb;
    bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && S_ISREG(sb.st_mode) &&
                sa.st_size == sb.st_size;
    static constexpr size_t kBlock = 1 << 16;
    std::vector<char> x(kBlock), y(kBlock);
    for (uint64_t at = 0, size = same ? static_cast<uint64_t>(sa.st_size) : 0; same && at < size; at += kBlock) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
        same = ReadAllAt(fa, x.data(), n, at) && ReadAllAt(fb, y.data(), n, at) &&
               std::memcmp(x.data(), y.data(), n) == 0;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// True when source holds what the journal's first run found in its track: the copy
// that journal belongs to was made from this source, not from another track that
// has the same name below another folder.
// A journal of runs on the private copy of the --output copy: that copy with the
// original samples of every frame the journal holds put back is the source, byte
// for byte (it was made as a byte copy of it, and only samples changed since).
bool RestoredIsSource(const std::string& source, const std::string& copy, const Journal& journal) {
    const TrackFormat f = SurveyTrackFormat(copy);
    std::string a, b;
    if (!CodecFor(f).inPlace || f.route != TrackRoute::kCopy || !ReadWholeFile(source, a) || !ReadWholeFile(copy, b) ||
        a.size() != b.size())
        return false;
    const uint64_t width = 2 * f.channels;
    for (const auto& [frame, history] : ReplayJournal(journal)) {
        const uint64_t at = f.dataStart + width * static_cast<uint64_t>(frame);
        if (frame < 0 || at + width > b.size()) return false;
        for (unsigned c = 0; c < f.channels; ++c) {
            const int16_t v = c == 0 ? history.original.left : history.original.right;
            b[at + 2 * c] = static_cast<char>(v & 0xFF);
            b[at + 2 * c + 1] = static_cast<char>((v >> 8) & 0xFF);
        }
    }
    return a == b;
}

bool CopiedFrom(const std::string& source, const Journal& journal, unsigned hashThreads) {
    if (journal.sections.empty()) return false;
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    WaveLayout layout;
    uint64_t size = 0;
    bool ok = WalkHeaderOf(fd, layout, size);
    if (ok) {
        const TrackChecksum now = JournalChecksum(journal, fd, layout, size, hashThreads);
        ok = now.read && now.actual == journal.sections.front().before;
    }
    if (fd >= 0) close(fd);
    return ok;
}
}  // namespace

bool EarlierCopy(const std::string& source, const std::string& copy, const std::string& copyJournal,
                 const std::string& options, unsigned hashThreads) {
    struct stat info;
    if (lstat(copy.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string text, why;
    Journal journal;
    if (ReadWholeFile(copyJournal, text) && ReadJournal(text, journal, why)) {
        for (auto s = journal.sections.rbegin(); s != journal.sections.rend(); ++s)
            if (!s->undo)
                return s->options == options &&
                       (journal.sections.front().copy ? RestoredIsSource(source, copy, journal)
                                                      : CopiedFrom(source, journal, hashThreads));
        return false;
    }
    return access(copyJournal.c_str(), F_OK) != 0 && SameBytes(source, copy);
}

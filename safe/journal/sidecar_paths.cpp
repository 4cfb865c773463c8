// Where a track's sidecars go, and their removal.
#include "sidecar_paths.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/api.h"
#include "sidecar_table.h"

namespace {
// path's words between slashes with "." dropped and ".." taking the word before it
// away; false when a ".." would leave the start of the path.
bool Normalised(const std::string& path, std::string& out) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string word = path.substr(at, end - at);
        at = end + 1;
        if (word.empty() || word == ".") continue;
        if (word == "..") {
            if (words.empty()) return false;
            words.pop_back();
            continue;
        }
        words.push_back(word);
    }
    out.clear();
    for (const std::string& w : words) out += (out.empty() ? "" : "/") + w;
    return !out.empty();
}
}  // namespace

std::string SidecarBase(const std::string& track, const std::string& sidecarsDir) {
    if (sidecarsDir.empty()) return track;
    std::string relative;
    if (track.empty() || track[0] == '/' || !Normalised(track, relative)) {
        // The directory's real path: the track's own name stays, even when it is a link.
        std::string absolute = AbsolutePath(DirectoryOf(track)) + "/" + BaseName(track);
        if (!Normalised(absolute, relative)) relative = BaseName(track);
    }
    std::string dir = sidecarsDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + relative;
}

bool MakeSidecarDirectory(const std::string& base) {
    // Below --sidecars DIR, each folder made or opened relative to the one above it,
    // never through a link.
    const int dir = OpenFolderOf(base, true);
    if (dir < 0) return false;
    close(dir);
    return true;
}

bool CanWriteBeside(const std::string& path) { return access(DirectoryOf(path).c_str(), W_OK | X_OK) == 0; }

namespace {
// The files of the rows that test holds for at base, then a preview's of them at its
// names.
template <class Test>
std::vector<std::string> FilesOf(const std::string& base, Test test) {
    std::vector<std::string> files;
    for (const SidecarRow& row : SidecarRows())
        if (test(row)) files.push_back(base + row.suffix);
    for (const SidecarRow& row : SidecarRows())
        if (test(row) && row.preview) files.push_back(PreviewBase(base) + row.suffix);
    return files;
}

// Every file of the companion's for the track: those --clean removes (a preview's
// too), then those it keeps (the journal).
std::vector<std::string> EveryFile(const std::string& base) {
    std::vector<std::string> files = FilesOf(base, [](const SidecarRow& row) { return row.clean; });
    for (const std::string& path : FilesOf(base, [](const SidecarRow& row) { return !row.clean; }))
        files.push_back(path);
    return files;
}

// Removes names from the folder of base, opened once: every name is removed from it,
// never through a path whose folders could have been swapped since. Returns the ones
// removed.
std::vector<std::string> RemoveFromFolderOf(const std::string& base, const std::vector<std::string>& names) {
    std::vector<std::string> removed;
    const int dir = OpenFolderOf(base);
    if (dir < 0) return removed;
    for (const std::string& path : names) {
        const std::string name = BaseName(path);
        struct stat info;
        if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode) &&
            unlinkat(dir, name.c_str(), 0) == 0)
            removed.push_back(path);
    }
    if (!removed.empty()) fsync(dir);
    close(dir);
    return removed;
}
}  // namespace

namespace {
// Every file's name of an earlier version's temporary (FILE.tmp), after the file
// itself where removed holds for its row.
std::vector<std::string> WithEarlierTemporaries(const std::string& base, SidecarColumn removed) {
    const std::vector<std::string> files = EveryFile(base);
    const std::vector<std::string> gone = FilesOf(base, [&](const SidecarRow& row) { return removed && row.*removed; });
    std::vector<std::string> names;
    for (const std::string& file : files) {
        if (std::find(gone.begin(), gone.end(), file) != gone.end()) names.push_back(file);
        names.push_back(file + ".tmp");  // an earlier version's
    }
    return names;
}

// The files where removed holds for their row (none for null), then the temporary
// files of every file.
std::vector<std::string> RemoveWithTemporaries(const std::string& base, SidecarColumn removed) {
    std::vector<std::string> gone = RemoveFromFolderOf(base, WithEarlierTemporaries(base, removed));
    for (const std::string& path : RemoveTemporariesOf(EveryFile(base))) gone.push_back(path);
    return gone;
}
}  // namespace

std::vector<std::string> RemoveTemporaryFiles(const std::string& base) { return RemoveWithTemporaries(base, nullptr); }

std::vector<std::string> RemoveCompanionFiles(const std::string& base, SidecarColumn removed) {
    return RemoveWithTemporaries(base, removed);
}

std::vector<std::string> RemovePreviewFiles(const std::string& base) {
    std::vector<std::string> names;
    for (const SidecarRow& row : SidecarRows())
        if (row.preview) names.push_back(PreviewBase(base) + row.suffix);
    return RemoveFromFolderOf(base, names);
}

void RemoveEmptySidecarDirectories(const std::string& base, const std::string& sidecarsDir) {
    std::string top = sidecarsDir;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    if (top.empty() || base.compare(0, top.size() + 1, top + "/") != 0) return;
    for (std::string dir = DirectoryOf(base); dir.size() > top.size() && rmdir(dir.c_str()) == 0;)
        dir = DirectoryOf(dir);
}

std::string FilesBase(bool preview, int mode, const std::string& base) {
    return preview ? PreviewBase(base) : mode == 0 ? SurveyBase(base) : base;
}

std::string SurveyBase(const std::string& base) {
    struct stat info;
    return lstat(JournalPath(base).c_str(), &info) == 0 ? PreviewBase(base) : base;
}

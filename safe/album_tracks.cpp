// One file, one run.
#include "album_tracks.h"

#include <map>
#include <sys/stat.h>
#include <utility>

// Recognises one track behind two names, within a list of paths and between a source and its
// --output copy. EarlierNamesOfTheSameFile compares device and inode numbers. EarlierCopy checks
// the source's samples against the first run in the copy's journal, or compares the bytes when
// there is no journal. A file that cannot be opened or read counts as no match.
std::vector<long> EarlierNamesOfTheSameFile(const std::vector<std::string>& paths) {
    std::vector<long> earlier(paths.size(), -1);
    std::map<std::pair<dev_t, ino_t>, long> first;
    for (size_t k = 0; k < paths.size(); ++k) {
        struct stat info;
        // stat, not lstat: a symbolic link is the file it leads to.
        if (stat(paths[k].c_str(), &info) != 0) continue;
        // emplace leaves an existing entry alone, so at->second stays the first index: a.wav,
        // b.wav, ./a.wav, a.wav give -1, -1, 0, 0.
        auto [at, added] = first.emplace(std::make_pair(info.st_dev, info.st_ino), static_cast<long>(k));
        if (!added) earlier[k] = at->second;
    }
    return earlier;
}

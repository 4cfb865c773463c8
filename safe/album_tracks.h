// One file, one run: the names of an album that reach the same file.
#pragma once
#include <string>
#include <vector>

// For each path, the index of the first earlier path that names the same file (the
// same device and inode: the same name twice, ./a.wav and a.wav, a hard link, a
// symbolic link), or -1. A path that cannot be looked at repeats nothing.
std::vector<long> EarlierNamesOfTheSameFile(const std::vector<std::string>& paths);

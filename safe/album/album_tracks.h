// One file, one run: the names of an album that reach the same file; copies of an
// earlier run with --output.
#pragma once
#include <string>
#include <vector>

// For each path, the index of the first earlier path that names the same file (the
// same device and inode: the same name twice, ./a.wav and a.wav, a hard link, a
// symbolic link), or -1. A path that cannot be looked at repeats nothing.
std::vector<long> EarlierNamesOfTheSameFile(const std::vector<std::string>& paths);

// With --output: true when an existing copy is one an earlier run of the same command
// made, so that running the command again goes on with it: the copy's journal ends
// with a run of these wavmend options (the run's own record, which the run then
// checks) and its first run found the source's samples, or the copy still holds the
// source's bytes (the run stopped before it changed them).
bool EarlierCopy(const std::string& source, const std::string& copy, const std::string& copyJournal,
                 const std::string& options, unsigned hashThreads);

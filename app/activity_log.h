// The activity log: created in the current directory when /L is given.
#pragma once
#include <string>

// Builds the log file's name from the (upper-cased) input name: the file part
// after the last "\", ":" or "/", up to its first ".", at most 8 characters (UTF-8
// characters: the cut never splits one), + ".LOG".
std::string LogFileName(const std::string& inputName);
// Creates the log when /L was given and the input can be opened; exit 3 on failure.
void OpenActivityLog();
// Writes out the log text held back (with toStorage: until the storage holds it) and
// ends the run as if the log could not be created (exit 3) when any write to it
// failed. The log is the only record of where the file was changed, so the driver
// checks it after the banner, before the first repair and after the summary. Does
// nothing when no log is active.
void CheckLogWritten(bool toStorage);

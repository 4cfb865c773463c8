// The activity log: created in the current directory when /L is given.
#pragma once
#include <string>

// Builds the log file's name from the (upper-cased) input name: the file part
// after the last "\", ":" or "/", up to its first ".", at most 8 characters, + ".LOG".
std::string LogFileName(const std::string& inputName);
// Creates the log when /L was given and the input can be opened; exit 3 on failure.
void OpenActivityLog();

// The activity log's file name, which the companion finds the log by (log_name.cpp).
#pragma once
#include <string>

// Builds the log file's name from the (upper-cased) input name: the file part
// after the last "\", ":" or "/", up to its first ".", at most 8 characters (UTF-8
// characters: the cut never splits one), + ".LOG".
std::string LogFileName(const std::string& inputName);

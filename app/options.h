// Command line: the input file's name and the Settings.
#pragma once
#include <cstdint>
#include <string>

// Reads every argument; fills the names and Settings or ends the run (exit 7).
void ParseCommandLine(int argc, char** argv);
// Handles one upper-cased argument that begins with "/"; returns when accepted.
void ParseOption(const std::string& text);
[[noreturn]] void ShowUsage();
[[noreturn]] void ReportIllegalOption(const std::string& text);
[[noreturn]] void ReportAmbiguousOption(const std::string& text);

// Console and activity-log sinks (console.cpp): text, numbers, CR LF line ends and
// lone CRs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sinks.h"

// The seam between the tool and its terminal: every console byte goes through
// the console writer. Tests and the fuzz target install their own writer to
// capture the output (a null writer restores standard output).
using ConsoleWriter = void (*)(const char* data, size_t size);
void SetConsoleWriter(ConsoleWriter writer, bool isTerminal);
void InitConsole();  // standard output: unbuffered on a terminal, blocks otherwise
bool ConsoleIsTerminal();

void ConsoleText(std::string_view text);
void ConsoleNumber(int64_t value);
void ConsoleLineEnd();                    // CR LF
void ConsoleCarriageReturn();             // lone CR
void ConsoleLine(std::string_view text);  // text + CR LF
void ConsoleFlush();
// Writes out console and log text from a signal handler, where nothing else may run.
void FlushForSignal();

// The activity log: drops everything until it is made active with an open file.
void LogActivate(int fd);
bool LogIsActive();
void LogText(std::string_view text);
void LogNumber(int64_t value);
void LogLineEnd();
void LogLine(std::string_view text);
void LogFlush();
// Writes out the log text held back, and with toStorage waits until the file's
// storage holds it (fsync); false when any write to the log so far failed. True
// when no log is active.
bool LogWriteThrough(bool toStorage);
void LogClose();

// Formats value in plain decimal into buf (at least 21 bytes); returns the length.
size_t FormatDecimal(int64_t value, char* buf);

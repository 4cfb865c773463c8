// Text from outside the companion (file names, paths of the command line, what a
// journal or wavmend said) as a terminal is given it: its control characters as
// visible escapes, so that a name can never move the cursor, set the window's title
// or clear the screen. In a pipe, a file or --json the bytes stay as they are.
#pragma once
#include <string>

// The text with each C0 control (0x00-0x1F), DEL, C1 control (U+0080-U+009F in UTF-8)
// and byte that is not part of valid UTF-8 as "\xHH" of each of its bytes (ESC as
// \x1b); every other character as it is.
std::string EscapeControls(const std::string& text);

// The two streams the companion writes to; each may be a terminal or not.
enum class Stream { kOut = 1, kErr = 2 };

// The text as it goes to stream: EscapeControls(text) when the stream is a terminal,
// else the text itself.
std::string ForStream(const std::string& text, Stream stream);

// "wavmend-safe: MESSAGE\n", the message as ForStream shows it on standard error.
std::string Complaint(const std::string& message);

// Writes Complaint(message) to standard error.
void Complain(const std::string& message);

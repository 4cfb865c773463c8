// How wide a text is on a terminal, in columns, and shortening a text in its middle
// to a width: for the table and the status line, whose names may be NFD, wide (CJK)
// or not UTF-8 at all.
#pragma once
#include <cstddef>
#include <string>

// Columns the text takes: combining marks none, wide characters two; a byte that is
// not part of valid UTF-8 counts one (a terminal shows a replacement for it).
size_t DisplayWidth(const std::string& text);

// The text itself when it fits in width columns; else its start and its end, each
// cut between whole characters (a base letter keeps its combining marks), joined by
// "…", together at most width columns.
std::string ShortenMiddle(const std::string& text, size_t width);

// The text itself when it fits in width columns; else its start, cut between whole
// characters, and "…", together at most width columns.
std::string ShortenEnd(const std::string& text, size_t width);

// The text and blanks after it up to width columns.
std::string PadToWidth(const std::string& text, size_t width);

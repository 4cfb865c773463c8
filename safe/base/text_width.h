// How wide a text is on a terminal, in columns, and shortening a text in its middle
// to a width: for the table and the status line, whose names may be NFD, wide (CJK)
// or not UTF-8 at all.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Columns the text takes: combining marks none, wide characters two; a byte that is
// not part of valid UTF-8 counts one (a terminal shows a replacement for it).
size_t DisplayWidth(const std::string& text);

// The text itself when it fits in width columns; else its start and its end, each
// cut between whole characters (a base letter keeps its combining marks), joined by
// "…", together at most width columns.
std::string ShortenMiddle(const std::string& text, size_t width);

// Where what tells names apart starts: after the bytes all of them start with, cut
// back to the start of a number they end in, else to just after the last "/", " ",
// "-", "_" or "." in them (so that a track's number is never split); 0 when there is
// no such start, or fewer than two names.
size_t CommonStart(const std::vector<std::string>& names);

// A name of an album in width columns, start being CommonStart of the album's
// names: when it is too wide, its common start is shortened in its middle first;
// when the rest is too wide on its own, "…" stands for the common start and the
// rest is shortened in its middle (ShortenMiddle), so that its beginning, which
// tells the tracks apart, and its end are kept.
std::string ShortenName(const std::string& name, size_t start, size_t width);

// The text itself when it fits in width columns; else its start, cut between whole
// characters, and "…", together at most width columns.
std::string ShortenEnd(const std::string& text, size_t width);

// The text and blanks after it up to width columns.
std::string PadToWidth(const std::string& text, size_t width);

// A name typed in one Unicode form for a file named in the other: "é" as one
// character (NFC, as most keyboards type it) or as "e" and a combining accent (NFD,
// as some file systems and copies from them store it) look alike and differ in
// their bytes, so the file is not found under the name as typed.
#pragma once
#include <string>

// When path does not exist and its folder holds a name that is path's own name in
// another Unicode form, that path (path's folder as given, and that name); else "".
std::string OtherUnicodeForm(const std::string& path);

// The problem of a path that does not exist: "no such file", and the name it may be
// meant for (OtherUnicodeForm).
std::string NoSuchFile(const std::string& path);

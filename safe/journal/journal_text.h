// The journal's words and lines as text: the escapes of a run's options and log
// (journal.cpp reads them back, journal_text.cpp writes them).
#pragma once
#include <string>

namespace journal_text {
// Options are one word each, with blanks, "%" and line breaks written as %20, %25, %0A.
std::string EscapeWords(const std::string& words);
std::string UnescapeWords(const std::string& text);
// A run's activity log as "log" lines, one per line of the log (see LogLines in
// journal_text.cpp); UnescapeLogLine adds one line's text (without its word) to log,
// false when the line is not one LogLines writes.
std::string LogLines(const std::string& log);
bool UnescapeLogLine(const std::string& line, std::string& log);
// Bytes as one word of base64 (OpenSSL's), and back: false unless word is what
// Base64 writes for them.
std::string Base64(const std::string& bytes);
bool FromBase64(const std::string& word, std::string& bytes);
}  // namespace journal_text

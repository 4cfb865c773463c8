// The grammar of the command line's words, which the companion reads the same way:
// upper-casing, whole numbers and the /E mode's low byte (command_words.cpp).
#pragma once
#include <cstdint>
#include <string>

// Only a to z are upper-cased: every other byte, those of characters of more than
// one byte too, stays as it is.
std::string UpperCaseAscii(std::string text);
// Parses the number grammar of an option value (blanks, sign, decimal or "$" hex)
// into a signed 32-bit value; false when the text is not a whole number.
bool ParseWholeNumber(const char* text, int32_t& value);
// The /E mode a value names: only its low byte counts (so /E:257 is /E:1).
constexpr uint32_t EliminateModeOf(int32_t value) { return static_cast<uint32_t>(value) & 0xFFu; }

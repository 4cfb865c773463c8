// Upper-casing and the number grammar of the command line's words.
#include "command_words.h"

namespace {
// Only capital A to F count, since the command line is upper-cased before it is parsed. The
// terminating zero gives -1 too, which ends the digit loop.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string UpperCaseAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool ParseWholeNumber(const char* text, int32_t& value) {
    const char* p = text;
    while (*p == ' ') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '$') {
        ++p;
        if (HexDigit(*p) < 0) return false;
        uint64_t magnitude = 0;
        for (; HexDigit(*p) >= 0; ++p) {
            magnitude = magnitude * 16 + static_cast<uint64_t>(HexDigit(*p));
            // Checked at each digit, so the 64-bit sum cannot overflow however long the text is.
            if (magnitude > 0xFFFFFFFFu) return false;
        }
        if (*p != '\0') return false;
        uint32_t bits = static_cast<uint32_t>(magnitude);
        // Negation wraps modulo 2^32: "-$1" becomes 0xFFFFFFFF, which is -1, the same value as
        // "$FFFFFFFF".
        if (negative) bits = 0u - bits;
        value = static_cast<int32_t>(bits);
        return true;
    }
    if (*p < '0' || *p > '9') return false;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        // The limit lets 2147483648 through for the sake of "-2147483648"; without the minus sign,
        // the check after the loop refuses it.
        if (magnitude > 2147483648LL) return false;
    }
    if (*p != '\0') return false;
    int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > 2147483647LL) return false;
    value = static_cast<int32_t>(signedValue);
    return true;
}

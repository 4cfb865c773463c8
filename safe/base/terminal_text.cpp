// Control characters made visible for a terminal (terminal_text.h). utf8proc
// (libutf8proc-dev) decodes the UTF-8 and tells which characters are controls
// (category Cc: C0, DEL and C1).
#include "terminal_text.h"

#include <cstdio>
#include <unistd.h>
#include <utf8proc.h>

std::string EscapeControls(const std::string& text) {
    std::string shown;
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(at, left, &c);
        const bool escaped = n < 0 || utf8proc_category(c) == UTF8PROC_CATEGORY_CC;
        if (n < 0) n = 1;  // a byte that is not valid UTF-8: escaped alone, the next one read afresh
        for (utf8proc_ssize_t k = 0; k < n; ++k) {
            if (!escaped) {
                shown += static_cast<char>(at[k]);
                continue;
            }
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", at[k]);
            shown += hex;
        }
        at += n;
        left -= n;
    }
    return shown;
}

std::string ForStream(const std::string& text, Stream stream) {
    return isatty(static_cast<int>(stream)) != 0 ? EscapeControls(text) : text;
}

std::string Complaint(const std::string& message) { return "wavmend-safe: " + ForStream(message, Stream::kErr) + "\n"; }

void Complain(const std::string& message) { std::fputs(Complaint(message).c_str(), stderr); }

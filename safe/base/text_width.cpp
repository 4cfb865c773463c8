// Display widths from utf8proc (Debian package libutf8proc-dev): its character
// widths follow the current Unicode tables and, unlike wcwidth, do not depend on
// the locale the companion was started in.
#include "text_width.h"

#include <algorithm>
#include <utf8proc.h>
#include <vector>

namespace {
// One character as shown: its bytes (a base character with the combining marks
// after it) and its width.
struct Cell {
    std::string bytes;
    size_t width = 0;
};

std::vector<Cell> Cells(const std::string& text) {
    std::vector<Cell> cells;
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(at, left, &c);
        size_t width = 1;
        if (n < 0) {
            n = 1;  // a stray byte: one column, as a replacement character
        } else {
            int w = utf8proc_charwidth(c);
            width = w < 0 ? 0 : static_cast<size_t>(w);
        }
        std::string bytes(reinterpret_cast<const char*>(at), static_cast<size_t>(n));
        if (width == 0 && !cells.empty()) {
            cells.back().bytes += bytes;  // a combining mark stays with its base
        } else {
            cells.push_back({bytes, width});
        }
        at += n;
        left -= n;
    }
    return cells;
}
}  // namespace

size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (const Cell& cell : Cells(text)) width += cell.width;
    return width;
}

std::string ShortenMiddle(const std::string& text, size_t width) {
    std::vector<Cell> cells = Cells(text);
    size_t total = 0;
    for (const Cell& cell : cells) total += cell.width;
    if (total <= width) return text;
    if (width == 0) return "";
    // The end gets the larger half: a track's number and name are at its end.
    size_t room = width - 1, headRoom = room / 2, tailRoom = room - headRoom;
    std::string head, tail;
    size_t used = 0, first = 0;
    for (; first < cells.size() && used + cells[first].width <= headRoom; ++first) {
        head += cells[first].bytes;
        used += cells[first].width;
    }
    tailRoom += headRoom - used;  // what the head could not use (a wide character)
    size_t last = cells.size();
    for (used = 0; last > first && used + cells[last - 1].width <= tailRoom; --last) used += cells[last - 1].width;
    for (size_t k = last; k < cells.size(); ++k) tail += cells[k].bytes;
    return head + "\u2026" + tail;
}

size_t CommonStart(const std::vector<std::string>& names) {
    if (names.size() < 2) return 0;
    const std::string& first = names[0];
    size_t common = first.size();
    for (const std::string& name : names) {
        size_t k = 0;
        while (k < common && k < name.size() && name[k] == first[k]) ++k;
        common = k;
    }
    // A number the names share the start of ("track0" of "track01", "track02") starts
    // what differs.
    size_t digits = common;
    while (digits > 0 && first[digits - 1] >= '0' && first[digits - 1] <= '9') --digits;
    if (digits < common && digits > 0) return digits;
    const size_t boundary = common == 0 ? std::string::npos : first.find_last_of("/ -_.", common - 1);
    return boundary == std::string::npos ? 0 : boundary + 1;
}

std::string ShortenName(const std::string& name, size_t start, size_t width) {
    if (DisplayWidth(name) <= width) return name;
    start = std::min(start, name.size());
    const std::string common = name.substr(0, start), rest = name.substr(start);
    const size_t restWidth = DisplayWidth(rest);
    if (common.empty()) return ShortenMiddle(rest, width);
    if (restWidth + 1 <= width) return ShortenMiddle(common, width - restWidth) + rest;
    return width == 0 ? "" : "\u2026" + ShortenMiddle(rest, width - 1);
}

std::string ShortenEnd(const std::string& text, size_t width) {
    if (DisplayWidth(text) <= width) return text;
    if (width == 0) return "";
    std::string head;
    size_t used = 0;
    for (const Cell& cell : Cells(text)) {
        if (used + cell.width > width - 1) break;
        head += cell.bytes;
        used += cell.width;
    }
    return head + "\u2026";
}

std::string PadToWidth(const std::string& text, size_t width) {
    size_t w = DisplayWidth(text);
    return text + std::string(w < width ? width - w : 0, ' ');
}

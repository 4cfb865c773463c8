// The activity log's file name.
#include "log_name.h"

namespace {
// Names are UTF-8 here; the cut must not split a character. A byte of 0xC0 and above
// takes up to three following bytes of 0x80..0xBF with it; every other byte, a stray
// continuation byte included, is a character of its own.
size_t CharacterEnd(const std::string& text, size_t at) {
    size_t end = at + 1;
    if (static_cast<unsigned char>(text[at]) >= 0xC0)
        while (end < text.size() && end - at <= 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end;
}
}  // namespace

std::string LogFileName(const std::string& inputName) {
    size_t start = inputName.find_last_of("\\:/");
    std::string rest = start == std::string::npos ? inputName : inputName.substr(start + 1);
    std::string stem = rest.substr(0, rest.find('.'));
    size_t cut = 0;
    for (int characters = 0; characters < 8 && cut < stem.size(); ++characters) cut = CharacterEnd(stem, cut);
    stem.resize(cut);
    return stem + ".LOG";
}

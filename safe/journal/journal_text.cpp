// The text of the journal's sections: their lines, escapes and seals.
#include "journal.h"

#include <algorithm>
#include <cstdlib>
#include <openssl/evp.h>

#include "journal_text.h"

namespace journal_text {

// Options are one word each, with blanks and "%" written as %20 and %25.
std::string EscapeWords(const std::string& words) {
    std::string out;
    for (char c : words) {
        if (c == '%') {
            out += "%25";
        } else if (c == ' ') {
            out += "%20";
        } else if (c == '\n' || c == '\r') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

std::string UnescapeWords(const std::string& text) {
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '%' && k + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(k + 1, 2).c_str(), nullptr, 16));
            k += 2;
        } else {
            out += text[k];
        }
    }
    return out;
}

// A run's activity log, one journal line per line of the log: "log " and the line
// with its line end, "%", every control byte and every byte from 0x7F on written as
// %XX (upper-case hex). A journal line then holds no line break and only printable
// ASCII, so that a line lost in a crash (zeros, or old bytes of the disk) does not
// read as one.
std::string LogLines(const std::string& log) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    bool open = false;
    for (char c : log) {
        if (!open) out += "log ";
        open = true;
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '%') {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
        if (c == '\n') {
            out += '\n';
            open = false;
        }
    }
    if (open) out += '\n';
    return out;
}

// Adds the log text of one "log" line (without its word) to log; false when the
// line is not one LogLines writes.
bool UnescapeLogLine(const std::string& line, std::string& log) {
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    if (line.empty()) return false;
    for (size_t k = 0; k < line.size(); ++k) {
        const unsigned char u = static_cast<unsigned char>(line[k]);
        if (u < 0x20 || u >= 0x7F) return false;
        if (line[k] != '%') {
            log += line[k];
            continue;
        }
        if (k + 2 >= line.size()) return false;
        int high = hex(line[k + 1]), low = hex(line[k + 2]);
        if (high < 0 || low < 0) return false;
        log += static_cast<char>(high * 16 + low);
        k += 2;
    }
    return true;
}

std::string Base64(const std::string& bytes) {
    std::string word(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(word.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    word.resize(static_cast<size_t>(std::max(n, 0)));
    return word;
}

bool FromBase64(const std::string& word, std::string& bytes) {
    if (word.empty() || word.size() % 4 != 0 || word.size() > (1u << 30)) return false;
    bytes.assign(word.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(word.data()), static_cast<int>(word.size()));
    if (n < 0) return false;
    // The decoder counts the padding as zero bytes.
    const size_t padding = word.back() != '=' ? 0 : word[word.size() - 2] == '=' ? 2 : 1;
    bytes.resize(static_cast<size_t>(n) - padding);
    return Base64(bytes) == word;
}

}  // namespace journal_text

using namespace journal_text;

namespace {
std::string ValueLine(const char* word, const FrameValue& v) {
    return std::string(word) + " " + std::to_string(v.frame) + " " + std::to_string(v.left) + " " +
           std::to_string(v.right) + "\n";
}

}  // namespace

std::string SealChecksum(const std::string& text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned k = 0; k < 16; ++k) {
        hex += kDigits[digest[k] >> 4];
        hex += kDigits[digest[k] & 15];
    }
    return hex;
}

std::string SectionOpening(const JournalSection& s) {
    std::string text = (s.undo ? "undo " : "run ") + std::to_string(s.number) + "\n";
    if (!s.undo) text += "options " + EscapeWords(s.options) + "\n";
    text += "data " + std::to_string(s.dataStart) + " " + std::to_string(s.dataSize) + "\n";
    text += "size " + std::to_string(s.trackSize) + "\n";
    text += "before " + s.before + "\n";
    if (!s.undo && !s.md5.empty()) text += "md5 " + s.md5 + "\n";
    if (!s.undo && s.copy) text += "copy\n";
    for (const std::string& block : s.flacBlocks) text += "flac-block " + Base64(block) + "\n";
    for (const FlacFrameBytes& f : s.flacFrames)
        text += "flac-frame " + std::to_string(f.index) + " " + std::to_string(f.first) + " " + Base64(f.bytes) + "\n";
    if (s.undo) text += "goal " + s.goal + "\n";
    for (const FrameValue& v : s.old) text += ValueLine(s.undo ? "restore" : "old", v);
    text += "sealed " + std::to_string(s.old.size()) + " " + SealChecksum(text) + "\n";
    return text;
}

std::string SectionClosing(const JournalSection& s) {
    std::string opening = SectionOpening(s);
    std::string text;
    for (const FrameValue& v : s.now) text += ValueLine("new", v);
    if (!s.undo) text += LogLines(s.log);
    text += "after " + s.after + "\n";
    text += "end " + s.status + " " + SealChecksum(opening + text) + "\n";
    return text;
}

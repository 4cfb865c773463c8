// The companion's exit codes: the man page's EXIT STATUS lists exactly the codes of
// the table (safe/base/exit_codes.h), each with the table's text and its advice, besides
// 0 and wavmend's own 1-9; the README's table of codes gives the same advice, and
// the page reads, as groff renders it, as its source was written.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exit_codes.h"

namespace {

// The roff of one entry as plain text: ".B x" and ".BR x y" give their words (the
// latter joined: "wavmend-safe ."), "\-" a hyphen, lines joined by blanks.
std::string PlainText(const std::string& roff) {
    std::istringstream in(roff);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        std::string words = line;
        if (line.rfind(".BR ", 0) == 0 || line.rfind(".RB ", 0) == 0) {
            words.clear();
            std::istringstream parts(line.substr(4));
            for (std::string part; parts >> part;) words += part;
        } else if (line.rfind(".B ", 0) == 0) {
            words = line.substr(3);
        }
        for (size_t at; (at = words.find("\\-")) != std::string::npos;) words.replace(at, 2, "-");
        if (!text.empty() && !words.empty() && words[0] != '.' && words[0] != ',' && words[0] != ':') text += ' ';
        text += words;
    }
    return text;
}

// The man page's EXIT STATUS entries: ".TP", ".B <code>", then the entry's text.
std::map<std::string, std::string> ManExitStatus() {
    std::ifstream in(std::string(WAVMEND_SOURCE_DIR) + "/man/wavmend-safe.1");
    std::map<std::string, std::string> entries;
    bool inSection = false;
    std::string code, body;
    auto flush = [&] {
        if (!code.empty()) entries[code] = PlainText(body);
        code.clear();
        body.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            flush();
            inSection = line == ".SH EXIT STATUS";
            continue;
        }
        if (!inSection) continue;
        if (line == ".TP") {
            flush();
            std::getline(in, line);
            code = line.rfind(".B ", 0) == 0 ? line.substr(3) : line;
            for (size_t at; (at = code.find("\\-")) != std::string::npos;) code.replace(at, 2, "-");
            continue;
        }
        body += line + "\n";
    }
    flush();
    return entries;
}

TEST(ExitCodes, TheManPageListsTheTableWithItsTexts) {
    std::map<std::string, std::string> man = ManExitStatus();
    ASSERT_FALSE(man.empty()) << "no EXIT STATUS entries in man/wavmend-safe.1";
    EXPECT_EQ(man.count("0"), 1u);
    EXPECT_EQ(man.count("1-9"), 1u);
    for (const SafeExitText& e : kSafeExitTexts) {
        const std::string code = std::to_string(e.code);
        SCOPED_TRACE(code);
        ASSERT_EQ(man.count(code), 1u) << "the man page has no entry for exit " << code;
        EXPECT_EQ(man[code].rfind(e.text, 0), 0u) << "man page: \"" << man[code] << "\"\ntable: \"" << e.text << "\"";
        man.erase(code);
    }
    man.erase("0");
    man.erase("1-9");
    for (const auto& [code, text] : man)
        ADD_FAILURE() << "the man page lists exit " << code << ", which the table has not";
}

// The words of one roff argument list, double quotes grouping words.
std::vector<std::string> RoffArguments(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// Blanks made single, none before closing punctuation or after an opening bracket:
// what two readings of one text may differ by without a reader seeing it.
std::string Spaced(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        if (blank && (out.empty() || out.back() == ' ' || out.back() == '(')) continue;
        if (std::string(".,;:)'").find(c) != std::string::npos && !out.empty() && out.back() == ' ') out.pop_back();
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The roff of one entry as its writer meant it to read: the words of each font
// macro apart, as in the source (roff runs them together).
std::string AsWritten(const std::string& roff) {
    std::istringstream in(roff);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 1 && line[0] == '.') {
            const size_t blank = line.find(' ');
            line = blank == std::string::npos ? "" : line.substr(blank + 1);
            // A manual section, "wavmend (1)", is meant to follow its name.
            std::string words;
            for (const std::string& w : RoffArguments(line)) {
                const bool section = w.size() > 2 && w.front() == '(' && w.back() == ')';
                if (section && !words.empty()) words.pop_back();
                words += w + " ";
            }
            line = words;
        }
        for (const char* font : {"\\fR", "\\fB", "\\fI", "\\fP"})
            for (size_t at; (at = line.find(font)) != std::string::npos;) line.erase(at, 3);
        for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
        for (size_t at; (at = line.find("\\e")) != std::string::npos;) line.replace(at, 2, "\\");
        text += line + "\n";
    }
    return Spaced(text);
}

// The EXIT STATUS entries of the source, unread: code and roff.
std::map<std::string, std::string> ManExitStatusRoff() {
    std::ifstream in(std::string(WAVMEND_SOURCE_DIR) + "/man/wavmend-safe.1");
    std::map<std::string, std::string> entries;
    bool inSection = false;
    std::string code;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            inSection = line == ".SH EXIT STATUS";
            code.clear();
        } else if (inSection && line == ".TP" && std::getline(in, line)) {
            code = line.rfind(".B ", 0) == 0 ? line.substr(3) : line;
            for (size_t at; (at = code.find("\\-")) != std::string::npos;) code.replace(at, 2, "-");
        } else if (inSection && !code.empty()) {
            entries[code] += line + "\n";
        }
    }
    return entries;
}

// The EXIT STATUS entries as groff renders the page, one line each (a line length
// no entry reaches, no hyphenation); empty when groff cannot be run.
std::map<std::string, std::string> RenderedExitStatus() {
    const std::string command = "groff -man -Tutf8 -P-cbou -rLL=5000n -rHY=0 '" + std::string(WAVMEND_SOURCE_DIR) +
                                "/man/wavmend-safe.1' 2>/dev/null";
    std::map<std::string, std::string> entries;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return entries;
    std::string page;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) page.append(buf, n);
    pclose(pipe);
    std::istringstream in(page);
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ') inSection = line == "EXIT STATUS";
        if (!inSection || line.find_first_not_of(' ') == std::string::npos || line[0] != ' ') continue;
        std::istringstream words(line);
        std::string code;
        words >> code;
        std::string rest;
        std::getline(words, rest);
        entries[code] = Spaced(rest);
    }
    return entries;
}

// groff reads the page as it was written: a font macro's words are never run
// together ("--frames)orremoved(afterawholeundo)").
TEST(ExitCodes, TheManPageRendersAsWritten) {
    const std::map<std::string, std::string> rendered = RenderedExitStatus();
    if (rendered.empty()) GTEST_SKIP() << "groff cannot be run";
    const std::map<std::string, std::string> roff = ManExitStatusRoff();
    ASSERT_EQ(rendered.size(), roff.size());
    for (const auto& [code, source] : roff) {
        SCOPED_TRACE(code);
        ASSERT_EQ(rendered.count(code), 1u);
        EXPECT_EQ(rendered.at(code), AsWritten(source));
    }
}

// Each code's entry ends with what to do, the table's advice word for word.
TEST(ExitCodes, TheManPageGivesTheTablesAdvice) {
    const std::map<std::string, std::string> rendered = RenderedExitStatus();
    if (rendered.empty()) GTEST_SKIP() << "groff cannot be run";
    for (const SafeExitText& e : kSafeExitTexts) {
        const std::string code = std::to_string(e.code);
        SCOPED_TRACE(code);
        ASSERT_EQ(rendered.count(code), 1u);
        const std::string& entry = rendered.at(code);
        const std::string tail = std::string("What to do: ") + e.advice + ".";
        ASSERT_GE(entry.size(), tail.size()) << entry;
        EXPECT_EQ(entry.substr(entry.size() - tail.size()), tail);
    }
}

// The README's table of the companion's codes: a row for each code of the table,
// in its order, its last column the table's advice (code spans aside).
TEST(ExitCodes, TheReadmeGivesTheTablesAdvice) {
    std::ifstream in(std::string(WAVMEND_SOURCE_DIR) + "/README.md");
    std::vector<std::pair<std::string, std::string>> rows;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "| code | what happened | what to do |") inTable = true;
        else if (inTable && line.rfind("| ", 0) != 0 && line.rfind("|-", 0) != 0) break;
        else if (inTable && line.rfind("| ", 0) == 0) {
            const size_t first = line.find(" | "), last = line.rfind(" | ");
            std::string advice = line.substr(last + 3, line.size() - last - 5);
            advice.erase(std::remove(advice.begin(), advice.end(), '`'), advice.end());
            rows.emplace_back(line.substr(2, first - 2), advice);
        }
    }
    std::vector<std::pair<std::string, std::string>> table;
    for (const SafeExitText& e : kSafeExitTexts) table.emplace_back(std::to_string(e.code), e.advice);
    EXPECT_EQ(rows, table);
}

}  // namespace

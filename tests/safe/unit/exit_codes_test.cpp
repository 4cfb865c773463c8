// The companion's exit codes: the man page's EXIT STATUS lists exactly the codes of
// the table (safe/exit_codes.h), each with the table's text, besides 0 and
// wavmend's own 1-9.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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
    for (const auto& [code, text] : man) ADD_FAILURE() << "the man page lists exit " << code << ", which the table has not";
}

}  // namespace

// The companion's options are one list (the parser's): its --help, the bash
// completion and the manual page name every option of it, and no other.
#include <set>
#include <string>

#include "command_line.h"
#include "safe_harness.h"

namespace safetest {
namespace {

// The words "--name" in text.
std::set<std::string> LongWords(const std::string& text) {
    std::set<std::string> words;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() &&
               (std::islower(static_cast<unsigned char>(text[end])) ||
                std::isdigit(static_cast<unsigned char>(text[end])) || (text[end] == '-' && end > at + 2)))
            ++end;
        if (end > at + 2 && std::islower(static_cast<unsigned char>(text[at + 2])))
            words.insert(text.substr(at, end - at));
    }
    return words;
}

// The manual page's text with roff's escaped hyphens as hyphens.
std::string ManualText(const std::string& roff) {
    std::string text;
    for (size_t k = 0; k < roff.size(); ++k)
        if (!(roff[k] == '\\' && k + 1 < roff.size() && roff[k + 1] == '-')) text.push_back(roff[k]);
    return text;
}

TEST(Options, HelpCompletionAndManualPageNameEveryOptionAndNoOther) {
    std::set<std::string> longs;
    for (const OptionName& o : OptionNames()) longs.insert("--" + o.name);
    const std::string help = Safe(".", {"--help"}).out;
    const std::string completion = ReadFile(std::string(WAVMEND_SOURCE_DIR) + "/completion/wavmend");
    const std::string manual = ManualText(ReadFile(std::string(WAVMEND_SOURCE_DIR) + "/man/wavmend-safe.1"));
    ASSERT_FALSE(help.empty() || completion.empty() || manual.empty());
    EXPECT_EQ(LongWords(help), longs) << "--help";
    EXPECT_EQ(LongWords(completion), longs) << "the completion";
    EXPECT_EQ(LongWords(manual), longs) << "the manual page";
    // Each short letter beside its long name in --help, and named by the other two.
    for (const OptionName& o : OptionNames()) {
        if (o.letter == 0) continue;
        const std::string letter = std::string("-") + o.letter;
        EXPECT_NE(help.find(letter + ", --" + o.name), std::string::npos) << letter << " in --help";
        EXPECT_NE(completion.find(letter + " "), std::string::npos) << letter << " in the completion";
        EXPECT_NE(manual.find(letter), std::string::npos) << letter << " in the manual page";
    }
}

}  // namespace
}  // namespace safetest

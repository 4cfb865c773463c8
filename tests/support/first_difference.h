// Where two long texts or files part, for failure messages: comparing outputs of
// megabytes with EXPECT_EQ prints both whole and has the test framework work out a
// line-by-line difference, which takes memory by the square of their lines.
#pragma once
#include <algorithm>
#include <sstream>
#include <string>

namespace testdiff {

// The text with CR and LF shown as \r and \n.
inline std::string Visible(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\r') out += "\\r";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out;
}

// Where got and want first differ, with some context around it, and both lengths.
inline std::string FirstDifference(const std::string& got, const std::string& want, const char* gotName = "got",
                                   const char* wantName = "want") {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const size_t from = at > 120 ? at - 120 : 0;
    const std::string gotLabel = std::string(gotName) + ":", wantLabel = std::string(wantName) + ":";
    const size_t width = std::max(gotLabel.size(), wantLabel.size()) + 1;
    std::ostringstream out;
    out << "first difference at byte " << at << " (" << gotName << " " << got.size() << " bytes, " << wantName << " "
        << want.size() << " bytes)\n  " << gotLabel << std::string(width - gotLabel.size(), ' ') << "..."
        << Visible(got.substr(from, 240)) << "\n  " << wantLabel << std::string(width - wantLabel.size(), ' ') << "..."
        << Visible(want.substr(from, 240));
    return out.str();
}

}  // namespace testdiff

// Expects got == want; on failure says only where they first differ.
#define EXPECT_SAME_TEXT(got, want) \
    EXPECT_TRUE((got) == (want)) << testdiff::FirstDifference((got), (want), #got, #want)

// Label track text.
#include "labels.h"

#include <cstdio>

#include "report.h"

// Doubling both sides lets half the divisor be added in integers, so the division rounds instead
// of cutting off: frame 1 at 44,100 Hz gives 2,044,100 / 88,200 = 23, written "0.000023". The rate
// is the divisor and must not be 0; the rounding holds for frames from 0 up.
std::string FrameSeconds(int64_t frame, unsigned rate) {
    const int64_t r = rate;
    int64_t micro = (frame * 2000000 + r) / (2 * r);  // frame / rate s, to the nearest us
    char text[40];
    // The zero padding is part of the number: without it 23 microseconds would read as .23 s.
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(micro / 1000000),
                  static_cast<long long>(micro % 1000000));
    return text;
}

const char* ActionWord(FindingAction action) {
    switch (action) {
        case FindingAction::kRepaired: return "repaired";
        case FindingAction::kWouldRepair: return "would be repaired";
        case FindingAction::kUndone: return "undone";
        case FindingAction::kKept: break;
    }
    return "kept";
}

std::string FindingTitle(const LogFinding& finding, FindingAction action) {
    // Indexed by the numeric value of finding.kind, so the order of the words has to follow that
    // enum.
    static const char* const kClass[] = {"sure", "unsure", "unremovable"};
    std::string title = kClass[static_cast<int>(finding.kind)];
    if (finding.channel == 0) title += " left";
    if (finding.channel == 1) title += " right";
    return title + " #" + std::to_string(finding.frame) + " " + ActionWord(action);
}

std::string LabelTrack(const std::vector<Label>& labels, int64_t scanStoppedAt, unsigned rate) {
    std::string text;
    for (const Label& label : labels) {
        std::string at = FrameSeconds(label.frame, rate);
        text += at + "\t" + at + "\t" + label.title + "\n";
    }
    // Frame 0 is a valid place to stop, so a negative value has to stand for "not stopped".
    if (scanStoppedAt >= 0) {
        std::string at = FrameSeconds(scanStoppedAt, rate);
        text += at + "\t" + at + "\tscan stopped #" + std::to_string(scanStoppedAt) +
                ": 64,000 findings, the rest was not scanned\n";
    }
    return text;
}

std::string LabelText(const std::vector<LogFinding>& findings, const std::vector<FindingAction>& actions,
                      int64_t scanStoppedAt, unsigned rate) {
    std::vector<Label> labels;
    for (size_t k = 0; k < findings.size(); ++k)
        labels.push_back({findings[k].frame, FindingTitle(findings[k], actions[k])});
    return LabelTrack(labels, scanStoppedAt, rate);
}

// Running this twice changes nothing more: a line that already ends in kKeptForGood no longer ends
// in " repaired" or in the digits of a run.
std::string KeptForGoodLabels(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // A last line without a newline ends at the text's end, and the append below then adds
        // none.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // The title is the third field; a repair's ends in its word, or its run.
        const size_t title = line.find('\t', line.find('\t') + 1);
        // With fewer than two tabs there is no title, and the search starts at the line's end and
        // finds nothing.
        const size_t word = line.find(" repaired", title == std::string::npos ? line.size() : title);
        // 9 is the length of " repaired"; the 8 below is that of " in run ", after which nothing
        // but digits may follow.
        const size_t after = word == std::string::npos ? 0 : word + 9;
        const bool repair = word != std::string::npos &&
                            (after == line.size() ||
                             (line.compare(after, 8, " in run ") == 0 &&
                              line.find_first_not_of("0123456789", after + 8) == std::string::npos));
        out += line + (repair ? kKeptForGood : "") + (end < text.size() ? "\n" : "");
    }
    return out;
}

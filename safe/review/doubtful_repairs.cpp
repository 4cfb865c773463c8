// Suspect findings: which repairs look like music rather than pops.
#include "doubtful_repairs.h"

#include <algorithm>
#include <cstdlib>

namespace {
// Twice how far sample k of a channel stands from the mean of its two neighbours.
int Spike(const int16_t* v, int k) { return 2 * v[k] - v[k - 1] - v[k + 1]; }

// Channel -1 stands for a finding in both channels, so it matches either one.
bool Names(const ReportFinding& f, int ch) { return f.channel == -1 || f.channel == ch; }
}  // namespace

unsigned SuspectSamples(const ReportFinding& f) {
    unsigned reasons = 0;
    for (int ch = 0; ch < 2; ++ch) {
        if (!Names(f, ch)) continue;
        // Index kReportSide is the finding's own sample, so the reach must not exceed kReportSide.
        // Widening to int before taking the absolute value lets -32768 count as 32768.
        for (int d = -kSuspectClipReach; d <= kSuspectClipReach; ++d)
            if (d != 0 && std::abs(int{f.before[ch][kReportSide + d]}) >= kSuspectFullScale) reasons |= kSuspectClipped;
    }
    // A pop in one channel leaves the other one alone; music moves both.
    if (f.channel == 0 || f.channel == 1) {
        // With neighbours of 100 and a sample of 1000 the spike is 1800. The other channel counts
        // when it moves the same way by a large enough share; multiplying both sides avoids a
        // division.
        int spike = Spike(f.before[f.channel], kReportSide);
        int other = Spike(f.before[1 - f.channel], kReportSide);
        if (spike != 0 && (spike > 0) == (other > 0) && 100 * std::abs(other) >= kSuspectOtherShare * std::abs(spike))
            reasons |= kSuspectOtherChannel;
    }
    return reasons;
}

// The findings must be in order of frame, because the window's end only moves forward.
void MarkSuspects(std::vector<ReportFinding>& findings) {
    for (ReportFinding& f : findings) f.nearby = 0;
    // Every second that starts at a finding: the findings in it, for each of them.
    for (size_t first = 0, end = 0; first < findings.size(); ++first) {
        while (end < findings.size() && findings[end].frame < findings[first].frame + kSuspectDenseSpan) ++end;
        const int count = static_cast<int>(end - first);
        // Keeps the fullest window a finding was in: of three within one span, the last is alone
        // in its own window but keeps the 3 from the first's.
        for (size_t k = first; k < end; ++k) findings[k].nearby = std::max(findings[k].nearby, count);
    }
    for (ReportFinding& f : findings) {
        f.suspect = 0;
        // Findings left unrepaired still count as neighbours, but are not suspects themselves.
        if (!f.repaired) continue;
        f.suspect = SuspectSamples(f);
        if (f.nearby >= kSuspectDenseCount) f.suspect |= kSuspectDense;
    }
}

std::string SuspectWords(const ReportFinding& f) {
    std::string words;
    auto add = [&](const std::string& reason) { words += (words.empty() ? "" : "; ") + reason; };
    if (f.suspect & kSuspectClipped) add("beside full-scale samples (a clipped passage)");
    // The mark is set only for a spike that isn't zero, which the division below relies on: the
    // samples must be those the finding was marked from.
    if ((f.suspect & kSuspectOtherChannel) && (f.channel == 0 || f.channel == 1)) {
        int spike = Spike(f.before[f.channel], kReportSide);
        int other = Spike(f.before[1 - f.channel], kReportSide);
        add(std::string("the ") + (f.channel == 0 ? "right" : "left") + " channel moves with it (" +
            std::to_string(100 * std::abs(other) / std::abs(spike)) + " % of the spike)");
    }
    if (f.suspect & kSuspectDense) add(std::to_string(f.nearby) + " findings within a second");
    return words;
}

std::string SuspectTags(unsigned reasons) {
    std::string tags;
    if (reasons & kSuspectClipped) tags += ",clipped";
    if (reasons & kSuspectOtherChannel) tags += ",other-channel";
    if (reasons & kSuspectDense) tags += ",dense";
    // Each tag brings its own comma, and the first one is cut off.
    return tags.empty() ? tags : tags.substr(1);
}

std::string RateNote(int64_t findings, int64_t frames, unsigned rate) {
    const int64_t perSecond = rate;
    if (frames <= 0 || perSecond <= 0 || findings * perSecond < int64_t{kRateNoteAt} * frames) return "";
    // Half the divisor is added to round to the nearest: 25 findings in 88200 frames at 44100 a
    // second are 12.5, said as 13.
    const int64_t said = (findings * perSecond + frames / 2) / frames;
    return std::to_string(said) + " findings a second: this setting is probably changing music";
}

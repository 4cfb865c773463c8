// The review page's suspect rules on small generated stretches: a dip in a clipped
// passage, a move of the other channel at the same frame, a dense run, and real
// pops that must not be marked; and the word on the rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "doubtful_repairs.h"

namespace {

// Music around a finding: two unrelated tones, one a channel (amplitude 9000), so
// that a pop stands out of smooth samples.
ReportFinding Music(int channel) {
    ReportFinding f;
    f.frame = 100000;
    f.channel = channel;
    f.kind = channel == -1 ? FindingKind::kSure : FindingKind::kUnsure;
    f.repaired = true;
    for (int k = 0; k < kReportSpan; ++k) {
        f.before[0][k] = static_cast<int16_t>(std::lround(9000 * std::sin(0.11 * k)));
        f.before[1][k] = static_cast<int16_t>(std::lround(9000 * std::cos(0.07 * k + 1.3)));
    }
    return f;
}

void Add(ReportFinding& f, int channel, int offset, int height) {
    int16_t& v = f.before[channel][kReportSide + offset];
    v = static_cast<int16_t>(std::clamp(v + height, -32768, 32767));
}

// A clipped passage in a channel: the neighbours within `reach` frames at level, the
// finding's own sample `dip` below it.
void Clipped(ReportFinding& f, int channel, int level, int reach, int dip) {
    for (int d = -reach; d <= reach; ++d) f.before[channel][kReportSide + d] = static_cast<int16_t>(level);
    f.before[channel][kReportSide] = static_cast<int16_t>(level > 0 ? level - dip : level + dip);
}

struct Case {
    const char* name;
    ReportFinding finding;
    unsigned reasons;
};

TEST(Suspects, SamplesAroundAFinding) {
    std::vector<Case> cases;
    auto add = [&](const char* name, ReportFinding f, unsigned reasons) { cases.push_back({name, f, reasons}); };
    {
        ReportFinding f = Music(0);
        Add(f, 0, 0, 6000);
        add("a pop in the left channel of quiet music", f, 0);
        f.repaired = false;
        add("a kept finding is never suspect", f, 0);
    }
    {
        ReportFinding f = Music(-1);
        Add(f, 0, 0, -7000);
        Add(f, 1, 0, -7000);
        add("a pop in both channels moves both: no reason by itself", f, 0);
    }
    {
        ReportFinding f = Music(1);
        for (int k = 0; k < kReportSpan; ++k)
            f.before[1][k] = static_cast<int16_t>(f.before[1][k] * 3);  // up to 27,000
        Clipped(f, 1, 32439, 3, 0);
        Add(f, 1, 0, -3000);
        add("a pop among loud samples just below full scale", f, 0);
    }
    {
        ReportFinding f = Music(0);
        Clipped(f, 0, 32767, 3, 2500);
        add("a dip in a clipped passage", f, kSuspectClipped);
    }
    {
        ReportFinding f = Music(1);
        Clipped(f, 1, -32768, 1, 4000);
        add("a rise in a passage clipped at the bottom", f, kSuspectClipped);
    }
    {
        ReportFinding f = Music(0);
        Add(f, 0, 0, 6000);
        f.before[0][kReportSide + 3] = 32440;
        add("full scale at the third frame still counts", f, kSuspectClipped);
        f.before[0][kReportSide + 3] = 9000;
        f.before[0][kReportSide + 4] = 32767;
        add("full scale at the fourth frame does not", f, 0);
        f.before[0][kReportSide + 4] = 9000;
        f.before[1][kReportSide + 1] = 32767;
        add("full scale in the other channel does not", f, 0);
    }
    // The other channel at the same frame: 2 * (v[0] - mean of neighbours), against the finding's.
    for (auto [name, share, reasons] :
         {std::tuple{"the other channel moves by 40 % of the spike", 40, unsigned{kSuspectOtherChannel}},
          std::tuple{"by 39 %: a pop", 39, 0u}, std::tuple{"by 100 % the other way: a pop", -100, 0u}}) {
        ReportFinding f = Music(0);
        for (int k = 0; k < kReportSpan; ++k) f.before[0][k] = f.before[1][k] = 0;
        f.before[0][kReportSide] = 10000;
        f.before[1][kReportSide] = static_cast<int16_t>(10000 * share / 100);
        add(name, f, reasons);
    }
    {
        ReportFinding f = Music(1);
        Clipped(f, 1, 32767, 2, 3000);
        Clipped(f, 0, 32767, 2, 2000);
        add("a dip in both channels of a clipped passage, the left one in step", f,
            kSuspectClipped | kSuspectOtherChannel);
    }
    for (const Case& c : cases) EXPECT_EQ(SuspectSamples(c.finding), c.reasons) << c.name;
}

// Ten findings within one second make every one of them dense; nine do not; a
// finding counts the densest second that holds it.
TEST(Suspects, DenseFindings) {
    struct Run {
        const char* name;
        std::vector<int64_t> frames;
        std::vector<int> nearby;
        unsigned dense;  // bit k: finding k is dense
    };
    std::vector<int64_t> ten, nine;
    for (int k = 0; k < 10; ++k) ten.push_back(500000 + 4410 * k);  // 0.9 s from first to last
    nine.assign(ten.begin(), ten.end() - 1);
    std::vector<int64_t> apart = ten;
    apart.back() = ten.front() + kSuspectDenseSpan;  // one second after the first: not in its second
    const Run runs[] = {
        {"ten within a second", ten, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 0x3FF},
        {"nine", nine, {9, 9, 9, 9, 9, 9, 9, 9, 9}, 0},
        {"the last one a whole second after the first", apart, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 0},
    };
    for (const Run& run : runs) {
        std::vector<ReportFinding> findings;
        for (int64_t frame : run.frames) {
            ReportFinding f = Music(0);
            Add(f, 0, 0, 6000);
            f.frame = frame;
            findings.push_back(f);
        }
        findings[1].repaired = false;  // counted among the findings, never suspect itself
        MarkSuspects(findings);
        for (size_t k = 0; k < findings.size(); ++k) {
            EXPECT_EQ(findings[k].nearby, run.nearby[k]) << run.name << ", finding " << k;
            bool dense = k != 1 && (run.dense >> k & 1);
            EXPECT_EQ(findings[k].suspect, dense ? kSuspectDense : 0u) << run.name << ", finding " << k;
        }
    }
}

TEST(Suspects, ReasonsInWords) {
    ReportFinding f = Music(1);
    Clipped(f, 1, 32767, 2, 3000);
    Clipped(f, 0, 32767, 2, 1500);
    f.suspect = SuspectSamples(f) | kSuspectDense;
    f.nearby = 14;
    EXPECT_EQ(SuspectWords(f),
              "beside full-scale samples (a clipped passage); the left channel moves with it (50 % of the spike); "
              "14 findings within a second");
}

TEST(Suspects, WordOnTheRate) {
    // Findings a second at the track's own rate: 120 findings in 5 s at 48 kHz are 24
    // a second, where the same frames at 44,100 a second would be 22.
    struct Rate {
        int64_t findings, frames;
        unsigned rate;
        const char* note;
    };
    const Rate rates[] = {
        {0, 44100, 44100, ""},
        {9, 44100, 44100, ""},
        {99, 441000, 44100, ""},
        {100, 441000, 44100, "10 findings a second: this setting is probably changing music"},
        {13017, 216 * 44100 + 22050, 44100, "60 findings a second: this setting is probably changing music"},
        {120, 5 * 48000, 48000, "24 findings a second: this setting is probably changing music"},
        {105, 5 * 44100, 44100, "21 findings a second: this setting is probably changing music"},
        {49, 5 * 48000, 48000, ""},
        {50, 5 * 48000, 48000, "10 findings a second: this setting is probably changing music"},
        {11, 22050, 22050, "11 findings a second: this setting is probably changing music"},
        {5, 0, 44100, ""},
        {5, 100, 0, ""},
    };
    for (const Rate& r : rates)
        EXPECT_EQ(RateNote(r.findings, r.frames, r.rate), r.note)
            << r.findings << " in " << r.frames << " at " << r.rate;
}

}  // namespace

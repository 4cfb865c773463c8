// Helper of bench/settings/run.sh: puts single-sample pops of known place and size into
// a 16-bit stereo WAVE file (any rate; the times below are at the file's own rate), and
// scores a run of wavmend on it.
//
//   popscore inject CLEAN.wav POPPED.wav TRUTH.txt SEED
//       Copies CLEAN.wav to POPPED.wav with pops put in, and writes one line per pop to
//       TRUTH.txt: "FRAME KIND SIZE", KIND being both, left or right. Pops stand 0.2 to
//       0.3 s apart (far beyond the 64 frames the tool looks at on each side), from 1 s
//       after the start to 1 s before the end; the sizes cycle through SIZES below and
//       the kinds through both, left, right. A popped sample becomes the mean of its two
//       neighbours plus or minus SIZE (the sign drawn at random, turned round when the
//       other one leaves room), so SIZE is exactly how far it stands out.
//
//   popscore score CLEAN.wav POPPED.wav AFTER.wav TRUTH.txt LOG
//       AFTER.wav is POPPED.wav after the run, LOG its activity log. Prints
//         pop KIND SIZE COUNT FOUND REPAIRED
//       per kind and size (FOUND: the frame is named in the log; REPAIRED: every popped
//       sample of the frame was changed), then
//         other SAMPLES LARGEST FRAMES
//       the samples changed that were not popped, the largest such change, and the
//       number of frames; then what the review page's suspect rules (safe/review/doubtful_repairs.h)
//       mark among the findings the run repaired:
//         suspect RULE POPS MUSIC
//       RULE being clipped, other, dense or any; POPS the repaired findings at a pop
//       (in a popped channel), MUSIC the others (changes of music); and
//         repairs POPS MUSIC
//       all repaired findings.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "activity_log_reader.h"
#include "doubtful_repairs.h"

namespace {

const int SIZES[] = {64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32767};
const char *const KINDS[] = {"both", "left", "right"};

[[noreturn]] void Fail(const std::string &message) {
    std::cerr << "popscore: " << message << "\n";
    std::exit(2);
}

struct Wave {
    std::vector<unsigned char> bytes;
    size_t data = 0;    // offset of the first sample
    size_t frames = 0;  // whole frames in the data chunk
    uint32_t rate = 0;  // frames a second

    int16_t Get(size_t frame, int channel) const {
        size_t at = data + frame * 4 + static_cast<size_t>(channel) * 2;
        return static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
    }
    void Set(size_t frame, int channel, int value) {
        size_t at = data + frame * 4 + static_cast<size_t>(channel) * 2;
        auto v = static_cast<uint16_t>(static_cast<int16_t>(value));
        bytes[at] = static_cast<unsigned char>(v & 0xFF);
        bytes[at + 1] = static_cast<unsigned char>(v >> 8);
    }
};

uint32_t Le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Wave Load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot open " + path);
    Wave w;
    w.bytes.assign(std::istreambuf_iterator<char>(in), {});
    const auto &b = w.bytes;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        Fail(path + " is not a WAVE file");
    size_t at = 12;
    bool format_ok = false;
    while (at + 8 <= b.size()) {
        uint32_t size = Le32(&b[at + 4]);
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && at + 24 <= b.size()) {
            unsigned channels = b[at + 10] | (b[at + 11] << 8);
            w.rate = Le32(&b[at + 12]);
            unsigned bits = b[at + 22] | (b[at + 23] << 8);
            format_ok = channels == 2 && w.rate >= 8000 && bits == 16;
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            if (!format_ok) Fail(path + " is not 16-bit stereo");
            w.data = at + 8;
            size_t available = b.size() - w.data;
            w.frames = (size < available ? size : available) / 4;
            return w;
        }
        at += 8 + size + (size & 1);
    }
    Fail(path + " has no data chunk");
}

void Save(const Wave &w, const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
    if (!out) Fail("cannot write " + path);
}

struct Pop {
    size_t frame;
    std::string kind;
    int size;
};

std::vector<Pop> LoadTruth(const std::string &path) {
    std::ifstream in(path);
    if (!in) Fail("cannot open " + path);
    std::vector<Pop> pops;
    Pop p;
    while (in >> p.frame >> p.kind >> p.size) pops.push_back(p);
    return pops;
}

bool Popped(const std::string &kind, int channel) {
    return kind == "both" || (kind == "left" && channel == 0) || (kind == "right" && channel == 1);
}

int Inject(const std::string &clean, const std::string &popped, const std::string &truth, unsigned seed) {
    Wave w = Load(clean);
    std::mt19937 random(seed);
    std::ofstream list(truth);
    const size_t margin = w.rate;  // 1 s
    size_t frame = margin + random() % (w.rate / 10);
    size_t count = 0;
    while (frame + margin < w.frames) {
        int size = SIZES[(count / 3) % std::size(SIZES)];
        const char *kind = KINDS[count % 3];
        int sign = random() & 1 ? 1 : -1;
        for (int channel = 0; channel < 2; ++channel) {
            if (!Popped(kind, channel)) continue;
            int mean = (w.Get(frame - 1, channel) + w.Get(frame + 1, channel)) / 2;
            int s = sign;
            if (mean + s * size > 32767 || mean + s * size < -32768) s = -s;
            w.Set(frame, channel, mean + s * size);
        }
        list << frame << ' ' << kind << ' ' << size << '\n';
        ++count;
        frame += w.rate / 5 + random() % (w.rate / 10 + 1);  // 0.2 to 0.3 s
    }
    Save(w, popped);
    if (!list) Fail("cannot write " + truth);
    return 0;
}

std::set<size_t> LoggedFrames(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot open " + path);
    std::set<size_t> frames;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("located on sample #") == std::string::npos) continue;
        frames.insert(std::strtoull(line.c_str() + line.rfind('#') + 1, nullptr, 10));
    }
    return frames;
}

// The review page's suspect rules on every finding of the log, read from the popped
// track (before) and the track after, as the page reads them.
void ScoreSuspects(const Wave &popped, const Wave &after, const std::map<size_t, std::string> &pop_at,
                   const std::string &log_path) {
    std::ifstream in(log_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ActivityLogSummary log;
    if (!ReadActivityLog(text, log)) Fail("cannot read the log " + log_path);
    std::vector<ReportFinding> findings;
    std::vector<bool> at_pop;
    for (const LogFinding &l : log.findings) {
        ReportFinding f;
        f.frame = l.frame;
        f.channel = l.channel;
        for (int channel = 0; channel < 2; ++channel)
            for (int k = 0; k < kReportSpan; ++k) {
                int64_t frame = l.frame - kReportSide + k;
                bool inside = frame >= 0 && static_cast<size_t>(frame) < popped.frames;
                f.before[channel][k] = inside ? popped.Get(static_cast<size_t>(frame), channel) : 0;
                f.after[channel][k] = inside ? after.Get(static_cast<size_t>(frame), channel) : 0;
            }
        bool pop = false;
        for (int channel = 0; channel < 2; ++channel) {
            if (l.channel != -1 && l.channel != channel) continue;
            f.repaired = f.repaired || f.before[channel][kReportSide] != f.after[channel][kReportSide];
            auto it = pop_at.find(static_cast<size_t>(l.frame));
            pop = pop || (it != pop_at.end() && Popped(it->second, channel));
        }
        findings.push_back(f);
        at_pop.push_back(pop);
    }
    MarkSuspects(findings);
    const std::pair<const char *, unsigned> rules[] = {{"clipped", kSuspectClipped},
                                                       {"other", kSuspectOtherChannel},
                                                       {"dense", kSuspectDense},
                                                       {"any", ~0u}};
    long repairs[2] = {0, 0};
    for (size_t k = 0; k < findings.size(); ++k) repairs[at_pop[k] ? 0 : 1] += findings[k].repaired;
    for (const auto &[name, bits] : rules) {
        long marked[2] = {0, 0};
        for (size_t k = 0; k < findings.size(); ++k) marked[at_pop[k] ? 0 : 1] += (findings[k].suspect & bits) != 0;
        std::cout << "suspect " << name << ' ' << marked[0] << ' ' << marked[1] << '\n';
    }
    std::cout << "repairs " << repairs[0] << ' ' << repairs[1] << '\n';
}

int Score(const std::string &clean_path, const std::string &popped_path, const std::string &after_path,
          const std::string &truth_path, const std::string &log_path) {
    Wave clean = Load(clean_path), popped = Load(popped_path), after = Load(after_path);
    if (clean.frames != popped.frames || popped.frames != after.frames) Fail("the files differ in length");
    std::vector<Pop> pops = LoadTruth(truth_path);
    std::set<size_t> logged = LoggedFrames(log_path);

    struct Tally {
        long count = 0, found = 0, repaired = 0;
    };
    std::map<std::pair<std::string, int>, Tally> tally;
    std::map<size_t, std::string> pop_at;
    for (const Pop &p : pops) {
        pop_at[p.frame] = p.kind;
        Tally &t = tally[{p.kind, p.size}];
        ++t.count;
        t.found += logged.count(p.frame);
        bool all = true;
        for (int channel = 0; channel < 2; ++channel)
            if (Popped(p.kind, channel) && after.Get(p.frame, channel) == popped.Get(p.frame, channel)) all = false;
        t.repaired += all;
    }
    long other = 0, other_frames = 0;
    int largest = 0;
    for (size_t f = 0; f < after.frames; ++f) {
        auto it = pop_at.find(f);
        bool frame_changed = false;
        for (int channel = 0; channel < 2; ++channel) {
            int change = after.Get(f, channel) - popped.Get(f, channel);
            if (change == 0 || (it != pop_at.end() && Popped(it->second, channel))) continue;
            ++other;
            frame_changed = true;
            largest = std::max(largest, std::abs(change));
        }
        other_frames += frame_changed;
    }
    for (const auto &[key, t] : tally)
        std::cout << "pop " << key.first << ' ' << key.second << ' ' << t.count << ' ' << t.found << ' ' << t.repaired
                  << '\n';
    std::cout << "other " << other << ' ' << largest << ' ' << other_frames << '\n';
    ScoreSuspects(popped, after, pop_at, log_path);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "inject")
        return Inject(args[1], args[2], args[3], static_cast<unsigned>(std::stoul(args[4])));
    if (args.size() == 6 && args[0] == "score") return Score(args[1], args[2], args[3], args[4], args[5]);
    std::cerr << "usage: popscore inject CLEAN POPPED TRUTH SEED | score CLEAN POPPED AFTER TRUTH LOG\n";
    return 2;
}

// report_sample: writes a review page for a synthetic track, without running
// anything, for the browser test, the page benchmark and the README's picture.
//
//   report_sample OUT.html [--findings N] [--seconds S] [--seed N] [--name TEXT]
//                 [--preview] [--list FILE]
//
// The track is music-like (a few tones under a slowly moving level). Its findings
// are spread over the whole track: about 70 in 100 sure pops (both channels,
// repaired as with /E:1), 25 unsure (one channel, kept) and 5 unremovable (a
// two-frame spike in one channel, so two findings, kept). The page's suspects are
// its own (safe/review/doubtful_repairs.h): at 50 findings a second, every repair is dense.
// Beside the page, as a run leaves them: the track itself (TRACK for OUT =
// TRACK.html, or TRACK.preview.html with --preview), 16-bit stereo at 44,100 Hz,
// the music with the findings' spikes as the run left it (a preview: as it was),
// and the page's listen file with the other side. --list writes one line per
// finding, "frame class channel action suspect" (suspect: the reasons' bits), in the
// page's order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/api.h"
#include "review/api.h"

namespace {
// The engine's raw output is fixed by the standard: the same page on every platform.
std::mt19937_64 engine;

uint64_t NextRandom() { return engine(); }

int RandomIn(int lo, int hi) { return lo + static_cast<int>(NextRandom() % static_cast<uint64_t>(hi - lo + 1)); }

constexpr double kPi = 3.14159265358979323846;

// The level of the music at a frame: phrases of a few seconds.
double Level(int channel, int64_t frame) {
    double t = static_cast<double>(frame) / 44100;
    double level = 0.42 + 0.22 * std::sin(2 * kPi * t / 23.0) + 0.16 * std::sin(2 * kPi * t / 3.7 + 1.0) +
                   0.08 * std::sin(2 * kPi * t / 0.9 + channel);
    return std::clamp(level, 0.04, 0.95) * (channel == 0 ? 1.0 : 0.86);
}

int16_t Sample(int channel, int64_t frame) {
    double t = static_cast<double>(frame) / 44100;
    double tone = 0.55 * std::sin(2 * kPi * 196.0 * t + channel) + 0.3 * std::sin(2 * kPi * 293.7 * t) +
                  0.12 * std::sin(2 * kPi * 1174.7 * t + 2 * channel);
    return static_cast<int16_t>(std::lround(32767 * 0.97 * Level(channel, frame) * tone));
}

int16_t Clamp(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

ReportFinding Finding(int64_t frame, FindingKind kind, int channel, int64_t frames) {
    ReportFinding f;
    f.frame = frame;
    f.kind = kind;
    f.channel = channel;
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < kReportSpan; ++k) {
            int64_t at = frame - kReportSide + k;
            f.before[ch][k] = f.after[ch][k] = at >= 0 && at < frames ? Sample(ch, at) : 0;
        }
    return f;
}

void Spike(ReportFinding& f, int channel, int offset, int height) {
    f.before[channel][kReportSide + offset] = f.after[channel][kReportSide + offset] = Clamp(
        f.before[channel][kReportSide + offset] + height);
}

// The repair wavmend makes: the mean of the two neighbours, truncated toward zero.
void Repair(ReportFinding& f, int channel) {
    f.after[channel][kReportSide] = static_cast<int16_t>(
        (f.before[channel][kReportSide - 1] + f.before[channel][kReportSide + 1]) / 2);
}

// The stretches to listen to: the music, with every finding's samples (before and
// after) where its 65 frames fall.
void ReadStretch(void* context, int64_t first, int count, int16_t* before, int16_t* after) {
    const ReportInput& in = *static_cast<const ReportInput*>(context);
    for (int k = 0; k < count; ++k)
        for (int ch = 0; ch < 2; ++ch) {
            int64_t at = first + k;
            before[2 * k + ch] = after[2 * k + ch] = at >= 0 && at < in.frames ? Sample(ch, at) : 0;
        }
    auto from = std::lower_bound(in.findings.begin(), in.findings.end(), first - kReportSide,
                                 [](const ReportFinding& f, int64_t frame) { return f.frame < frame; });
    for (auto f = from; f != in.findings.end() && f->frame - kReportSide < first + count; ++f)
        for (int j = 0; j < kReportSpan; ++j) {
            int64_t k = f->frame - kReportSide + j - first;
            if (k < 0 || k >= count) continue;
            for (int ch = 0; ch < 2; ++ch) {
                if (f->before[ch][j] == Sample(ch, f->frame - kReportSide + j)) continue;  // not the finding's
                before[2 * k + ch] = f->before[ch][j];
                after[2 * k + ch] = f->after[ch][j];
            }
        }
}

// The track as the run left it (a preview: as it was), through `in`'s stretches:
// the canonical 44-byte header, then the samples in blocks.
bool WriteTrack(const ReportInput& in, const std::string& path) {
    const uint32_t bytes = static_cast<uint32_t>(in.frames * 4);
    std::string wave = std::string("RIFF") + "....WAVEfmt " +
                       std::string("\x10\0\0\0\x01\0\x02\0\x44\xAC\0\0\x10\xB1\x02\0\x04\0\x10\0", 20) + "data....";
    for (int k = 0; k < 4; ++k) {
        wave[4 + static_cast<size_t>(k)] = static_cast<char>((36 + bytes) >> (8 * k));
        wave[40 + static_cast<size_t>(k)] = static_cast<char>(bytes >> (8 * k));
    }
    std::vector<int16_t> before, after;
    for (int64_t first = 0; first < in.frames; first += 1 << 16) {
        const int count = static_cast<int>(std::min<int64_t>(1 << 16, in.frames - first));
        before.resize(2 * static_cast<size_t>(count));
        after.resize(before.size());
        ReadStretch(const_cast<ReportInput*>(&in), first, count, before.data(), after.data());
        for (int16_t v : in.preview ? before : after) {
            wave += static_cast<char>(static_cast<uint16_t>(v) & 0xFF);
            wave += static_cast<char>(static_cast<uint16_t>(v) >> 8);
        }
    }
    std::string error;
    return WritePageFile(wave, path, error);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: report_sample OUT.html [--findings N] [--seconds S] [--seed N] [--name TEXT]\n"
                 "                     [--preview] [--list FILE]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string outName = argv[1];
    if (outName.size() <= 5 || outName.compare(outName.size() - 5, 5, ".html") != 0) return Usage();
    long findings = 60000;
    double seconds = 600;
    const char* list = nullptr;
    ReportInput in;
    in.trackName = "Side A/03 \xE2\x80\x93 Caf\xC3\xA9 <Live> & \"Rare\" 'Take'.wav";
    in.options = "/E:1";
    for (int k = 2; k < argc; ++k) {
        std::string a = argv[k];
        bool more = k + 1 < argc;
        if (a == "--findings" && more) findings = std::atol(argv[++k]);
        else if (a == "--seconds" && more) seconds = std::atof(argv[++k]);
        else if (a == "--seed" && more) engine.seed(std::strtoull(argv[++k], nullptr, 10));
        else if (a == "--name" && more) in.trackName = argv[++k];
        else if (a == "--list" && more) list = argv[++k];
        else if (a == "--preview") in.preview = true;
        else return Usage();
    }
    in.frames = static_cast<int64_t>(seconds * 44100);
    if (findings < 0 || in.frames < 1 || in.frames / 8 < findings) {
        std::fprintf(stderr, "report_sample: the track must be at least 8 frames per finding\n");
        return 2;
    }
    in.undoTarget = "'/srv/music/" + in.trackName + "'";
    in.undoCommand = "wavmend-safe --undo --frames N " + in.undoTarget;

    const int columns = static_cast<int>(std::min<int64_t>(1200, in.frames));
    for (int c = 0; c < columns; ++c) {
        EnvelopeColumn column{};
        for (int ch = 0; ch < 2; ++ch) {
            double level = 0;
            int64_t from = in.frames * c / columns, to = in.frames * (c + 1) / columns;
            for (int k = 0; k <= 16; ++k) level = std::max(level, Level(ch, from + (to - from) * k / 16));
            column.high[ch] = static_cast<int16_t>(32767 * 0.93 * level);
            column.low[ch] = static_cast<int16_t>(-32767 * 0.95 * level);
        }
        in.envelope.push_back(column);
    }

    // One slot per finding; an unremovable spike takes the next slot's frame too.
    int64_t slot = in.frames / std::max<long>(findings, 1);
    for (long n = 0; n < findings; ++n) {
        int64_t frame = n * slot + 1 +
                        static_cast<int64_t>(NextRandom() % static_cast<uint64_t>(std::max<int64_t>(slot - 3, 1)));
        int height = RandomIn(1500, 24000) * (NextRandom() % 2 == 0 ? 1 : -1);
        int roll = RandomIn(0, 99);
        if (roll < 5 && n + 1 < findings && frame + 1 < in.frames) {
            int channel = RandomIn(0, 1);
            ReportFinding first = Finding(frame, FindingKind::kUnremovable, channel, in.frames);
            ReportFinding second = Finding(frame + 1, FindingKind::kUnremovable, channel, in.frames);
            Spike(first, channel, 0, height);
            Spike(first, channel, 1, height * 9 / 10);
            Spike(second, channel, -1, height);
            Spike(second, channel, 0, height * 9 / 10);
            in.findings.push_back(first);
            in.findings.push_back(second);
            in.unremovable += 2;
            ++n;
        } else if (roll < 30) {
            int channel = RandomIn(0, 1);
            ReportFinding f = Finding(frame, FindingKind::kUnsure, channel, in.frames);
            Spike(f, channel, 0, height / 2);
            in.findings.push_back(f);
            ++in.unsure;
        } else {
            ReportFinding f = Finding(frame, FindingKind::kSure, -1, in.frames);
            Spike(f, 0, 0, height);
            Spike(f, 1, 0, height * RandomIn(60, 100) / 100);
            Repair(f, 0);
            Repair(f, 1);
            f.repaired = true;
            in.findings.push_back(f);
            ++in.sure;
        }
    }

    // The sidecars' base is the page's name without .html; the track's, without
    // .preview too.
    const std::string base = outName.substr(0, outName.size() - 5);
    const std::string track = in.preview && base.size() > 8 && base.compare(base.size() - 8, 8, ".preview") == 0
                                  ? base.substr(0, base.size() - 8)
                                  : base;
    in.trackUrl = UrlOfPath(BaseName(track));
    const std::string listenPath = base + ".listen.wav";  // ListenPath of the base (safe/base/track.h)
    in.listenUrl = UrlOfPath(BaseName(listenPath));
    PrepareFindings(in.findings, in.frames, in.rate);
    std::string error;
    const std::string listen = ListenWave(in.findings, in.rate, 2, !in.preview, ReadStretch, &in);
    if (!WriteTrack(in, track) || !WritePageFile(listen, listenPath, error) || !WriteReport(in, outName, error)) {
        std::fprintf(stderr, "report_sample: cannot write %s: %s\n", base.c_str(), error.c_str());
        return 1;
    }
    if (list != nullptr) {
        FILE* out = std::fopen(list, "w");
        if (out == nullptr) return 1;
        static const char* const kClass[] = {"sure", "unsure", "unremovable"};
        for (const ReportFinding& f : in.findings)
            std::fprintf(out, "%lld %s %s %s %u\n", static_cast<long long>(f.frame), kClass[static_cast<int>(f.kind)],
                         f.channel == 0   ? "left"
                         : f.channel == 1 ? "right"
                                          : "both",
                         f.repaired ? (in.preview ? "would-be-repaired" : "repaired") : "kept", f.suspect);
        if (std::fclose(out) != 0) return 1;
    }
    return 0;
}

// wavgen: writes deterministic 16-bit stereo 44,100 Hz test signals with pops.
//
//   wavgen OUT.wav [--seconds S | --frames N] [--kind music|silence] [--pops N]
//                  [--unsure-every K] [--seed N] [--demo] [--mono] [--rate R]
//   wavgen OUT.flac ...  the same signal as a FLAC file (libFLAC, its default level)
//
// music:   loud, music-like: several drifting tones plus fine noise, so that the
//          signal has dense local extrema.
// silence: near-silence (noise of a few units).
// --pops N puts N single-sample pops at pseudo-random, well separated places;
// every K-th of them (--unsure-every, default 4; 0 for none) is in one channel
// only. --demo adds one two-sample spike in the left channel (an unremovable pop).
// --mono keeps the left channel only; --rate R writes R in the header instead of
// 44,100 (the samples stay the same).
#include <FLAC/stream_encoder.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
uint64_t rngState = 1;

uint64_t NextRandom() {  // splitmix64: the same sequence on every platform
    uint64_t z = (rngState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int32_t RandomIn(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(NextRandom() % static_cast<uint64_t>(hi - lo + 1));
}

int16_t Clamp(int64_t v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<int16_t>(v);
}

void PutU32(std::vector<unsigned char>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
void PutU16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

int Usage() {
    std::fprintf(stderr,
                 "usage: wavgen OUT.wav [--seconds S | --frames N] [--kind music|silence]\n"
                 "              [--pops N] [--unsure-every K] [--seed N] [--demo] [--mono] [--rate R]\n"
                 "       wavgen OUT.flac ... (the same, as FLAC)\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    // Help asked for is help, never a file of that name; any other name beginning
    // with a dash is taken for a misplaced option, not written.
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        Usage();
        return 0;
    }
    if (argv[1][0] == '-') return Usage();
    const char* outName = argv[1];
    double seconds = 10;
    long long frames = -1;
    std::string kind = "music";
    long long pops = 0;
    long long unsureEvery = 4;
    bool demo = false, mono = false;
    uint32_t rate = 44100;
    for (int k = 2; k < argc; ++k) {
        std::string a = argv[k];
        auto value = [&]() -> const char* {
            if (k + 1 >= argc) std::exit(Usage());
            return argv[++k];
        };
        if (a == "--seconds") seconds = std::atof(value());
        else if (a == "--frames") frames = std::atoll(value());
        else if (a == "--kind") kind = value();
        else if (a == "--pops") pops = std::atoll(value());
        else if (a == "--unsure-every") unsureEvery = std::atoll(value());
        else if (a == "--seed") rngState = std::strtoull(value(), nullptr, 10);
        else if (a == "--demo") demo = true;
        else if (a == "--mono") mono = true;
        else if (a == "--rate") rate = static_cast<uint32_t>(std::atol(value()));
        else return Usage();
    }
    if (kind != "music" && kind != "silence") return Usage();
    if (frames < 0) frames = static_cast<long long>(seconds * 44100);

    std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
    const double kTwoPi = 6.283185307179586;
    double phase[2][4] = {};
    const double baseFreq[4] = {110.0, 220.5, 331.0, 587.3};
    for (long long f = 0; f < frames; ++f) {
        for (int ch = 0; ch < 2; ++ch) {
            int64_t v;
            if (kind == "music") {
                double t = static_cast<double>(f) / 44100.0;
                double sum = 0;
                for (int h = 0; h < 4; ++h) {
                    double drift = 1.0 + 0.02 * std::sin(kTwoPi * 0.1 * (h + 1) * t + ch);
                    phase[ch][h] += kTwoPi * baseFreq[h] * drift / 44100.0;
                    sum += std::sin(phase[ch][h]) * (11500.0 / (h + 1));
                }
                double envelope = 0.75 + 0.25 * std::sin(kTwoPi * 0.25 * t);
                v = static_cast<int64_t>(sum * envelope) + RandomIn(-135, 135);
            } else {
                v = RandomIn(-3, 3);
            }
            samples[static_cast<size_t>(f) * 2 + ch] = Clamp(v);
        }
    }

    // Pops: evenly spread slots, a pseudo-random place within each slot.
    auto spike = [&](long long f, int ch) {
        size_t at = static_cast<size_t>(f) * 2 + ch;
        int32_t neighbours = (samples[at - 2] + samples[at + 2]) / 2;
        int32_t jump = RandomIn(12000, 20000);
        samples[at] = Clamp(neighbours > 0 ? neighbours - jump : neighbours + jump);
    };
    if (pops > 0 && frames > 64) {
        long long slot = (frames - 64) / pops;
        for (long long p = 0; p < pops && slot >= 8; ++p) {
            long long f = 32 + p * slot + RandomIn(0, static_cast<int32_t>(slot > 16 ? slot - 16 : 1));
            bool oneChannel = unsureEvery > 0 && p % unsureEvery == unsureEvery - 1;
            if (oneChannel) {
                spike(f, static_cast<int>(p / unsureEvery % 2));
            } else {
                spike(f, 0);
                spike(f, 1);
            }
        }
    }
    if (demo && frames > 200) {
        // Up, then down on the next frame: two adjacent spikes in the left channel.
        size_t at = static_cast<size_t>(frames / 2 + 3) * 2;
        int32_t base = (samples[at - 2] + samples[at + 4]) / 2;
        samples[at] = Clamp(base + 14000);
        samples[at + 2] = Clamp(base - 14000);
    }

    if (mono) {
        for (size_t f = 0; f < static_cast<size_t>(frames); ++f) samples[f] = samples[2 * f];
        samples.resize(static_cast<size_t>(frames));
    }
    const uint16_t channels = mono ? 1 : 2;
    const std::string name = outName;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".flac") == 0) {
        FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
        FLAC__stream_encoder_set_channels(encoder, channels);
        FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
        FLAC__stream_encoder_set_sample_rate(encoder, rate);
        std::vector<FLAC__int32> wide(samples.begin(), samples.end());
        bool ok = FLAC__stream_encoder_init_file(encoder, outName, nullptr, nullptr) ==
                      FLAC__STREAM_ENCODER_INIT_STATUS_OK &&
                  FLAC__stream_encoder_process_interleaved(encoder, wide.data(), static_cast<unsigned>(frames));
        ok = FLAC__stream_encoder_finish(encoder) && ok;
        FLAC__stream_encoder_delete(encoder);
        if (!ok) std::fprintf(stderr, "wavgen: cannot write %s\n", outName);
        return ok ? 0 : 1;
    }

    std::vector<unsigned char> out;
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    PutU32(out, 36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutU32(out, 16);
    PutU16(out, 1);
    PutU16(out, channels);
    PutU32(out, rate);
    PutU32(out, rate * 2 * channels);
    PutU16(out, static_cast<uint16_t>(2 * channels));
    PutU16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    PutU32(out, dataBytes);
    for (int16_t s : samples) PutU16(out, static_cast<uint16_t>(s));

    FILE* file = std::fopen(outName, "wb");
    if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "wavgen: cannot write %s\n", outName);
        return 1;
    }
    return 0;
}

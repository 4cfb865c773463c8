// The four kinds of track every run takes through the private copy, for the tables
// of the route's strongest tests (disk order, a misbehaving wavmend, kill -9, another
// program's write): a stereo 44,100 Hz WAVE, a mono WAVE, a 48 kHz stereo WAVE and a
// FLAC track. The WAVE tracks carry a LIST chunk before their data, so that the
// track's layout is never the copy's; the FLAC track is made with the flac command.
#pragma once
#include <string>
#include <vector>

#include "format_fixtures.h"

namespace safetest {

struct RouteFormat {
    const char* what;
    const char* name;  // the track's file name (and its private copy's)
    unsigned channels, rate;
    bool flac;
    const char* words;  // what the companion's line of the track says of its format
};

inline const std::vector<RouteFormat>& RouteFormats() {
    static const std::vector<RouteFormat> formats{
        {"stereo 44.1 kHz WAVE", "t.wav", 2, 44100, false, ""},
        {"mono WAVE", "t.wav", 1, 44100, false, "16-bit mono 44100 Hz WAVE; "},
        {"48 kHz stereo WAVE", "t.wav", 2, 48000, false, "16-bit stereo 48000 Hz WAVE; "},
        {"FLAC", "t.flac", 2, 44100, true, "16-bit stereo 44100 Hz FLAC; "},
    };
    return formats;
}

// True when the format's row cannot run here (the flac tool is missing): the row is
// left out, and under CI (CI=true) the test fails.
inline bool CannotRun(const RouteFormat& format) {
    if (!format.flac || !Which("flac").empty()) return false;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << "flac is not installed";
    return true;
}

// Raw samples of a generated stereo track (wavgen with extra words), as the format
// holds them: a mono track keeps the left channel.
inline std::string RawOf(const RouteFormat& format, double seconds, int pops, int seed,
                         const std::vector<std::string>& extra = {}) {
    Dir scratch;
    Generate(scratch / "g.wav", seconds, pops, seed, extra);
    const std::string stereo = ReadFile(scratch / "g.wav").substr(44);
    return format.channels == 2 ? stereo : LeftOnly(stereo);
}

// The track of the format holding raw, written as dir/NAME; its bytes.
inline std::string MakeTrack(const Dir& dir, const RouteFormat& format, const std::string& raw) {
    if (format.flac) return MakeFlac(dir, format.name, raw, format.channels, format.rate, false);
    const std::string track = WaveTrack(raw, format.channels, format.rate);
    WriteFile(dir / format.name, track);
    return track;
}

// The raw samples a track of the format holds now (a FLAC track's as flac decodes them).
inline std::string SamplesOf(const std::string& path, const RouteFormat& format, size_t rawSize) {
    if (format.flac) return Decoded(path);
    const std::string bytes = ReadFile(path);
    return bytes.size() >= rawSize ? bytes.substr(bytes.size() - rawSize) : "";
}

// The frames in which two runs of raw samples of channels channels differ.
inline size_t FramesApart(const std::string& a, const std::string& b, unsigned channels) {
    const size_t width = 2 * channels;
    size_t apart = 0;
    for (size_t at = 0; at + width <= std::min(a.size(), b.size()); at += width)
        apart += a.compare(at, width, b, at, width) != 0;
    return apart;
}

}  // namespace safetest

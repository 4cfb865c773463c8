// The survey of a track's format, from its header alone.
#include "track_format.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flac_track.h"
#include "input_file.h"
#include "wave_walk.h"

namespace {
bool EndsWithNoCase(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (size_t k = 0; k < n; ++k)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + k])) != suffix[k]) return false;
    return true;
}

std::string ChannelWords(unsigned channels) {
    if (channels == 1) return "mono";
    if (channels == 2) return "stereo";
    return std::to_string(channels) + " channels";
}

std::string Describe(unsigned bits, bool isFloat, unsigned channels, unsigned rate, const char* kind) {
    return std::to_string(bits) + "-bit" + (isFloat ? " float " : " ") + ChannelWords(channels) + " " +
           std::to_string(rate) + " Hz " + kind;
}

// The rule both containers share, once the samples' shape is known.
void Choose(TrackFormat& f, bool isFloat) {
    const uint64_t copyEnd = 44 + 4 * f.frames;
    if (isFloat || f.bits != 16) {
        f.route = TrackRoute::kRefused;
        f.why = "only 16-bit samples are taken";
    } else if (f.channels < 1 || f.channels > 2) {
        f.route = TrackRoute::kRefused;
        f.why = "only mono and stereo are taken";
    } else if ((f.flac ? copyEnd : f.dataStart + f.frames * 2 * f.channels) >= kLongDataEnd ||
               copyEnd >= kLongDataEnd) {
        f.route = TrackRoute::kRefused;
        f.why =
            "its samples end at 2 GiB or later, which wavmend cannot read: see \"Files over 2 GiB\" "
            "in the README";
    } else {
        f.route = TrackRoute::kCopy;
    }
}

TrackFormat SurveyWave(const std::string& path) {
    TrackFormat f;
    InputFile file;
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        if (file.fd >= 0) close(file.fd);
        return f;  // wavmend says why it cannot be opened
    }
    file.length = static_cast<uint64_t>(info.st_size);
    WaveLayout layout;
    WaveFormat format;
    WalkOutcome outcome = WalkWaveChunks(file, layout, format, nullptr, nullptr);
    close(file.fd);
    // A file that is no RIFF/WAVE, or whose walk fails before its format and data are
    // known, is wavmend's to judge, with its own message and exit code.
    if (!format.seen || !format.dataSeen || (outcome != kWalkOk && outcome != kWalkReadError)) return f;
    const bool isFloat = format.formatTag == 3;
    f.channels = format.channels;
    f.rate = format.sampleRate;
    f.bits = format.bitsPerSample;
    f.dataStart = layout.dataStart;
    const unsigned frameBytes = f.channels * ((f.bits + 7) / 8);
    f.frames = frameBytes == 0 ? 0 : layout.dataSize / frameBytes;
    f.what = Describe(f.bits, isFloat, f.channels, f.rate, "WAVE");
    Choose(f, isFloat);
    // A walk that failed for another reason than the data's end is wavmend's to report.
    if (outcome == kWalkReadError && f.route != TrackRoute::kRefused) f.route = TrackRoute::kAsItIs;
    // A data chunk longer than the file: no copy can be made of it, and wavmend
    // judges a track of its own format.
    const bool own = f.route == TrackRoute::kCopy && f.channels == 2 && f.rate == 44100;
    if (own && layout.dataStart + uint64_t{layout.dataSize} > file.length) f.route = TrackRoute::kAsItIs;
    // A track of wavmend's own format needs no words of what it is on its line.
    if (f.route == TrackRoute::kAsItIs || own) f.what.clear();
    return f;
}
}  // namespace

bool IsLossyName(const std::string& name) {
    for (const char* suffix : {".mp3", ".ogg", ".opus", ".m4a", ".aac", ".wma"})
        if (EndsWithNoCase(name, suffix)) return true;
    return false;
}

bool IsWaveName(const std::string& name) { return EndsWithNoCase(name, ".wav"); }

bool IsTrackName(const std::string& name) {
    if (EndsWithNoCase(name, ".removed.wav") || EndsWithNoCase(name, ".listen.wav")) return false;
    return EndsWithNoCase(name, ".wav") || EndsWithNoCase(name, ".flac") || IsLossyName(name);
}

namespace {
// The format of the track named path (whose suffix tells its kind), read at source.
TrackFormat Survey(const std::string& path, const std::string& source) {
    if (IsLossyName(path)) {
        TrackFormat f;
        f.lossy = true;
        f.route = TrackRoute::kRefused;
        std::string ext = path.substr(path.find_last_of('.') + 1);
        for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        f.what = ext;
        f.why = "lossy";
        return f;
    }
    if (!EndsWithNoCase(path, ".flac")) return SurveyWave(source);
    TrackFormat f;
    f.flac = true;
    FlacStreamInfo info;
    std::string why;
    if (!ReadFlacStreamInfo(source, info, why)) {
        f.route = TrackRoute::kRefused;
        f.what = "FLAC";
        f.why = why;
        f.damaged = true;
        return f;
    }
    f.channels = info.channels;
    f.rate = info.rate;
    f.bits = info.bits;
    f.frames = info.totalSamples;
    if (info.minBlock == info.maxBlock) f.fixedBlock = info.minBlock;
    f.md5 = info.Md5Hex();
    f.what = Describe(f.bits, false, f.channels, f.rate, "FLAC");
    Choose(f, false);
    return f;
}
}  // namespace

TrackFormat SurveyTrackFormat(const std::string& path) { return Survey(path, path); }

TrackFormat SurveyTrackFormat(const std::string& path, int fd) {
    return Survey(path, "/proc/self/fd/" + std::to_string(fd));
}

bool SameFormat(const TrackFormat& a, const TrackFormat& b) {
    return a.route == b.route && a.flac == b.flac && a.channels == b.channels && a.rate == b.rate && a.bits == b.bits &&
           a.frames == b.frames && a.dataStart == b.dataStart && a.md5 == b.md5;
}

// What a track is before anything is done to it: the route it takes through the
// companion (as it is, through a private canonical copy, or not at all) and, for a
// track left alone, one line that says what it is and why.
#pragma once
#include <cstdint>
#include <string>

#include "records.h"

enum class TrackRoute {
    kAsItIs,   // a file wavmend itself must judge (its header cannot be walked to its samples)
    kCopy,     // every 16-bit mono or stereo WAVE or FLAC track: wavmend runs on a private canonical copy
    kRefused,  // left alone, with why
};

struct TrackFormat {
    TrackRoute route = TrackRoute::kAsItIs;
    bool flac = false;
    bool lossy = false;
    unsigned channels = 0, rate = 0, bits = 0;
    uint64_t frames = 0;      // sample frames of the track (the copy's frames)
    uint64_t dataStart = 0;   // WAVE: where the samples begin
    std::string what;         // "16-bit mono 48000 Hz WAVE", "MP3"; empty when not surveyed
    unsigned fixedBlock = 0;  // FLAC: its block size when it is a fixed one
    std::string md5;          // FLAC: the MD5 of its audio its STREAMINFO states (hex), or empty
    bool damaged = false;     // kRefused because it cannot be read: a failure, not a skip
    std::string why;          // kRefused: why it is left alone; other routes: empty
};

// The sample data of the private copy wavmend runs on ends before this offset.
constexpr uint64_t kLongDataEnd = uint64_t{1} << 31;

// Looks at the track's header only (no sample is read) and chooses its route.
TrackFormat SurveyTrackFormat(const std::string& path);
// The same for the track named path as the descriptor fd reads it (a file opened
// since its name was looked at may be another), and whether two surveys found the
// same samples at the same place.
TrackFormat SurveyTrackFormat(const std::string& path, int fd);
bool SameFormat(const TrackFormat& a, const TrackFormat& b);
// Where a WAVE track's samples are, by its survey: its frames of 2 bytes a channel
// from dataStart on.
inline WaveLayout WaveLayoutOf(const TrackFormat& f) {
    return {static_cast<uint32_t>(f.dataStart), static_cast<uint32_t>(2 * f.channels * f.frames)};
}

// Names -r takes: *.wav and *.flac in any case, and the lossy kinds it names and
// leaves alone (*.mp3, *.ogg, *.opus, *.m4a, *.aac, *.wma).
bool IsTrackName(const std::string& name);
bool IsLossyName(const std::string& name);
bool IsWaveName(const std::string& name);

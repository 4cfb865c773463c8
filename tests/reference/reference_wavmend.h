// A plain, slow model of one whole wavmend run on a VALID file with valid options.
//
// It takes the file's bytes, the name as typed and the settings, and produces what the
// real tool must produce: the exact console bytes, the file's bytes after the run and the
// activity log's bytes. It is written the simple way on purpose: a 256-slot window of
// two 128-frame blocks, the differences recomputed for every block, the neighbour level
// as the plain sum of the surrounding pair fronts, and the tolerance and front-ratio
// tests in 64-bit-significand floating point in their fixed order. It shares no code
// with the tool, so an optimisation of the tool that changes a single byte of output
// shows up as a difference from this model.
//
// The floating-point stages need long double to be the x87 80-bit format; callers check
// kReferenceExactFloat before trusting the result.
#pragma once
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pop_runs.h"  // the progress text

namespace reference {

#if defined(__x86_64__) && LDBL_MANT_DIG == 64
inline constexpr bool kReferenceExactFloat = true;
#else
inline constexpr bool kReferenceExactFloat = false;
#endif

using Bytes = std::vector<unsigned char>;

struct Settings {
    int32_t minFront = 75;     // /D, 0..65535
    uint16_t tolerance = 15;   // /T, 0..100
    uint16_t frontRatio = 20;  // /R, 0..100
    int16_t sideSamples = 10;  // /S, 3..64
    uint8_t eliminate = 1;     // /E, 0..2
    bool logActivity = false;  // /L
};

struct Outcome {
    bool supported = true;  // false: the file is outside what this model handles
    std::string why;        // why it is not supported
    std::string console;    // every byte the tool writes to standard output
    Bytes file;             // the input file's bytes after the run
    bool logCreated = false;
    std::string logName;  // the log file's name in the working directory
    std::string log;      // the log file's bytes
};

struct Finding {
    int32_t position = 0;
    bool left = false;
    bool right = false;
    bool leftUnremovable = false;
    bool rightUnremovable = false;
};

inline constexpr char kBannerText[] = "Tickstrip v1.0 written especially for Morvane & his Discreel";
inline constexpr size_t kListBudget = 64000;  // records the pop list may hold before a block

inline std::string UpperCase(const std::string& s) {
    std::string out = s;
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

// Log file name: the part after the last '\', ':' or '/', cut at the first '.', at most
// eight characters, then ".LOG".
inline std::string LogNameFor(const std::string& upperName) {
    size_t start = 0;
    for (size_t k = 0; k < upperName.size(); ++k)
        if (upperName[k] == '\\' || upperName[k] == ':' || upperName[k] == '/') start = k + 1;
    std::string rest = upperName.substr(start);
    size_t dot = rest.find('.');
    if (dot != std::string::npos) rest = rest.substr(0, dot);
    if (rest.size() > 8) rest = rest.substr(0, 8);
    return rest + ".LOG";
}

// One channel of the two-block window: slots 1..256 and differences 1..255.
struct ChannelWindow {
    int16_t x[257] = {};
    uint16_t d[256] = {};
};

// The five-stage test for slot c = S + i of one channel.
inline bool DetectPopAt(const ChannelWindow& w, const Settings& s, int i) {
    const int S = s.sideSamples;
    const int c = S + i;
    const int32_t u = w.d[c - 1];
    const int32_t v = w.d[c];
    const int32_t F = u + v;

    // 1. Strict local peak or valley.
    const bool peak = w.x[c] > w.x[c - 1] && w.x[c] > w.x[c + 1];
    const bool valley = w.x[c] < w.x[c - 1] && w.x[c] < w.x[c + 1];
    if (!peak && !valley) return false;

    // 2. Half the pair front against the least front size.
    if (F / 2 < s.minFront) return false;

    // 3. Mean pair front of the S-2 slots on each side, leaving out c-1, c, c+1.
    uint32_t sum = 0;
    for (int k = c - S + 1; k <= c - 2; ++k) sum += static_cast<uint32_t>(w.d[k - 1]) + w.d[k];
    for (int k = c + 2; k <= c + S - 1; ++k) sum += static_cast<uint32_t>(w.d[k - 1]) + w.d[k];
    const uint32_t A = sum / static_cast<uint32_t>(2 * (S - 2));

    // 4. Tolerance: q = T / 100, then w = F * q, then w > A.
    const long double q = static_cast<long double>(s.tolerance) / 100.0L;
    const long double product = static_cast<long double>(F) * q;
    if (!(product > static_cast<long double>(A))) return false;

    // 5. Front ratio: 100 / M, then times m, then R < r.
    const int32_t m = u < v ? u : v;
    const int32_t M = u < v ? v : u;
    const long double inverse = 100.0L / static_cast<long double>(M);
    const long double r = static_cast<long double>(m) * inverse;
    return static_cast<long double>(s.frontRatio) < r;
}

inline uint32_t U32At(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t U16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline int16_t S16At(const Bytes& b, size_t at) { return static_cast<int16_t>(U16At(b, at)); }
inline void PutS16At(Bytes& b, size_t at, int32_t v) {
    const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
    b[at] = static_cast<unsigned char>(u & 0xFF);
    b[at + 1] = static_cast<unsigned char>(u >> 8);
}

// The whole run. typedName is the file name as given on the command line.
inline Outcome Run(const Bytes& input, const std::string& typedName, const Settings& s) {
    Outcome out;
    out.file = input;
    const std::string name = UpperCase(typedName);
    const std::string crlf = "\r\n";
    auto unsupported = [&](const std::string& why) {
        out.supported = false;
        out.why = why;
        return out;
    };

    out.console += kBannerText + crlf;
    if (s.logActivity) {
        out.logCreated = true;
        out.logName = LogNameFor(name);
        out.log += kBannerText + crlf;
    }
    auto logLine = [&](const std::string& text) {
        if (out.logCreated) out.log += text + crlf;
    };

    // Header walk: RIFF, size, WAVE, then chunks while the position is below the bound.
    const size_t fileLen = input.size();
    if (fileLen < 20) return unsupported("file shorter than a RIFF header and one chunk header");
    if (std::string(input.begin(), input.begin() + 4) != "RIFF") return unsupported("no RIFF tag");
    if (std::string(input.begin() + 8, input.begin() + 12) != "WAVE") return unsupported("no WAVE tag");
    int64_t bound = static_cast<int32_t>(U32At(input, 4));
    if (bound <= 0) bound = static_cast<int64_t>(fileLen) - 8;  // streaming placeholder
    uint64_t pos = 12;
    bool haveFormat = false;
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    uint32_t dataStart = 0, dataSize = 0;
    do {
        if (pos + 8 > fileLen) return unsupported("chunk header past the end of the file");
        const std::string tag(input.begin() + static_cast<std::ptrdiff_t>(pos),
                              input.begin() + static_cast<std::ptrdiff_t>(pos) + 4);
        const uint32_t size = U32At(input, pos + 4);
        pos += 8;
        if (tag == "data" && size == 0xFFFFFFFFu) {
            dataStart = static_cast<uint32_t>(pos);
            dataSize = static_cast<uint32_t>(fileLen - pos);
            break;
        }
        if (size >= 0x10000000u) return unsupported("chunk size too big for this model");
        if (tag == "fmt ") {
            if (size < 16 || pos + 16 > fileLen) return unsupported("short fmt chunk");
            channels = U16At(input, pos + 2);
            rate = U32At(input, pos + 4);
            bits = U16At(input, pos + 14);
            haveFormat = true;
        } else if (tag == "data") {
            dataStart = static_cast<uint32_t>(pos);
            dataSize = size;
        } else if (tag != "INFO") {
            out.console += "Unknown tag " + tag + " in " + name + crlf;
        }
        pos += size + (size % 2);
        if (pos > fileLen && static_cast<int64_t>(pos) < bound)
            return unsupported("a chunk reaches past the end of the file");
    } while (static_cast<int64_t>(pos) < bound);
    if (!haveFormat || channels != 2 || rate != 44100 || bits != 16) return unsupported("not 2/44100/16");
    if (static_cast<uint64_t>(dataStart) + dataSize > fileLen) return unsupported("data past the end");

    // Scan: two-block window, 128 tested slots per block.
    out.console += "Processing file " + name + crlf;
    logLine("Processing file " + name);
    const int S = s.sideSamples;
    const int32_t N = static_cast<int32_t>(dataSize / 4);
    ChannelWindow win[2];
    uint32_t remaining = dataSize;
    bool firstRead = true;
    int32_t position = S - 128;
    std::vector<Finding> list;
    while (remaining != 0) {
        if (firstRead) {
            firstRead = false;
            for (int slot = 129; slot <= 256; ++slot) win[0].x[slot] = win[1].x[slot] = 0;
        }
        for (int slot = 1; slot <= 128; ++slot) {
            win[0].x[slot] = win[0].x[slot + 128];
            win[1].x[slot] = win[1].x[slot + 128];
        }
        unsigned char block[512] = {};
        const uint32_t take = remaining < 512 ? remaining : 512;
        const size_t from = static_cast<size_t>(dataStart) + (dataSize - remaining);
        for (uint32_t k = 0; k < take; ++k) block[k] = input[from + k];
        remaining -= take;
        for (int j = 0; j < 128; ++j) {
            win[0].x[129 + j] = static_cast<int16_t>(block[4 * j] | block[4 * j + 1] << 8);
            win[1].x[129 + j] = static_cast<int16_t>(block[4 * j + 2] | block[4 * j + 3] << 8);
        }
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 1; k <= 255; ++k) {
                const int32_t diff = static_cast<int32_t>(win[ch].x[k]) - win[ch].x[k + 1];
                win[ch].d[k] = static_cast<uint16_t>(diff < 0 ? -diff : diff);
            }

        if (list.size() >= kListBudget) break;  // memory guard, before the block is tested

        for (int i = 1; i <= 128; ++i) {
            const bool left = DetectPopAt(win[0], s, i);
            const bool right = DetectPopAt(win[1], s, i);
            if ((left || right) && position >= 2 && position <= N - 2) {
                Finding f;
                f.position = position;
                f.left = left;
                f.right = right;
                list.push_back(f);
            }
            ++position;
        }
        out.console += "\r" + testpops::Percent(dataSize - remaining, dataSize);
    }
    if (list.size() > kListBudget) {
        out.console += "Warning: not all of pops found due memory lackness" + crlf;
        logLine("Warning: not all of pops found due memory lackness");
    }

    // Adjacent findings in the same channel are unremovable, link by link.
    for (size_t k = 1; k < list.size(); ++k) {
        Finding& a = list[k - 1];
        Finding& b = list[k];
        if (a.position + 1 != b.position) continue;
        if (a.left && b.left) a.leftUnremovable = b.leftUnremovable = true;
        if (a.right && b.right) a.rightUnremovable = b.rightUnremovable = true;
    }

    // Classification: counters and one or two log lines per record.
    uint16_t sure = 0, unsure = 0, unremovable = 0;
    for (const Finding& f : list) {
        const std::string at = std::to_string(f.position);
        if (f.leftUnremovable && f.rightUnremovable) {
            ++unremovable;
            logLine("Unremovable pop located on sample #" + at);
        } else if (f.leftUnremovable) {
            ++unremovable;
            logLine("Left channel unremovable pop located on sample #" + at);
            if (f.right) {
                ++unsure;
                logLine("Right channel unsure pop located on sample #" + at);
            }
        } else if (f.rightUnremovable) {
            ++unremovable;
            logLine("Right channel unremovable pop located on sample #" + at);
            if (f.left) {
                ++unsure;
                logLine("Left channel unsure pop located on sample #" + at);
            }
        } else if (f.left && f.right) {
            ++sure;
            logLine("Sure pop located on sample #" + at);
        } else if (f.left) {
            ++unsure;
            logLine("Left channel unsure pop located on sample #" + at);
        } else {
            ++unsure;
            logLine("Right channel unsure pop located on sample #" + at);
        }
    }

    // Repairs, in ascending order, each on the file as the earlier ones left it.
    for (const Finding& f : list) {
        bool selected = false;
        if (s.eliminate == 1) selected = f.left && f.right && !f.leftUnremovable && !f.rightUnremovable;
        else if (s.eliminate == 2) selected = !(f.leftUnremovable && f.rightUnremovable);
        if (!selected) continue;
        const size_t at = static_cast<size_t>(dataStart) + 4 * static_cast<size_t>(f.position - 1);
        if (f.left && !f.leftUnremovable) {
            const int32_t sum = static_cast<int32_t>(S16At(out.file, at)) + S16At(out.file, at + 8);
            PutS16At(out.file, at + 4, sum / 2);
        }
        if (f.right && !f.rightUnremovable) {
            const int32_t sum = static_cast<int32_t>(S16At(out.file, at + 2)) + S16At(out.file, at + 10);
            PutS16At(out.file, at + 6, sum / 2);
        }
    }

    // Summary: console first (after a lone CR), then the log.
    std::vector<std::string> summary;
    if (list.empty()) {
        summary.push_back("There no pops in this file - no actions taken");
    } else {
        const std::string su = std::to_string(sure), un = std::to_string(unsure);
        if (s.eliminate == 0) summary.push_back(su + " sure and " + un + " unsure pops found - no actions taken");
        else if (s.eliminate == 1)
            summary.push_back(su + " sure pops eliminated and " + un + " unsure pops left intact");
        else summary.push_back(su + " sure and " + un + " unsure pops eliminated");
        if (unremovable != 0)
            summary.push_back("Warning: there was " + std::to_string(unremovable) + " unremovable pops");
    }
    out.console += "\r" + summary[0] + crlf;
    for (size_t k = 1; k < summary.size(); ++k) out.console += summary[k] + crlf;
    for (const std::string& line : summary) logLine(line);
    return out;
}

}  // namespace reference

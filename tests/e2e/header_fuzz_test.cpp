// Random and mutated RIFF/WAVE headers, from a fixed seed: whatever the header
// holds, the run ends in time with a documented exit code and its message, and
// the file keeps every byte (repairs are off, or the data is silent).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "random.h"
#include "run_tool.h"

using namespace testwav;
using testrun::kBanner;

namespace {

using Dice = testrand::Rng;

// Sizes at the edges of the walk: 13 to 18 straddle the 16-byte format body, 0x7FFFFFFF and
// 0x80000000 the sign bit. For a first chunk, whose body starts at offset 20, 0xFFFFFFEB ends at
// 2^32 - 1 and 0xFFFFFFEC just past it.
const uint32_t kInterestingSizes[] = {0,          1,          2,          3,          13,         14,
                                      15,         16,         17,         18,         40,         0x7FFFFFFF,
                                      0x80000000, 0x80000001, 0xFFFFFFEB, 0xFFFFFFEC, 0xFFFFFFFE, 0xFFFFFFFF};

// Picks among four kinds of size: a listed edge value, raw bits, the true size moved by -4 to +4,
// or a plain value below 4096. The arithmetic is unsigned, so a true size of 0 moved by -4 becomes
// 0xFFFFFFFC.
uint32_t SomeSize(Dice& dice, uint32_t trueSize) {
    switch (dice.Below(4)) {
        case 0: return kInterestingSizes[dice.Below(sizeof kInterestingSizes / sizeof kInterestingSizes[0])];
        case 1: return dice.Bits();
        case 2: return trueSize + dice.Below(9) - 4;
        default: return dice.Below(4096);
    }
}

// Each entry is exactly four bytes, one of them all zeros, so code that compares a tag must take
// its length as 4 rather than stop at a zero byte.
const char* const kTags[] = {"fmt ", "data", "LIST", "INFO", "JUNK", "fact", "FMT ", "Data", "\0\0\0\0", "id3 "};

// Three of the five draws keep the default body, so that many files get past the format check and
// reach the later steps.
Bytes SomeFormatBody(Dice& dice) {
    Bytes body;
    switch (dice.Below(5)) {
        case 0:
            // Channels 0 to 3 and bit depths 0, 8, 16, 24 or 32, so the accepted values turn up
            // among the refused ones. The last argument is an arbitrary format tag.
            body = FormatBody(static_cast<uint16_t>(dice.Below(4)), dice.Chance(50) ? 44100 : dice.Bits(),
                              static_cast<uint16_t>(8 * dice.Below(5)), static_cast<uint16_t>(dice.Bits()));
            break;
        case 1:
            for (int k = 0; k < 16; ++k) body.push_back(dice.Byte());
            break;
        default: body = FormatBody(); break;
    }
    // The body is cut or extended after it was chosen, to 0 to 43 bytes when it is not 16. The
    // filler is drawn once, so all added bytes have the same value.
    size_t length = dice.Chance(60) ? 16 : dice.Below(44);
    body.resize(length, dice.Chance(50) ? 0 : dice.Byte());
    return body;
}

// One chunk: mostly well-formed, sometimes with a wrong stated size or without
// its pad byte.
Bytes SomeChunk(Dice& dice, const char* tag, const Bytes& body) {
    Bytes b;
    PutTag(b, tag);
    uint32_t size = static_cast<uint32_t>(body.size());
    // Only the stated size changes, never the body, so a wrong size sends the walk into the middle
    // of a body or beyond the file.
    PutU32(b, dice.Chance(20) ? SomeSize(dice, size) : size);
    b.insert(b.end(), body.begin(), body.end());
    // An odd body sometimes lacks its pad byte, which leaves the next chunk one byte earlier than
    // the walk expects.
    if (body.size() % 2 == 1 && dice.Chance(80)) b.push_back(0);
    return b;
}

// At most 39 bytes; a silent body keeps the zeros it was created with.
Bytes RandomBody(Dice& dice, bool silent) {
    Bytes body(dice.Below(40));
    if (!silent)
        for (unsigned char& c : body) c = dice.Byte();
    return body;
}

// The length is not rounded to whole 4-byte frames, so odd sizes and partial last frames occur.
// The short choice gives at most 15 bytes, fewer than four frames.
Bytes SampleData(Dice& dice, bool silent) {
    Bytes data(dice.Chance(20) ? dice.Below(16) : dice.Below(3000));
    if (!silent)
        for (unsigned char& c : data) c = dice.Byte();
    return data;
}

// Needs a file of at least 8 bytes, which the 12 bytes BuildFile starts with ensure. Half of the
// draws leave the true size, the file length less 8.
void PutRiffSize(Dice& dice, Bytes& file) {
    uint32_t riff = static_cast<uint32_t>(file.size() - 8);
    switch (dice.Below(6)) {
        case 0: riff = 0; break;
        case 1: riff = 0xFFFFFFFF; break;
        case 2: riff = SomeSize(dice, riff); break;
        default: break;
    }
    // Stored low byte first: 0x0000002C becomes 2C 00 00 00 at offsets 4 to 7.
    for (int k = 0; k < 4; ++k) file[4 + k] = static_cast<unsigned char>(riff >> (8 * k));
}

// A header of a few chunks, the data chunk last when the data must stay silent.
Bytes BuildFile(Dice& dice, bool silentData) {
    Bytes file;
    PutTag(file, "RIFF");
    // Stands in until PutRiffSize overwrites it, once the length of the file is known.
    PutU32(file, 0);
    PutTag(file, "WAVE");
    size_t chunks = dice.Below(5);
    bool formatPlaced = false;
    for (size_t k = 0; k < chunks; ++k) {
        Bytes chunk;
        // This branch places one format chunk at most, but a "fmt " drawn from kTags can still add
        // others before or after it.
        if (!formatPlaced && dice.Chance(60)) {
            chunk = SomeChunk(dice, "fmt ", SomeFormatBody(dice));
            formatPlaced = true;
        } else {
            const char* tag = kTags[dice.Below(sizeof kTags / sizeof kTags[0])];
            // A second data chunk would break the promise that silent runs scan only the zeros
            // placed below.
            if (silentData && std::string(tag, 4) == "data") tag = "LIST";
            chunk = SomeChunk(dice, tag,
                              std::string(tag, 4) == "fmt " ? SomeFormatBody(dice) : RandomBody(dice, silentData));
        }
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    // Some files are still left without a format chunk, so the refusal for a missing format is
    // reached too.
    if (!formatPlaced && dice.Chance(70)) {
        Bytes chunk = SomeChunk(dice, "fmt ", SomeFormatBody(dice));
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    // Offset of the data tag if a data chunk follows; in silent runs the mutations stay below it.
    size_t dataHeader = file.size();
    if (dice.Chance(90)) {
        Bytes data = SampleData(dice, silentData);
        PutTag(file, "data");
        uint32_t size = static_cast<uint32_t>(data.size());
        // 0xFFFFFFFF is the streaming placeholder, drawn on its own because SomeSize yields it
        // only rarely.
        if (dice.Chance(15)) size = 0xFFFFFFFF;
        else if (dice.Chance(20)) size = SomeSize(dice, size);
        PutU32(file, size);
        file.insert(file.end(), data.begin(), data.end());
        if (data.size() % 2 == 1 && dice.Chance(50)) file.push_back(0);
        // Silent files get no trailing chunk: a wrong or placeholder data size could take its
        // bytes in as samples.
        if (!silentData && dice.Chance(30)) {
            Bytes tail = SomeChunk(dice, kTags[dice.Below(sizeof kTags / sizeof kTags[0])], RandomBody(dice, false));
            file.insert(file.end(), tail.begin(), tail.end());
        }
    }
    // Must follow the last chunk, since it measures the file, and precede the mutations, which may
    // then damage the size field as well.
    PutRiffSize(dice, file);
    // Mutations. Silent runs keep every byte from the data chunk on at zero, and
    // no new "data" tag can appear, so only silence can ever be scanned.
    size_t mutable_end = silentData ? dataHeader : file.size();
    size_t flips = dice.Chance(40) ? 1 + dice.Below(4) : 0;
    for (size_t k = 0; k < flips && mutable_end > 0; ++k) {
        size_t at = dice.Below(static_cast<uint32_t>(mutable_end));
        // Either four bytes are replaced by a size, low byte first, or a single byte by a random
        // one. Near the end, where four bytes do not fit, the single byte is used.
        if (dice.Chance(50) && at + 4 <= mutable_end) {
            uint32_t size = SomeSize(dice, 0);
            for (int b = 0; b < 4; ++b) file[at + b] = static_cast<unsigned char>(size >> (8 * b));
        } else {
            file[at] = dice.Byte();
        }
    }
    // The + 1 lets the cut keep the whole file; the other extreme leaves it empty. Cutting adds no
    // bytes, so silent data stays silent.
    if (dice.Chance(20)) file.resize(dice.Below(static_cast<uint32_t>(file.size() + 1)));
    return file;
}

// Up to 79 bytes of noise. The RIFF and WAVE stamps, each made only if it fits, let some files
// past the first checks while others end in exit code 8 or 9.
Bytes RandomFile(Dice& dice) {
    Bytes file(dice.Below(80));
    for (unsigned char& c : file) c = dice.Byte();
    if (file.size() >= 4 && dice.Chance(60)) std::copy_n("RIFF", 4, file.begin());
    if (file.size() >= 12 && dice.Chance(60)) std::copy_n("WAVE", 4, file.begin() + 8);
    return file;
}

// Counts the tag at every byte offset, not just at chunk starts, because a wrong size can make the
// walk land anywhere. Adding 4 to k, rather than taking it from the size, keeps files under 4
// bytes from wrapping the bound.
int DataTags(const Bytes& file) {
    int count = 0;
    for (size_t k = 0; k + 4 <= file.size(); ++k)
        if (file[k] == 'd' && file[k + 1] == 'a' && file[k + 2] == 't' && file[k + 3] == 'a') ++count;
    return count;
}

// Shows at most 96 bytes, enough for the header in a failure message, and the full length when
// more follow.
std::string Hex(const Bytes& file) {
    std::ostringstream out;
    for (size_t k = 0; k < file.size() && k < 96; ++k) {
        const char* digits = "0123456789abcdef";
        out << digits[file[k] >> 4] << digits[file[k] & 15];
    }
    if (file.size() > 96) out << "... (" << file.size() << " bytes)";
    return out.str();
}

// The length test comes first, as the unsigned subtraction would wrap for a text shorter than the
// tail.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The message each exit code must end with; exit 0 ends with a summary line.
std::string Check(const testrun::Result& r) {
    if (r.output.compare(0, kBanner.size(), kBanner) != 0) return "no banner first";
    switch (r.exitCode) {
        case 0:
            if (r.output.find("Processing file T.WAV\r\n") == std::string::npos) return "no processing line";
            {
                // The summary, and after it the warning about unremovable pops when there were any.
                std::string output = r.output;
                // The match starts at the line end of the summary, so keeping two characters more
                // than its position drops the warning but leaves that "\r\n" for the checks below.
                const size_t warning = output.rfind("\r\nWarning: there was ");
                if (warning != std::string::npos && EndsWith(output, " unremovable pops\r\n"))
                    output.resize(warning + 2);
                return EndsWith(output, " pops found - no actions taken\r\n") ||
                               EndsWith(output, "\rThere no pops in this file - no actions taken\r\n")
                           ? ""
                           : "exit 0 without a summary";
            }
        case 1:
            return EndsWith(r.output, "\r\nInput file must be in format Stereo/44100/16\r\n") ? ""
                                                                                              : "wrong exit 1 text";
        case 4: return EndsWith(r.output, "Input file T.WAV reading error\r\n") ? "" : "wrong exit 4 text";
        // Codes 8 and 9 compare the whole output, since these refusals come before any chunk is
        // read. Codes 1 and 4 compare only the end, because unknown tag lines may come first.
        case 8: return r.output == kBanner + "T.WAV is not RIFF file\r\n" ? "" : "wrong exit 8 text";
        case 9: return r.output == kBanner + "T.WAV is not WAVE file\r\n" ? "" : "wrong exit 9 text";
        default: return "unexpected exit code " + std::to_string(r.exitCode);
    }
}

// All cases draw from one generator, so case k depends on every draw before it: adding or removing
// a draw changes the files that follow. The loop gives up after five failures.
void RunCases(uint32_t seed, int count, bool silentData) {
    Dice dice(seed);
    testrun::TempDir dir;
    int failures = 0;
    int exitCounts[10] = {};
    for (int k = 0; k < count && failures < 5; ++k) {
        // Pure noise is kept out of silent runs, where repairs are on and random samples could be
        // changed.
        Bytes file = !silentData && dice.Chance(15) ? RandomFile(dice) : BuildFile(dice, silentData);
        // Over silence only the one data chunk built may be found.
        if (silentData && DataTags(file) > 1) continue;
        dir.Write("t.wav", file);
        std::vector<std::string> args = {"t.wav"};
        // Silent runs pass no switch and so test the default mode, in which a pop would be
        // repaired.
        if (!silentData) args.insert(args.begin(), "/E:0");
        testrun::Result r = testrun::Run(dir, args);
        std::string problem = Check(r);
        // Check accepts either summary for exit 0; over zeros only the one without pops is right.
        if (silentData && r.exitCode == 0 && !EndsWith(r.output, "\rThere no pops in this file - no actions taken\r\n"))
            problem = "pops found in silence";
        if (problem.empty() && dir.Read("t.wav") != file) problem = "file changed";
        if (!problem.empty()) {
            ++failures;
            ADD_FAILURE() << "case " << k << ": " << problem << "\nexit " << r.exitCode << "\nfile " << Hex(file)
                          << "\noutput " << ::testing::PrintToString(r.output);
        }
        if (r.exitCode >= 0 && r.exitCode < 10) ++exitCounts[r.exitCode];
    }
    // The cases reach every outcome of the walk, not only the early refusals.
    for (int code : {0, 1, 4}) EXPECT_GT(exitCounts[code], 0) << "exit " << code;
    // Silent runs use BuildFile alone, where only a mutation can damage the RIFF or WAVE tag, so
    // codes 8 and 9 are not demanded there.
    if (!silentData) {
        for (int code : {8, 9}) EXPECT_GT(exitCounts[code], 0) << "exit " << code;
    }
}

}  // namespace

TEST(HeaderFuzz, MutatedHeadersWithoutRepairs) { RunCases(0x5EED0001u, 600, false); }

TEST(HeaderFuzz, MutatedHeadersOverSilenceInTheDefaultMode) { RunCases(0x5EED0002u, 300, true); }

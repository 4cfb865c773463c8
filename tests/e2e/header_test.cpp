// The RIFF/WAVE header walk end to end, on files built byte by byte: which chunks
// are read, where the data is found, every refusal with its exact console bytes
// and exit code, and the input left as it was wherever nothing was to change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pop_runs.h"
#include "run_tool.h"

using namespace testwav;
using testrun::kBanner;

namespace {

// NoEliminationLeavesEveryByte searches for this exact text and swaps it, so a case that expects a
// repair must build its output from this constant.
const std::string kRepaired = "1 sure pops eliminated and 0 unsure pops left intact";
const std::string kNoPops = "There no pops in this file - no actions taken";
const std::string kBadFormat = "Input file must be in format Stereo/44100/16\r\n";
// The name is upper-cased as the tool prints it; the walk tests always write and pass "t.wav".
const std::string kReadError = "Input file T.WAV reading error\r\n";

Signal PopSignal() { return OneSurePopSignal(); }
Bytes PopData() { return SampleBytes(PopSignal()); }
// 600 frames of 4 bytes make 2400, the same size as PopData. The progress text is then equal for
// both, and the summary alone tells which data was scanned.
Bytes SilentData() { return SampleBytes(Signal::Silence(600)); }

// 24 bytes with its header, so in a file of Fmt and Data the data header is at 36 and the samples
// start at 44.
Bytes Fmt() { return Chunk("fmt ", FormatBody()); }
Bytes Data(const Bytes& body) { return Chunk("data", body); }
// Takes every byte of the string, but a plain literal is converted first and ends at its first
// zero byte: "RIFF\x10\x00" gives five bytes. Text with zeros inside needs an explicit length, as
// in ListBody.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Concat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// 26 bytes: two tags of 4, a size of 4, and 14 bytes of text with its closing zero. The whole LIST
// chunk takes 34, which moves samples that started at 44 to 78.
Bytes ListBody() { return Text(std::string("INFOISFT\x0e\0\0\0Lavf60.16.100\0", 26)); }

std::string Unknown(const std::string& tag) { return "Unknown tag " + tag + " in T.WAV\r\n"; }
// Output of a run whose scan reaches the end: the "\r" returns to the start of the progress line,
// and the summary is written over it. An empty data chunk shows no progress, so those cases spell
// out their output.
std::string Scan(uint32_t dataSize, const std::string& summary) {
    return "Processing file T.WAV\r\n" + testpops::ProgressText(dataSize) + "\r" + summary + "\r\n";
}

// One input file with everything a run in the default mode must produce. The test without repairs
// derives its own expectations from the same fields.
struct WalkCase {
    std::string name;
    Bytes file;
    int exitCode;
    std::string output;  // everything after the banner
    // The value is where the samples of the scanned data chunk start, counted from the start of
    // the file; AfterRun adds 1200 bytes to reach frame 300. With 44 the repaired frame is at
    // 1244.
    long popAt;          // byte offset of the repaired pop frame; -1: file unchanged
};

// GoogleTest prints parameters through this operator, so a failure shows the case name instead of
// a dump of the file.
std::ostream& operator<<(std::ostream& os, const WalkCase& c) { return os << c.name; }

// The body has 40 bytes: the usual 16, the extension size of 2, and the 22 bytes it counts (2 + 4
// + 16). With the 8-byte header the chunk takes 48, so samples after it start at 12 + 48 + 8 = 68.
Bytes Extensible() {
    Bytes body = FormatBody(2, 44100, 16, 0xFFFE);
    PutU16(body, 22);  // size of the extension
    PutU16(body, 16);  // valid bits
    PutU32(body, 3);   // channel mask: front left and right
    Bytes guid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), guid.begin(), guid.end());
    return Chunk("fmt ", body);
}

// Offset 8 of the body follows the tag (2), the channels (2) and the sample rate (4). The six
// bytes written there end just before the bit depth at 14, so the three checked fields stay valid.
Bytes FormatWithRates(uint32_t byteRate, uint16_t blockAlign, uint16_t formatTag) {
    Bytes body = FormatBody(2, 44100, 16, formatTag);
    Bytes b;
    PutU32(b, byteRate);
    PutU16(b, blockAlign);
    std::copy(b.begin(), b.end(), body.begin() + 8);
    return Chunk("fmt ", body);
}

// The bit depth is at offsets 14 and 15: 14 bytes lose it whole, 15 keep only its low byte.
Bytes FormatPrefix(size_t bytes) {
    Bytes body = FormatBody();
    body.resize(bytes);
    return body;
}

// Used together with a stated size of 2400, so that the file ends before its data does.
Bytes PopDataPrefix(size_t bytes) {
    Bytes d = PopData();
    d.resize(bytes);
    return d;
}

// The added zeros come after the 600 frames, so the pop keeps its offset while the size becomes
// odd or leaves a partial frame.
Bytes PopDataPlus(size_t extra) {
    Bytes d = PopData();
    d.resize(d.size() + extra, 0);
    return d;
}

// Expected offsets are sums of whole chunks: 12 for the RIFF header, 8 plus the padded body for
// each chunk, and 8 for the data header. Riff states the file length less 8 unless a second
// argument replaces it. Names must be unique and made of letters, digits or underscores, as they
// become test names.
std::vector<WalkCase> Cases() {
    std::vector<WalkCase> c;
    // Usual layouts.
    c.push_back({"Canonical44ByteHeader", Riff({Fmt(), Data(PopData())}), 0, Scan(2400, kRepaired), 44});
    c.push_back({"CanonicalSilence", Riff({Fmt(), Data(SilentData())}), 0, Scan(2400, kNoPops), -1});
    // 12 + 24 + 34 + 8 = 78.
    c.push_back({"ListBeforeData", Riff({Fmt(), Chunk("LIST", ListBody()), Data(PopData())}), 0,
                 Unknown("LIST") + Scan(2400, kRepaired), 78});
    // The unknown tag is reported before the processing line although its chunk follows the data:
    // the walk goes through all the chunks before the scan begins.
    c.push_back({"ListAfterData", Riff({Fmt(), Data(SilentData()), Chunk("LIST", ListBody())}), 0,
                 Unknown("LIST") + Scan(2400, kNoPops), -1});
    c.push_back({"ListFirstThenFormat", Riff({Chunk("LIST", ListBody()), Fmt(), Data(PopData())}), 0,
                 Unknown("LIST") + Scan(2400, kRepaired), 78});
    c.push_back({"SeveralUnknownTagsInOrder",
                 Riff({Chunk("JUNK", Bytes(28, 0)), Fmt(), Chunk("fact", Bytes(4, 0)), Chunk("bext", Bytes(10, 1)),
                       Data(PopData()), Chunk("id3 ", Bytes(6, 2))}),
                 0, Unknown("JUNK") + Unknown("fact") + Unknown("bext") + Unknown("id3 ") + Scan(2400, kRepaired),
                 12 + 36 + 24 + 12 + 18 + 8});
    // INFO is passed over without an "Unknown tag" line, unlike the other tags that are skipped.
    // Its 20 bytes move the samples from 44 to 64.
    c.push_back({"InfoChunkSkippedSilently", Riff({Fmt(), Chunk("INFO", Bytes(12, 7)), Data(PopData())}), 0,
                 Scan(2400, kRepaired), 64});
    // If "DATA" were taken for a data chunk, its "Unknown tag" line would be missing; it fills
    // 2408 bytes with its header.
    c.push_back({"TagsAreCaseSensitive",
                 Riff({Fmt(), Chunk("info", Bytes(4, 0)), Chunk("DATA", SilentData()), Data(PopData())}), 0,
                 Unknown("info") + Unknown("DATA") + Scan(2400, kRepaired), 36 + 12 + 2408 + 8});
    c.push_back({"TagBytesPrintedAsTheyAre", Riff({Fmt(), Chunk("\x01\xFFz\0", Bytes(2, 0)), Data(PopData())}), 0,
                 Unknown(std::string("\x01\xFFz\0", 4)) + Scan(2400, kRepaired), 36 + 10 + 8});
    // Extended format chunks: the extra bytes are skipped, the format tag is never checked.
    c.push_back({"Format18", Riff({Chunk("fmt ", Concat({FormatBody(), Bytes(2, 0)})), Data(PopData())}), 0,
                 Scan(2400, kRepaired), 46});
    // The 24 bytes after the first 16 must be skipped by the stated size, or the walk would look
    // for a tag inside the extension.
    c.push_back({"Format40Extensible", Riff({Extensible(), Data(PopData())}), 0, Scan(2400, kRepaired), 68});
    // Byte rate 12345, block align 7 and tag 3 do not fit 16-bit stereo, yet the file is accepted:
    // channels, sample rate and bit depth are right.
    c.push_back({"FormatTagAndRatesNotChecked", Riff({FormatWithRates(12345, 7, 3), Data(PopData())}), 0,
                 Scan(2400, kRepaired), 44});
    // Formats refused.
    c.push_back({"Mono", Riff({Chunk("fmt ", FormatBody(1, 44100, 16)), Data(PopData())}), 1, kBadFormat, -1});
    c.push_back({"Rate48000", Riff({Chunk("fmt ", FormatBody(2, 48000, 16)), Data(PopData())}), 1, kBadFormat, -1});
    c.push_back({"Bits8", Riff({Chunk("fmt ", FormatBody(2, 44100, 8)), Data(PopData())}), 1, kBadFormat, -1});
    c.push_back({"Bits24", Riff({Chunk("fmt ", FormatBody(2, 44100, 24)), Data(PopData())}), 1, kBadFormat, -1});
    // A missing format is refused like a wrong one, with exit code 1 and not the reading error.
    c.push_back({"NoFormatChunk", Riff({Data(PopData())}), 1, kBadFormat, -1});
    c.push_back({"NoFormatChunkOnlyUnknown", Riff({Chunk("LIST", ListBody())}), 1, Unknown("LIST") + kBadFormat, -1});
    // The 16 bytes read for the format end with the "da" of the next tag, so the bit depth becomes
    // 0x6164, or 24932. In the case after it the next tag starts with 10 00, which reads as 16 and
    // passes.
    c.push_back({"Format14TakesBitsFromTheNextTag",
                 Riff({ChunkWithSize("fmt ", 14, FormatPrefix(14)), Data(PopData())}), 1, kBadFormat, -1});
    // The 16 bytes are read past a short chunk, and the walk goes on at its stated end.
    c.push_back({"Format14WhoseNextBytesGiveSixteenBits",
                 Riff({ChunkWithSize("fmt ", 14, FormatPrefix(14)), Chunk("\x10\0ab", Bytes(4, 0)), Data(PopData())}),
                 0, Unknown(std::string("\x10\0ab", 4)) + Scan(2400, kRepaired), 12 + 22 + 12 + 8});
    // The last occurrence of a tag wins.
    c.push_back({"SecondFormatWinsStereo", Riff({Chunk("fmt ", FormatBody(1, 22050, 8)), Fmt(), Data(PopData())}), 0,
                 Scan(2400, kRepaired), 68});
    // The stereo format and the data were already found, but the later mono format replaces the
    // first and the file is refused.
    c.push_back({"SecondFormatWinsMono", Riff({Fmt(), Data(PopData()), Chunk("fmt ", FormatBody(1, 44100, 16))}), 1,
                 kBadFormat, -1});
    // The first chunk holds a pop and must stay untouched: only the silent second one is scanned.
    c.push_back({"SecondDataWins", Riff({Fmt(), Data(PopData()), Data(SilentData())}), 0, Scan(2400, kNoPops), -1});
    // No data chunk.
    c.push_back({"NoDataChunk", Riff({Fmt()}), 0, "Processing file T.WAV\r\n\r" + kNoPops + "\r\n", -1});
    c.push_back({"NoDataChunkListAfterFormat", Riff({Fmt(), Chunk("LIST", ListBody())}), 0,
                 Unknown("LIST") + "Processing file T.WAV\r\n\r" + kNoPops + "\r\n", -1});
    // Same output as with no data chunk at all, and still exit code 0.
    c.push_back({"EmptyDataChunk", Riff({Fmt(), Data({})}), 0, "Processing file T.WAV\r\n\r" + kNoPops + "\r\n", -1});
    // riffSize bounds the walk: chunks starting at or after it are not looked at,
    // but the first chunk is always read.
    c.push_back({"RiffSizeEndsBeforeData", Riff({Fmt(), Data(PopData())}, 36), 0,
                 "Processing file T.WAV\r\n\r" + kNoPops + "\r\n", -1});
    // The data chunk starts at 36, below 37, so it is read and scanned to its own end. With 36, as
    // in the case before, it is left out.
    c.push_back({"RiffSizeOneIntoData", Riff({Fmt(), Data(PopData())}, 37), 0, Scan(2400, kRepaired), 44});
    // The first chunk starts at 12, already past a bound of 4, and is read all the same. The data
    // chunk is not, so the run ends without a scan.
    c.push_back({"RiffSize4FirstChunkRead", Riff({Fmt(), Data(PopData())}, 4), 0,
                 "Processing file T.WAV\r\n\r" + kNoPops + "\r\n", -1});
    c.push_back({"RiffSize1FirstChunkRead", Riff({Fmt(), Data(PopData())}, 1), 0,
                 "Processing file T.WAV\r\n\r" + kNoPops + "\r\n", -1});
    // Here the one chunk that is read is the LIST, so the format after it goes unseen and the file
    // is refused.
    c.push_back({"RiffSize4FirstChunkUnknown", Riff({Chunk("LIST", ListBody()), Fmt(), Data(PopData())}, 4), 1,
                 Unknown("LIST") + kBadFormat, -1});
    // The LIST chunk starts at 12 + 24 + 2408 = 2444, equal to the bound, and so no "Unknown tag"
    // line appears.
    c.push_back({"RiffSizeAtTrailingChunk", Riff({Fmt(), Data(PopData()), Chunk("LIST", ListBody())}, 2444), 0,
                 Scan(2400, kRepaired), 44});
    // A trailing empty chunk starts at riffSize itself (file length - 8).
    c.push_back({"TrailingEmptyChunkNotLookedAt", Riff({Fmt(), Data(PopData()), Chunk("JUNK", {})}), 0,
                 Scan(2400, kRepaired), 44});
    // Two more bytes raise the stated size to 2446, above the chunk's start at 2444. For the empty
    // chunk of the case before, both numbers are 2444.
    c.push_back({"TrailingTwoByteChunkLookedAt", Riff({Fmt(), Data(PopData()), Chunk("JUNK", Bytes(2, 0))}), 0,
                 Unknown("JUNK") + Scan(2400, kRepaired), 44});
    // A riffSize beyond the content (not a placeholder): the walk reads on past the end.
    c.push_back({"RiffSizeLargerThanTheFile", Riff({Fmt(), Data(PopData())}, 0x7FFFFFFF), 4, kReadError, -1});
    // The bound is the size field itself, 8 below the end of a well-written file.
    c.push_back({"RiffSizeOfTheFileLength", Riff({Fmt(), Data(PopData())}, 2444), 0, Scan(2400, kRepaired), 44});
    // One more than the position after the data is enough: 2444 is below 2445, so the walk tries
    // to read a tag at the end of the file.
    c.push_back({"RiffSizeBeyondTheFileLength", Riff({Fmt(), Data(PopData())}, 2445), 4, kReadError, -1});
    // Truncated files.
    c.push_back({"TruncatedDataFailsInTheScan", Riff({Fmt(), ChunkWithSize("data", 2400, PopDataPrefix(1000))}, 2436),
                 4, "Processing file T.WAV\r\n" + testpops::ProgressText(2400, 1) + kReadError, -1});
    // The RIFF size is 1036 here and the walk ends without complaint, as the data's stated end at
    // 2444 lies past it. Only the scan finds out that the samples are missing.
    c.push_back({"TruncatedDataRiffSizeOfTheFile", Riff({Fmt(), ChunkWithSize("data", 2400, PopDataPrefix(1000))}), 4,
                 "Processing file T.WAV\r\n" + testpops::ProgressText(2400, 1) + kReadError, -1});
    // With 100 bytes of data the very first read of the scan fails, so no progress is printed
    // before the error.
    c.push_back({"TruncatedInFirstBlock", Riff({Fmt(), ChunkWithSize("data", 2400, Bytes(100, 0))}), 4,
                 "Processing file T.WAV\r\n" + kReadError, -1});
    // The file has 36 bytes before the added text, and the stated 100 makes the walk look for
    // another chunk there.
    c.push_back({"EndsInsideTag", Concat({Riff({Fmt()}, 100), Text("da")}), 4, kReadError, -1});
    c.push_back({"EndsInsideSize", Concat({Riff({Fmt()}, 100), Text("data"), Bytes(2, 0x10)}), 4, kReadError, -1});
    // The tag is reported as soon as it is read, before its size, so the "Unknown tag" line
    // precedes the error.
    c.push_back({"EndsAfterTag", Concat({Riff({Fmt()}, 100), Text("LIST")}), 4, Unknown("LIST") + kReadError, -1});
    // Ten of the 16 format bytes exist, which is a reading error and not a refused format.
    c.push_back(
        {"EndsInsideFormatFields", Riff({ChunkWithSize("fmt ", 16, FormatPrefix(10))}, 100), 4, kReadError, -1});
    // The first chunk is read whatever the RIFF size says, so a file that ends after "WAVE" fails
    // there.
    c.push_back({"NothingAfterForm", Riff({}), 4, kReadError, -1});
    // Odd sizes: the pad byte after every odd-sized body is skipped.
    c.push_back({"OddChunkBeforeData", Riff({Fmt(), Chunk("LIST", Bytes(5, 'x')), Data(PopData())}), 0,
                 Unknown("LIST") + Scan(2400, kRepaired), 36 + 14 + 8});
    // The body of 3 bytes and its pad make a chunk of 12, so the samples start at 56.
    c.push_back({"OddInfoBeforeData", Riff({Fmt(), Chunk("INFO", Bytes(3, 'x')), Data(PopData())}), 0,
                 Scan(2400, kRepaired), 36 + 12 + 8});
    // 17 bytes of format and a pad make 26 with the header; without the pad the walk would read
    // the next tag one byte early.
    c.push_back({"OddFormatChunk", Riff({Chunk("fmt ", Concat({FormatBody(), Bytes(1, 9)})), Data(PopData())}), 0,
                 Scan(2400, kRepaired), 12 + 26 + 8});
    // The 16th byte is the zero pad, which serves as the high byte of the bit depth: 10 00 gives
    // 16 and the format is accepted.
    c.push_back({"Format15ReadsItsPadByte", Riff({Chunk("fmt ", FormatPrefix(15)), Data(PopData())}), 0,
                 Scan(2400, kRepaired), 12 + 24 + 8});
    // The LIST tag is found only if the pad after the 2401 bytes is skipped. The progress text
    // still counts 2401, without the pad.
    c.push_back({"OddDataThenChunk", Riff({Fmt(), Data(PopDataPlus(1)), Chunk("LIST", ListBody())}), 0,
                 Unknown("LIST") + Scan(2401, kRepaired), 44});
    // The first data chunk takes 8 + 7 + 1 = 16 bytes, and the second one replaces it.
    c.push_back(
        {"OddDataThenData", Riff({Fmt(), Data(Bytes(7, 0)), Data(PopData())}), 0, Scan(2400, kRepaired), 36 + 16 + 8});
    // A skip may reach 2^32 - 1 but never pass it, pad byte included.
    c.push_back({"PadCarriesSkipPastTheLastOffset", Riff({ChunkWithSize("JUNK", 0xFFFFFFEBu, {})}), 4,
                 Unknown("JUNK") + kReadError, -1});
    // The body starts at 20, and 20 + 0xFFFFFFEC is 2^32, one more than the last offset allowed.
    // The odd size in the case before reaches 2^32 - 1 and is carried over by its pad.
    c.push_back(
        {"SkipPastTheLastOffset", Riff({ChunkWithSize("JUNK", 0xFFFFFFECu, {})}), 4, Unknown("JUNK") + kReadError, -1});
    // 20 + 0xFFFFFFEA is 0xFFFFFFFE, still in range and without a pad. The skip is allowed, but
    // there is nothing to read at that offset, so the outcome is the same.
    c.push_back(
        {"SkipToTheLastOffset", Riff({ChunkWithSize("JUNK", 0xFFFFFFEAu, {})}), 4, Unknown("JUNK") + kReadError, -1});
    // Past 2^32 - 1 the position would wrap to a small offset at or beyond riffSize
    // and end the walk as if nothing were wrong.
    c.push_back(
        {"FormatSkipWouldWrapAround", Riff({ChunkWithSize("fmt ", 0xFFFFFFF0u, FormatBody())}, 4), 4, kReadError, -1});
    // 44 + 0xFFFFFFFC wraps to 40, which equals the RIFF size. A wrapped position would end the
    // walk normally and let the scan begin.
    c.push_back({"DataSkipWouldWrapAround", Riff({Fmt(), ChunkWithSize("data", 0xFFFFFFFCu, PopData())}, 40), 4,
                 kReadError, -1});
    // The body alone would wrap to 39, below the bound of 40; only the pad brings it to 40, so the
    // overflow check has to count the pad.
    c.push_back(
        {"PadWouldWrapAround", Riff({Fmt(), ChunkWithSize("data", 0xFFFFFFFBu, PopData())}, 40), 4, kReadError, -1});
    // The format fields themselves are valid and present; the skip over the rest of the chunk is
    // what fails, at 2^32 - 1 plus the pad.
    c.push_back(
        {"FormatPadPastTheLastOffset", Riff({ChunkWithSize("fmt ", 0xFFFFFFEBu, FormatBody())}), 4, kReadError, -1});
    // Sizes of 2^31 and more: the position turns negative and the walk reads on.
    c.push_back({"ChunkSize0x80000000", Riff({Fmt(), ChunkWithSize("LIST", 0x80000000u, ListBody()), Data(PopData())}),
                 4, Unknown("LIST") + kReadError, -1});
    c.push_back(
        {"DataSize0x80000000", Riff({Fmt(), ChunkWithSize("data", 0x80000000u, PopData())}), 4, kReadError, -1});
    c.push_back({"FormatSize0x80000000", Riff({ChunkWithSize("fmt ", 0x80000000u, FormatBody()), Data(PopData())}), 4,
                 kReadError, -1});
    // The size is below 2^31, but the body starts at 44, so its end is not.
    c.push_back(
        {"DataSize0x7FFFFFFF", Riff({Fmt(), ChunkWithSize("data", 0x7FFFFFFFu, PopData())}), 4, kReadError, -1});
    // One below the placeholder 0xFFFFFFFF, this counts as a real size and is not replaced by the
    // length up to the end of the file.
    c.push_back({"DataSize0xFFFFFFFE", Riff({Fmt(), ChunkWithSize("data", 0xFFFFFFFEu, PopData())}, 0xFFFFFFFFu), 4,
                 kReadError, -1});
    // A placeholder RIFF size does not make an oversized chunk acceptable.
    c.push_back({"ChunkSize0x80000000PlaceholderRiff",
                 Riff({Fmt(), ChunkWithSize("LIST", 0x80000000u, ListBody()), Data(PopData())}, 0xFFFFFFFFu), 4,
                 Unknown("LIST") + kReadError, -1});
    // Streaming placeholders.
    c.push_back({"PlaceholderRiffAndData",
                 Riff({Fmt(), Chunk("LIST", ListBody()), ChunkWithSize("data", 0xFFFFFFFFu, PopData())}, 0xFFFFFFFFu),
                 0, Unknown("LIST") + Scan(2400, kRepaired), 78});
    // Neither size is usable here, so the data runs from 44 to the end of the file: 2400 bytes.
    c.push_back({"ZeroRiffPlaceholderData", Riff({Fmt(), ChunkWithSize("data", 0xFFFFFFFFu, PopData())}, 0), 0,
                 Scan(2400, kRepaired), 44});
    c.push_back({"TrueRiffPlaceholderData", Riff({Fmt(), ChunkWithSize("data", 0xFFFFFFFFu, PopData())}), 0,
                 Scan(2400, kRepaired), 44});
    // The size comes from the file length, 2447 - 44 = 2403, and is rounded neither to even nor to
    // whole frames.
    c.push_back({"PlaceholderDataToTheOddEnd", Riff({Fmt(), ChunkWithSize("data", 0xFFFFFFFFu, PopDataPlus(3))}, 0), 0,
                 Scan(2403, kRepaired), 44});
    c.push_back({"PlaceholderDataEmpty", Riff({Fmt(), ChunkWithSize("data", 0xFFFFFFFFu, {})}, 0xFFFFFFFFu), 0,
                 "Processing file T.WAV\r\n\r" + kNoPops + "\r\n", -1});
    // The walk ends at a placeholder data chunk: a format after it is not seen.
    c.push_back({"PlaceholderDataBeforeFormat",
                 Riff({ChunkWithSize("data", 0xFFFFFFFFu, PopData()), Fmt()}, 0xFFFFFFFFu), 1, kBadFormat, -1});
    // These three values lift the bound, and the walk goes on to the end of the file. Taken
    // literally, 0 would end it after the first chunk, as 1 and 4 do above. The number in the name
    // keeps the three tests apart.
    for (uint32_t riff : {0xFFFFFFFFu, 0x80000000u, 0u}) {
        c.push_back({"PlaceholderRiff" + std::to_string(riff) + "WithRealSizes",
                     Riff({Fmt(), Chunk("LIST", ListBody()), Data(PopData())}, riff), 0,
                     Unknown("LIST") + Scan(2400, kRepaired), 78});
    }
    // A placeholder RIFF size does not hide the missing samples: the data size is a real one, so
    // the scan still fails.
    c.push_back({"PlaceholderRiffTruncatedData",
                 Riff({Fmt(), ChunkWithSize("data", 2400, PopDataPrefix(1000))}, 0xFFFFFFFFu), 4,
                 "Processing file T.WAV\r\n" + testpops::ProgressText(2400, 1) + kReadError, -1});
    // The first tag and the form type.
    c.push_back(
        {"RifxIsNotRiff", Concat({Text("RIFX"), Riff({Fmt(), Data(PopData())})}), 8, "T.WAV is not RIFF file\r\n", -1});
    // Only the tag differs from an accepted file, so the refusal can have no other cause. The two
    // cases after it do the same with the form type at offset 8.
    Bytes lower = Riff({Fmt(), Data(PopData())});
    std::copy_n("riff", 4, lower.begin());
    c.push_back({"LowerCaseRiff", lower, 8, "T.WAV is not RIFF file\r\n", -1});
    Bytes wave = Riff({Fmt(), Data(PopData())});
    std::copy_n("wave", 4, wave.begin() + 8);
    c.push_back({"LowerCaseWave", wave, 9, "T.WAV is not WAVE file\r\n", -1});
    Bytes avi = Riff({Fmt(), Data(PopData())});
    std::copy_n("AVI ", 4, avi.begin() + 8);
    c.push_back({"AviForm", avi, 9, "T.WAV is not WAVE file\r\n", -1});
    // Files shorter than the RIFF header.
    c.push_back({"EmptyFile", {}, 4, kReadError, -1});
    c.push_back({"OneByte", Text("R"), 4, kReadError, -1});
    c.push_back({"ThreeBytesOfRiff", Text("RIF"), 4, kReadError, -1});
    // Four bytes are enough to refuse the tag, although the size after it is missing. With three,
    // as in the case before, the tag cannot be read and the error is 4.
    c.push_back({"FourBytesNotRiff", Text("RIFX"), 8, "T.WAV is not RIFF file\r\n", -1});
    c.push_back({"SevenBytesNotRiff", Text("ABCDEFG"), 8, "T.WAV is not RIFF file\r\n", -1});
    c.push_back({"OnlyRiffTag", Text("RIFF"), 4, kReadError, -1});
    // Five bytes: the tag is accepted and the file ends within the size field.
    c.push_back({"RiffTagAndPartOfSize", Text("RIFF\x10\x00"), 4, kReadError, -1});
    c.push_back({"RiffTagAndSize", Concat({Text("RIFF"), Bytes{4, 0, 0, 0}}), 4, kReadError, -1});
    c.push_back({"ElevenBytes", Concat({Text("RIFF"), Bytes{4, 0, 0, 0}, Text("WAV")}), 4, kReadError, -1});
    // With the twelfth byte the form type is complete, so the result turns from a reading error
    // into exit code 9.
    c.push_back({"TwelveBytesNotWave", Concat({Text("RIFF"), Bytes{4, 0, 0, 0}, Text("WAVX")}), 9,
                 "T.WAV is not WAVE file\r\n", -1});
    return c;
}

// The file expected after a run: unchanged, or with the pop of PopSignal repaired.
Bytes AfterRun(const WalkCase& c) {
    // Works from the case alone, so tests outside the table can pass a WalkCase with just the file
    // and the offset filled in.
    Bytes b = c.file;
    if (c.popAt >= 0) {
        size_t at = static_cast<size_t>(c.popAt) + 300 * 4;
        // The repaired frame is the mean of its two neighbours. 200 fits in the low byte, so the
        // high byte becomes 0.
        b[at] = 200;  // left: (100 + 300) / 2
        b[at + 1] = 0;
        b[at + 2] = 0;  // right: (0 + 0) / 2
        b[at + 3] = 0;
    }
    return b;
}

}  // namespace

class HeaderWalk : public ::testing::TestWithParam<WalkCase> {};

// The file is compared after failed runs too, since a refusal or reading error must not leave
// changes behind.
TEST_P(HeaderWalk, ExitCodeOutputAndFileBytes) {
    const WalkCase& c = GetParam();
    testrun::TempDir dir;
    dir.Write("t.wav", c.file);
    testrun::Result r = testrun::Run(dir, {"t.wav"});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, kBanner + c.output);
    EXPECT_EQ(dir.Read("t.wav"), AfterRun(c));
}

// With repairs switched off the walk is the same and the file keeps every byte.
TEST_P(HeaderWalk, NoEliminationLeavesEveryByte) {
    const WalkCase& c = GetParam();
    testrun::TempDir dir;
    dir.Write("t.wav", c.file);
    testrun::Result r = testrun::Run(dir, {"/E:0", "t.wav"});
    EXPECT_EQ(r.exitCode, c.exitCode);
    // The summary of a repair is the only text that depends on the mode; cases without it must
    // print exactly the same as with repairs on.
    std::string expected = c.output;
    size_t at = expected.find(kRepaired);
    if (at != std::string::npos)
        expected.replace(at, kRepaired.size(), "1 sure and 0 unsure pops found - no actions taken");
    EXPECT_EQ(r.output, kBanner + expected);
    EXPECT_EQ(dir.Read("t.wav"), c.file);
}

INSTANTIATE_TEST_SUITE_P(Files, HeaderWalk, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// The name is opened as typed; messages print it upper-cased.
TEST(HeaderName, LowerCaseNameOpensThatFile) {
    testrun::TempDir dir;
    // The two names differ only in case, so the test needs a file system that tells them apart.
    // Opening the upper-cased name would find silence and print the other summary.
    Bytes silent = Riff({Fmt(), Data(SilentData())});
    Bytes pop = Riff({Fmt(), Data(PopData())});
    dir.Write("Pop.Wav", pop);
    dir.Write("POP.WAV", silent);
    testrun::Result r = testrun::Run(dir, {"Pop.Wav"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output,
              kBanner + "Processing file POP.WAV\r\n" + testpops::ProgressText(2400) + "\r" + kRepaired + "\r\n");
    EXPECT_EQ(dir.Read("Pop.Wav"), AfterRun({"", pop, 0, "", 44}));
    EXPECT_EQ(dir.Read("POP.WAV"), silent);
}

TEST(HeaderName, NameWithDirectoryAndMessagesUpperCased) {
    testrun::TempDir dir;
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    dir.Write("sub/bad.wav", Riff({Chunk("fmt ", FormatBody(1, 44100, 16)), Data(PopData())}));
    testrun::Result r = testrun::Run(dir, {"sub/bad.wav"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, kBanner + kBadFormat);
    // A file with no data chunk, which brings the name into both the "Unknown tag" and the
    // processing line.
    dir.Write("sub/list.wav", Riff({Chunk("LIST", ListBody()), Fmt()}));
    r = testrun::Run(dir, {"sub/list.wav"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output,
              kBanner + "Unknown tag LIST in SUB/LIST.WAV\r\nProcessing file SUB/LIST.WAV\r\n\r" + kNoPops + "\r\n");
    dir.Write("sub/x.wav", Text("RIFX"));
    r = testrun::Run(dir, {"sub/x.wav"});
    EXPECT_EQ(r.exitCode, 8);
    EXPECT_EQ(r.output, kBanner + "SUB/X.WAV is not RIFF file\r\n");
}

TEST(HeaderName, MissingFileOrDirectoryCannotBeOpened) {
    testrun::TempDir dir;
    // A directory with a plausible file name: it exists, but cannot be opened as an input file.
    ASSERT_EQ(mkdir(dir.File("folder.wav").c_str(), 0755), 0);
    // Makes "T.WAV" and "t.wav/" near misses of a file that does exist.
    dir.Write("t.wav", Riff({Fmt(), Data(PopData())}));
    struct NameCase {
        std::vector<std::string> args;
        std::string printed;
    };
    const std::vector<NameCase> cases = {
        {{"missing.wav"}, "MISSING.WAV"},
        {{"/E:0", "missing.wav"}, "MISSING.WAV"},
        {{"T.WAV"}, "T.WAV"},  // the upper-cased name is another file
        {{"folder.wav"}, "FOLDER.WAV"},
        {{"/L", "folder.wav"}, "FOLDER.WAV"},
        {{"."}, "."},
        {{"t.wav/"}, "T.WAV/"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.args.back());
        testrun::Result r = testrun::Run(dir, c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.output, kBanner + "Cannot open input file " + c.printed + "\r\n");
    }
    // The "/L" case must not leave a log behind when its input could not be opened.
    EXPECT_FALSE(dir.Exists("FOLDER.LOG"));
}

// A file that may be read but not written cannot be opened. Permission bits do
// not stop the superuser, so then the tool runs under the unprivileged user id
// (from a copy that user can reach: the build tree may lie below a directory only
// its owner may enter).
TEST(HeaderName, ReadOnlyFileCannotBeOpened) {
    testrun::TempDir dir;
    Bytes file = Riff({Fmt(), Data(PopData())});
    dir.Write("ro.wav", file);
    ASSERT_EQ(chmod(dir.File("ro.wav").c_str(), 0444), 0);
    testrun::Options options;
    if (geteuid() == 0) {
        NEED_RUN_AS(65534);
        // The temporary directory belongs to the superuser here, so the other user needs
        // permission to enter it.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
        options.runAsUser = 65534;
    }
    // The file is refused even with "/E:0", where nothing would be written to it.
    for (const char* mode : {"/E:1", "/E:0", "/E:2"}) {
        SCOPED_TRACE(mode);
        testrun::Result r = testrun::Run(dir, {mode, "ro.wav"}, options);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.output, kBanner + "Cannot open input file RO.WAV\r\n");
        EXPECT_EQ(dir.Read("ro.wav"), file);
    }
    // The same file made writable again is processed by the same user.
    ASSERT_EQ(chmod(dir.File("ro.wav").c_str(), 0666), 0);
    // Mode 0666 rather than 0644, because the user running the tool may not be the owner of the
    // file.
    testrun::Result r = testrun::Run(dir, {"ro.wav"}, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(dir.Read("ro.wav"), AfterRun({"", file, 0, "", 44}));
}

// A name longer than 255 characters is used whole, never cut to a shorter one
// (which here names another file that must stay untouched).
TEST(HeaderName, LongNameIsUsedWhole) {
    testrun::TempDir dir;
    // The name has 100 + 1 + 100 + 1 + 64 = 266 characters. It is split into directories because
    // file systems commonly limit a single component to 255.
    const std::string first(100, 'a');
    const std::string second(100, 'b');
    const std::string file = std::string(60, 'c') + ".wav";
    const std::string longName = first + "/" + second + "/" + file;
    ASSERT_GT(longName.size(), 255u);
    ASSERT_EQ(mkdir(dir.File(first).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File(first + "/" + second).c_str(), 0755), 0);
    // The first 255 characters end after 53 of the 60 letters "c", in the same directory, so the
    // cut name is a valid file of its own. It holds a pop too, so a repair made there by mistake
    // would show.
    const std::string cut = longName.substr(0, 255);
    Bytes pop = Riff({Fmt(), Data(PopData())});
    dir.Write(longName, pop);
    dir.Write(cut, pop);
    testrun::Result r = testrun::Run(dir, {longName});
    std::string upper = longName;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output,
              kBanner + "Processing file " + upper + "\r\n" + testpops::ProgressText(2400) + "\r" + kRepaired + "\r\n");
    EXPECT_EQ(dir.Read(longName), AfterRun({"", pop, 0, "", 44}));
    EXPECT_EQ(dir.Read(cut), pop);

    // One more character names a file that does not exist, while both shorter names do. Success
    // here would mean that the name had been cut.
    r = testrun::Run(dir, {longName + "x"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.output, kBanner + "Cannot open input file " + upper + "X\r\n");
}

// Files of 2 GiB and more (sparse, so they cost no disk space): the data cannot
// end below 2^31, so the walk ends in the reading error before any sample is read.
TEST(HeaderLargeFile, DataEndingAtOrPast2GiBIsAReadingError) {
    struct LargeCase {
        const char* name;
        uint32_t riffSize;
        uint32_t dataSize;
        uint64_t length;
    };
    // Shifted as a 64-bit value, since 1 << 31 does not fit in a 32-bit int.
    const uint64_t k2GiB = uint64_t{1} << 31;
    // With the samples at 44, each data chunk ends at 2^31 or later. In the last case 44 + (2^31 -
    // 44) is exactly 2^31, the smallest end that is refused.
    const std::vector<LargeCase> cases = {
        {"placeholder data in 2 GiB", 0xFFFFFFFFu, 0xFFFFFFFFu, k2GiB},
        {"placeholder data in 2 GiB with a true riff size", static_cast<uint32_t>(k2GiB - 8), 0xFFFFFFFFu, k2GiB},
        {"true sizes ending at 2 GiB + 44", static_cast<uint32_t>(k2GiB + 36), static_cast<uint32_t>(k2GiB),
         k2GiB + 44},
        {"placeholder riff, data ending at 2 GiB", 0xFFFFFFFFu, static_cast<uint32_t>(k2GiB - 44), k2GiB},
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(c.name);
        testrun::TempDir dir;
        Bytes header = Riff({Fmt(), ChunkWithSize("data", c.dataSize, {})}, c.riffSize);
        dir.Write("t.wav", header);
        // Extends the 44-byte header to the full length; the added part reads as zeros. Where the
        // file system cannot hold such a file, the test is skipped.
        if (truncate(dir.File("t.wav").c_str(), static_cast<off_t>(c.length)) != 0)
            SKIP_OUTSIDE_CI("no file of " << c.length << " bytes here");
        testrun::Result r = testrun::Run(dir, {"t.wav"});
        EXPECT_EQ(r.exitCode, 4);
        // There is no processing line, which shows that the run ended before the scan.
        EXPECT_EQ(r.output, kBanner + kReadError);
        struct stat st;
        ASSERT_EQ(stat(dir.File("t.wav").c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.length);
        // Reads back only the header, as loading the whole file would take 2 GiB of memory; the
        // size was compared above.
        std::ifstream in(dir.File("t.wav"), std::ios::binary);
        Bytes start(header.size());
        in.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
        EXPECT_EQ(start, header);
    }
}

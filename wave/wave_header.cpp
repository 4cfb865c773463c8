// The tool's header stage: the walk, with its messages and exits.
#include "wave_header.h"

#include <string_view>

#include "console.h"
#include "fatal.h"
#include "run_record.h"

namespace {
void PrintUnknownTag(const char tag[4], void*) {
    ConsoleText("Unknown tag ");
    ConsoleText(std::string_view(tag, 4));
    ConsoleText(" in ");
    ConsoleLine(gRun.inputName);
}
}  // namespace

void ReadWaveHeader() {
    if (!OpenInputFile(gRun.input, gRun.typedName.c_str())) FatalError(kExitCannotOpen);
    SetSequentialReading(gRun.input, false);
    switch (WalkWaveHeader(gRun.input, gRun.layout, PrintUnknownTag, nullptr)) {
        case kWalkOk: return;
        case kWalkNotRiff: FatalError(kExitNotRiff);
        case kWalkNotWave: FatalError(kExitNotWave);
        case kWalkReadError: FatalError(kExitReadError);
        case kWalkSeekError: FatalError(kExitSeekError);
        case kWalkBadFormat: FatalError(kExitBadFormat);
    }
    FatalError(kExitReadError);  // not reached: every outcome is handled above
}

// The table of the formats the private-copy route takes, each a row of its own file.
#include "codec_rows.h"

const Codec& CodecFor(const TrackFormat& f) {
    static const Codec* const kRows[] = {&kFlacCodec, &kWaveCodec};
    for (const Codec* row : kRows)
        if (row->Takes(f)) return *row;
    return kWaveCodec;
}

// The track's private copy and its formats: the WAVE or FLAC track read into the copy and the repairs written back.
// Other modules include this header, never the module's own headers.
#pragma once

#include "codec.h"
#include "flac_frames.h"
#include "private_copy.h"
#include "track_format.h"
#include "track_frames.h"
#include "write_back.h"

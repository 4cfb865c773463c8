// The tool's header stage: opens the input and walks its header (wave_header.cpp).
#pragma once
#include "wave_walk.h"

// Opens the input for reading and writing, checks the format and fills
// gRun.layout; ends the run on every error (exit 1, 2, 4, 5, 8, 9).
void ReadWaveHeader();

// RIFF/WAVE header walk: finds the format and the sample data of the input file.
#pragma once

// Opens the input for reading and writing, checks the format and fills
// gRun.layout; ends the run on every error (exit 1, 2, 4, 5, 8, 9).
void ReadWaveHeader();

// Entry point: the whole run is RunProgram.
#include "program.h"

int main(int argc, char** argv) { RunProgram(argc, argv); }

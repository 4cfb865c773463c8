// The command line of wavmend-safe: its options, their checks and the help.
// Other modules include this header, never the module's own headers.
#pragma once

#include "command_line.h"
